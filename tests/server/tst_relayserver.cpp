// The relay server against an in-process server on a loopback port chosen by
// the system: the limit, the spool, the log, the caps and the sessions' rules,
// then the built program's options, signals and exit statuses.

#include "app/openstore.h"
#include "app/options.h"
#include "app/relayserver.h"
#include "app/statusreport.h"
#include "journal/journal.h"
#include "store/store.h"

#include "files.h"
#include "proxyheaders.h"
#include "relayclient.h"
#include "relayprocess.h"
#include "requests.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace relay_server;
using relay_request::Form;

Q_DECLARE_METATYPE(QtMsgType)

namespace {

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

// A store of its own for each relay a test starts, unless it names one, so
// no run leaves a database behind or meets counts of an earlier one.
Options WithStore(Options options, const QTemporaryDir& dir)
{
    if (options.storePath == QLatin1String(kDefaultStore))
        options.storePath = dir.filePath(QStringLiteral("store.db"));
    return options;
}

// An in-process relay with a clock the test turns and a log it reads.
struct Relay {
    explicit Relay(Options options)
        : server(WithStore(std::move(options), storeDir), clock, [this](const QString& line) { log << line; })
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
    QTemporaryDir storeDir;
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

// One step of a conversation with the relay: the clock set, a client
// connecting or a client writing. Each waits for what its client receives.
struct Step {
    QDateTime at; // set: the clock shows this from now on, and nothing else happens
    QString client; // who acts, by a name the row gives it
    QHostAddress from; // set: `client` connects from this address
    QByteArray bytes; // what `client` writes; may hold several requests
    QByteArray reply; // what `client` receives for it: its greeting when it connects
};

Step At(const QDateTime& time) { return { time, {}, {}, {}, {} }; }

Step Connect(const QString& client, const char* from, const QByteArray& greeting)
{
    return { {}, client, QHostAddress(QString::fromLatin1(from)), {}, greeting };
}

Step Write(const QString& client, const QByteArray& bytes, const QByteArray& reply)
{
    return { {}, client, {}, bytes, reply };
}

// Takes the steps in order, each once the one before has had its answer, and
// compares all a client has received so far, so a stray byte fails the step.
void Play(Relay& relay, const QList<Step>& steps)
{
    struct Played {
        std::unique_ptr<Client> client;
        QByteArray expected;
    };
    std::map<QString, Played> clients;
    int index = 0;
    const auto where = qScopeGuard([&index] {
        if (QTest::currentTestFailed())
            qWarning("failed at step %d", index);
    });
    for (; index < steps.size(); ++index) {
        const Step& step = steps[index];
        if (step.at.isValid()) {
            relay.clock.now = step.at;
            continue;
        }
        Played& played = clients[step.client];
        if (!step.from.isNull())
            played = { std::make_unique<Client>(relay.server.Port(), step.from), {} };
        QVERIFY2(played.client, qPrintable(step.client + " writes before it connects"));
        if (!step.bytes.isEmpty())
            played.client->socket.write(step.bytes);
        played.expected += step.reply;
        QTRY_COMPARE(played.client->received, played.expected);
    }
}

// The spool's lines without their LF; a last line without one ends in "<no LF>".
QList<QByteArray> SpooledLines(const QString& path)
{
    QList<QByteArray> lines = ReadBytes(path).split('\n');
    if (lines.last().isEmpty())
        lines.removeLast();
    else
        lines.last() += "<no LF>";
    return lines;
}

// The spool line of Req(message), without its LF.
QByteArray Line(const QByteArray& message, const char* time = "2026-12-16T05:33:06Z", const char* peer = "127.0.0.1")
{
    return QByteArray(time) + '\t' + peer + "\t89123456789\tbutton\t9001234567\t" + message;
}

// This thread in another process's network namespace while it lives, so the
// sockets it makes are there; back in its own after.
class InNetworkOf {
public:
    explicit InNetworkOf(pid_t pid)
        : m_own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        const int other
            = ::open(QStringLiteral("/proc/%1/ns/net").arg(pid).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        m_entered = m_own >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0;
        if (other >= 0)
            ::close(other);
    }
    ~InNetworkOf()
    {
        if (m_entered)
            ::setns(m_own, CLONE_NEWNET);
        if (m_own >= 0)
            ::close(m_own);
    }
    InNetworkOf(const InNetworkOf&) = delete;
    InNetworkOf& operator=(const InNetworkOf&) = delete;
    bool Entered() const { return m_entered; }

private:
    int m_own;
    bool m_entered = false;
};

QDateTime Utc(int day, int hour, int minute, int second, int ms = 0)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute, second, ms), Qt::UTC);
}

} // namespace

Q_DECLARE_METATYPE(Step)

class tst_RelayServer : public QObject {
    Q_OBJECT

private slots:
    void requests_data();
    void requests();
    void hourTurnReachesWaitingClients();
    void fragmentTimeout();
    void perAddressCap();
    void closesOnBytesThatCanNeverBeARequest_data();
    void closesOnBytesThatCanNeverBeARequest();
    void spoolFailureStillCounted();
    void logEscapesClientText();
    void linesOfOneCommitKeepTheirOrder();
    void repeatedWarningsAtMostOnceASecond();
    void qtMessagesAreLevelled_data();
    void qtMessagesAreLevelled();
    void keepAliveOnAcceptedSockets();
    void connectionCap();
    void manyClientsAtOnce();
    void acceptsAgainAfterRunningOutOfDescriptors();

    void stopWritesTheWholeSpool();
    void stopsOnSignalWithSpoolFlushed_data();
    void stopsOnSignalWithSpoolFlushed();
    void acceptedLinesReachStandardErrorInUtf8();
    void exitStatus_data();
    void exitStatus();
    void hourTurnOnTheSystemClock();
    void countsSurviveARestartAndTheHourTurn();
    void storeRefusedAtStart_data();
    void storeRefusedAtStart();
    void killedRightAfterReplies();
    void statusWhileTheRelayIsBusy();
    void spoolCatchesUpWhenTheDiskFrees_data();
    void spoolCatchesUpWhenTheDiskFrees();
    void journalKeepsWhatAFullDiskCannot();
    void journalCountsFromABatchsLastCount();
    void pastTheJournalsRoomTheAnswerIs0();
    void journalLeftByACrashStoredOnceAtStart();
    void metricsMoveWithTheTraffic();
    void proxiedClientsCountedByTheirAddress_data();
    void proxiedClientsCountedByTheirAddress();
    void proxiedPerAddressCap();
    void proxiedIpv6CountedByNetwork_data();
    void proxiedIpv6CountedByNetwork();
    void ipv6ClientsOfOneNetwork();
    void closesWrongProxyUse_data();
    void closesWrongProxyUse();
    void allowAdmitsOnlyListed();
};

