// The relay server: how requests are found in a byte stream, the limit, the
// spool and the program's options and stop, mostly against an in-process
// server on a loopback port chosen by the system.

#include "options.h"
#include "relayserver.h"
#include "requestsplit.h"
#include "spool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace relay_server;
using relay_request::Form;

Q_DECLARE_METATYPE(relay_server::Rest)
Q_DECLARE_METATYPE(relay_request::Form)
Q_DECLARE_METATYPE(QtMsgType)

namespace {

const QByteArray kRecipient = "89123456789";

QByteArray Req(const QByteArray& message, const QByteArray& sender = "9001234567", Form form = Form::Button,
               const QByteArray& recipient = kRecipient)
{
    return relay_request::Build(recipient, message, sender, form);
}

// 161 bytes: a message of 120, the longer opening and a sender of 12.
QByteArray Longest(char fill)
{
    return Req(QByteArray(relay_request::kMaxMessage, fill), QByteArray(relay_request::kMaxSender, '7'));
}

class FakeClock final : public Clock {
public:
    QDateTime now = QDateTime(QDate(2026, 12, 16), QTime(5, 33, 6), Qt::UTC);
    QDateTime NowUtc() const override { return now; }
    void CallAt(const QDateTime& when, QObject* context, std::function<void()> due) const override
    {
        m_calls.push_back({ when, context, std::move(due) });
    }
    // Sets the time and makes the calls that are due by then.
    void TurnTo(const QDateTime& time)
    {
        now = time;
        std::vector<Call> due;
        std::erase_if(m_calls, [&](Call& call) {
            if (call.when > now)
                return false;
            due.push_back(std::move(call));
            return true;
        });
        for (const Call& call : due) {
            if (call.context)
                call.due();
        }
    }
    // The earliest moment a call waits for; null when none waits.
    QDateTime NextCall() const
    {
        QDateTime next;
        for (const Call& call : m_calls) {
            if (call.context && (next.isNull() || call.when < next))
                next = call.when;
        }
        return next;
    }

private:
    struct Call {
        QDateTime when;
        QPointer<QObject> context;
        std::function<void()> due;
    };
    mutable std::vector<Call> m_calls;
};

Options Loopback()
{
    Options options;
    options.listen = QHostAddress::LocalHost;
    options.port = 0;
    return options;
}

// An in-process relay with a clock the test turns and a log it reads.
struct Relay {
    explicit Relay(Options options) : server(std::move(options), clock, [this](const QString& line) { log << line; })
    {
    }
    bool Logged(const QString& level, const QString& part) const
    {
        for (const QString& line : log) {
            if (line.startsWith(level + u':') && line.contains(part))
                return true;
        }
        return false;
    }
    FakeClock clock;
    QStringList log;
    RelayServer server;
};

// The log lines holding `part`.
QStringList LinesWith(const QStringList& log, const QString& part)
{
    QStringList lines;
    for (const QString& line : log) {
        if (line.contains(part))
            lines << line;
    }
    return lines;
}

// A client that keeps every byte the relay sent it.
struct Client {
    explicit Client(quint16 port, const QHostAddress& from = QHostAddress::LocalHost)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        // Asking for the system's proxy would cost descriptors and threads.
        socket.setProxy(QNetworkProxy::NoProxy);
        socket.bind(from);
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    QTcpSocket socket;
    QByteArray received;
};

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class tst_RelayServer : public QObject {
    Q_OBJECT

private slots:
    void split_data();
    void split();
    void parse_data();
    void parse();
    void acceptsOptions_data();
    void acceptsOptions();
    void refusesOptions_data();
    void refusesOptions();

    void greetingAndReplies();
    void overLimitNotSpooled();
    void perAddressIsolation();
    void hourTurns();
    void hourTurnReachesWaitingClients();
    void fragmentTimeout();
    void perAddressCap();
    void closesOnBytesThatCanNeverBeARequest_data();
    void closesOnBytesThatCanNeverBeARequest();
    void spoolLines();
    void spoolFailureNotCounted();
    void spoolEscapesControlCharacters_data();
    void spoolEscapesControlCharacters();
    void logEscapesClientText();
    void repeatedWarningsAtMostOnceASecond();
    void qtMessagesAreLevelled_data();
    void qtMessagesAreLevelled();
    void keepAliveOnAcceptedSockets();
    void connectionCap();
    void manyClientsAtOnce();
    void acceptsAgainAfterRunningOutOfDescriptors();

    void stopsOnSignalWithSpoolFlushed_data();
    void stopsOnSignalWithSpoolFlushed();
    void exitStatus_data();
    void exitStatus();
    void hourTurnOnTheSystemClock();
    void spoolHoldsOnlyCountedRequestsWhenTheDiskFills_data();
    void spoolHoldsOnlyCountedRequestsWhenTheDiskFills();
};

void tst_RelayServer::split_data()
{
    QTest::addColumn<QList<QByteArray>>("arrivals");
    QTest::addColumn<QList<QByteArray>>("requests");
    QTest::addColumn<Rest>("rest");

    const QByteArray hi = Req("Hi");
    const QByteArray enter = Req("Hello", "", Form::Enter);
    QList<QByteArray> bytewise;
    for (char c : hi)
        bytewise << QByteArray(1, c);

    QTest::newRow("one request") << QList{hi} << QList{hi} << Rest::Nothing;
    QTest::newRow("enter form, empty sender") << QList{enter} << QList{enter} << Rest::Nothing;
    QTest::newRow("longest request") << QList{Longest('a')} << QList{Longest('a')} << Rest::Nothing;
    QTest::newRow("two in one write") << QList{hi + enter} << QList{hi, enter} << Rest::Nothing;
    QTest::newRow("three longest in one write")
        << QList{Longest('a') + Longest('b') + Longest('c')} << QList{Longest('a'), Longest('b'), Longest('c')}
        << Rest::Nothing;
    QTest::newRow("a fragment joined") << QList{hi.left(20), hi.mid(20)} << QList{hi} << Rest::Nothing;
    QTest::newRow("one byte at a time") << bytewise << QList{hi} << Rest::Nothing;
    QTest::newRow("second request split across writes")
        << QList{hi + enter.left(5), enter.mid(5)} << QList{hi, enter} << Rest::Nothing;
    const QByteArray signatureInMessage = Req("a (My number 1) b", "5", Form::Enter);
    QTest::newRow("message containing \" (My number 1)\"")
        << QList{signatureInMessage} << QList{signatureInMessage} << Rest::Nothing;
    const QByteArray closeInSender = Req("Hi", "12)34", Form::Enter);
    QTest::newRow("sender containing \")\"") << QList{closeInSender} << QList{closeInSender} << Rest::Nothing;
    QTest::newRow("a fragment waits") << QList{hi.left(30)} << QList<QByteArray>{} << Rest::Partial;
    QTest::newRow("a start waits") << QList<QByteArray>{"8"} << QList<QByteArray>{} << Rest::Partial;
    // The sender may yet go on to hold the ")" seen so far.
    QTest::newRow("request followed by what cannot begin one waits")
        << QList{hi + "x"} << QList<QByteArray>{} << Rest::Partial;
    // Too long for a sender, but it may all still be message.
    QTest::newRow("sender over 12 bytes waits")
        << QList{Req("Hi", "1234567890123", Form::Enter)} << QList<QByteArray>{} << Rest::Partial;
    QTest::newRow("garbage") << QList<QByteArray>{"hello"} << QList<QByteArray>{} << Rest::Never;
    QTest::newRow("garbage after a request") << QList<QByteArray>{hi, "hello"} << QList{hi} << Rest::Never;
    QTest::newRow("no space after the recipient")
        << QList<QByteArray>{"89123456789xHi (My number 1)"} << QList<QByteArray>{} << Rest::Never;
    QTest::newRow("over-long") << QList{"89123456789 " + QByteArray(150, 'a')} << QList<QByteArray>{}
                               << Rest::Never;
    QTest::newRow("message over 120 bytes")
        << QList{"89123456789 " + QByteArray(121, 'a') + " (My number 1)"} << QList<QByteArray>{} << Rest::Never;
}

// Feeds the arrivals as a connection would: each one added to what is left.
void tst_RelayServer::split()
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

void tst_RelayServer::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<Form>("form");
    QTest::addColumn<QByteArray>("sender");

