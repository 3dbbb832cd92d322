// The PROXY header decoder on bytes: headers a balancer sends, each cut
// short at every length, and what it must refuse, refused at the first byte
// that shows it.

#include "net/proxyheader.h"

#include "proxyheaders.h"
#include "requests.h"

#include <QTest>

using namespace relay_server;
using namespace proxy_headers;

namespace {

// Type 0x04 (NOOP) and 0x05 (a unique id), as balancers add them.
const QByteArray kTlvs = QByteArray("\x04\x00\x03xyz\x05\x00\x04", 9) + "abcd";

} // namespace

class tst_ProxyHeader : public QObject {
    Q_OBJECT

private slots:
    void decodes_data();
    void decodes();
    void refuses_data();
    void refuses();
};

void tst_ProxyHeader::decodes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("fromPeer");
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("port");

    const QByteArray tcp4 = "PROXY TCP4 192.0.2.7 198.51.100.1 56324 30000\r\n";
    QTest::newRow("v1 TCP4") << tcp4 << int(tcp4.size()) << false << "192.0.2.7" << 56324;
    QTest::newRow("v1 followed by a request") << tcp4 + Req("Hi") << int(tcp4.size()) << false << "192.0.2.7" << 56324;
    const QByteArray tcp6 = "PROXY TCP6 2001:db8::7 2001:db8::1 1 30000\r\n";
    QTest::newRow("v1 TCP6") << tcp6 << int(tcp6.size()) << false << "2001:db8::7" << 1;
    const QByteArray mapped = "PROXY TCP6 ::ffff:192.0.2.7 ::ffff:198.51.100.1 4000 30000\r\n";
    QTest::newRow("v1 TCP6, IPv4-mapped") << mapped << int(mapped.size()) << false << "::ffff:192.0.2.7" << 4000;
    const QByteArray extremes = "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n";
    QTest::newRow("v1 lowest address and port") << extremes << int(extremes.size()) << false << "0.0.0.0" << 0;
    QTest::newRow("v1 UNKNOWN") << QByteArray("PROXY UNKNOWN\r\n") << 15 << true << "" << 0;
    // The longest line there can be: whatever follows UNKNOWN is ignored.
    const QByteArray longest = "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                               "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
    QTest::newRow("v1 UNKNOWN, 107 bytes") << longest << int(kMaxProxyV1) << true << "" << 0;

    const QByteArray v2tcp4 = V2(kProxy, kTcp4, Ipv4Block("203.0.113.9", "198.51.100.1", 40000, 30000));
    QTest::newRow("v2 TCP4") << v2tcp4 << 28 << false << "203.0.113.9" << 40000;
    QTest::newRow("v2 followed by a request") << v2tcp4 + Req("Hi") << 28 << false << "203.0.113.9" << 40000;
    QTest::newRow("v2 TCP6") << V2(kProxy, kTcp6, Ipv6Block("2001:db8::9", "2001:db8::1", 65535, 30000)) << 52 << false
                             << "2001:db8::9" << 65535;
    QTest::newRow("v2 TCP4 with TLVs") << V2(kProxy, kTcp4, Ipv4Block("203.0.113.9", "198.51.100.1", 7, 30000) + kTlvs)
                                       << 28 + int(kTlvs.size()) << false << "203.0.113.9" << 7;
    const QByteArray largest = Ipv4Block("203.0.113.9", "198.51.100.1", 7, 30000);
    QTest::newRow("v2 of the largest size taken")
        << V2(kProxy, kTcp4, largest + QByteArray(kMaxProxyHeader - 16 - largest.size(), '\0')) << int(kMaxProxyHeader)
        << false << "203.0.113.9" << 7;
    QTest::newRow("v2 LOCAL") << V2(kLocal, 0x00, {}) << 16 << true << "" << 0;
    // A health check may still fill in addresses; LOCAL says to ignore them.
    QTest::newRow("v2 LOCAL with addresses")
        << V2(kLocal, kTcp4, Ipv4Block("203.0.113.9", "198.51.100.1", 7, 30000)) << 28 << true << "" << 0;
    QTest::newRow("v2 LOCAL, family not TCP") << V2(kLocal, 0x32, {}) << 16 << true << "" << 0;
    QTest::newRow("v2 PROXY, unspecified family")
        << V2(kProxy, 0x00, kTlvs) << 16 + int(kTlvs.size()) << true << "" << 0;
}