// Requests and the limit, answered and spooled: what each client receives at
// each step and the spool's lines afterwards.
void tst_RelayServer::requests_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("spoolBefore");
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<QList<QByteArray>>("spooled");
    QTest::addColumn<QStringList>("warnings");

    const QString refused = QStringLiteral("127.0.0.1: over the limit, request to 89123456789 refused");

    // Over the limit a request still gets its reply.
    QTest::newRow("greeting and replies")
        << 3 << QByteArray()
        << QList<Step> { Connect("client", "127.0.0.1", "3"), Write("client", Req("one"), "2"),
               Write("client", Req("two"), "1"), Write("client", Req("three", "", Form::Enter), "0"),
               Write("client", Req("four"), "0"), Connect("later", "127.0.0.1", "0") }
        << QList<QByteArray> { Line("one"), Line("two"),
               "2026-12-16T05:33:06Z\t127.0.0.1\t89123456789\tenter\t\tthree" }
        << QStringList { refused };
    QTest::newRow("over the limit not spooled")
        << 2 << QByteArray()
        << QList<Step> { Connect("client", "127.0.0.1", "2"), Write("client", Req("first"), "1"),
               Write("client", Req("second"), "0"), Write("client", Req("third"), "0") }
        << QList<QByteArray> { Line("first"), Line("second") } << QStringList { refused };
    // Another connection from the first address shares its count.
    QTest::newRow("each address counted apart")
        << 1 << QByteArray()
        << QList<Step> { Connect("first", "127.0.0.1", "1"), Write("first", Req("Hi"), "0"),
               Connect("other", "127.0.0.2", "1"), Write("other", Req("Hi"), "0"), Connect("again", "127.0.0.1", "0") }
        << QList<QByteArray> { Line("Hi"), Line("Hi", "2026-12-16T05:33:06Z", "127.0.0.2") } << QStringList {};
    // Within the hour nothing resets; the same hour of the next day is a new hour.
    QTest::newRow("hour turns") << 2 << QByteArray()
                                << QList<Step> { At(Utc(16, 5, 59, 59, 999)), Connect("client", "127.0.0.1", "2"),
                                       Write("client", Req("a"), "1"), Write("client", Req("b"), "0"),
                                       Write("client", Req("refused"), "0"), At(Utc(16, 6, 0, 0)),
                                       Write("client", Req("c"), "1"), At(Utc(16, 6, 59, 59)),
                                       Write("client", Req("d"), "0"), Write("client", Req("refused"), "0"),
                                       At(Utc(17, 6, 30, 0)), Connect("nextDay", "127.0.0.1", "2") }
                                << QList<QByteArray> { Line("a", "2026-12-16T05:59:59Z"),
                                       Line("b", "2026-12-16T05:59:59Z"), Line("c", "2026-12-16T06:00:00Z"),
                                       Line("d", "2026-12-16T06:59:59Z") }
                                << QStringList { refused };
    // Appended to what the file held, the time to the second. "Привет" and
    // 0x98 in Windows-1251, every escaped character, and signature-like text
    // inside the message.
    QTest::newRow("spool lines")
        << 20 << QByteArray("kept\n")
        << QList<Step> { At(Utc(16, 5, 33, 6, 789)), Connect("client", "127.0.0.1", "20"),
               Write("client", Req("Hi"), "19"),
               Write("client",
                   Req("\xcf\xf0\xe8\xe2\xe5\xf2\x98 a\tb\rc\nd\\e (My number 1) f", "1\\)\t2", Form::Enter,
                       "89\t\\\r\n12345"),
                   "18") }
        << QList<QByteArray> { "kept", Line("Hi"),
               "2026-12-16T05:33:06Z\t127.0.0.1\t89\\t\\\\\\r\\n12345\tenter\t1\\\\)\\t2\t"
               "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\\x98 a\\tb\\rc\\nd\\\\e (My number 1) f" }
        << QStringList {};
}

void tst_RelayServer::requests()
{
    QFETCH(int, limit);
    QFETCH(QByteArray, spoolBefore);
    QFETCH(QList<Step>, steps);
    QFETCH(QStringList, warnings);

    QTemporaryDir dir;
    Options options = Loopback();
    options.limit = limit;
    options.spoolPath = dir.filePath("spool.tsv");
    if (!spoolBefore.isEmpty())
        QVERIFY(WriteBytes(options.spoolPath, spoolBefore));
    Relay relay(options);
    QVERIFY(relay.server.Start());

    Play(relay, steps);
    if (QTest::currentTestFailed())
        return;
    QTEST(SpooledLines(options.spoolPath), "spooled");
    for (const QString& warning : warnings)
        QVERIFY2(relay.Logged("warning", warning), qPrintable(relay.log.join(u'\n')));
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
        spender.socket.write(Req("one"));
        QTRY_COMPARE(spender.received, QByteArray("32"));
        spender.socket.write(Req("two"));
        QTRY_COMPARE(spender.received, QByteArray("321"));
    }
    QTRY_VERIFY(relay.Logged("info", "disconnected"));
    Client idle(port, QHostAddress("127.0.0.2"));
    QTRY_COMPARE(idle.received, QByteArray("1"));

    // At 0 with its last request just answered: bytes came within the second.
    Client busy(port);
    QTRY_COMPARE(busy.received, QByteArray("3"));
    for (const QByteArray reply : { "32", "321", "3210", "32100" }) {
        busy.socket.write(Req("one"));
        QTRY_COMPARE(busy.received, reply);
    }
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

    QCOMPARE(ReadBytes(options.spoolPath).count('\n'), 1);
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

// A spool on a full disk: the request is committed, so it is counted, and
// the failure is logged once however often the write is retried.
void tst_RelayServer::spoolFailureStillCounted()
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
    QTRY_COMPARE(client.received, QByteArray("2019"));
    client.socket.write(Req("again"));
    QTRY_COMPARE(client.received, QByteArray("201918"));
    QTest::qWait(1500); // a retry or two
    QCOMPARE(LinesWith(relay.log, "cannot write the spool").size(), 1);
    QVERIFY(relay.Logged("error", "cannot write the spool"));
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
    client.socket.write(Req("Hi", "1", Form::Button, recipient));
    QTRY_COMPARE(client.received, QByteArray("10"));
    client.socket.write(Req("Hi", "1", Form::Button, recipient));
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

// The accepted lines of one commit go to the log together, yet each is a
// line of its own, in order with a refusal between them.
void tst_RelayServer::linesOfOneCommitKeepTheirOrder()
{
    Options options = Loopback();
    options.limit = 2;
    Relay relay(options);
    QVERIFY(relay.server.Start());
    const QByteArray three = Req(Apart("one"), "9001234567", Form::Button, "89123456781")
        + Req(Apart("two"), "9001234567", Form::Button, "89123456782")
        + Req(Apart("three"), "9001234567", Form::Button, "89123456783");
    Play(relay, { Connect("client", "127.0.0.1", "2"), Write("client", three, "100") });
    const QStringList lines = LinesWith(relay.log, "127.0.0.1: ");
    const QStringList expected { QStringLiteral("info: 127.0.0.1: request to 89123456781 accepted, 1 left"),
        QStringLiteral("info: 127.0.0.1: request to 89123456782 accepted, 0 left"),
        QStringLiteral("warning: 127.0.0.1: over the limit, request to 89123456783 refused") };
    QCOMPARE(lines.mid(lines.size() - 3), expected);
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
        burst += Req(Apart("Hi"));
    flood.socket.write(burst);
    QTRY_COMPARE(flood.received.size(), qsizetype(1 + kRequests));

    // Another address and another kind from the same address are not held back.
    Client other(relay.server.Port(), QHostAddress("127.0.0.2"));
    QTRY_COMPARE(other.received, QByteArray("0"));
    other.socket.write(Req("Hi"));
    QTRY_COMPARE(other.received, QByteArray("00"));
    QTRY_COMPARE(LinesWith(relay.log, "127.0.0.2: over the limit").size(), 1);
    // Too long to be the rest of the last request's message.
    flood.socket.write(QByteArray(relay_request::kMaxRequest, 'g'));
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
    options.fragmentTimeout = std::chrono::minutes(1);
    Relay relay(options);
    QVERIFY(relay.server.Start());
    const quint16 port = relay.server.Port();

    // Each in the middle of a request, so neither is idle and can make room:
    // the reply shows the relay has read the start of the next.
    auto first = std::make_unique<Client>(port);
    Client second(port, QHostAddress("127.0.0.2"));
    QTRY_COMPARE(first->received, QByteArray("20"));
    QTRY_COMPARE(second.received, QByteArray("20"));
    first->socket.write(Req("Hi") + Req("Hi").left(20));
    second.socket.write(Req("Hi") + Req("Hi").left(20));
    QTRY_COMPARE(first->received, QByteArray("2019"));
    QTRY_COMPARE(second.received, QByteArray("2019"));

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
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->received.size() > 2; }), 20000);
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

    rlimit saved {};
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