    QTest::newRow("button form") << Req("Hi") << true << QByteArray("Hi") << Form::Button
                                 << QByteArray("9001234567");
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
    QTest::newRow("sender of 13 bytes")
        << Req("Hi", "1234567890123") << false << QByteArray() << Form::Button << QByteArray();
}

void tst_RelayServer::parse()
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

void tst_RelayServer::acceptsOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("listen");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("spool");
    QTest::addColumn<int>("maxPerAddress");
    QTest::addColumn<int>("fragmentTimeout");
    QTest::addColumn<int>("maxConnections");

    QTest::newRow("defaults") << QStringList {} << "127.0.0.1" << 30000 << 20 << "" << 32 << 2000 << 10000;
    QTest::newRow("all set") << QStringList { "--listen", "::1", "--port", "4000", "--limit", "0", "--spool", "out.tsv",
        "--max-per-address", "1", "--fragment-timeout", "50", "--max-connections", "3" }
                             << "::1" << 4000 << 0 << "out.tsv" << 1 << 50 << 3;
    QTest::newRow("port 0 picks one") << QStringList { "--port=0" } << "127.0.0.1" << 0 << 20 << "" << 32 << 2000
                                      << 10000;
}

void tst_RelayServer::acceptsOptions()
{
    QFETCH(QStringList, arguments);
    const ParsedOptions parsed = ParseOptions(QStringList{"tarvingo-relay"} + arguments);
    QCOMPARE(parsed.outcome, ParsedOptions::Outcome::Run);
    QTEST(parsed.options.listen.toString(), "listen");
    QTEST(int(parsed.options.port), "port");
    QTEST(parsed.options.limit, "limit");
    QTEST(parsed.options.spoolPath, "spool");
    QTEST(parsed.options.maxPerAddress, "maxPerAddress");
    QTEST(int(parsed.options.fragmentTimeout.count()), "fragmentTimeout");
    QTEST(parsed.options.maxConnections, "maxConnections");
}

