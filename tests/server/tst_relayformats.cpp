// What the relay reads and writes without a socket: requests found in a
// byte stream, the spool line made of one, the program's options, the
// network lists they take, the keys clients are counted by and the counts
// known for them.

#include "app/options.h"
#include "app/optiontable.h"
#include "core/countkey.h"
#include "core/netlist.h"
#include "core/passwordfile.h"
#include "relay/knowncount.h"
#include "relay/requestsplit.h"
#include "spool/spool.h"

#include "files.h"
#include "requests.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <QTest>

using namespace relay_server;
using relay_request::Form;

Q_DECLARE_METATYPE(relay_server::Rest)
Q_DECLARE_METATYPE(relay_request::Form)

namespace {

// 161 bytes: a message of 120, the longer opening and a sender of 12.
QByteArray Longest(char fill)
{
    return Req(QByteArray(relay_request::kMaxMessage, fill), QByteArray(relay_request::kMaxSender, '7'));
}

} // namespace

class tst_RelayFormats : public QObject {
    Q_OBJECT

private slots:
    void split_data();
    void split();
    void parse_data();
    void parse();
    void spoolEscapesControlCharacters_data();
    void spoolEscapesControlCharacters();
    void acceptsOptions_data();
    void acceptsOptions();
    void deliveryOptions_data();
    void deliveryOptions();
    void storeOptions_data();
    void storeOptions();
    void refusesOptions_data();
    void refusesOptions();
    void networkOptions();
    void manualAgreesWithTheOptions();
    void passwordFiles_data();
    void passwordFiles();
    void netListMatches_data();
    void netListMatches();
    void netListRefuses_data();
    void netListRefuses();
    void countKeys_data();
    void countKeys();
    void knownCounts_data();
    void knownCounts();
};

void tst_RelayFormats::split_data()
{
    QTest::addColumn<QList<QByteArray>>("arrivals");
    QTest::addColumn<QList<QByteArray>>("requests");
    QTest::addColumn<Rest>("rest");

    const QByteArray hi = Req("Hi");
    const QByteArray enter = Req("Hello", "", Form::Enter);
    QList<QByteArray> bytewise;
    for (char c : hi)
        bytewise << QByteArray(1, c);

    QTest::newRow("one request") << QList { hi } << QList { hi } << Rest::Nothing;
    QTest::newRow("enter form, empty sender") << QList { enter } << QList { enter } << Rest::Nothing;
    QTest::newRow("longest request") << QList { Longest('a') } << QList { Longest('a') } << Rest::Nothing;
    // Bytes that read both as one request and as two are one: the program
    // writes one per send.
    QTest::newRow("two short ones in one write read as one")
        << QList { hi + enter } << QList { hi + enter } << Rest::Nothing;
    const QByteArray hidden = "89000000000 a (My number 1)89111111111 b (My number 9001234567)";
    QTest::newRow("a request inside a message") << QList { hidden } << QList { hidden } << Rest::Nothing;
    // A complete request at the end of the bytes is taken at once.
    const qsizetype inner = hidden.indexOf(')') + 1;
    QTest::newRow("the same cut after the inner close")
        << QList { hidden.left(inner), hidden.mid(inner) } << QList { hidden.left(inner), hidden.mid(inner) }
        << Rest::Nothing;
    QTest::newRow("the longest that leaves the start of another")
        << QList { hidden + "8912" } << QList { hidden } << Rest::Partial;
    QTest::newRow("three longest in one write") << QList { Longest('a') + Longest('b') + Longest('c') }
                                                << QList { Longest('a'), Longest('b'), Longest('c') } << Rest::Nothing;
    QTest::newRow("a fragment joined") << QList { hi.left(20), hi.mid(20) } << QList { hi } << Rest::Nothing;
    QTest::newRow("one byte at a time") << bytewise << QList { hi } << Rest::Nothing;
    QTest::newRow("second request split across writes")
        << QList { hi + enter.left(5), enter.mid(5) } << QList { hi, enter } << Rest::Nothing;
    const QByteArray signatureInMessage = Req("a (My number 1) b", "5", Form::Enter);
    QTest::newRow("message containing \" (My number 1)\"")
        << QList { signatureInMessage } << QList { signatureInMessage } << Rest::Nothing;
    const QByteArray closeInSender = Req("Hi", "12)34", Form::Enter);
    QTest::newRow("sender containing \")\"") << QList { closeInSender } << QList { closeInSender } << Rest::Nothing;
    QTest::newRow("a fragment waits") << QList { hi.left(30) } << QList<QByteArray> {} << Rest::Partial;
    QTest::newRow("a start waits") << QList<QByteArray> { "8" } << QList<QByteArray> {} << Rest::Partial;
    // The sender may yet go on to hold the ")" seen so far.
    QTest::newRow("request followed by what cannot begin one waits")
        << QList { hi + "x" } << QList<QByteArray> {} << Rest::Partial;
    // Too long for a sender, but it may all still be message.
    QTest::newRow("sender over 12 bytes waits")
        << QList { Req("Hi", "1234567890123", Form::Enter) } << QList<QByteArray> {} << Rest::Partial;
    QTest::newRow("garbage") << QList<QByteArray> { "hello" } << QList<QByteArray> {} << Rest::Never;
    QTest::newRow("garbage after a request") << QList<QByteArray> { hi, "hello" } << QList { hi } << Rest::Never;
    QTest::newRow("no space after the recipient")
        << QList<QByteArray> { "89123456789xHi (My number 1)" } << QList<QByteArray> {} << Rest::Never;
    QTest::newRow("over-long") << QList { "89123456789 " + QByteArray(150, 'a') } << QList<QByteArray> {}
                               << Rest::Never;
    QTest::newRow("message over 120 bytes")
        << QList { "89123456789 " + QByteArray(121, 'a') + " (My number 1)" } << QList<QByteArray> {} << Rest::Never;
}