// The spool behind the store by more than one write's worth, as when a stop
// under load commits a full batch: Stop() writes all of it, not one step.
void tst_RelayServer::stopWritesTheWholeSpool()
{
    constexpr int kBehind = 1200;
    QTemporaryDir dir;
    Options options = Loopback();
    options.storePath = dir.filePath("store.db");
    options.spoolPath = dir.filePath("spool.tsv");
    {
        OpenedStore opened = OpenStore(options.storePath, StoreAccess::ReadWrite);
        QVERIFY2(opened.store, qPrintable(opened.error));
        QList<Incoming> batch;
        for (int i = 0; i < kBehind; ++i)
            batch << Incoming { Utc(16, 5, 33, 6), "127.0.0.1", *ParseRequest(Req("behind " + QByteArray::number(i))) };
        QString error = "not called";
        opened.store->AcceptBatch(
            batch, kBehind, MessageState::Recorded, [&error](const QList<Verdict>&, const QString& e) { error = e; });
        QCOMPARE(error, QString());
    }
    Relay relay(options);
    QVERIFY(relay.server.Start());
    relay.server.Stop();
    const QList<QByteArray> lines = SpooledLines(options.spoolPath);
    QCOMPARE(lines.size(), kBehind);
    QCOMPARE(lines.last(), Line("behind 1199"));
}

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
    RelayProcess relay({ "--port", "0", "--limit", "5", "--spool", spool });
    QTRY_VERIFY(relay.Port() != 0);

    Client client(relay.Port());
    QTRY_COMPARE(client.received, QByteArray("5"));
    client.socket.write(Req("Hi"));
    QTRY_COMPARE(client.received, QByteArray("54"));

    QSignalSpy finished(&relay.Process(), &QProcess::finished);
    ::kill(pid_t(relay.Process().processId()), signalNumber);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(relay.Process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.Process().exitCode(), 0);
    QVERIFY(relay.Log().contains("info: stopping"));

    static const QRegularExpression line(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\t127\\.0\\.0\\.1\t89123456789\tbutton\t9001234567\tHi\n$"));
    const QString written = QString::fromUtf8(ReadBytes(spool));
    QVERIFY2(line.match(written).hasMatch(), qPrintable(written));
}

// The accepted line is written as bytes of its own, past the text the other
// lines go through: plain and escaped recipients, each line whole.
void tst_RelayServer::acceptedLinesReachStandardErrorInUtf8()
{
    RelayProcess relay({ "--port", "0", "--limit", "5" });
    QTRY_VERIFY(relay.Port() != 0);
    Client client(relay.Port());
    QTRY_COMPARE(client.received, QByteArray("5"));
    client.socket.write(Req("Hi"));
    QTRY_COMPARE(client.received, QByteArray("54"));
    // Windows-1251 "\xcf\xf0" is Cyrillic, ESC is escaped.
    client.socket.write(Req("Hi", "1", Form::Button,
        QByteArray("89\xcf\xf0\x1b"
                   "345678",
            11)));
    QTRY_COMPARE(client.received, QByteArray("543"));
    QCOMPARE(relay.Terminate(), 0);

    QFile file(relay.LogPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QVERIFY2(lines.contains("info: 127.0.0.1: request to 89123456789 accepted, 4 left"), qPrintable(relay.Log()));
    QVERIFY2(lines.contains("info: 127.0.0.1: request to 89\xd0\x9f\xd1\x80\\x1b345678 accepted, 3 left"),
        qPrintable(relay.Log()));
}

void tst_RelayServer::exitStatus_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("says");

    QTest::newRow("unknown option") << QStringList { "--bogus" } << 2 << QByteArray("bogus");
    QTest::newRow("bad port") << QStringList { "--port", "http" } << 2 << QByteArray("--port");
    QTest::newRow("version") << QStringList { "--version" } << 0 << QByteArray("tarvingo-relay 0.");
    QTest::newRow("help") << QStringList { "--help" } << 0 << QByteArray("--max-per-address");
    QTest::newRow("spool cannot be opened")
        << QStringList { "--port", "0", "--spool", "/nonexistent/dir/spool.tsv" } << 1 << QByteArray("error: ");
    QTest::newRow("journal cannot be opened") << QStringList { "--port", "0", "--journal", "/nonexistent/dir/journal" }
                                              << 1 << QByteArray("error: cannot open journal /nonexistent/dir/journal");
    QTest::newRow("journal too big") << QStringList { "--journal-size", "1048577" } << 2
                                     << QByteArray("--journal-size needs KiB from 8 to 1048576");
}

void tst_RelayServer::exitStatus()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, says);
    RelayProcess relay(arguments);
    QVERIFY(relay.Process().waitForFinished(10000));
    QCOMPARE(relay.Process().exitStatus(), QProcess::NormalExit);
    QTEST(relay.Process().exitCode(), "status");
    const QByteArray output = relay.Log().toLocal8Bit() + relay.Process().readAllStandardOutput();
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
    QVERIFY(relay.Log().contains("info: hour turned, new count for 1 waiting connections"));
}

void tst_RelayServer::spoolCatchesUpWhenTheDiskFrees_data()
{
    QTest::addColumn<int>("roomLeft");
    QTest::newRow("no byte of the line fits") << 0;
    QTest::newRow("part of the line fits") << 30;
}

// The spool on a tmpfs of its own that the test fills and frees, the store
// elsewhere: a request taken while the spool is full is counted, no torn
// line stays, and its line comes once space returns, once, before the next.
void tst_RelayServer::spoolCatchesUpWhenTheDiskFrees()
{
    QFETCH(int, roomLeft);
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    QTemporaryDir dir;
    QTemporaryDir storeDir;
    const QString mountPoint = dir.path();
    // The paths go to the shell as arguments, never into its script.
    RelayProcess relay({ "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$@\"", mountPoint,
                           TARVINGO_RELAY_BINARY, "--port", "0", "--limit", "5", "--spool", mountPoint + "/spool.tsv",
                           "--store", storeDir.filePath("store.db") },
        QStringLiteral("unshare"));
    QTRY_VERIFY(relay.Port() != 0 || relay.Process().state() == QProcess::NotRunning);
    if (relay.Port() == 0)
        QSKIP(qPrintable("cannot mount a tmpfs here: " + relay.Log()));
    const QString inside = QStringLiteral("/proc/%1/root%2/").arg(relay.Process().processId()).arg(mountPoint);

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
    client.socket.write(Req("taken while the disk is full"));
    QTRY_COMPARE(client.received, QByteArray("54"));
    QTRY_VERIFY(relay.Log().contains("cannot write the spool"));
    QCOMPARE(ReadBytes(inside + "spool.tsv"), kept);

    QVERIFY(QFile::remove(inside + "filler"));
    QTRY_VERIFY(ReadBytes(inside + "spool.tsv").size() > kept.size());
    client.socket.write(Req("taken once space returned"));
    QTRY_COMPARE(client.received, QByteArray("543"));
    QTRY_COMPARE(ReadBytes(inside + "spool.tsv").count('\n'), 3);
    const QList<QByteArray> added = ReadBytes(inside + "spool.tsv").mid(kept.size()).split('\n');
    QCOMPARE(added.size(), 3);
    QVERIFY2(added[0].endsWith("\ttaken while the disk is full"), added[0].constData());
    QVERIFY2(added[1].endsWith("\ttaken once space returned"), added[1].constData());
    QVERIFY(relay.Log().contains("info: the spool is written again"));
}