void tst_RelayServer::refusesOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("named");

    QTest::newRow("unknown option") << QStringList{"--bogus"} << "bogus";
    QTest::newRow("missing value") << QStringList{"--port"} << "port";
    QTest::newRow("port not a number") << QStringList{"--port", "http"} << "--port";
    QTest::newRow("port too big") << QStringList{"--port", "65536"} << "--port";
    QTest::newRow("host name for address") << QStringList{"--listen", "localhost"} << "--listen";
    QTest::newRow("negative limit") << QStringList{"--limit", "-1"} << "--limit";
    QTest::newRow("empty spool name") << QStringList{"--spool", ""} << "--spool";
    QTest::newRow("no connections allowed") << QStringList{"--max-per-address", "0"} << "--max-per-address";
    QTest::newRow("no connections at all") << QStringList { "--max-connections", "0" } << "--max-connections";
    QTest::newRow("zero fragment timeout") << QStringList{"--fragment-timeout", "0"} << "--fragment-timeout";
    QTest::newRow("stray argument") << QStringList{"30000"} << "30000";
}

void tst_RelayServer::refusesOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, named);
    const ParsedOptions parsed = ParseOptions(QStringList{"tarvingo-relay"} + arguments);
    QCOMPARE(parsed.outcome, ParsedOptions::Outcome::Error);
    QVERIFY2(parsed.text.contains(named), qPrintable(parsed.text));
}

void tst_RelayServer::greetingAndReplies()
{
    Options options = Loopback();
    options.limit = 3;
    Relay relay(options);
    QVERIFY(relay.server.Start());

    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("3"));
    client.socket.write(Req("one"));
    QTRY_COMPARE(client.received, QByteArray("32"));
    client.socket.write(Req("two") + Req("three", "", Form::Enter));
    QTRY_COMPARE(client.received, QByteArray("3210"));
    // Over the limit a request still gets its reply.
    client.socket.write(Req("four"));
    QTRY_COMPARE(client.received, QByteArray("32100"));

    Client later(relay.server.Port());
    QTRY_COMPARE(later.received, QByteArray("0"));
}

void tst_RelayServer::overLimitNotSpooled()
{
    QTemporaryDir dir;
    Options options = Loopback();
    options.limit = 2;
    options.spoolPath = dir.filePath("spool.tsv");
    Relay relay(options);
    QVERIFY(relay.server.Start());

    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("2"));
    client.socket.write(Req("first"));
    QTRY_COMPARE(client.received, QByteArray("21"));
    client.socket.write(Req("second"));
    QTRY_COMPARE(client.received, QByteArray("210"));
    client.socket.write(Req("third"));
    QTRY_COMPARE(client.received, QByteArray("2100"));

    const QList<QByteArray> lines = ReadFile(options.spoolPath).split('\n');
    QCOMPARE(lines.size(), 3); // two lines and the empty rest after the last LF
    QVERIFY(lines[0].endsWith("\tfirst"));
    QVERIFY(lines[1].endsWith("\tsecond"));
    QVERIFY(relay.Logged("warning", "over the limit"));
}

void tst_RelayServer::perAddressIsolation()
{
    Options options = Loopback();
    options.limit = 1;
    Relay relay(options);
    QVERIFY(relay.server.Start());

    Client first(relay.server.Port());
    QTRY_COMPARE(first.received, QByteArray("1"));
    first.socket.write(Req("Hi"));
    QTRY_COMPARE(first.received, QByteArray("10"));

    Client other(relay.server.Port(), QHostAddress("127.0.0.2"));
    QTRY_COMPARE(other.received, QByteArray("1"));
    other.socket.write(Req("Hi"));
    QTRY_COMPARE(other.received, QByteArray("10"));

    // Another connection from the first address shares its count.
    Client again(relay.server.Port());
    QTRY_COMPARE(again.received, QByteArray("0"));
}