// Whole, the header is read with its client; any shorter, it waits, so no
// cut of the stream can give another answer.
void tst_ProxyHeader::decodes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, length);
    QFETCH(bool, fromPeer);

    const ProxyHeader header = DecodeProxyHeader(bytes);
    QCOMPARE(header.outcome, ProxyHeader::Outcome::Done);
    QCOMPARE(header.length, qsizetype(length));
    QCOMPARE(header.fromPeer, fromPeer);
    if (!fromPeer) {
        QTEST(header.source.toString(), "source");
        QTEST(int(header.sourcePort), "port");
    }
    for (int cut = 0; cut < length; ++cut) {
        const ProxyHeader part = DecodeProxyHeader(bytes.left(cut));
        QVERIFY2(part.outcome == ProxyHeader::Outcome::NeedMore,
            qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(part.reason)));
    }
}

void tst_ProxyHeader::refuses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("decidedAt"); // the fewest bytes that show it
    QTest::addColumn<QString>("why");

    const QByteArray tail = " 198.51.100.1 56324 30000\r\n";
    QTest::newRow("a request") << Req("Hi") << 1 << "not a PROXY header";
    QTest::newRow("lower case") << QByteArray("proxy TCP4 192.0.2.7" + tail) << 1 << "not a PROXY header";
    QTest::newRow("no space after PROXY") << QByteArray("PROXYTCP4 192.0.2.7" + tail) << 6 << "not a PROXY header";
    QTest::newRow("v1 UDP4") << QByteArray("PROXY UDP4 192.0.2.7" + tail) << 8 << "protocol other than";
    QTest::newRow("v1 TCP4 alone") << QByteArray("PROXY TCP4\r\n") << 11 << "protocol other than";
    QTest::newRow("v1 UNKNOWN run on") << QByteArray("PROXY UNKNOWNX\r\n") << 16 << "needs a protocol";
    QTest::newRow("v1 two spaces") << QByteArray("PROXY TCP4  192.0.2.7" + tail) << 48 << "needs a protocol";
    QTest::newRow("v1 missing a port") << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 56324\r\n") << 41
                                       << "needs a protocol";
    QTest::newRow("v1 a field too many") << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 1 2 3\r\n") << 41
                                         << "needs a protocol";
    QTest::newRow("v1 IPv6 under TCP4") << QByteArray("PROXY TCP4 2001:db8::7" + tail) << 49 << "not IPv4";
    QTest::newRow("v1 IPv4 under TCP6") << QByteArray("PROXY TCP6 192.0.2.7 2001:db8::1 1 2\r\n") << 38 << "not IPv6";
    QTest::newRow("v1 short IPv4") << QByteArray("PROXY TCP4 127.1" + tail) << 43 << "not IPv4";
    QTest::newRow("v1 leading zero in IPv4") << QByteArray("PROXY TCP4 192.0.2.07" + tail) << 48 << "not IPv4";
    QTest::newRow("v1 host name") << QByteArray("PROXY TCP4 localhost" + tail) << 47 << "not IPv4";
    QTest::newRow("v1 bad destination") << QByteArray("PROXY TCP4 192.0.2.7 198.51.100 1 2\r\n") << 37 << "not IPv4";
    QTest::newRow("v1 scope id") << QByteArray("PROXY TCP6 fe80::1%eth0 fe80::2 1 2\r\n") << 37 << "not IPv6";
    QTest::newRow("v1 port over 65535") << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 65536 30000\r\n") << 47
                                        << "port";
    QTest::newRow("v1 port with a leading zero")
        << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 056324 30000\r\n") << 48 << "port";
    QTest::newRow("v1 signed port") << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 +1 30000\r\n") << 44 << "port";
    QTest::newRow("v1 bad destination port") << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 1 x\r\n") << 39 << "port";
    QTest::newRow("v1 bare LF") << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 1 2\n") << 38 << "bare LF";
    QTest::newRow("v1 CR without LF") << QByteArray("PROXY TCP4 192.0.2.7 198.51.100.1 1 2\rX") << 39 << "CR not";
    QTest::newRow("v1 no CRLF in 107 bytes") << QByteArray("PROXY UNKNOWN " + QByteArray(200, 'x')) << 106 << "107";
    QTest::newRow("v1 CRLF one byte too late")
        << QByteArray("PROXY UNKNOWN " + QByteArray(92, 'x') + "\r\n") << 106 << "107";

    const QByteArray block = Ipv4Block("203.0.113.9", "198.51.100.1", 40000, 30000);
    QTest::newRow("v2 signature broken early") << QByteArray("\r\n\r\nX") << 5 << "not a PROXY header";
    QByteArray lastByte = V2(kProxy, kTcp4, block);
    lastByte[11] = 'X';
    QTest::newRow("v2 signature broken at its end") << lastByte << 12 << "not a PROXY header";
    QTest::newRow("v2 version 1") << V2(0x11, 0x11, block) << 13 << "version 1";
    QTest::newRow("v2 unknown command") << V2(0x22, 0x11, block) << 13 << "unknown command 2";
    QTest::newRow("v2 UDP over IPv4") << V2(kProxy, 0x12, block) << 14 << "UDP or Unix";
    QTest::newRow("v2 UDP over IPv6") << V2(kProxy, 0x22, Ipv6Block("::1", "::1", 1, 2)) << 14 << "UDP or Unix";
    QTest::newRow("v2 Unix stream") << V2(kProxy, 0x31, QByteArray(216, '\0')) << 14 << "UDP or Unix";
    QTest::newRow("v2 unknown family") << V2(kProxy, 0x41, block) << 14 << "family 0x41";
    QTest::newRow("v2 IPv4 over an unknown transport") << V2(kProxy, 0x13, block) << 14 << "family 0x13";
    QTest::newRow("v2 over the size taken")
        << V2(kProxy, kTcp4, block + QByteArray(kMaxProxyHeader - 16 - block.size() + 1, '\0')) << 16 << "2048";
    QTest::newRow("v2 IPv4 addresses cut short") << V2(kProxy, kTcp4, block.left(11)) << 16 << "too short";
    QTest::newRow("v2 IPv6 addresses cut short")
        << V2(kProxy, kTcp6, Ipv6Block("::1", "::1", 1, 2).left(35)) << 16 << "too short";
}

// Refused once `decidedAt` bytes are there, and from then on whatever
// follows; before that, it waits.
void tst_ProxyHeader::refuses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, decidedAt);
    QFETCH(QString, why);

    for (int cut = 0; cut <= bytes.size(); ++cut) {
        const ProxyHeader header = DecodeProxyHeader(bytes.left(cut));
        const auto expected = cut < decidedAt ? ProxyHeader::Outcome::NeedMore : ProxyHeader::Outcome::Invalid;
        QVERIFY2(header.outcome == expected,
            qPrintable(
                QStringLiteral("cut at %1: outcome %2, %3").arg(cut).arg(int(header.outcome)).arg(header.reason)));
        if (header.outcome == ProxyHeader::Outcome::Invalid)
            QVERIFY2(header.reason.contains(why), qPrintable(header.reason));
    }
}

QTEST_GUILESS_MAIN(tst_ProxyHeader)
#include "tst_proxyheader.moc"