namespace {

// What runs the relay with its store, and the journal beside it, on a tmpfs
// of its own of `size` that the test fills and frees, through unshare.
QStringList OnTmpfs(const QString& mountPoint, const char* size, const QStringList& options)
{
    // The paths go to the shell as arguments, never into its script.
    return QStringList { "-m", "sh", "-c",
        QStringLiteral("mount -t tmpfs -o size=%1 tmpfs \"$0\" && exec \"$@\"").arg(size), mountPoint,
        TARVINGO_RELAY_BINARY, "--port", "0", "--store", mountPoint + "/store.db" }
    + options;
}

// Takes every page the file system has left.
void Fill(const QString& path)
{
    const int page = int(::sysconf(_SC_PAGESIZE));
    QFile filler(path);
    QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    while (filler.write(QByteArray(page, 'f')) == page) { }
}

// The messages an SQLite store holds, in the order they were stored, a line
// each. Read from a copy: SQLite resolves the /proc/PID/root link a store in
// another mount namespace is reached through, and would open a new one here.
QByteArray StoredMessages(const QString& store)
{
    QTemporaryDir copy;
    for (const char* suffix : { "", "-wal" }) {
        if (QFile::exists(store + suffix) && !QFile::copy(store + suffix, copy.filePath("store.db") + suffix))
            return "cannot copy " + store.toUtf8() + suffix;
    }
    QProcess shell;
    shell.start(QStringLiteral("sqlite3"),
        { copy.filePath("store.db"), QStringLiteral("SELECT CAST(message AS TEXT) FROM messages ORDER BY id") });
    return shell.waitForFinished(10000) && shell.exitCode() == 0 ? shell.readAllStandardOutput()
                                                                 : "failed: " + shell.readAllStandardError();
}

} // namespace

// The store on a tmpfs that fills and frees: requests it cannot commit are
// kept in the journal beside it (room reserved before the disk filled),
// answered with true counts, and stored once each when space returns.
void tst_RelayServer::journalKeepsWhatAFullDiskCannot()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    QTemporaryDir dir;
    RelayProcess relay(
        OnTmpfs(dir.path(), "512k", { "--limit", "5", "--journal-size", "64" }), QStringLiteral("unshare"));
    if (!relay.Listening())
        QSKIP(qPrintable("cannot mount a tmpfs here: " + relay.Log()));
    const QString inside = QStringLiteral("/proc/%1/root%2/").arg(relay.Pid()).arg(dir.path());
    const auto log = qScopeGuard([&] {
        if (QTest::currentTestFailed())
            qInfo("%s", qPrintable(relay.Log().right(3000)));
    });

    Client client(relay.Port());
    QTRY_COMPARE(client.received, QByteArray("5"));
    client.socket.write(Req("counted before the disk filled"));
    QTRY_COMPARE(client.received, QByteArray("54"));
    Fill(inside + "filler");
    client.socket.write(Req("kept while full, one"));
    QTRY_COMPARE(client.received, QByteArray("543"));
    client.socket.write(Req("kept while full, two"));
    QTRY_COMPARE(client.received, QByteArray("5432"));
    QCOMPARE(relay.Count("cannot commit to the store"), 1);
    QCOMPARE(ModeOf(inside + "store.db.outage-journal") & 0777, mode_t(0600));
    // A greeting counts what the journal holds.
    Client again(relay.Port());
    QTRY_COMPARE(again.received, QByteArray("2"));
    QCOMPARE(StoredMessages(inside + "store.db"), QByteArray("counted before the disk filled\n"));

    QVERIFY(QFile::remove(inside + "filler"));
    QTRY_VERIFY_WITH_TIMEOUT(relay.Logged("is in the store"), 10000);
    QCOMPARE(StoredMessages(inside + "store.db"),
        QByteArray("counted before the disk filled\nkept while full, one\nkept while full, two\n"));
    client.socket.write(Req("counted once space returned"));
    QTRY_COMPARE(client.received, QByteArray("54321"));
    QCOMPARE(StoredMessages(inside + "store.db").count('\n'), 4);
    QVERIFY(relay.Logged("info: the store commits again"));
    QVERIFY(relay.Running());
}

// Several requests of one client in one commit: while the store cannot
// commit, the journal counts from the count the last of them was given.
void tst_RelayServer::journalCountsFromABatchsLastCount()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    QTemporaryDir dir;
    RelayProcess relay(
        OnTmpfs(dir.path(), "512k", { "--limit", "6", "--journal-size", "64" }), QStringLiteral("unshare"));
    if (!relay.Listening())
        QSKIP(qPrintable("cannot mount a tmpfs here: " + relay.Log()));
    const QString inside = QStringLiteral("/proc/%1/root%2/").arg(relay.Pid()).arg(dir.path());

    Client client(relay.Port());
    QTRY_COMPARE(client.received, QByteArray("6"));
    client.socket.write(Req(Apart("one")) + Req(Apart("two")) + Req(Apart("three")));
    QTRY_COMPARE(client.received, QByteArray("6543"));
    Fill(inside + "filler");
    client.socket.write(Req("kept while full"));
    QTRY_COMPARE(client.received, QByteArray("65432"));
    QVERIFY2(relay.Logged("info: 127.0.0.1: request to 89123456789 accepted, 2 left (journal)"),
        qPrintable(relay.Log().right(3000)));
}

// Past the journal's room a request is answered 0 and not kept, with a line
// saying why; what was kept is stored when space returns, and each client
// told 0 then hears its true count.
void tst_RelayServer::pastTheJournalsRoomTheAnswerIs0()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    QTemporaryDir dir;
    RelayProcess relay(
        OnTmpfs(dir.path(), "256k", { "--limit", "5", "--journal-size", "8" }), QStringLiteral("unshare"));
    if (!relay.Listening())
        QSKIP(qPrintable("cannot mount a tmpfs here: " + relay.Log()));
    const QString inside = QStringLiteral("/proc/%1/root%2/").arg(relay.Pid()).arg(dir.path());
    Fill(inside + "filler");

    // One request from each of many addresses: each would be within the limit.
    constexpr int kClients = 60;
    std::vector<std::unique_ptr<Client>> clients;
    QByteArray answers;
    QByteArray kept;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(
            std::make_unique<Client>(relay.Port(), QHostAddress(QStringLiteral("127.0.5.%1").arg(i + 1))));
        Client& client = *clients.back();
        QTRY_COMPARE(client.received, QByteArray("5"));
        const QByteArray text = "request " + QByteArray::number(i);
        client.socket.write(Req(Apart(text)));
        QTRY_COMPARE(client.received.size(), 2);
        answers += client.received.at(1);
        if (client.received.at(1) == '4')
            kept += Apart(text) + '\n';
    }
    // Every request while there was room, then none.
    QVERIFY2(QRegularExpression("^4+0+$").match(QString::fromLatin1(answers)).hasMatch(), answers.constData());
    QVERIFY2(relay.Logged("not kept: journal " + dir.path() + "/store.db.outage-journal is full (8 KiB)"),
        qPrintable(relay.Log().right(2000)));

    QVERIFY(QFile::remove(inside + "filler"));
    QTRY_VERIFY_WITH_TIMEOUT(relay.Logged("is in the store"), 10000);
    QCOMPARE(StoredMessages(inside + "store.db"), kept);
    Client& refused = *clients.back();
    QTRY_COMPARE(refused.received, QByteArray("505"));
}