void tst_RelayServer::hourTurns()
{
    Options options = Loopback();
    options.limit = 2;
    Relay relay(options);
    relay.clock.now = QDateTime(QDate(2026, 12, 16), QTime(5, 59, 59, 999), Qt::UTC);
    QVERIFY(relay.server.Start());

    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("2"));
    client.socket.write(Req("a") + Req("b") + Req("refused"));
    QTRY_COMPARE(client.received, QByteArray("2100"));

    relay.clock.now = QDateTime(QDate(2026, 12, 16), QTime(6, 0, 0), Qt::UTC);
    client.socket.write(Req("c"));
    QTRY_COMPARE(client.received, QByteArray("21001"));

    // Within the hour nothing resets.
    relay.clock.now = QDateTime(QDate(2026, 12, 16), QTime(6, 59, 59), Qt::UTC);
    client.socket.write(Req("d") + Req("refused"));
    QTRY_COMPARE(client.received, QByteArray("2100100"));

    // The same hour of the next day is a new hour.
    relay.clock.now = QDateTime(QDate(2026, 12, 17), QTime(6, 30, 0), Qt::UTC);
    Client nextDay(relay.server.Port());
    QTRY_COMPARE(nextDay.received, QByteArray("2"));
}

// A client showing 1 or 0 refuses by itself and never asks again, so the
// turn of the hour must reach it unasked; one showing more learns the new
// count from its next reply.
void tst_RelayServer::hourTurnReachesWaitingClients()
{
    Options options = Loopback();
    options.limit = 3;
    Relay relay(options);
    relay.clock.now = QDateTime(QDate(2026, 12, 16), QTime(5, 59, 30), Qt::UTC);
    QVERIFY(relay.server.Start());
    const quint16 port = relay.server.Port();

    Client plenty(port, QHostAddress("127.0.0.3"));
    QTRY_COMPARE(plenty.received, QByteArray("3"));
    plenty.socket.write(Req("one"));
    QTRY_COMPARE(plenty.received, QByteArray("32"));

    // Greeted with 1, the address having spent two on a connection now gone;
    // it has sent nothing itself.
    {
        Client spender(port, QHostAddress("127.0.0.2"));
        QTRY_COMPARE(spender.received, QByteArray("3"));
        spender.socket.write(Req("one") + Req("two"));
        QTRY_COMPARE(spender.received, QByteArray("321"));
    }
    QTRY_VERIFY(relay.Logged("info", "disconnected"));
    Client idle(port, QHostAddress("127.0.0.2"));
    QTRY_COMPARE(idle.received, QByteArray("1"));

    // At 0 with its last request just answered: bytes came within the second.
    Client busy(port);
    QTRY_COMPARE(busy.received, QByteArray("3"));
    busy.socket.write(Req("one") + Req("two") + Req("three") + Req("refused"));
    QTRY_COMPARE(busy.received, QByteArray("32100"));
    QElapsedTimer sinceBusyBytes;
    sinceBusyBytes.start();

    QCOMPARE(relay.clock.NextCall(), QDateTime(QDate(2026, 12, 16), QTime(6, 0), Qt::UTC));
    relay.clock.TurnTo(QDateTime(QDate(2026, 12, 16), QTime(6, 0), Qt::UTC));
    QTRY_COMPARE(idle.received, QByteArray("13"));
    QTRY_COMPARE(busy.received, QByteArray("321003"));
    QVERIFY2(sinceBusyBytes.elapsed() >= 900, "pushed within a second of the client's last bytes");

    QCOMPARE(plenty.received, QByteArray("32"));
    plenty.socket.write(Req("two"));
    QTRY_COMPARE(plenty.received, QByteArray("322"));

    QCOMPARE(relay.clock.NextCall(), QDateTime(QDate(2026, 12, 16), QTime(7, 0), Qt::UTC));
}

void tst_RelayServer::fragmentTimeout()
{
    QTemporaryDir dir;
    Options options = Loopback();
    options.fragmentTimeout = std::chrono::milliseconds(300);
    options.spoolPath = dir.filePath("spool.tsv");
    Relay relay(options);
    QVERIFY(relay.server.Start());

    // Completed in time: taken whole.
    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("20"));
    const QByteArray request = Req("joined");
    client.socket.write(request.left(25));
    client.socket.flush();
    client.socket.write(request.mid(25));
    QTRY_COMPARE(client.received, QByteArray("2019"));

    // Never completed: dropped and the connection closed.
    client.socket.write(request.left(25));
    QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(client.received, QByteArray("2019"));
    QVERIFY(relay.Logged("warning", "incomplete request of 25 bytes dropped after 300 ms"));

    // Bytes trickling in faster than the timeout do not hold it off.
    Client trickler(relay.server.Port());
    QTRY_COMPARE(trickler.received, QByteArray("19"));
    qsizetype sent = 0;
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        if (sent < request.size() - 1 && trickler.socket.state() == QAbstractSocket::ConnectedState)
            trickler.socket.write(request.mid(sent++, 1));
    });
    trickle.start(50);
    QTRY_COMPARE(trickler.socket.state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(sent < request.size() - 1, "closed only once the bytes stopped");

    QCOMPARE(ReadFile(options.spoolPath).count('\n'), 1);
}

