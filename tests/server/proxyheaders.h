// PROXY headers as a balancer writes them, for the relay's tests.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QtEndian>

namespace proxy_headers {

// Builds the raw bytes of a PROXY header, as version 1 text or version 2 binary, for a test to
// write ahead of a client's own data. The carrying functions choose by version: 2 packs an address
// block and wraps it with signature, command, family and length, while other numbers give the text
// line. The destination is fixed to loopback and port 30000, so only the client's side varies.
inline constexpr quint8 kLocal = 0x20;
inline constexpr quint8 kProxy = 0x21;
inline constexpr quint8 kTcp4 = 0x11;
inline constexpr quint8 kTcp6 = 0x21;

inline QByteArray V2(quint8 versionCommand, quint8 family, const QByteArray& block)
{
    // The explicit length keeps the zero byte inside the signature; read as a C string it would
    // end after four bytes.
    QByteArray bytes("\r\n\r\n\0\r\nQUIT\n", 12);
    bytes += char(versionCommand);
    bytes += char(family);
    // The length counts the block alone, high byte first: 12 bytes of IPv4 block give 00 0c, 36 of
    // IPv6 give 00 24.
    bytes += char(block.size() >> 8);
    bytes += char(block.size() & 0xff);
    return bytes + block;
}

inline QByteArray Port(quint16 port)
{
    QByteArray bytes(2, '\0');
    // Network byte order on any host: 30000 is written as 75 30.
    qToBigEndian(port, bytes.data());
    return bytes;
}

inline QByteArray Ipv4Block(const char* source, const char* destination, quint16 sourcePort, quint16 destinationPort)
{
    QByteArray bytes(8, '\0');
    qToBigEndian(QHostAddress(QString::fromLatin1(source)).toIPv4Address(), bytes.data());
    qToBigEndian(QHostAddress(QString::fromLatin1(destination)).toIPv4Address(), bytes.data() + 4);
    return bytes + Port(sourcePort) + Port(destinationPort);
}

inline QByteArray Ipv6Block(const char* source, const char* destination, quint16 sourcePort, quint16 destinationPort)
{
    const Q_IPV6ADDR from = QHostAddress(QString::fromLatin1(source)).toIPv6Address();
    const Q_IPV6ADDR to = QHostAddress(QString::fromLatin1(destination)).toIPv6Address();
    // The address bytes are already in network order, so they are copied without a swap.
    return QByteArray(reinterpret_cast<const char*>(from.c), 16) + QByteArray(reinterpret_cast<const char*>(to.c), 16)
        + Port(sourcePort) + Port(destinationPort);
}

// A header carrying the IPv4 client `source`:`port`, in version 1 or 2.
inline QByteArray Carrying(int version, const char* source, quint16 port)
{
    if (version == 2)
        return V2(kProxy, kTcp4, Ipv4Block(source, "127.0.0.1", port, 30000));
    return "PROXY TCP4 " + QByteArray(source) + " 127.0.0.1 " + QByteArray::number(port) + " 30000\r\n";
}

// A header carrying the IPv6 client `source`:`port`, in version 1 or 2.
inline QByteArray Carrying6(int version, const char* source, quint16 port)
{
    if (version == 2)
        return V2(kProxy, kTcp6, Ipv6Block(source, "::1", port, 30000));
    return "PROXY TCP6 " + QByteArray(source) + " ::1 " + QByteArray::number(port) + " 30000\r\n";
}

// A header for the balancer's own connection: UNKNOWN or LOCAL.
inline QByteArray OwnConnection(int version)
{
    // With no block the length is zero, so the version 2 header is its 16 fixed bytes.
    return version == 2 ? V2(kLocal, 0x00, {}) : QByteArray("PROXY UNKNOWN\r\n");
}

} // namespace proxy_headers