// A relay that died after a replay's commit but before it forgot what it
// wrote: the store's record of the journal keeps those from being stored
// twice, and the rest is stored at the next start, before any client.
void tst_RelayServer::journalLeftByACrashStoredOnceAtStart()
{
    QTemporaryDir dir;
    const QString journalPath = dir.filePath("journal");
    const QString storePath = dir.filePath("store.db");
    const QDateTime accepted(QDate(2026, 12, 16), QTime(5, 10, 0), Qt::UTC);
    QList<Incoming> requests;
    for (const char* text : { "first", "second", "third" })
        requests << Incoming { accepted, QStringLiteral("127.0.0.1"),
            RequestFromFields(kRecipient, text, "9001234567", Form::Button) };
    QString key;
    {
        Journal journal;
        QString error;
        QVERIFY2(journal.Open(journalPath, kMinJournalBytes, {}, &error), qPrintable(error));
        QVERIFY(journal.Append(requests, &error));
        key = journal.Key();
        OpenedStore opened = OpenStore(storePath, StoreAccess::ReadWrite);
        QVERIFY2(opened.store, qPrintable(opened.error));
        QString replayed = "never";
        opened.store->ReplayBatch(requests.mid(0, 2), MessageState::Recorded, key, 2,
            [&](const QList<Verdict>&, const QString& error) { replayed = error; });
        QCOMPARE(replayed, QString());
    }

    Options options = Loopback();
    options.limit = 5;
    options.storePath = storePath;
    options.journalPath = journalPath;
    Relay relay(options);
    QVERIFY(relay.server.Start());
    QVERIFY(relay.Logged("info", "2 requests of journal " + journalPath + " were in the store already"));
    QVERIFY(relay.Logged("info", "wrote 1 requests of journal " + journalPath + " into the store, 0 left"));
    QCOMPARE(StoredMessages(storePath), QByteArray("first\nsecond\nthird\n"));
    // Counted in the hour they were taken in.
    Play(relay, { Connect("client", "127.0.0.1", "2") });
}

// The count lives in the store: a relay started again in the same hour
// goes on from it, and the hour's turn reads the new hour's count there.
void tst_RelayServer::countsSurviveARestartAndTheHourTurn()
{
    QTemporaryDir dir;
    Options options = Loopback();
    options.limit = 3;
    options.storePath = dir.filePath("store.db");
    {
        Relay relay(options);
        relay.clock.now = Utc(16, 5, 50, 0);
        QVERIFY(relay.server.Start());
        Play(relay,
            { Connect("client", "127.0.0.1", "3"), Write("client", Req("a"), "2"), Write("client", Req("b"), "1") });
    }
    Relay relay(options);
    relay.clock.now = Utc(16, 5, 59, 0);
    QVERIFY(relay.server.Start());
    Play(relay,
        { Connect("client", "127.0.0.1", "1"), Connect("other", "127.0.0.2", "3"), Write("client", Req("c"), "0") });
    Client waiting(relay.server.Port());
    QTRY_COMPARE(waiting.received, QByteArray("0"));
    relay.clock.TurnTo(Utc(16, 6, 0, 0));
    QTRY_COMPARE(waiting.received, QByteArray("03"));
    waiting.socket.write(Req("d"));
    QTRY_COMPARE(waiting.received, QByteArray("032"));
}

// A store the relay cannot use stops it at start with its reason, and the
// file is left as it was: never a new, empty store in its place.
void tst_RelayServer::storeRefusedAtStart_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("not a database") << "corrupt" << QByteArray("file is not a database");
    QTest::newRow("a newer schema") << "newer" << QByteArray("newer than this relay's");
    QTest::newRow("someone else's tables") << "foreign" << QByteArray("not a relay store");
    QTest::newRow("an unwritable directory") << "unwritable" << QByteArray("cannot open store");
}