void tst_RelayServer::perAddressCap()
{
    Options options = Loopback();
    options.maxPerAddress = 2;
    Relay relay(options);
    QVERIFY(relay.server.Start());

    auto first = std::make_unique<Client>(relay.server.Port());
    Client second(relay.server.Port());
    QTRY_COMPARE(first->received, QByteArray("20"));
    QTRY_COMPARE(second.received, QByteArray("20"));

    Client third(relay.server.Port());
    QTRY_COMPARE(third.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(third.received, QByteArray());
    QVERIFY(relay.Logged("warning", "over 2 open connections"));

    Client elsewhere(relay.server.Port(), QHostAddress("127.0.0.2"));
    QTRY_COMPARE(elsewhere.received, QByteArray("20"));

    // A closed connection frees its place.
    first.reset();
    QTRY_VERIFY(relay.Logged("info", "disconnected"));
    Client fourth(relay.server.Port());
    QTRY_COMPARE(fourth.received, QByteArray("20"));
}

void tst_RelayServer::closesOnBytesThatCanNeverBeARequest_data()
{
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("garbage") << QByteArray("GET / HTTP/1.0\r\n\r\n");
    QTest::newRow("over-long") << QByteArray("89123456789 " + QByteArray(200, 'a'));
}

void tst_RelayServer::closesOnBytesThatCanNeverBeARequest()
{
    QFETCH(QByteArray, bytes);
    Relay relay(Loopback());
    QVERIFY(relay.server.Start());

    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("20"));
    client.socket.write(bytes);
    QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(client.received, QByteArray("20"));
    QVERIFY(relay.Logged("warning", "can never become a request"));
}

void tst_RelayServer::spoolLines()
{
    QTemporaryDir dir;
    Options options = Loopback();
    options.spoolPath = dir.filePath("spool.tsv");
    QFile old(options.spoolPath);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("kept\n");
    old.close();

    Relay relay(options);
    relay.clock.now = QDateTime(QDate(2026, 12, 16), QTime(5, 33, 6, 789), Qt::UTC);
    QVERIFY(relay.server.Start());

    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("20"));
    client.socket.write(Req("Hi"));
    QTRY_COMPARE(client.received, QByteArray("2019"));
    // "Привет" and 0x98 in Windows-1251, every escaped character, and
    // signature-like text inside the message.
    client.socket.write(Req("\xcf\xf0\xe8\xe2\xe5\xf2\x98 a\tb\rc\nd\\e (My number 1) f", "1\\)\t2", Form::Enter,
                            "89\t\\\r\n12345"));
    QTRY_COMPARE(client.received, QByteArray("201918"));

    QCOMPARE(ReadFile(options.spoolPath),
        QByteArray("kept\n"
                   "2026-12-16T05:33:06Z\t127.0.0.1\t89123456789\tbutton\t9001234567\tHi\n"
                   "2026-12-16T05:33:06Z\t127.0.0.1\t89\\t\\\\\\r\\n12345\tenter\t1\\\\)\\t2\t"
                   "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\\x98 a\\tb\\rc\\nd\\\\e (My number 1) f\n"));
}

// A disk that is full: the line cannot be written, so the request is not
// taken from the limit and the failure is logged.
void tst_RelayServer::spoolFailureNotCounted()
{
    if (!QFile::exists("/dev/full"))
        QSKIP("needs /dev/full");
    Options options = Loopback();
    options.spoolPath = "/dev/full";
    Relay relay(options);
    QVERIFY(relay.server.Start());

    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("20"));
    client.socket.write(Req("Hi"));
    QTRY_COMPARE(client.received, QByteArray("2020"));
    QVERIFY(relay.Logged("error", "not spooled"));
}

void tst_RelayServer::spoolEscapesControlCharacters_data()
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

void tst_RelayServer::spoolEscapesControlCharacters()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, field);
    const std::optional<Request> request = ParseRequest(Req(message));
    QVERIFY(request);
    const QDateTime time(QDate(2026, 12, 16), QTime(5, 33, 6), Qt::UTC);
    QCOMPARE(SpoolLine(time, QHostAddress::LocalHost, *request),
        "2026-12-16T05:33:06Z\t127.0.0.1\t89123456789\tbutton\t9001234567\t" + field + '\n');
}