// Feeds the arrivals as a connection would: each one added to what is left.
void tst_RelayFormats::split()
{
    QFETCH(QList<QByteArray>, arrivals);
    QFETCH(QList<QByteArray>, requests);
    QFETCH(Rest, rest);

    QByteArray buffer;
    QList<QByteArray> found;
    Rest last = Rest::Nothing;
    for (const QByteArray& arrival : arrivals) {
        buffer += arrival;
        const Split split = SplitRequests(buffer);
        for (const Request& request : split.requests)
            found << request.bytes;
        buffer.remove(0, split.consumed);
        last = split.rest;
        if (last == Rest::Never)
            break;
    }
    QCOMPARE(found, requests);
    QCOMPARE(last, rest);
    QCOMPARE(buffer.isEmpty(), rest == Rest::Nothing);
}

void tst_RelayFormats::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<Form>("form");
    QTest::addColumn<QByteArray>("sender");

    QTest::newRow("button form") << Req("Hi") << true << QByteArray("Hi") << Form::Button << QByteArray("9001234567");
    QTest::newRow("enter form, empty sender")
        << Req("Hi", "", Form::Enter) << true << QByteArray("Hi") << Form::Enter << QByteArray();
    QTest::newRow("message holding an opening") << QByteArray("89123456789 a (My number 1 (My number 5)") << true
                                                << QByteArray("a (My number 1") << Form::Enter << QByteArray("5");
    QTest::newRow("sender holding the close")
        << Req("Hi", "12)34") << true << QByteArray("Hi") << Form::Button << QByteArray("12)34");
    QTest::newRow("no opening") << QByteArray("89123456789 Hi 9001234567)") << false << QByteArray() << Form::Button
                                << QByteArray();
    QTest::newRow("message of 121 bytes")
        << Req(QByteArray(121, 'a')) << false << QByteArray() << Form::Button << QByteArray();
    QTest::newRow("sender of 13 bytes") << Req("Hi", "1234567890123") << false << QByteArray() << Form::Button
                                        << QByteArray();
}

void tst_RelayFormats::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, complete);

    const std::optional<Request> request = ParseRequest(bytes);
    QCOMPARE(request.has_value(), complete);
    if (!complete)
        return;
    QFETCH(QByteArray, message);
    QFETCH(Form, form);
    QFETCH(QByteArray, sender);
    QCOMPARE(request->recipient, kRecipient);
    QCOMPARE(request->message, message);
    QCOMPARE(request->form, form);
    QCOMPARE(request->sender, sender);
}

void tst_RelayFormats::spoolEscapesControlCharacters_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("field");

    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QByteArray("a\\x00b");
    QTest::newRow("vertical tab") << QByteArray("a\vb") << QByteArray("a\\x0bb");
    QTest::newRow("form feed") << QByteArray("a\fb") << QByteArray("a\\x0cb");
    QTest::newRow("escape") << QByteArray("a\x1b[2Jb") << QByteArray("a\\x1b[2Jb");
    QTest::newRow("record separator") << QByteArray("a\x1e"
                                                    "b")
                                      << QByteArray("a\\x1eb");
    QTest::newRow("DEL") << QByteArray("a\x7f"
                                       "b")
                         << QByteArray("a\\x7fb");
    QTest::newRow("0x98, U+0098 once decoded") << QByteArray("a\x98"
                                                             "b")
                                               << QByteArray("a\\x98b");
    QTest::newRow("tab, CR, LF and backslash as before") << QByteArray("\t\r\n\\") << QByteArray("\\t\\r\\n\\\\");
    QTest::newRow("0x85 is an ellipsis, no control") << QByteArray("a\x85"
                                                                   "b")
                                                     << QByteArray("a\xe2\x80\xa6"
                                                                   "b");
}