void tst_RelayServer::storeRefusedAtStart()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, says);
    QTemporaryDir dir;
    const QString store = dir.filePath("store.db");
    QString program = QStringLiteral(TARVINGO_RELAY_BINARY);
    QStringList arguments { "--port", "0", "--store", store };
    auto sqlite = [&store](const char* sql) {
        QProcess shell;
        shell.start(QStringLiteral("sqlite3"), { store, QString::fromLatin1(sql) });
        return shell.waitForFinished(10000) && shell.exitCode() == 0;
    };
    if (kind == "corrupt") {
        QVERIFY(WriteBytes(store, QByteArray(4096, 'x')));
    } else if (kind == "newer") {
        if (!sqlite("PRAGMA user_version = 99; CREATE TABLE later (x);"))
            QSKIP("needs the sqlite3 shell");
    } else if (kind == "foreign") {
        if (!sqlite("CREATE TABLE notes (x); INSERT INTO notes VALUES (1);"))
            QSKIP("needs the sqlite3 shell");
    } else {
        // Root may write anywhere; as nobody the folder is read-only.
        program = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (::geteuid() != 0 || program.isEmpty())
            QSKIP("needs root and setpriv to run as nobody");
        QVERIFY(QFile::setPermissions(
            dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        arguments
            = QStringList { "--reuid=nobody", "--regid=nogroup", "--clear-groups", TARVINGO_RELAY_BINARY } + arguments;
    }
    const QByteArray before = QFile::exists(store) ? ReadBytes(store) : QByteArray();

    RelayProcess relay(arguments, program);
    QVERIFY(relay.Process().waitForFinished(10000));
    QCOMPARE(relay.Process().exitCode(), 1);
    QVERIFY2(relay.Log().contains("error: ") && relay.Log().contains(says), qPrintable(relay.Log()));
    QVERIFY(!relay.Log().contains("listening"));
    QCOMPARE(QFile::exists(store) ? ReadBytes(store) : QByteArray(), before);
}

// A burst from several addresses, answered, then SIGKILL: every answered
// request is in the store once; started again on the same store the relay
// goes on from exact counts, writes them, and the spool has every stored
// row at least once.
void tst_RelayServer::killedRightAfterReplies()
{
    constexpr int kClients = 4;
    constexpr int kBurst = 40;
    QTemporaryDir dir;
    const QString store = dir.filePath("store.db");
    const QString spool = dir.filePath("spool.tsv");
    // With a limit of 999 every reply in the burst is three digits.
    const QStringList arguments { "--port", "0", "--limit", "999", "--store", store, "--spool", spool };
    {
        RelayProcess relay(arguments);
        QTRY_VERIFY(relay.Port() != 0);
        std::vector<std::unique_ptr<Client>> clients;
        QByteArray burst;
        for (int i = 0; i < kBurst; ++i)
            burst += Req(Apart("burst " + QByteArray::number(i)));
        for (int c = 0; c < kClients; ++c) {
            clients.push_back(std::make_unique<Client>(relay.Port(), QHostAddress(0x7f000001 + c)));
            QTRY_COMPARE(clients.back()->received, QByteArray("999"));
            clients.back()->socket.write(burst);
        }
        for (auto& client : clients)
            QTRY_COMPARE_WITH_TIMEOUT(client->received.size(), 3 + 3 * kBurst, 10000);
        ::kill(pid_t(relay.Process().processId()), SIGKILL);
        QVERIFY(relay.Process().waitForFinished(5000));
        for (auto& client : clients)
            QVERIFY(client->received.endsWith(QByteArray::number(999 - kBurst)));
    }
    {
        OpenedStore opened = OpenStore(store, StoreAccess::ReadOnly);
        QVERIFY2(opened.store, qPrintable(opened.error));
        QList<StoredMessage> rows;
        opened.store->ReadAfter(0, 100000, [&rows](const QList<StoredMessage>& read, bool) { rows = read; });
        QCOMPARE(rows.size(), kClients * kBurst);
        QHash<QString, QSet<QByteArray>> byAddress;
        for (const StoredMessage& row : rows)
            byAddress[row.address].insert(row.request.message);
        QCOMPARE(byAddress.size(), kClients);
        for (const QSet<QByteArray>& messages : std::as_const(byAddress))
            QCOMPARE(messages.size(), kBurst);
    }
    // The messages by state the next start reads: every answered request's
    // row counted, up to the last row.
    QProcess shell;
    shell.start(QStringLiteral("sqlite3"),
        { store,
            QStringLiteral(
                "SELECT recorded || ' ' || (last_id = (SELECT max(id) FROM messages)) FROM message_counts") });
    QVERIFY(shell.waitForFinished(10000));
    QCOMPARE(shell.readAllStandardOutput(), QByteArray::number(kClients * kBurst) + " 1\n");
    RelayProcess again(arguments);
    QTRY_VERIFY(again.Port() != 0);
    for (int c = 0; c < kClients; ++c) {
        Client client(again.Port(), QHostAddress(0x7f000001 + c));
        QTRY_COMPARE(client.received, QByteArray::number(999 - kBurst));
    }
    // Counted again as the relay started, the counts are in the file too.
    {
        OpenedStore opened = OpenStore(store, StoreAccess::ReadOnly);
        QVERIFY2(opened.store, qPrintable(opened.error));
        for (int c = 0; c < kClients; ++c) {
            int count = -1;
            opened.store->ReadCount(QHostAddress(0x7f000001 + c).toString(), QDateTime::currentDateTimeUtc(),
                [&count](int read) { count = read; });
            QCOMPARE(count, kBurst);
        }
    }
    QTRY_VERIFY(ReadBytes(spool).count('\n') >= kClients * kBurst);
    const QByteArray lines = ReadBytes(spool);
    for (int c = 0; c < kClients; ++c) {
        for (int i = 0; i < kBurst; ++i) {
            const QByteArray line = QHostAddress(0x7f000001 + c).toString().toLatin1()
                + "\t89123456789\tbutton\t9001234567\t" + Apart("burst " + QByteArray::number(i)) + '\n';
            QVERIFY2(lines.contains(line), line.constData());
        }
    }
}

// --status reads the store of a running relay under load: it answers, its
// counts follow the load, and the relay goes on answering meanwhile.
void tst_RelayServer::statusWhileTheRelayIsBusy()
{
    QTemporaryDir dir;
    const QString store = dir.filePath("store.db");
    RelayProcess relay({ "--port", "0", "--limit", "1000000", "--store", store });
    QTRY_VERIFY(relay.Port() != 0);

    // Each client sends its next request as soon as its reply comes.
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<Client>> clients;
    int replies = 0;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<Client>(relay.Port(), QHostAddress(0x7f000001 + c % 2)));
        Client* client = clients.back().get();
        QObject::connect(&client->socket, &QTcpSocket::readyRead, [client, &replies] {
            ++replies;
            client->socket.write(Req("load"));
        });
    }
    QTRY_VERIFY(replies > 200);

    // The clients keep going while it runs.
    const auto status = [&store](int* exitCode) {
        QProcess process;
        process.start(QStringLiteral(TARVINGO_RELAY_BINARY), { "--status", "--store", store });
        (void)QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 10000);
        *exitCode = process.state() == QProcess::NotRunning ? process.exitCode() : -1;
        return QString::fromLocal8Bit(process.readAllStandardOutput());
    };
    qint64 lastRecorded = 0;
    static const QRegularExpression recorded(QStringLiteral("recorded +(\\d+)"));
    for (int round = 0; round < 3; ++round) {
        const int repliesBefore = replies;
        int exitCode = 0;
        QString out = status(&exitCode);
        QCOMPARE(exitCode, 0);
        const QRegularExpressionMatch match = recorded.match(out);
        QVERIFY2(match.hasMatch(), qPrintable(out));
        QVERIFY2(match.captured(1).toLongLong() > lastRecorded, qPrintable(out));
        lastRecorded = match.captured(1).toLongLong();
        // The hourly counts reach the file up to a second after their
        // messages: the second address may not be there yet.
        const auto both = [&out] { return out.contains("127.0.0.1 ") && out.contains("127.0.0.2 "); };
        for (QDeadlineTimer deadline(10000); !both() && !deadline.hasExpired();) {
            QTest::qWait(100);
            out = status(&exitCode);
        }
        QVERIFY2(both(), qPrintable(out));
        QTRY_VERIFY(replies > repliesBefore + 100);
    }
    QVERIFY(!relay.Log().contains("error:"));
}

namespace {

// One scrape: the status line and each sample by its name and labels.
struct Scrape {
    QByteArray status;
    std::map<QByteArray, double> samples;
};

Scrape ScrapeOnce(quint16 port, const QByteArray& request = "GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n")
{
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress::LocalHost, port);
    QByteArray response;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { response += socket.readAll(); });
    if (socket.waitForConnected(5000))
        socket.write(request);
    (void)QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000);
    Scrape scrape;
    scrape.status = response.left(response.indexOf("\r\n"));
    const QByteArray body = response.mid(response.indexOf("\r\n\r\n") + 4);
    for (const QByteArray& line : body.split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype space = line.lastIndexOf(' ');
        bool ok = false;
        const double value = line.mid(space + 1).toDouble(&ok);
        if (space > 0 && ok)
            scrape.samples[line.left(space)] = value;
    }
    return scrape;
}

NetList Networks(const char* text)
{
    QString error;
    const std::optional<NetList> list = NetList::Parse(QString::fromLatin1(text), &error);
    if (!list)
        qFatal("%s: %s", text, qPrintable(error));
    return *list;
}

} // namespace

void tst_RelayServer::metricsMoveWithTheTraffic()
{
    Options options = Loopback();
    options.limit = 2;
    options.metrics = true;
    options.metricsAddress = QHostAddress::LocalHost;
    Relay relay(options);
    QVERIFY(relay.server.Start());
    QVERIFY(relay.server.MetricsPort() != 0);

    Scrape before = ScrapeOnce(relay.server.MetricsPort());
    QCOMPARE(before.status, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(before.samples["tarvingo_requests_accepted_total"], 0);
    QCOMPARE(before.samples["tarvingo_store_up"], 1);

    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("2"));
    for (const QByteArray& reply : { QByteArray("21"), QByteArray("210"), QByteArray("2100") }) {
        client.socket.write(Req("hi"));
        QTRY_COMPARE(client.received, reply);
    }
    Scrape after = ScrapeOnce(relay.server.MetricsPort());
    QCOMPARE(after.samples["tarvingo_requests_accepted_total"], 2);
    QCOMPARE(after.samples["tarvingo_requests_refused_total{reason=\"over_limit\"}"], 1);
    QCOMPARE(after.samples["tarvingo_requests_refused_total{reason=\"store_failed\"}"], 0);
    QCOMPARE(after.samples["tarvingo_connections_open"], 1);
    QCOMPARE(after.samples["tarvingo_messages{state=\"recorded\"}"], 2);
    const double commits = after.samples["tarvingo_store_commit_seconds_count"];
    QVERIFY(commits >= 1 && commits <= 3);
    QCOMPARE(after.samples["tarvingo_store_commit_seconds_bucket{le=\"+Inf\"}"], commits);
    // Each request once, the refused one too, in as many batches as commits.
    QCOMPARE(after.samples["tarvingo_store_batch_requests_sum"], 3);
    QCOMPARE(after.samples["tarvingo_store_batch_requests_count"], commits);
    QCOMPARE(after.samples["tarvingo_store_batch_requests_bucket{le=\"1\"}"], commits);

    QCOMPARE(
        ScrapeOnce(relay.server.MetricsPort(), "GET / HTTP/1.1\r\n\r\n").status, QByteArray("HTTP/1.1 404 Not Found"));
    QCOMPARE(ScrapeOnce(relay.server.MetricsPort(), "POST /metrics HTTP/1.1\r\n\r\n").status,
        QByteArray("HTTP/1.1 405 Method Not Allowed"));
}