// ESC and BEL in a recipient would reach the operator's terminal.
void tst_RelayServer::logEscapesClientText()
{
    Options options = Loopback();
    options.limit = 1;
    Relay relay(options);
    QVERIFY(relay.server.Start());
    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("1"));

    // 0x98 decodes to the control U+0098, 0x85 to an ellipsis.
    const QByteArray recipient("89\x1b\x07\0\x7f\x98\x85\\\t1", 11);
    client.socket.write(Req("Hi", "1", Form::Button, recipient) + Req("Hi", "1", Form::Button, recipient));
    QTRY_COMPARE(client.received, QByteArray("100"));

    const QString escaped = QStringLiteral("89\\x1b\\x07\\x00\\x7f\\x98\u2026\\\\\\x091");
    QVERIFY2(
        relay.Logged("info", QStringLiteral("request to %1 accepted").arg(escaped)), qPrintable(relay.log.join(u'\n')));
    QVERIFY2(relay.Logged("warning", QStringLiteral("request to %1 refused").arg(escaped)),
        qPrintable(relay.log.join(u'\n')));
    for (const QString& line : relay.log) {
        for (QChar c : line)
            QVERIFY2(c.unicode() >= 0x20 && (c.unicode() < 0x7f || c.unicode() > 0x9f), qPrintable(line));
    }
}

// A client pouring over-limit requests must not pour lines into the log.
void tst_RelayServer::repeatedWarningsAtMostOnceASecond()
{
    constexpr int kRequests = 500;
    Options options = Loopback();
    options.limit = 0;
    Relay relay(options);
    QVERIFY(relay.server.Start());
    Client flood(relay.server.Port());
    QTRY_COMPARE(flood.received, QByteArray("0"));

    QByteArray burst;
    for (int i = 0; i < kRequests; ++i)
        burst += Req("Hi");
    flood.socket.write(burst);
    QTRY_COMPARE(flood.received.size(), qsizetype(1 + kRequests));

    // Another address and another kind from the same address are not held back.
    Client other(relay.server.Port(), QHostAddress("127.0.0.2"));
    QTRY_COMPARE(other.received, QByteArray("0"));
    other.socket.write(Req("Hi"));
    QTRY_COMPARE(other.received, QByteArray("00"));
    QTRY_COMPARE(LinesWith(relay.log, "127.0.0.2: over the limit").size(), 1);
    flood.socket.write("garbage");
    QTRY_VERIFY(relay.Logged("warning", "can never become a request"));

    // Each line written stands for itself and the number it says were left out.
    static const QRegularExpression leftOut(QStringLiteral(" \\((\\d+) more in the last second\\)$"));
    auto accounted = [&relay] {
        int count = 0;
        for (const QString& line : LinesWith(relay.log, "127.0.0.1: over the limit")) {
            const QRegularExpressionMatch match = leftOut.match(line);
            count += 1 + (match.hasMatch() ? match.captured(1).toInt() : 0);
        }
        return count;
    };
    QTRY_COMPARE(accounted(), kRequests);
    const QStringList written = LinesWith(relay.log, "127.0.0.1: over the limit");
    QVERIFY2(written.size() <= 3, qPrintable(written.join(u'\n')));
    QVERIFY(written.first().startsWith("warning: 127.0.0.1: over the limit, request to 89123456789 refused"));
}

void tst_RelayServer::qtMessagesAreLevelled_data()
{
    QTest::addColumn<QtMsgType>("type");
    QTest::addColumn<QString>("line");

    QTest::newRow("debug") << QtDebugMsg << "info: qt says so";
    QTest::newRow("info") << QtInfoMsg << "info: qt says so";
    QTest::newRow("warning") << QtWarningMsg << "warning: qt says so";
    QTest::newRow("critical") << QtCriticalMsg << "error: qt says so";
}

void tst_RelayServer::qtMessagesAreLevelled()
{
    QFETCH(QtMsgType, type);
    QStringList lines;
    RouteQtMessages([&lines](const QString& line) { lines << line; });
    const QtMessageHandler ours = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(ours);
    // Qt Test's own handler comes back however the test ends.
    const auto restore = qScopeGuard([] { qInstallMessageHandler(nullptr); });
    QVERIFY2(ours, "no handler installed");
    auto say = [type](const char* text) {
        switch (type) {
        case QtDebugMsg:
            qDebug("%s", text);
            break;
        case QtInfoMsg:
            qInfo("%s", text);
            break;
        case QtWarningMsg:
            qWarning("%s", text);
            break;
        default:
            qCritical("%s", text);
            break;
        }
    };
    say("qt says so");
    // A message of several lines stays one line of the log.
    say("first\nsecond");
    QCOMPARE(lines.size(), 2);
    QTEST(lines[0], "line");
    QVERIFY2(!lines[1].contains(u'\n') && lines[1].endsWith("first\\x0asecond"), qPrintable(lines[1]));
}

namespace {

// The relay's end of `client`'s connection, found among this process's
// descriptors; -1 when there is none.
int AcceptedDescriptor(const QTcpSocket& client)
{
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local {}, peer {};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || local.sin_family != AF_INET
            || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        if (ntohs(local.sin_port) == client.peerPort() && ntohs(peer.sin_port) == client.localPort())
            return fd;
    }
    return -1;
}

int IntOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

} // namespace

