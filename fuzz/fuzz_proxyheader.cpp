// Fuzzes the PROXY header decoder. On any bytes: it never takes more than it
// was given, never waits past its size bound, and read a byte at a time it
// waits until one prefix decides and every longer prefix then decides the
// same, so the cuts of the stream cannot change the answer. On headers built
// from the fuzzer's bytes, followed by anything: each is read with its
// client.
#include "net/proxyheader.h"

#include <QHostAddress>
#include <QtEndian>
#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace relay_server;

namespace {

bool Same(const ProxyHeader& a, const ProxyHeader& b)
{
    return a.outcome == b.outcome && a.length == b.length && a.fromPeer == b.fromPeer && a.source == b.source
        && a.sourcePort == b.sourcePort;
}

void CheckAnyBytes(QByteArrayView bytes)
{
    const ProxyHeader whole = DecodeProxyHeader(bytes);
    switch (whole.outcome) {
    case ProxyHeader::Outcome::NeedMore:
        if (bytes.size() >= kMaxProxyHeader)
            std::abort();
        break;
    case ProxyHeader::Outcome::Done:
        if (whole.length <= 0 || whole.length > bytes.size() || whole.length > kMaxProxyHeader)
            std::abort();
        if (!whole.fromPeer && whole.source.isNull())
            std::abort();
        break;
    case ProxyHeader::Outcome::Invalid:
        if (whole.reason.isEmpty())
            std::abort();
        break;
    }
    // The decision falls at one prefix and stays; past the size bound the
    // whole has been decided, as checked above.
    qsizetype decidedAt = -1;
    const qsizetype last = std::min(bytes.size(), kMaxProxyHeader);
    for (qsizetype cut = 0; cut <= last; ++cut) {
        const ProxyHeader part = DecodeProxyHeader(bytes.first(cut));
        if (decidedAt < 0 && part.outcome == ProxyHeader::Outcome::NeedMore)
            continue;
        if (!Same(part, whole))
            std::abort();
        if (decidedAt < 0)
            decidedAt = cut;
    }
    if (whole.outcome != ProxyHeader::Outcome::NeedMore && decidedAt < 0)
        std::abort();
    if (whole.outcome == ProxyHeader::Outcome::Done && decidedAt != whole.length)
        std::abort();
}

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    std::uint8_t Next() { return m_at < m_size ? m_data[m_at++] : 0; }
    quint16 Port() { return quint16(Next() << 8 | Next()); }
    QByteArrayView Rest() const
    {
        return QByteArrayView(reinterpret_cast<const char*>(m_data + m_at), qsizetype(m_size - m_at));
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

QHostAddress Address(Bytes& in, bool ipv6)
{
    if (!ipv6) {
        quint32 ipv4 = 0;
        for (int i = 0; i < 4; ++i)
            ipv4 = ipv4 << 8 | in.Next();
        return QHostAddress(ipv4);
    }
    quint8 ipv6Bytes[16];
    for (quint8& b : ipv6Bytes)
        b = in.Next();
    return QHostAddress(ipv6Bytes);
}

void CheckBuilt(const std::uint8_t* data, std::size_t size)
{
    Bytes in(data, size);
    const std::uint8_t kind = in.Next();
    const bool ipv6 = kind & 1;
    const QHostAddress source = Address(in, ipv6);
    const QHostAddress destination = Address(in, ipv6);
    const quint16 sourcePort = in.Port();
    const quint16 destinationPort = in.Port();
    QByteArray header;
    if (kind & 2) {
        header = QByteArray("\r\n\r\n\0\r\nQUIT\n", 12);
        header += char(0x21);
        header += char(ipv6 ? 0x21 : 0x11);
        QByteArray block;
        if (ipv6) {
            const Q_IPV6ADDR from = source.toIPv6Address();
            const Q_IPV6ADDR to = destination.toIPv6Address();
            block += QByteArray(reinterpret_cast<const char*>(from.c), 16);
            block += QByteArray(reinterpret_cast<const char*>(to.c), 16);
        } else {
            block.resize(8);
            qToBigEndian(source.toIPv4Address(), block.data());
            qToBigEndian(destination.toIPv4Address(), block.data() + 4);
        }
        block.resize(block.size() + 4);
        qToBigEndian(sourcePort, block.data() + block.size() - 4);
        qToBigEndian(destinationPort, block.data() + block.size() - 2);
        // TLVs, unread.
        block += QByteArray(in.Next() % 64, char(in.Next()));
        header += char(block.size() >> 8);
        header += char(block.size() & 0xff);
        header += block;
    } else {
        header = "PROXY " + QByteArray(ipv6 ? "TCP6 " : "TCP4 ") + source.toString().toLatin1() + ' '
            + destination.toString().toLatin1() + ' ' + QByteArray::number(sourcePort) + ' '
            + QByteArray::number(destinationPort) + "\r\n";
    }
    const QByteArray stream = header + in.Rest().toByteArray();
    const ProxyHeader read = DecodeProxyHeader(stream);
    if (read.outcome != ProxyHeader::Outcome::Done || read.length != header.size() || read.fromPeer
        || read.source != source || read.sourcePort != sourcePort)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CheckAnyBytes(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    CheckBuilt(data, size);
    return 0;
}
