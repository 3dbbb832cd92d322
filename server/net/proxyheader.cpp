#include "net/proxyheader.h"

#include <QByteArray>
#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace relay_server {

namespace {

constexpr QByteArrayView kV1Signature = "PROXY ";
constexpr char kV2SignatureBytes[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr QByteArrayView kV2Signature(kV2SignatureBytes, sizeof kV2SignatureBytes - 1);
// Signature, version and command, family and transport, block length.
constexpr qsizetype kV2Fixed = 16;

constexpr quint8 kCommandLocal = 0x0;
constexpr quint8 kCommandProxy = 0x1;
// Family in the high half, transport in the low.
constexpr quint8 kUnspecified = 0x00;
constexpr quint8 kTcp4 = 0x11;
constexpr quint8 kUdp4 = 0x12;
constexpr quint8 kTcp6 = 0x21;
constexpr quint8 kUdp6 = 0x22;
constexpr quint8 kUnixStream = 0x31;
constexpr quint8 kUnixDatagram = 0x32;
// Source and destination address, source and destination port.
constexpr qsizetype kTcp4Block = 4 + 4 + 2 + 2;
constexpr qsizetype kTcp6Block = 16 + 16 + 2 + 2;

ProxyHeader Invalid(const QString& reason)
{
    ProxyHeader header;
    header.outcome = ProxyHeader::Outcome::Invalid;
    header.reason = reason;
    return header;
}

ProxyHeader Done(qsizetype length)
{
    ProxyHeader header;
    header.outcome = ProxyHeader::Outcome::Done;
    header.length = length;
    header.fromPeer = true;
    return header;
}

ProxyHeader Done(qsizetype length, const QHostAddress& source, quint16 port)
{
    ProxyHeader header = Done(length);
    header.fromPeer = false;
    header.source = source;
    header.sourcePort = port;
    return header;
}

// Whether the bytes agree with `word` as far as both go.
bool Agrees(QByteArrayView bytes, QByteArrayView word)
{
    const qsizetype n = std::min(bytes.size(), word.size());
    return bytes.first(n) == word.first(n);
}

// Decimal from 0 to 65535 without a leading zero.
std::optional<quint16> ReadPort(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return quint16(value);
}

// inet_pton where QHostAddress would not do: it takes "127.1", leading
// zeros and scope ids, none of which a version 1 header may hold.
std::optional<QHostAddress> ReadAddress(QByteArrayView text, bool ipv6)
{
    char terminated[INET6_ADDRSTRLEN];
    if (text.isEmpty() || text.size() >= qsizetype(sizeof terminated) || text.contains('\0'))
        return std::nullopt;
    std::memcpy(terminated, text.data(), size_t(text.size()));
    terminated[text.size()] = '\0';
    if (ipv6) {
        in6_addr address {};
        if (::inet_pton(AF_INET6, terminated, &address) != 1)
            return std::nullopt;
        return QHostAddress(address.s6_addr);
    }
    in_addr address {};
    if (::inet_pton(AF_INET, terminated, &address) != 1)
        return std::nullopt;
    return QHostAddress(qFromBigEndian(address.s_addr));
}

// "PROXY TCP4 SRC DST SPORT DPORT", single spaces, without its CRLF.
ProxyHeader ParseV1(QByteArrayView line, qsizetype length)
{
    const QByteArrayView rest = line.sliced(kV1Signature.size());
    // Whatever follows UNKNOWN is to be ignored.
    if (rest.startsWith("UNKNOWN") && (rest.size() == 7 || rest[7] == ' '))
        return Done(length);
    const QList<QByteArray> fields = rest.toByteArray().split(' ');
    if (fields.size() != 5)
        return Invalid(QStringLiteral("a version 1 header needs a protocol, two addresses and two ports, "
                                      "each after one space"));
    const bool ipv6 = fields[0] == "TCP6";
    if (!ipv6 && fields[0] != "TCP4")
        return Invalid(QStringLiteral("a version 1 header with a protocol other than TCP4, TCP6 or UNKNOWN"));
    const std::optional<QHostAddress> source = ReadAddress(fields[1], ipv6);
    if (!source || !ReadAddress(fields[2], ipv6))
        return Invalid(QStringLiteral("a version 1 header with an address that is not %1")
                           .arg(ipv6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4")));
    const std::optional<quint16> port = ReadPort(fields[3]);
    if (!port || !ReadPort(fields[4]))
        return Invalid(QStringLiteral("a version 1 header with a port that is not 0 to 65535"));
    return Done(length, *source, *port);
}

ProxyHeader DecodeV1(QByteArrayView bytes)
{
    const QByteArrayView rest = bytes.sliced(kV1Signature.size());
    if (!Agrees(rest, "TCP4 ") && !Agrees(rest, "TCP6 ") && !Agrees(rest, "UNKNOWN"))
        return Invalid(QStringLiteral("a version 1 header with a protocol other than TCP4, TCP6 or UNKNOWN"));
    // The CR at 105 at the latest, so the line with its CRLF is 107 bytes.
    const qsizetype lastCr = kMaxProxyV1 - 2;
    const qsizetype end = std::min(bytes.size(), lastCr + 1);
    for (qsizetype i = kV1Signature.size(); i < end; ++i) {
        if (bytes[i] == '\n')
            return Invalid(QStringLiteral("a version 1 header ending in a bare LF"));
        if (bytes[i] != '\r')
            continue;
        if (i + 1 == bytes.size())
            return {};
        if (bytes[i + 1] != '\n')
            return Invalid(QStringLiteral("a version 1 header with a CR not followed by LF"));
        return ParseV1(bytes.first(i), i + 2);
    }
    if (bytes.size() > lastCr)
        return Invalid(QStringLiteral("a version 1 header without its CRLF within %1 bytes").arg(kMaxProxyV1));
    return {};
}

// Each check is made once the bytes it needs are there, before waiting for
// the rest.
ProxyHeader DecodeV2(QByteArrayView bytes)
{
    const auto* data = reinterpret_cast<const uchar*>(bytes.data());
    const qsizetype size = bytes.size();
    if (size <= 12)
        return {};
    if (data[12] >> 4 != 2)
        return Invalid(QStringLiteral("a version 2 signature with version %1").arg(int(data[12] >> 4)));
    const quint8 command = data[12] & 0x0f;
    if (command != kCommandLocal && command != kCommandProxy)
        return Invalid(QStringLiteral("a version 2 header with the unknown command %1").arg(int(command)));
    if (size <= 13)
        return {};
    const quint8 family = data[13];
    // LOCAL carries no client: its address block is ignored, whatever it is.
    if (command == kCommandProxy) {
        if (family == kUdp4 || family == kUdp6 || family == kUnixStream || family == kUnixDatagram)
            return Invalid(QStringLiteral("a version 2 header for a UDP or Unix socket connection, "
                                          "which has no TCP client to count"));
        if (family != kUnspecified && family != kTcp4 && family != kTcp6)
            return Invalid(QStringLiteral("a version 2 header with the unknown family 0x%1")
                               .arg(uint(family), 2, 16, QLatin1Char('0')));
    }
    if (size < kV2Fixed)
        return {};
    const qsizetype block = qFromBigEndian<quint16>(data + 14);
    const qsizetype length = kV2Fixed + block;
    if (length > kMaxProxyHeader)
        return Invalid(QStringLiteral("a version 2 header of %1 bytes, over %2").arg(length).arg(kMaxProxyHeader));
    if (command == kCommandProxy
        && ((family == kTcp4 && block < kTcp4Block) || (family == kTcp6 && block < kTcp6Block)))
        return Invalid(QStringLiteral("a version 2 header too short for its addresses"));
    if (size < length)
        return {};
    const uchar* addresses = data + kV2Fixed;
    if (command == kCommandLocal || family == kUnspecified)
        return Done(length);
    if (family == kTcp4)
        return Done(length, QHostAddress(qFromBigEndian<quint32>(addresses)), qFromBigEndian<quint16>(addresses + 8));
    return Done(length, QHostAddress(addresses), qFromBigEndian<quint16>(addresses + 32));
}

} // namespace

ProxyHeader DecodeProxyHeader(QByteArrayView bytes)
{
    if (Agrees(bytes, kV1Signature))
        return bytes.size() < kV1Signature.size() ? ProxyHeader {} : DecodeV1(bytes);
    if (Agrees(bytes, kV2Signature))
        return DecodeV2(bytes);
    return Invalid(QStringLiteral("bytes that are not a PROXY header"));
}

bool StartsWithProxySignature(QByteArrayView bytes)
{
    return bytes.startsWith(kV1Signature) || bytes.startsWith(kV2Signature);
}

} // namespace relay_server