// A client that vanished behind a NAT sends nothing more, not even a close.
void tst_RelayServer::keepAliveOnAcceptedSockets()
{
    Relay relay(Loopback());
    QVERIFY(relay.server.Start());
    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("20"));

    const int fd = AcceptedDescriptor(client.socket);
    QVERIFY(fd >= 0);
    QCOMPARE(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    QCOMPARE(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    QCOMPARE(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
}

void tst_RelayServer::connectionCap()
{
    Options options = Loopback();
    options.maxConnections = 2;
    Relay relay(options);
    QVERIFY(relay.server.Start());
    const quint16 port = relay.server.Port();

    auto first = std::make_unique<Client>(port);
    Client second(port, QHostAddress("127.0.0.2"));
    QTRY_COMPARE(first->received, QByteArray("20"));
    QTRY_COMPARE(second.received, QByteArray("20"));

    Client third(port, QHostAddress("127.0.0.3"));
    Client fourth(port, QHostAddress("127.0.0.4"));
    QTRY_COMPARE(third.socket.state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(fourth.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(third.received, QByteArray());
    QCOMPARE(fourth.received, QByteArray());
    // Both refused within the second: one line.
    QCOMPARE(LinesWith(relay.log, "over 2 open connections in all").size(), 1);
    QVERIFY(relay.Logged("warning", "over 2 open connections in all"));

    first.reset();
    QTRY_VERIFY(relay.Logged("info", "disconnected"));
    Client fifth(port, QHostAddress("127.0.0.3"));
    QTRY_COMPARE(fifth.received, QByteArray("20"));
}

void tst_RelayServer::manyClientsAtOnce()
{
    constexpr int kClients = 300;
    Options options = Loopback();
    options.maxPerAddress = kClients;
    Relay relay(options);
    QVERIFY(relay.server.Start());

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<Client>(relay.server.Port()));
    auto greeted = [&] {
        return std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->received == "20"; });
    };
    QTRY_COMPARE_WITH_TIMEOUT(greeted(), qsizetype(kClients), 20000);

    for (auto& client : clients)
        client->socket.write(Req("Hi"));
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.begin(), clients.end(),
                                         [](const auto& c) { return c->received.size() > 2; }),
                             20000);
}

namespace {

int NextFreeDescriptor(int from)
{
    while (::fcntl(from, F_GETFD) != -1)
        ++from;
    return from;
}

} // namespace

// With one descriptor left the client's socket takes it and the relay's
// accept fails; once descriptors are back the relay must take the client.
void tst_RelayServer::acceptsAgainAfterRunningOutOfDescriptors()
{
    Relay relay(Loopback());
    QVERIFY(relay.server.Start());

    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int onlyFree = NextFreeDescriptor(0);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(NextFreeDescriptor(onlyFree + 1));
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::unique_ptr<Client> client;
    {
        const auto restore = qScopeGuard([&saved] { ::setrlimit(RLIMIT_NOFILE, &saved); });
        client = std::make_unique<Client>(relay.server.Port());
        QTRY_VERIFY(relay.Logged("warning", "cannot accept"));
    }
    QTRY_COMPARE(client->received, QByteArray("20"));
}

namespace {

// Starts the built relay. If this test process dies, the kernel stops the
// relay too, so no test leaves a server behind.
struct RelayProcess {
    explicit RelayProcess(const QStringList& arguments, const QString& program = QStringLiteral(TARVINGO_RELAY_BINARY),
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(environment);
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { standardError += process.readAllStandardError(); });
        process.start(program, arguments);
    }
    ~RelayProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // The port from the start-up line, 0 until it is there.
    quint16 Port() const
    {
        static const QRegularExpression listening(QStringLiteral("info: listening on 127\\.0\\.0\\.1:(\\d+)"));
        const QRegularExpressionMatch match = listening.match(QString::fromLocal8Bit(standardError));
        return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
    }
    QProcess process;
    QByteArray standardError;
};

} // namespace

void tst_RelayServer::stopsOnSignalWithSpoolFlushed_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void tst_RelayServer::stopsOnSignalWithSpoolFlushed()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    const QString spool = dir.filePath("spool.tsv");
    RelayProcess relay({"--port", "0", "--limit", "5", "--spool", spool});
    QTRY_VERIFY(relay.Port() != 0);

    Client client(relay.Port());
    QTRY_COMPARE(client.received, QByteArray("5"));
    client.socket.write(Req("Hi"));
    QTRY_COMPARE(client.received, QByteArray("54"));

    QSignalSpy finished(&relay.process, &QProcess::finished);
    ::kill(pid_t(relay.process.processId()), signalNumber);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(relay.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.process.exitCode(), 0);
    QVERIFY(relay.standardError.contains("info: stopping"));

    static const QRegularExpression line(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\t127\\.0\\.0\\.1\t89123456789\tbutton\t9001234567\tHi\n$"));
    const QString written = QString::fromUtf8(ReadFile(spool));
    QVERIFY2(line.match(written).hasMatch(), qPrintable(written));
}