void tst_RelayServer::proxiedClientsCountedByTheirAddress_data()
{
    QTest::addColumn<int>("version");
    QTest::newRow("v1") << 1;
    QTest::newRow("v2") << 2;
}

// Every connection comes from the balancer at 127.0.0.1; each is counted by
// the client its header carries, and a request sent with the header is
// taken once the header is off. A client that reaches the relay directly is
// counted by its own address.
void tst_RelayServer::proxiedClientsCountedByTheirAddress()
{
    QFETCH(int, version);
    using proxy_headers::Carrying;
    QTemporaryDir dir;
    Options options = Loopback();
    options.limit = 3;
    options.proxyFrom = Networks("127.0.0.1/32");
    options.spoolPath = dir.filePath("spool.tsv");
    Relay relay(options);
    QVERIFY(relay.server.Start());

    Play(relay,
        { Connect("first", "127.0.0.1", ""), Write("first", Carrying(version, "203.0.113.9", 40000) + Req("one"), "32"),
            Connect("same client", "127.0.0.1", ""), Write("same client", Carrying(version, "203.0.113.9", 40001), "2"),
            Write("same client", Req("two"), "1"), Connect("another", "127.0.0.1", ""),
            Write("another", Carrying(version, "198.51.100.20", 5000), "3"), Connect("direct", "127.0.0.2", "3") });
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(SpooledLines(options.spoolPath),
        (QList<QByteArray> {
            Line("one", "2026-12-16T05:33:06Z", "203.0.113.9"), Line("two", "2026-12-16T05:33:06Z", "203.0.113.9") }));
    QVERIFY2(relay.Logged("info", "203.0.113.9:40000: connected through 127.0.0.1, 3 left"),
        qPrintable(relay.log.join(u'\n')));

    // The balancer's own connection, as a health check makes it, is the
    // balancer's: counted apart from every client it carries.
    Play(relay,
        { Connect("check", "127.0.0.1", ""), Write("check", proxy_headers::OwnConnection(version), "3"),
            Write("check", Req("three"), "2"), Connect("check again", "127.0.0.1", ""),
            Write("check again", proxy_headers::OwnConnection(version), "2") });
}

// The cap counts the carried client: one balancer holds many clients'
// connections, and one client cannot take more places through it.
void tst_RelayServer::proxiedPerAddressCap()
{
    using proxy_headers::Carrying;
    Options options = Loopback();
    options.maxPerAddress = 1;
    options.proxyFrom = Networks("127.0.0.1/32");
    Relay relay(options);
    QVERIFY(relay.server.Start());
    const quint16 port = relay.server.Port();

    Client first(port);
    first.socket.write(Carrying(1, "203.0.113.9", 40000));
    QTRY_COMPARE(first.received, QByteArray("20"));
    Client second(port);
    second.socket.write(Carrying(2, "203.0.113.9", 40001));
    QTRY_COMPARE(second.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(second.received, QByteArray());
    QVERIFY(relay.Logged("warning", "203.0.113.9:40001: over 1 open connections from one address"));
    Client other(port);
    other.socket.write(Carrying(2, "198.51.100.20", 5000));
    QTRY_COMPARE(other.received, QByteArray("20"));
    QCOMPARE(first.socket.state(), QAbstractSocket::ConnectedState);
}

void tst_RelayServer::proxiedIpv6CountedByNetwork_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("prefix");
    QTest::addColumn<bool>("wide"); // whether 2001:db8:X:2:: and 2001:db8:X:3:: are one network
    QTest::newRow("v1, /64") << 1 << 64 << false;
    QTest::newRow("v2, /64") << 2 << 64 << false;
    QTest::newRow("v1, /48") << 1 << 48 << true;
}