void tst_RelayFormats::spoolEscapesControlCharacters()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, field);
    const std::optional<Request> request = ParseRequest(Req(message));
    QVERIFY(request);
    const QDateTime time(QDate(2026, 12, 16), QTime(5, 33, 6), Qt::UTC);
    QCOMPARE(SpoolLine(time, QHostAddress::LocalHost, *request),
        "2026-12-16T05:33:06Z\t127.0.0.1\t89123456789\tbutton\t9001234567\t" + field + '\n');
}

void tst_RelayFormats::acceptsOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("listen");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("spool");
    QTest::addColumn<int>("maxPerAddress");
    QTest::addColumn<int>("fragmentTimeout");
    QTest::addColumn<int>("maxConnections");
    QTest::addColumn<int>("ipv6PrefixLength");

    QTest::newRow("defaults") << QStringList {} << "127.0.0.1" << 30000 << 20 << "" << 32 << 2000 << 10000 << 64;
    QTest::newRow("all set") << QStringList { "--listen", "::1", "--port", "4000", "--limit", "0", "--spool", "out.tsv",
        "--max-per-address", "1", "--fragment-timeout", "50", "--max-connections", "3", "--ipv6-prefix-length", "128" }
                             << "::1" << 4000 << 0 << "out.tsv" << 1 << 50 << 3 << 128;
    QTest::newRow("port 0 picks one") << QStringList { "--port=0", "--ipv6-prefix-length=1" } << "127.0.0.1" << 0 << 20
                                      << "" << 32 << 2000 << 10000 << 1;
}

void tst_RelayFormats::acceptsOptions()
{
    QFETCH(QStringList, arguments);
    const ParsedOptions parsed = ParseOptions(QStringList { "tarvingo-relay" } + arguments);
    QCOMPARE(parsed.outcome, ParsedOptions::Outcome::Run);
    QTEST(parsed.options.listen.toString(), "listen");
    QTEST(int(parsed.options.port), "port");
    QTEST(parsed.options.limit, "limit");
    QTEST(parsed.options.spoolPath, "spool");
    QTEST(parsed.options.maxPerAddress, "maxPerAddress");
    QTEST(int(parsed.options.fragmentTimeout.count()), "fragmentTimeout");
    QTEST(parsed.options.maxConnections, "maxConnections");
    QTEST(parsed.options.ipv6PrefixLength, "ipv6PrefixLength");
}

void tst_RelayFormats::refusesOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("named");

    QTest::newRow("unknown option") << QStringList { "--bogus" } << "bogus";
    QTest::newRow("missing value") << QStringList { "--port" } << "port";
    QTest::newRow("port not a number") << QStringList { "--port", "http" } << "--port";
    QTest::newRow("port too big") << QStringList { "--port", "65536" } << "--port";
    QTest::newRow("host name for address") << QStringList { "--listen", "localhost" } << "--listen";
    // The C library's older parser takes these; what the relay listens on
    // is taken only as written out.
    for (const char* loose : { "0", "127.1", "2130706433", "0x7f.0.0.1", "::1%lo" }) {
        QTest::addRow("--listen %s", loose) << QStringList { "--listen", loose } << "--listen";
        QTest::addRow("--metrics %s", loose) << QStringList { "--metrics",
            QString::fromLatin1(loose).contains(u':') ? QStringLiteral("[%1]:9464").arg(loose)
                                                      : QStringLiteral("%1:9464").arg(loose) }
                                             << "--metrics";
    }
    QTest::newRow("metrics IPv6 without brackets") << QStringList { "--metrics", "::1:9464" } << "--metrics";
    QTest::newRow("metrics without a port") << QStringList { "--metrics", "127.0.0.1" } << "--metrics";
    QTest::newRow("metrics port too big") << QStringList { "--metrics", "127.0.0.1:65536" } << "--metrics";
    QTest::newRow("metrics with a path") << QStringList { "--metrics", "127.0.0.1:9464/x" } << "--metrics";
    QTest::newRow("negative limit") << QStringList { "--limit", "-1" } << "--limit";
    QTest::newRow("empty spool name") << QStringList { "--spool", "" } << "--spool";
    QTest::newRow("no connections allowed") << QStringList { "--max-per-address", "0" } << "--max-per-address";
    QTest::newRow("no connections at all") << QStringList { "--max-connections", "0" } << "--max-connections";
    QTest::newRow("IPv6 prefix of none") << QStringList { "--ipv6-prefix-length", "0" } << "--ipv6-prefix-length";
    QTest::newRow("IPv6 prefix past 128") << QStringList { "--ipv6-prefix-length", "129" } << "--ipv6-prefix-length";
    QTest::newRow("IPv6 prefix with a slash")
        << QStringList { "--ipv6-prefix-length", "/64" } << "--ipv6-prefix-length";
    QTest::newRow("zero fragment timeout") << QStringList { "--fragment-timeout", "0" } << "--fragment-timeout";
    QTest::newRow("stray argument") << QStringList { "30000" } << "30000";
    QTest::newRow("bad balancer network") << QStringList { "--proxy-from", "10.0.0.0/33" } << "--proxy-from";
    QTest::newRow("empty allow list") << QStringList { "--allow", "" } << "--allow";
}