void tst_RelayServer::exitStatus_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("says");

    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QByteArray("bogus");
    QTest::newRow("bad port") << QStringList{"--port", "http"} << 2 << QByteArray("--port");
    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("tarvingo-relay 0.");
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("--max-per-address");
    QTest::newRow("spool cannot be opened")
        << QStringList{"--port", "0", "--spool", "/nonexistent/dir/spool.tsv"} << 1 << QByteArray("error: ");
}

void tst_RelayServer::exitStatus()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, says);
    RelayProcess relay(arguments);
    QVERIFY(relay.process.waitForFinished(10000));
    relay.standardError += relay.process.readAllStandardError();
    QCOMPARE(relay.process.exitStatus(), QProcess::NormalExit);
    QTEST(relay.process.exitCode(), "status");
    const QByteArray output = relay.standardError + relay.process.readAllStandardOutput();
    QVERIFY2(output.contains(says), output.constData());
}

// The built relay on the real clock, set by faketime to just before a turn.
void tst_RelayServer::hourTurnOnTheSystemClock()
{
    QString library;
    for (const QString& dir : QDir(QStringLiteral("/usr/lib")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString candidate = QStringLiteral("/usr/lib/%1/faketime/libfaketime.so.1").arg(dir);
        if (QFile::exists(candidate))
            library = candidate;
    }
    if (library.isEmpty())
        QSKIP("needs the faketime package");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), library);
    environment.insert(QStringLiteral("FAKETIME"), QStringLiteral("@2026-12-16 14:59:58"));
    RelayProcess relay({ "--port", "0", "--limit", "1" }, QStringLiteral(TARVINGO_RELAY_BINARY), environment);
    QTRY_VERIFY(relay.Port() != 0);

    Client client(relay.Port());
    QTRY_COMPARE(client.received, QByteArray("1"));
    QTRY_COMPARE_WITH_TIMEOUT(client.received, QByteArray("11"), 10000);
    QVERIFY(relay.standardError.contains("info: hour turned, new count for 1 waiting connections"));
}

void tst_RelayServer::spoolHoldsOnlyCountedRequestsWhenTheDiskFills_data()
{
    QTest::addColumn<int>("roomLeft");
    QTest::newRow("no byte of the line fits") << 0;
    QTest::newRow("part of the line fits") << 30;
}

// The spool on a tmpfs of its own that the test fills and frees: a request
// refused for lack of space must never reach the spool later, whole or torn.
void tst_RelayServer::spoolHoldsOnlyCountedRequestsWhenTheDiskFills()
{
    QFETCH(int, roomLeft);
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    QTemporaryDir dir;
    const QString mountPoint = dir.path();
    // The paths go to the shell as arguments, never into its script.
    RelayProcess relay({ "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$@\"", mountPoint,
                           TARVINGO_RELAY_BINARY, "--port", "0", "--limit", "5", "--spool", mountPoint + "/spool.tsv" },
        QStringLiteral("unshare"));
    QTRY_VERIFY(relay.Port() != 0 || relay.process.state() == QProcess::NotRunning);
    if (relay.Port() == 0)
        QSKIP(qPrintable("cannot mount a tmpfs here: " + QString::fromLocal8Bit(relay.standardError)));
    const QString inside = QStringLiteral("/proc/%1/root%2/").arg(relay.process.processId()).arg(mountPoint);

    // Whole lines up to `roomLeft` bytes short of a page, then a filler that
    // takes every free page.
    const int page = int(::sysconf(_SC_PAGESIZE));
    const QByteArray kept = QByteArray(page - roomLeft - 1, 'k') + '\n';
    {
        QFile spool(inside + "spool.tsv");
        QVERIFY(spool.open(QIODevice::WriteOnly | QIODevice::Append));
        QCOMPARE(spool.write(kept), qint64(kept.size()));
    }
    {
        QFile filler(inside + "filler");
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        while (filler.write(QByteArray(page, 'f')) == page) { }
    }

    Client client(relay.Port());
    QTRY_COMPARE(client.received, QByteArray("5"));
    client.socket.write(Req("refused for lack of space"));
    QTRY_COMPARE(client.received, QByteArray("55"));
    QTRY_VERIFY(relay.standardError.contains("not spooled"));
    QCOMPARE(ReadFile(inside + "spool.tsv"), kept);

    QVERIFY(QFile::remove(inside + "filler"));
    client.socket.write(Req("taken once space returned"));
    QTRY_COMPARE(client.received, QByteArray("554"));
    const QByteArray written = ReadFile(inside + "spool.tsv");
    QVERIFY2(written.startsWith(kept), written.constData());
    const QByteArray added = written.mid(kept.size());
    QCOMPARE(added.count('\n'), 1);
    QVERIFY2(added.endsWith("\ttaken once space returned\n"), added.constData());
}

QTEST_GUILESS_MAIN(tst_RelayServer)
#include "tst_relayserver.moc"