// Carried IPv6 clients are counted by their network: its addresses share the
// limit, the connection cap and --status's line, while the spool and the log
// keep each one's full address. A carried IPv4-mapped address is IPv4.
void tst_RelayServer::proxiedIpv6CountedByNetwork()
{
    QFETCH(int, version);
    QFETCH(int, prefix);
    QFETCH(bool, wide);
    using proxy_headers::Carrying;
    using proxy_headers::Carrying6;
    QTemporaryDir dir;
    Options options = Loopback();
    options.limit = 2;
    options.maxPerAddress = 3;
    options.ipv6PrefixLength = prefix;
    options.proxyFrom = Networks("127.0.0.1/32");
    options.spoolPath = dir.filePath("spool.tsv");
    Relay relay(options);
    QVERIFY(relay.server.Start());

    Play(relay,
        { Connect("a", "127.0.0.1", ""), Write("a", Carrying6(version, "2001:db8:1:2::a", 40000) + Req("one"), "21"),
            Connect("b", "127.0.0.1", ""), Write("b", Carrying6(version, "2001:db8:1:2::b", 40001) + Req("two"), "10"),
            Connect("neighbour", "127.0.0.1", ""),
            Write("neighbour", Carrying6(version, "2001:db8:1:3::1", 40002), wide ? "0" : "2"),
            Connect("mapped", "127.0.0.1", ""),
            Write("mapped", Carrying6(version, "::ffff:203.0.113.9", 5000) + Req("three"), "21"),
            Connect("plain", "127.0.0.1", ""), Write("plain", Carrying(version, "203.0.113.9", 5001), "1") });
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(SpooledLines(options.spoolPath),
        (QList<QByteArray> { Line("one", "2026-12-16T05:33:06Z", "2001:db8:1:2::a"),
            Line("two", "2026-12-16T05:33:06Z", "2001:db8:1:2::b"),
            Line("three", "2026-12-16T05:33:06Z", "203.0.113.9") }));
    QVERIFY(relay.Logged("info", "2001:db8:1:2::b: request to 89123456789 accepted, 0 left"));
    QVERIFY(relay.Logged("info", "[2001:db8:1:2::a]:40000: connected through 127.0.0.1, 2 left"));
    const QString network = wide ? QStringLiteral("2001:db8:1::/48") : QStringLiteral("2001:db8:1:2::/64");
    // Read beside the relay, which writes its counts within a second.
    QString status;
    const QRegularExpression networkLine(QRegularExpression::escape(network) + " +2\\n");
    QTRY_VERIFY2(StatusReport(relay.storeDir.filePath("store.db"), {}, relay.clock.NowUtc(), &status)
            && networkLine.match(status).hasMatch(),
        qPrintable(status));
    QVERIFY2(QRegularExpression("\\n +203\\.0\\.113\\.9 +1\\n").match(status).hasMatch(), qPrintable(status));

    // The cap, on a network of its own: three places taken, the fourth address
    // closed before it is greeted; the neighbouring /64 has its own places
    // unless the prefix joins them.
    std::vector<std::unique_ptr<Client>> held;
    for (const char* address : { "2001:db8:5:2::d", "2001:db8:5:2::e", "2001:db8:5:2::f" }) {
        held.push_back(std::make_unique<Client>(relay.server.Port()));
        held.back()->socket.write(Carrying6(version, address, 41000));
        QTRY_COMPARE(held.back()->received, QByteArray("2"));
    }
    Client third(relay.server.Port());
    third.socket.write(Carrying6(version, "2001:db8:5:2::c", 41002));
    QTRY_COMPARE(third.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(third.received, QByteArray());
    const QString capped = wide ? QStringLiteral("2001:db8:5::/48") : QStringLiteral("2001:db8:5:2::/64");
    QVERIFY2(relay.Logged("warning", "[2001:db8:5:2::c]:41002: over 3 open connections from network " + capped),
        qPrintable(relay.log.join(u'\n')));
    Client next(relay.server.Port());
    next.socket.write(Carrying6(version, "2001:db8:5:3::1", 41003));
    if (wide) {
        QTRY_COMPARE(next.socket.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(next.received, QByteArray());
    } else {
        QTRY_COMPARE(next.received, QByteArray("2"));
    }
    for (const auto& client : held)
        QCOMPARE(client->socket.state(), QAbstractSocket::ConnectedState);
}

// The built relay in a network namespace of its own where all of
// 2001:db8::/32 is this host's, so the test's clients connect from any
// address of it: 50 addresses of one /64 share its limit of 20 and its 50
// connections, another /64 has its own.
void tst_RelayServer::ipv6ClientsOfOneNetwork()
{
    if (::geteuid() != 0)
        QSKIP("a network namespace needs root");
    QTemporaryDir storeDir;
    // The store path goes to the shell as an argument, never into its script.
    RelayProcess relay({ "--net", "sh", "-c",
                           "ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo"
                           " && echo 1 > /proc/sys/net/ipv6/ip_nonlocal_bind && exec \"$@\"",
                           "sh", TARVINGO_RELAY_BINARY, "--listen", "::1", "--port", "0", "--limit", "20",
                           "--max-per-address", "50", "--store", storeDir.filePath("store.db") },
        QStringLiteral("unshare"));
    if (!relay.Listening())
        QSKIP(qPrintable("cannot make a network namespace here: " + relay.Log()));
    const InNetworkOf inside(relay.Pid());
    QVERIFY(inside.Entered());
    const QHostAddress relayAddress(QHostAddress::LocalHostIPv6);
    const auto from = [](const char* address) { return QHostAddress(QString::fromLatin1(address)); };

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 1; i <= 50; ++i) {
        clients.push_back(std::make_unique<Client>(
            relay.Port(), QHostAddress(QStringLiteral("2001:db8:1:2::%1").arg(i, 0, 16)), relayAddress));
        QTRY_COMPARE(clients.back()->received, QByteArray("20"));
    }
    QList<int> left;
    for (const auto& client : clients) {
        client->socket.write(Req("from one network"));
        QTRY_VERIFY(client->received.size() > 2);
        left << client->received.mid(2).toInt();
    }
    QList<int> expected;
    for (int i = 0; i < 50; ++i)
        expected << std::max(0, 19 - i);
    QCOMPARE(left, expected);
    QCOMPARE(relay.Count(": request to 89123456789 accepted, "), 20);
    QVERIFY(relay.Logged("info: 2001:db8:1:2::14: request to 89123456789 accepted, 0 left"));

    Client oneMore(relay.Port(), from("2001:db8:1:2:ffff::1"), relayAddress);
    QTRY_COMPARE(oneMore.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(oneMore.received, QByteArray());
    Client otherNetwork(relay.Port(), from("2001:db8:1:3::1"), relayAddress);
    QTRY_COMPARE(otherNetwork.received, QByteArray("20"));
    otherNetwork.socket.write(Req("from another network"));
    QTRY_COMPARE(otherNetwork.received, QByteArray("2019"));
    QVERIFY(relay.Logged("over 50 open connections from network 2001:db8:1:2::/64, closing"));
}

void tst_RelayServer::closesWrongProxyUse_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QString>("warning");

    // A client that is no balancer is greeted like any other, then closed.
    const QString untrusted = QStringLiteral("a PROXY header from an address not in --proxy-from");
    QTest::newRow("v1 header from elsewhere")
        << "127.0.0.2" << proxy_headers::Carrying(1, "203.0.113.9", 40000) << QByteArray("20") << untrusted;
    QTest::newRow("v2 header from elsewhere")
        << "127.0.0.2" << proxy_headers::Carrying(2, "203.0.113.9", 40000) << QByteArray("20") << untrusted;
    // The balancer's connections get nothing until their header is read.
    QTest::newRow("a request without a header")
        << "127.0.0.1" << Req("Hi") << QByteArray() << "balancer connection sent bytes that are not a PROXY header";
    QTest::newRow("an invalid header") << "127.0.0.1" << QByteArray("PROXY TCP4 127.1 127.0.0.1 1 2\r\n")
                                       << QByteArray() << "address that is not IPv4";
    QTest::newRow("a header cut short") << "127.0.0.1" << QByteArray("PROXY TCP4 203.0.113.9") << QByteArray()
                                        << "balancer connection sent no PROXY header within 2000 ms";
    QTest::newRow("nothing") << "127.0.0.1" << QByteArray() << QByteArray()
                             << "balancer connection sent no PROXY header within 2000 ms";
}

void tst_RelayServer::closesWrongProxyUse()
{
    QFETCH(QString, from);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, warning);
    Options options = Loopback();
    // Long enough that a loaded machine tells "at once" from "at the timeout".
    options.fragmentTimeout = std::chrono::milliseconds(2000);
    options.proxyFrom = Networks("127.0.0.1/32");
    Relay relay(options);
    QVERIFY(relay.server.Start());

    Client client(relay.server.Port(), QHostAddress(from));
    if (!bytes.isEmpty())
        client.socket.write(bytes);
    QElapsedTimer connected;
    connected.start();
    QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
    QTEST(client.received, "received");
    QVERIFY2(relay.Logged("warning", warning), qPrintable(relay.log.join(u'\n')));
    // Bytes that show at once they are no header are not waited on.
    if (!warning.contains("within"))
        QVERIFY2(connected.elapsed() < 1000, qPrintable(QString::number(connected.elapsed())));
}

// Judged on the client: a direct client by its own address, a client
// through the balancer at 127.0.0.3 (itself not listed) by the one carried.
void tst_RelayServer::allowAdmitsOnlyListed()
{
    using proxy_headers::Carrying;
    Options options = Loopback();
    options.allow = Networks("127.0.0.1/32,203.0.113.0/24");
    options.proxyFrom = Networks("127.0.0.3");
    Relay relay(options);
    QVERIFY(relay.server.Start());
    const quint16 port = relay.server.Port();

    Client listed(port);
    QTRY_COMPARE(listed.received, QByteArray("20"));
    std::vector<std::unique_ptr<Client>> refused;
    for (int i = 0; i < 3; ++i)
        refused.push_back(std::make_unique<Client>(port, QHostAddress("127.0.0.2")));
    Client carriedListed(port, QHostAddress("127.0.0.3"));
    carriedListed.socket.write(Carrying(2, "203.0.113.9", 40000));
    QTRY_COMPARE(carriedListed.received, QByteArray("20"));
    Client carriedUnlisted(port, QHostAddress("127.0.0.3"));
    carriedUnlisted.socket.write(Carrying(1, "198.51.100.20", 5000));
    QTRY_COMPARE(carriedUnlisted.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(carriedUnlisted.received, QByteArray());
    for (const auto& client : refused) {
        QTRY_COMPARE(client->socket.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(client->received, QByteArray());
    }
    QVERIFY(relay.Logged("warning", "198.51.100.20:5000: not in --allow, closing"));
    // Three refusals within the second: one line, and the next says so.
    QCOMPARE(LinesWith(relay.log, "127.0.0.2:").size(), 1);
    QVERIFY(relay.Logged("warning", "not in --allow, closing"));
    QTRY_VERIFY(relay.Logged("warning", "(1 more in the last second)"));
    QCOMPARE(listed.socket.state(), QAbstractSocket::ConnectedState);
}

QTEST_GUILESS_MAIN(tst_RelayServer)

#include "tst_relayserver.moc"