void tst_RelayFormats::refusesOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    const ParsedOptions parsed = ParseOptions(QStringList { "tarvingo-relay" } + arguments);
    QCOMPARE(parsed.outcome, ParsedOptions::Outcome::Error);
    QVERIFY2(parsed.text.contains(named), qPrintable(parsed.text));
}

// Rows use "PW" for a password file holding "s3cret", "LONG" for one too long for SMPP.
void tst_RelayFormats::deliveryOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error"); // a part of the message, empty when accepted
    const QStringList smpp { "--deliver", "smpp", "--smsc", "127.0.0.1:2775", "--system-id", "tarvingo",
        "--smsc-password-file", "PW" };
    QTest::newRow("smpp with what it needs") << smpp << "";
    QTest::newRow("IPv6 in brackets, TLS, a name as sender") << QStringList { "--deliver", "smpp", "--smsc",
        "[::1]:3550", "--system-id", "t", "--smsc-password-file", "PW", "--smsc-tls", "--source-addr", "Tarvingo" }
                                                             << "";
    QTest::newRow("unknown mode") << QStringList { "--deliver", "mail" } << "--deliver";
    QTest::newRow("an SMPP option without smpp") << QStringList { "--window", "5" } << "--window needs --deliver smpp";
    QTest::newRow("no SMSC") << QStringList { "--deliver", "smpp" } << "--smsc";
    QTest::newRow("SMSC without port") << QStringList { "--deliver", "smpp", "--smsc", "127.0.0.1" } << "--smsc";
    QTest::newRow("no system id") << QStringList { "--deliver", "smpp", "--smsc", "127.0.0.1:2775" } << "--system-id";
    QTest::newRow("no password file") << QStringList { "--deliver", "smpp", "--smsc", "127.0.0.1:2775", "--system-id",
        "t" } << "--smsc-password-file";
    QStringList missing = smpp;
    missing.last() = "/nonexistent/password";
    QTest::newRow("password file missing") << missing << "cannot read the SMSC password file";
    QStringList tooLong = smpp;
    tooLong.last() = "LONG";
    QTest::newRow("password too long for SMPP") << tooLong << "1 to 8 characters";
    QTest::newRow("sender neither number nor name")
        << smpp + QStringList { "--source-addr", "+7 900" } << "--source-addr";
    QTest::newRow("CA without TLS") << smpp + QStringList { "--smsc-ca", "ca.pem" } << "--smsc-ca needs --smsc-tls";
    QTest::newRow("window of none") << smpp + QStringList { "--window", "0" } << "--window";
    QTest::newRow("lease within the timeout")
        << smpp + QStringList { "--smsc-lease", "5", "--smsc-timeout", "5" } << "--smsc-lease";
}

