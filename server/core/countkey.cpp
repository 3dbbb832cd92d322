#include "core/countkey.h"

#include <algorithm>

namespace relay_server {

namespace {

// RFC 5952's form, written here rather than by QHostAddress, which writes
// the first 96 bits zero as "::a.b.c.d".
QString Ipv6Text(const Q_IPV6ADDR& bytes)
{
    quint16 groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = quint16(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    int bestStart = -1;
    int bestLength = 1; // a single zero group is written out
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && groups[end] == 0)
            ++end;
        if (end - i > bestLength) {
            bestStart = i;
            bestLength = end - i;
        }
        i = end;
    }
    QString text;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += QLatin1String("::");
            i += bestLength - 1;
            continue;
        }
        if (!text.isEmpty() && !text.endsWith(u':'))
            text += u':';
        text += QString::number(groups[i], 16);
    }
    return text;
}

} // namespace

QString CountKey(const QHostAddress& address, int ipv6PrefixLength)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    if (isIpv4)
        return QHostAddress(ipv4).toString();
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address.toString();
    const int length = std::clamp(ipv6PrefixLength, kMinIpv6PrefixLength, kMaxIpv6PrefixLength);
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int bit = length; bit < 128; ++bit)
        bytes[bit / 8] &= quint8(~(0x80u >> (bit % 8)));
    QString key = Ipv6Text(bytes);
    if (const QString zone = address.scopeId(); !zone.isEmpty())
        key += u'%' + zone;
    return key + u'/' + QString::number(length);
}

QString CountKeyOfText(const QString& address, int ipv6PrefixLength)
{
    QHostAddress parsed;
    return parsed.setAddress(address) ? CountKey(parsed, ipv6PrefixLength) : address;
}

} // namespace relay_server
