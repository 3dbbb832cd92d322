/*
 * Turns address text into QHostAddress values and answers whether a peer address lies in a
 * configured list of networks. Text goes through inet_pton before QHostAddress sees it, both for a
 * lone address or listening address and for the entries of a list. NetList::Parse also checks the
 * prefix and rewrites IPv4 networks written in IPv6-mapped form as plain IPv4. Contains does the
 * same to the address it is asked about, so the two sides compare in one form whichever kind of
 * socket the peer came through.
 */
#include "core/netlist.h"

#include <QStringList>
#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace relay_server {

namespace {

// QHostAddress reads "10.1" as 10.1.0.0 and "127.1" as 127.0.0.1 and takes
// scope ids; an address that decides who is trusted, or where the relay
// listens, is taken only as it is shown.
bool StrictAddress(QStringView text, bool* ipv6)
{
    // A character outside Latin-1 turns into '?', which inet_pton refuses.
    const QByteArray latin = text.toLatin1();
    in6_addr address {};
    *ipv6 = text.contains(u':');
    return !text.contains(QChar(0)) && ::inet_pton(*ipv6 ? AF_INET6 : AF_INET, latin.constData(), &address) == 1;
}

// An IPv4 address seen through an IPv6 socket, as plain IPv4.
QHostAddress Plain(const QHostAddress& address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

} // namespace

std::optional<QHostAddress> ParseAddress(QStringView text)
{
    bool ipv6 = false;
    if (!StrictAddress(text, &ipv6))
        return std::nullopt;
    return QHostAddress(text.toString());
}

std::optional<QPair<QHostAddress, quint16>> ParseAddressPort(QStringView text)
{
    QStringView host;
    QStringView port;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        // After the bracket there must be a colon and at least one more character. In "[::1]:9464"
        // close is 4, the host is the 3 characters from 1, and the port starts at 6.
        if (close < 0 || text.sliced(close + 1).size() < 2 || text[close + 1] != u':')
            return std::nullopt;
        host = text.sliced(1, close - 1);
        if (!host.contains(u':'))
            return std::nullopt;
        port = text.sliced(close + 2);
    } else {
        const qsizetype colon = text.lastIndexOf(u':');
        if (colon < 0)
            return std::nullopt;
        host = text.first(colon);
        if (host.contains(u':'))
            return std::nullopt; // IPv6 needs its brackets
        port = text.sliced(colon + 1);
    }
    // Five digits at most keep toInt far from overflow; "99999" still converts and is refused by
    // the range check below.
    const bool digits = !port.isEmpty() && port.size() <= 5
        && std::all_of(port.begin(), port.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    const int number = digits ? port.toInt() : -1;
    const std::optional<QHostAddress> address = ParseAddress(host);
    if (!address || number < 0 || number > 65535)
        return std::nullopt;
    return QPair<QHostAddress, quint16>(*address, quint16(number));
}

QString HostPort(const QHostAddress& address, quint16 port)
{
    const QString host = address.toString();
    return (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(port);
}

std::optional<NetList> NetList::Parse(QStringView text, QString* error)
{
    NetList list;
    const QStringList entries = text.toString().split(u',');
    for (const QString& raw : entries) {
        const QString entry = raw.trimmed();
        auto fail = [&](const QString& why) {
            *error = entry.isEmpty() ? QStringLiteral("an empty entry") : QStringLiteral("'%1' %2").arg(entry, why);
            return std::nullopt;
        };
        if (entry.isEmpty())
            return fail({});
        const qsizetype slash = entry.indexOf(u'/');
        const QString address = slash < 0 ? entry : entry.left(slash);
        bool ipv6 = false;
        if (!StrictAddress(address, &ipv6))
            return fail(QStringLiteral("is not a numeric IPv4 or IPv6 address, with an optional /PREFIX"));
        const int bits = ipv6 ? 128 : 32;
        int prefix = bits;
        if (slash >= 0) {
            const QString digits = entry.mid(slash + 1);
            bool ok = !digits.isEmpty() && digits.size() <= 3
                && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); });
            prefix = ok ? digits.toInt() : -1;
            if (prefix < 0 || prefix > bits)
                return fail(QStringLiteral("needs a prefix length from 0 to %1").arg(bits));
        }
        QPair<QHostAddress, int> network = QHostAddress::parseSubnet(address + u'/' + QString::number(prefix));
        // A host part left over is most likely a typing slip, and a wide one
        // would trust far more than meant.
        if (network.first != QHostAddress(address))
            return fail(QStringLiteral("has bits set past its prefix; the network is %1/%2")
                            .arg(network.first.toString())
                            .arg(prefix));
        // "::ffff:10.0.0.0/104" is 10.0.0.0/8.
        bool isIpv4 = false;
        const quint32 ipv4 = network.first.toIPv4Address(&isIpv4);
        if (ipv6 && isIpv4 && prefix >= 96)
            network = { QHostAddress(ipv4), prefix - 96 };
        list.m_networks << network;
    }
    return list;
}

// An empty list contains no address.
bool NetList::Contains(const QHostAddress& address) const
{
    const QHostAddress plain = Plain(address);
    return std::any_of(m_networks.begin(), m_networks.end(),
        [&plain](const QPair<QHostAddress, int>& network) { return plain.isInSubnet(network); });
}

QString NetList::ToString() const
{
    QStringList entries;
    for (const auto& [address, prefix] : m_networks)
        entries << address.toString() + u'/' + QString::number(prefix);
    return entries.join(u',');
}

} // namespace relay_server