void tst_RelayFormats::deliveryOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString password = dir.filePath("password");
    const QString tooLong = dir.filePath("long");
    QVERIFY(WriteBytes(password, "s3cret\n"));
    QVERIFY(WriteBytes(tooLong, "123456789\n"));
    for (const QString& path : { password, tooLong })
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    arguments.replaceInStrings(QRegularExpression("^PW$"), password);
    arguments.replaceInStrings(QRegularExpression("^LONG$"), tooLong);
    const ParsedOptions parsed = ParseOptions(QStringList { "tarvingo-relay" } + arguments);
    if (!error.isEmpty()) {
        QCOMPARE(parsed.outcome, ParsedOptions::Outcome::Error);
        QVERIFY2(parsed.text.contains(error), qPrintable(parsed.text));
        QVERIFY(!parsed.text.contains("s3cret"));
        return;
    }
    QCOMPARE(parsed.outcome, ParsedOptions::Outcome::Run);
    const DeliveryOptions& d = parsed.options.delivery;
    QVERIFY(d.on);
    QVERIFY(d.host == "127.0.0.1" || d.host == "::1");
    QVERIFY(d.port == 2775 || d.port == 3550);
    QCOMPARE(d.password, QByteArray("s3cret")); // without the file's line end
    QCOMPARE(d.window, 10);
    QCOMPARE(d.maxAge, std::chrono::milliseconds(std::chrono::hours(24)));
}

// Given more than once, the lists add up.
void tst_RelayFormats::networkOptions()
{
    const ParsedOptions none = ParseOptions({ "tarvingo-relay" });
    QVERIFY(none.options.proxyFrom.IsEmpty());
    QVERIFY(none.options.allow.IsEmpty());
    const ParsedOptions parsed = ParseOptions(
        { "tarvingo-relay", "--proxy-from", "10.0.0.0/8", "--proxy-from", "192.0.2.7", "--allow", "::1,127.0.0.0/8" });
    QCOMPARE(parsed.outcome, ParsedOptions::Outcome::Run);
    QCOMPARE(parsed.options.proxyFrom.ToString(), "10.0.0.0/8,192.0.2.7/32");
    QCOMPARE(parsed.options.allow.ToString(), "::1/128,127.0.0.0/8");

    const ParsedOptions addresses = ParseOptions({ "tarvingo-relay", "--listen", "::", "--metrics", "[::1]:9464" });
    QCOMPARE(addresses.outcome, ParsedOptions::Outcome::Run);
    QCOMPARE(addresses.options.listen, QHostAddress(QHostAddress::AnyIPv6));
    QCOMPARE(addresses.options.metricsAddress, QHostAddress(QHostAddress::LocalHostIPv6));
    QCOMPARE(addresses.options.metricsPort, quint16(9464));
    const ParsedOptions ipv4 = ParseOptions({ "tarvingo-relay", "--listen", "0.0.0.0", "--metrics", "127.0.0.1:0" });
    QCOMPARE(ipv4.outcome, ParsedOptions::Outcome::Run);
    QCOMPARE(ipv4.options.listen, QHostAddress(QHostAddress::AnyIPv4));
    QCOMPARE(ipv4.options.metricsAddress, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(ipv4.options.metricsPort, quint16(0));
}

// Every option the manual page names is one the relay has, with the same
// value name and, where the page gives one, the same default.
void tst_RelayFormats::manualAgreesWithTheOptions()
{
    const QString page = QString::fromUtf8(ReadBytes(QStringLiteral(TARVINGO_RELAY_MAN_PAGE)));
    const qsizetype start = page.indexOf(QStringLiteral("\n.SH OPTIONS\n"));
    QVERIFY(start >= 0);
    const qsizetype end = page.indexOf(QStringLiteral("\n.SH "), start + 1);
    static const QRegularExpression named(QStringLiteral("^\\.BI? \\\\-\\\\-(\\S+)(?: \"\\s*([^\"]+)\")?"));
    static const QRegularExpression stated(QStringLiteral("\\(default:? ([^)]+)\\)"));
    int checked = 0;
    // A paragraph starts at .TP; the option it is for comes first.
    for (const QString& paragraph : page.mid(start, end - start).split(QStringLiteral("\n.TP\n")).mid(1)) {
        const OptionSpec* head = nullptr;
        QString text;
        for (const QString& line : paragraph.split(u'\n')) {
            const QRegularExpressionMatch match = named.match(line);
            if (!match.hasMatch()) {
                text += line + u' ';
                continue;
            }
            const QString name = match.captured(1).replace(QStringLiteral("\\-"), QStringLiteral("-"));
            const OptionSpec* spec = FindOption(name);
            QVERIFY2(spec, qPrintable("the manual names --" + name));
            QCOMPARE(match.captured(2), spec->valueName);
            head = head ? head : spec;
            ++checked;
        }
        QVERIFY2(head, qPrintable(paragraph));
        const QRegularExpressionMatch given = stated.match(text.simplified());
        if (given.hasMatch())
            QCOMPARE(given.captured(1), head->defaultValue.isEmpty() ? head->absent : head->defaultValue);
    }
    QVERIFY(checked > 0);
}

Q_DECLARE_METATYPE(relay_server::PasswordLines)

// One reader for both password files: the SMSC's must be one line, the
// database's is its first line; both at most 8 bytes here.
void tst_RelayFormats::passwordFiles_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<PasswordLines>("lines");
    QTest::addColumn<QByteArray>("password"); // empty: refused

    for (PasswordLines lines : { PasswordLines::One, PasswordLines::First }) {
        const char* kind = lines == PasswordLines::One ? "one line" : "first line";
        const auto row = [kind](const char* name) { return QByteArray(kind) + ": " + name; };
        QTest::newRow(row("LF").constData()) << QByteArray("s3cret\n") << lines << QByteArray("s3cret");
        QTest::newRow(row("CRLF").constData()) << QByteArray("s3cret\r\n") << lines << QByteArray("s3cret");
        QTest::newRow(row("no line end").constData()) << QByteArray("s3cret") << lines << QByteArray("s3cret");
        QTest::newRow(row("the longest").constData()) << QByteArray("12345678\r\n") << lines << QByteArray("12345678");
        QTest::newRow(row("one too long").constData()) << QByteArray("123456789\n") << lines << QByteArray();
        QTest::newRow(row("empty").constData()) << QByteArray() << lines << QByteArray();
        QTest::newRow(row("an empty line").constData()) << QByteArray("\nsecond\n") << lines << QByteArray();
        QTest::newRow(row("a NUL").constData()) << QByteArray("s3\0cret\n", 8) << lines << QByteArray();
    }
    QTest::newRow("one line: a second line") << QByteArray("s3cret\nmore\n") << PasswordLines::One << QByteArray();
    QTest::newRow("first line: a second line")
        << QByteArray("s3cret\nmore\n") << PasswordLines::First << QByteArray("s3cret");
    QTest::newRow("first line: a long second line")
        << QByteArray("s3cret\n" + QByteArray(100, 'x')) << PasswordLines::First << QByteArray("s3cret");
}

void tst_RelayFormats::passwordFiles()
{
    QFETCH(QByteArray, contents);
    QFETCH(PasswordLines, lines);
    QFETCH(QByteArray, password);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("password"));
    QVERIFY(WriteBytes(path, contents));
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QString error;
    QCOMPARE(ReadPasswordFile(path, QStringLiteral("SMSC"), 8, lines, &error), password);
    QCOMPARE(error.isEmpty(), !password.isEmpty());
    QVERIFY2(error.isEmpty() || error.contains(path), qPrintable(error));
}

void tst_RelayFormats::netListMatches_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("contained");

    QTest::newRow("a bare IPv4 address is that host") << "192.168.1.7"
                                                      << "192.168.1.7" << true;
    QTest::newRow("and no other") << "192.168.1.7"
                                  << "192.168.1.8" << false;
    QTest::newRow("inside an IPv4 network") << "10.0.0.0/8"
                                            << "10.255.1.2" << true;
    QTest::newRow("just outside it") << "10.0.0.0/8"
                                     << "11.0.0.0" << false;
    QTest::newRow("a bare IPv6 address is that host") << "2001:db8::7"
                                                      << "2001:db8::7" << true;
    QTest::newRow("inside an IPv6 network") << "2001:db8::/32"
                                            << "2001:db8:ffff::1" << true;
    QTest::newRow("IPv4-mapped peer, IPv4 entry") << "127.0.0.0/8"
                                                  << "::ffff:127.0.0.2" << true;
    QTest::newRow("IPv4-mapped entry, IPv4 peer") << "::ffff:10.0.0.0/104"
                                                  << "10.9.8.7" << true;
    QTest::newRow("IPv4 is not IPv6 loopback") << "::1"
                                               << "127.0.0.1" << false;
    QTest::newRow("all of IPv4 is not IPv6") << "0.0.0.0/0"
                                             << "::1" << false;
    QTest::newRow("any entry of several") << "10.0.0.0/8, 192.168.1.7,::1/128"
                                          << "::1" << true;
    QTest::newRow("none of several") << "10.0.0.0/8, 192.168.1.7,::1/128"
                                     << "192.168.1.1" << false;
}

void tst_RelayFormats::netListMatches()
{
    QFETCH(QString, list);
    QFETCH(QString, address);
    QString error;
    const std::optional<NetList> parsed = NetList::Parse(list, &error);
    QVERIFY2(parsed, qPrintable(error));
    QTEST(parsed->Contains(QHostAddress(address)), "contained");
}

void tst_RelayFormats::netListRefuses_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("says");

    QTest::newRow("nothing") << ""
                             << "an empty entry";
    QTest::newRow("a trailing comma") << "10.0.0.0/8,"
                                      << "an empty entry";
    QTest::newRow("a host name") << "10.0.0.0/8,localhost"
                                 << "'localhost' is not a numeric IPv4 or IPv6 address";
    // QHostAddress alone would read these as 10.1.0.0 and 127.0.0.1.
    QTest::newRow("a short IPv4 network") << "10.1/16"
                                          << "'10.1/16' is not a numeric";
    QTest::newRow("a short IPv4 address") << "127.1"
                                          << "is not a numeric";
    QTest::newRow("a scope id") << "fe80::1%eth0"
                                << "is not a numeric";
    QTest::newRow("IPv4 prefix too long") << "10.0.0.0/33"
                                          << "from 0 to 32";
    QTest::newRow("IPv6 prefix too long") << "::/129"
                                          << "from 0 to 128";
    QTest::newRow("no prefix after the slash") << "10.0.0.0/"
                                               << "prefix length";
    QTest::newRow("a netmask") << "10.0.0.0/255.0.0.0"
                               << "prefix length";
    QTest::newRow("a signed prefix") << "10.0.0.0/+8"
                                     << "prefix length";
    QTest::newRow("host bits set") << "192.168.1.7/24"
                                   << "the network is 192.168.1.0/24";
}

void tst_RelayFormats::netListRefuses()
{
    QFETCH(QString, list);
    QString error;
    QVERIFY(!NetList::Parse(list, &error));
    QFETCH(QString, says);
    QVERIFY2(error.contains(says), qPrintable(error));
}

// Rows use "PW" for a file holding the database password "s3cret".
void tst_RelayFormats::storeOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error"); // a part of the message, empty when accepted
    QTest::addColumn<QByteArray>("password");
    const QString uri = "postgresql://relay@db.example:5433/tarvingo";
    QTest::newRow("a file") << QStringList { "--store", "relay.db" } << "" << QByteArray();
    QTest::newRow("a URI") << QStringList { "--store", uri } << "" << QByteArray();
    QTest::newRow("a socket directory") << QStringList { "--store", "postgres:///tarvingo?host=/run/postgresql" } << ""
                                        << QByteArray();
    QTest::newRow("a URI and a password file")
        << QStringList { "--store", uri, "--store-password-file", "PW" } << "" << QByteArray("s3cret");
    QTest::newRow("a password in the URI") << QStringList { "--store", "postgresql://relay:s3cret@db.example/tarvingo" }
                                           << "carries a password" << QByteArray();
    QTest::newRow("a password as a URI parameter")
        << QStringList { "--store", "postgresql://db.example/tarvingo?password=s3cret" } << "carries a password"
        << QByteArray();
    QTest::newRow("a URI that is none") << QStringList { "--store", "postgresql://db.example/x?colour=blue" }
                                        << "cannot be read" << QByteArray();
    QTest::newRow("a password file for SQLite") << QStringList { "--store", "relay.db", "--store-password-file", "PW" }
                                                << "needs a postgresql://" << QByteArray();
    QTest::newRow("a password file missing")
        << QStringList { "--store", uri, "--store-password-file", "/nonexistent/pw" }
        << "cannot read the store password file" << QByteArray();
    QTest::newRow("a spool beside PostgreSQL")
        << QStringList { "--store", uri, "--spool", "out.tsv" } << "--spool needs an SQLite" << QByteArray();
}

void tst_RelayFormats::storeOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString password = dir.filePath("password");
    QVERIFY(WriteBytes(password, "s3cret\n"));
    QVERIFY(QFile::setPermissions(password, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    arguments.replaceInStrings(QRegularExpression("^PW$"), password);
    const ParsedOptions parsed = ParseOptions(QStringList { "tarvingo-relay" } + arguments);
    if (!error.isEmpty()) {
        QCOMPARE(parsed.outcome, ParsedOptions::Outcome::Error);
        QVERIFY2(parsed.text.contains(error), qPrintable(parsed.text));
        QVERIFY2(!parsed.text.contains("s3cret"), qPrintable(parsed.text));
        return;
    }
    QCOMPARE(parsed.outcome, ParsedOptions::Outcome::Run);
    QCOMPARE(parsed.options.storePath, arguments[1]);
    QTEST(parsed.options.storePassword, "password");
}

void tst_RelayFormats::countKeys_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("prefix");
    QTest::addColumn<QString>("key");

    QTest::newRow("IPv4 is its own key, whatever the length") << "192.0.2.7" << 64 << "192.0.2.7";
    QTest::newRow("IPv4-mapped counts as IPv4") << "::ffff:192.0.2.7" << 64 << "192.0.2.7";
    QTest::newRow("IPv4-mapped at /128 too") << "::ffff:192.0.2.7" << 128 << "192.0.2.7";
    QTest::newRow("IPv6 at /64") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd" << 64 << "2001:db8:1:2::/64";
    QTest::newRow("another address of that /64") << "2001:0db8:0001:0002::1" << 64 << "2001:db8:1:2::/64";
    QTest::newRow("IPv6 at /48") << "2001:db8:1:2::1" << 48 << "2001:db8:1::/48";
    QTest::newRow("IPv6 at /128 keeps every bit") << "2001:db8::1:0:0:1" << 128 << "2001:db8::1:0:0:1/128";
    QTest::newRow("an odd length cuts inside a group") << "2001:db8:1:2ff::1" << 57 << "2001:db8:1:280::/57";
    QTest::newRow("a length of 1") << "ffff::1" << 1 << "8000::/1";
    QTest::newRow("a single zero group is written out") << "2001:db8:0:1:1:1:1:1" << 128 << "2001:db8:0:1:1:1:1:1/128";
    QTest::newRow("the first of two equal zero runs goes") << "2001:0:0:1:0:0:1:1" << 128 << "2001::1:0:0:1:1/128";
    QTest::newRow("the longer zero run goes") << "2001:0:0:1:0:0:0:1" << 128 << "2001:0:0:1::1/128";
    QTest::newRow("loopback") << "::1" << 64 << "::/64";
    QTest::newRow("hex words, not IPv4-compatible dots") << "::102:304" << 128 << "::102:304/128";
    QTest::newRow("a zone id stays, its link is a network of its own") << "fe80::1:2%eth0" << 64 << "fe80::%eth0/64";
}

// The key the limit, the connection cap and --status count by; the same for
// every address of one network, written one way whatever the input's form.
void tst_RelayFormats::countKeys()
{
    QFETCH(QString, address);
    QFETCH(int, prefix);
    QFETCH(QString, key);
    const QHostAddress parsed(address);
    QVERIFY(!parsed.isNull());
    QCOMPARE(CountKey(parsed, prefix), key);
    // The same from the text a stored row keeps, as a store counts it again.
    QCOMPARE(CountKeyOfText(parsed.toString(), prefix), key);
}

void tst_RelayFormats::knownCounts_data()
{
    QTest::addColumn<QList<qint64>>("hours");
    QTest::addColumn<QList<int>>("counts");
    QTest::addColumn<QList<qint64>>("asked");
    QTest::addColumn<QList<int>>("known");

    using Hours = QList<qint64>;
    using Counts = QList<int>;
    QTest::newRow("nothing set") << Hours {} << Counts {} << Hours { 0, 10 } << Counts { 0, 0 };
    QTest::newRow("the last count of an hour stays")
        << Hours { 10, 10 } << Counts { 3, 5 } << Hours { 10 } << Counts { 5 };
    QTest::newRow("the next hour keeps the one before")
        << Hours { 10, 11 } << Counts { 3, 1 } << Hours { 10, 11 } << Counts { 3, 1 };
    QTest::newRow("a third hour drops the oldest")
        << Hours { 10, 11, 12 } << Counts { 3, 1, 2 } << Hours { 10, 11, 12 } << Counts { 0, 1, 2 };
    QTest::newRow("the hour before set again after this one")
        << Hours { 11, 10, 10 } << Counts { 1, 3, 4 } << Hours { 10, 11 } << Counts { 4, 1 };
    QTest::newRow("an hour older than both leaves them")
        << Hours { 10, 11, 7 } << Counts { 3, 1, 9 } << Hours { 7, 10, 11 } << Counts { 0, 3, 1 };
    QTest::newRow("an older hour fills an empty place")
        << Hours { 11, 7 } << Counts { 1, 9 } << Hours { 7, 11 } << Counts { 9, 1 };
}

// What requests are counted against while the store fails: per count key,
// this hour's count and the last hour's, whatever order they are learnt in.
void tst_RelayFormats::knownCounts()
{
    QFETCH(QList<qint64>, hours);
    QFETCH(QList<int>, counts);
    QFETCH(QList<qint64>, asked);
    QFETCH(QList<int>, known);
    KnownCount count;
    for (qsizetype i = 0; i < hours.size(); ++i)
        count.Set(hours[i], counts[i]);
    QList<int> got;
    for (const qint64 hour : asked)
        got << count.In(hour);
    QCOMPARE(got, known);
}

QTEST_GUILESS_MAIN(tst_RelayFormats)
#include "tst_relayformats.moc"
