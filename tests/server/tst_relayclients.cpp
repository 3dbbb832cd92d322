// The relay in process against hostile or odd clients and scrapers: replies
// owed before a close, requests read out of bytes with no delimiter, crowds
// of idle connections, clients that connect in a loop, slow scrapers; and
// the database's warnings in the relay's log.

#include "app/options.h"
#include "app/relayserver.h"

#include "postgresserver.h"
#include "relayclient.h"
#include "requests.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <libpq-fe.h>
#include <memory>
#include <vector>

using namespace relay_server;
using relay_request::Form;

namespace {

// Stands still in the middle of an hour, so no turn resets a count mid-test.
class StillClock final : public Clock {
public:
    QDateTime NowUtc() const override { return QDateTime(QDate(2026, 12, 16), QTime(5, 30, 0), Qt::UTC); }
    void CallAt(const QDateTime&, QObject*, std::function<void()>) const override { }
};

Options Loopback(int limit = 3)
{
    Options options;
    options.listen = QHostAddress::LocalHost;
    options.port = 0;
    options.limit = limit;
    return options;
}

// An in-process relay with a store of its own (a file, unless `store` names
// another) and a log the test reads.
struct Relay {
    explicit Relay(Options options, const QString& store = {})
        : server(WithStore(std::move(options), store), clock, [this](const QString& line) { log << line; })
    {
    }
    Options WithStore(Options options, const QString& store)
    {
        options.storePath = store.isEmpty() ? dir.filePath(QStringLiteral("store.db")) : store;
        options.journalPath = dir.filePath(QStringLiteral("journal"));
        return options;
    }
    QStringList Lines(const QString& part) const { return log.filter(part); }
    QTemporaryDir dir;
    StillClock clock;
    QStringList log;
    RelayServer server;
};

// What lines with `part` stand for: each is one event, plus those it says
// were left out.
int EventsLogged(const QStringList& log, const QString& part)
{
    static const QRegularExpression leftOut(QStringLiteral(R"(\((\d+) more in the last second\)$)"));
    int events = 0;
    for (const QString& line : log.filter(part)) {
        const QRegularExpressionMatch match = leftOut.match(line);
        events += 1 + (match.hasMatch() ? match.captured(1).toInt() : 0);
    }
    return events;
}

} // namespace

class tst_RelayClients : public QObject {
    Q_OBJECT

private slots:
    void repliesBeforeClosing();
    void splitting_data();
    void splitting();
    void lateRestIsNoRequest();
    void connectLinesRateLimited();
    void idleCrowdMakesRoom();
    void refusedClientMakesNoRoom();
    void slowScrapersMakeRoom_data();
    void slowScrapersMakeRoom();
    void metricsOnEveryIpv6Address();
    void databaseWarningsAreLevelled();
};
// Bytes that begin a request but can never become one (a message too long),
// after a request in the same read: the request is counted, so its reply
// reaches the client before the close.
void tst_RelayClients::repliesBeforeClosing()
{
    Relay relay(Loopback());
    QVERIFY(relay.server.Start());
    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("3"));

    client.socket.write(Req("Hi") + kRecipient + ' ' + QByteArray(relay_request::kMaxRequest, 'x'));
    QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(client.received == "32", qPrintable(relay.log.join(u'\n')));
    // The whole line, as an operator's tools read it.
    QCOMPARE(
        relay
            .Lines(
                QStringLiteral("info: 127.0.0.1: request to %1 accepted, 2 left").arg(QString::fromLatin1(kRecipient)))
            .size(),
        1);
}

// Writes in order, each once the reply to the one before has come: what the
// client has received after its greeting, after each. Then, once the log shows `settled`, one
// request more is answered on the same connection.
void tst_RelayClients::splitting_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QList<QByteArray>>("received");
    QTest::addColumn<QString>("settled");

    // Both one request and two; the program writes one per send.
    const QByteArray hidden = "89000000000 a (My number 1)89111111111 b (My number 9001234567)";
    QTest::newRow("signature-like text in a message, one write")
        << QList { hidden } << QList<QByteArray> { "3" } << QString();
    // The first write is complete on its own and is taken at once.
    const qsizetype inner = hidden.indexOf(')') + 1;
    QTest::newRow("the same split after the inner close")
        << QList { hidden.left(inner), hidden.mid(inner) } << QList<QByteArray> { "3", "32" } << QString();
    // Cut by the network right after such text: the first part is taken at
    // once, and the rest of its message is dropped with the connection kept.
    const QByteArray message = "89123456789 a (My number 1) b (My number 9001234567)";
    const qsizetype cut = message.indexOf(')') + 1;
    QTest::newRow("a message cut after signature-like text in it")
        << QList { message.left(cut), message.mid(cut, 5), message.mid(cut + 5) } << QList<QByteArray> { "3", "3", "3" }
        << QStringLiteral("read as the rest of its message and dropped");
    // Too long to be one request: three, in one write.
    const QByteArray longest = Req(QByteArray(relay_request::kMaxMessage, 'a'));
    QTest::newRow("pipelined longest requests")
        << QList { longest + longest + longest } << QList<QByteArray> { "321" } << QString();
    QTest::newRow("a request cut in three") << QList { longest.left(7), longest.mid(7, 50), longest.mid(57) }
                                            << QList<QByteArray> { "", "", "3" } << QString();
}

void tst_RelayClients::splitting()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QList<QByteArray>, received);
    QFETCH(QString, settled);

    Relay relay(Loopback(4));
    QVERIFY(relay.server.Start());
    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("4"));
    for (qsizetype i = 0; i < writes.size(); ++i) {
        client.socket.write(writes[i]);
        QTRY_COMPARE(client.received, "4" + received[i]);
    }
    if (!settled.isEmpty())
        QTRY_COMPARE(relay.Lines(settled).size(), 1);
    client.socket.write(Req("after"));
    const int left = 4 - int(received.last().size());
    QTRY_COMPARE(client.received, "4" + received.last() + QByteArray::number(left - 1));
    QVERIFY(client.Open());
    QVERIFY(relay.Lines(QStringLiteral("closing")).isEmpty());
}

// The rest of a cut message comes at once: bytes that cannot begin a request,
// arriving after the fragment timeout, are not taken for it.
void tst_RelayClients::lateRestIsNoRequest()
{
    constexpr std::chrono::milliseconds kTimeout { 100 };
    Options options = Loopback();
    options.fragmentTimeout = kTimeout;
    Relay relay(options);
    QVERIFY(relay.server.Start());
    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("3"));
    client.socket.write("89123456789 a (My number 1)");
    QTRY_COMPARE(client.received, QByteArray("32"));
    QTest::qWait(3 * kTimeout.count()); // the time itself is what is tested
    client.socket.write(" b (My number 9001234567)");
    QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(relay.Lines(QStringLiteral("can never become a request, closing")).size(), 1);
    QVERIFY(relay.Lines(QStringLiteral("read as the rest of its message")).isEmpty());
}

// A client that connects and hangs up in a loop writes at most a line a
// second of each kind; the lines say how many they stand for.
void tst_RelayClients::connectLinesRateLimited()
{
    constexpr int kRounds = 40;
    Relay relay(Loopback());
    QVERIFY(relay.server.Start());
    for (int i = 0; i < kRounds; ++i) {
        Client client(relay.server.Port());
        QTRY_COMPARE(client.received, QByteArray("3"));
        client.socket.disconnectFromHost();
        QTRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
    }
    // The last held-back line comes once its second is over.
    QTRY_COMPARE(EventsLogged(relay.log, QStringLiteral(": connected, ")), kRounds);
    QTRY_COMPARE(EventsLogged(relay.log, QStringLiteral(": disconnected")), kRounds);
    QVERIFY2(relay.Lines(QStringLiteral(": connected, ")).size() < kRounds / 2, qPrintable(relay.log.join(u'\n')));
    QVERIFY2(relay.Lines(QStringLiteral(": disconnected")).size() < kRounds / 2, qPrintable(relay.log.join(u'\n')));
}

// At the cap a new client is let in by closing an idle connection: one of
// the address holding the most, the one idle longest; a client in the middle
// of a request is kept.
void tst_RelayClients::idleCrowdMakesRoom()
{
    Options options = Loopback();
    options.maxConnections = 4;
    options.fragmentTimeout = std::chrono::minutes(1);
    Relay relay(options);
    QVERIFY(relay.server.Start());
    const quint16 port = relay.server.Port();
    auto connect
        = [port](const char* from) { return std::make_unique<Client>(port, QHostAddress(QString::fromLatin1(from))); };
    auto alone = connect("127.0.0.1");
    QTRY_COMPARE(alone->received, QByteArray("3"));
    auto writing = connect("127.0.0.2");
    QTRY_COMPARE(writing->received, QByteArray("3"));
    // The reply shows the relay has read the start of the next request.
    writing->socket.write(Req("Hi") + Req("Hi").left(20));
    QTRY_COMPARE(writing->received, QByteArray("32"));
    auto crowdOld = connect("127.0.0.2");
    QTRY_COMPARE(crowdOld->received, QByteArray("2"));
    auto crowdNew = connect("127.0.0.2");
    QTRY_COMPARE(crowdNew->received, QByteArray("2"));

    auto newcomer = connect("127.0.0.3");
    QTRY_COMPARE(newcomer->received, QByteArray("3"));
    QTRY_COMPARE(crowdOld->socket.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(alone->Open() && writing->Open() && crowdNew->Open());
    QCOMPARE(relay.Lines(QStringLiteral("closed at 4 open connections in all")).size(), 1);

    // Every address holds one idle connection now but the writer's: the one
    // idle longest goes.
    writing->socket.write(Req("Hi").mid(20));
    QTRY_COMPARE(writing->received, QByteArray("321"));
    const QString gone = QStringLiteral("127.0.0.2:%1: disconnected").arg(crowdNew->socket.localPort());
    crowdNew.reset();
    QTRY_COMPARE(relay.Lines(gone).size(), 1);
    auto another = connect("127.0.0.4");
    QTRY_COMPARE(another->received, QByteArray("3"));
    auto last = connect("127.0.0.5");
    QTRY_COMPARE(last->received, QByteArray("3"));
    QTRY_COMPARE(alone->socket.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(writing->Open() && newcomer->Open() && another->Open());
}

// A client the relay refuses anyway (not in --allow, or over its address's
// cap) closes no idle connection.
void tst_RelayClients::refusedClientMakesNoRoom()
{
    Options options = Loopback();
    options.maxConnections = 1;
    options.maxPerAddress = 1;
    QString error;
    options.allow = *NetList::Parse(u"127.0.0.1/32", &error);
    Relay relay(options);
    QVERIFY(relay.server.Start());
    Client idle(relay.server.Port());
    QTRY_COMPARE(idle.received, QByteArray("3"));
    for (const char* from : { "127.0.0.2", "127.0.0.1" }) {
        Client refused(relay.server.Port(), QHostAddress(QString::fromLatin1(from)));
        QTRY_COMPARE(refused.socket.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(refused.received, QByteArray());
    }
    QVERIFY(relay.Lines(QStringLiteral("not in --allow")).size() == 1);
    QVERIFY(relay.Lines(QStringLiteral("open connections from one address")).size() == 1);
    QVERIFY(relay.Lines(QStringLiteral("idle for")).isEmpty());
    QVERIFY(idle.Open());
}

namespace {

Options WithMetrics(const QHostAddress& address = QHostAddress::LocalHost)
{
    Options options = Loopback();
    options.metrics = true;
    options.metricsAddress = address;
    options.metricsPort = 0;
    return options;
}

} // namespace

void tst_RelayClients::slowScrapersMakeRoom_data()
{
    QTest::addColumn<QHostAddress>("address");
    // The log line names both peers as their addresses are read back.
    QTest::addColumn<QString>("peer");
    QTest::newRow("IPv4") << QHostAddress(QHostAddress::LocalHost) << QStringLiteral("127.0.0.1:");
    QTest::newRow("IPv6, in brackets") << QHostAddress(QHostAddress::LocalHostIPv6) << QStringLiteral("[::1]:");
}

// Connections that send part of a request hold every scrape slot; a scraper
// that sends its request at once still gets its answer, and the slow ones
// are closed.
void tst_RelayClients::slowScrapersMakeRoom()
{
    QFETCH(QHostAddress, address);
    QFETCH(QString, peer);
    constexpr int kSlow = 16;
    Relay relay(WithMetrics(address));
    QVERIFY(relay.server.Start());
    const quint16 port = relay.server.MetricsPort();
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<QTcpSocket>());
        slow.back()->setProxy(QNetworkProxy::NoProxy);
        slow.back()->connectToHost(address, port);
        QVERIFY(slow.back()->waitForConnected(5000));
        slow.back()->write("GET /metr");
        QVERIFY(slow.back()->waitForBytesWritten(5000));
    }

    QTcpSocket prompt;
    prompt.setProxy(QNetworkProxy::NoProxy);
    QByteArray response;
    QObject::connect(&prompt, &QTcpSocket::readyRead, [&] { response += prompt.readAll(); });
    prompt.connectToHost(address, port);
    QVERIFY(prompt.waitForConnected(5000));
    prompt.write("GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n");
    QTRY_COMPARE(prompt.state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(response.startsWith("HTTP/1.1 200 OK\r\n"), response.constData());
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(slow.begin(), slow.end(),
                                 [](const auto& s) { return s->state() == QAbstractSocket::UnconnectedState; }),
        10000);
    const QStringList lines = relay.Lines(QStringLiteral("sent no request yet, closed to let"));
    QCOMPARE(lines.size(), 1);
    const QRegularExpression named(QStringLiteral("metrics: %1\\d+ sent no request yet, closed to let %1\\d+ in")
                                       .arg(QRegularExpression::escape(peer)));
    QVERIFY2(named.match(lines[0]).hasMatch(), qPrintable(lines[0]));
}

// An IPv6 address with a port is written in brackets, as it is read.
void tst_RelayClients::metricsOnEveryIpv6Address()
{
    Options options = WithMetrics(QHostAddress::AnyIPv6);
    options.listen = QHostAddress::LocalHostIPv6;
    Relay relay(options);
    QVERIFY(relay.server.Start());
    QVERIFY2(
        relay.Lines(QStringLiteral("info: metrics on http://[::]:%1/metrics").arg(relay.server.MetricsPort())).size()
            == 1,
        qPrintable(relay.log.join(u'\n')));
    QVERIFY2(relay.Lines(QStringLiteral("info: listening on [::1]:%1, ").arg(relay.server.Port())).size() == 1,
        qPrintable(relay.log.join(u'\n')));
}

// A warning the database raises while the relay stores a request reaches the
// relay's log as a levelled line, not bare on standard error.
void tst_RelayClients::databaseWarningsAreLevelled()
{
    if (PostgresServer::BinDir().isEmpty())
        QSKIP("PostgreSQL's server is not installed");
    PostgresServer database;
    QVERIFY2(database.Start(), qPrintable(database.Error()));
    Relay relay(Loopback(), database.Uri());
    RouteQtMessages([&relay](const QString& line) { relay.log << line; });
    const auto restore = qScopeGuard([] { qInstallMessageHandler(nullptr); });
    QVERIFY2(relay.server.Start(), qPrintable(relay.log.join(u'\n')));

    PGconn* admin = PQconnectdb(database.Uri().toUtf8().constData());
    const auto finish = qScopeGuard([admin] { PQfinish(admin); });
    PGresult* result = PQexec(admin,
        "CREATE FUNCTION warn() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE WARNING 'raised by the test'; RETURN NEW; END $$; "
        "CREATE TRIGGER warn BEFORE INSERT ON tarvingo_relay.messages FOR EACH ROW EXECUTE FUNCTION warn()");
    const bool made = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    QVERIFY2(made, PQerrorMessage(admin));

    Client client(relay.server.Port());
    QTRY_COMPARE(client.received, QByteArray("3"));
    client.socket.write(Req("Hi"));
    QTRY_COMPARE(client.received, QByteArray("32"));
    QTRY_COMPARE(relay.Lines(QStringLiteral("raised by the test")),
        QStringList { QStringLiteral("warning: database: raised by the test") });
}

QTEST_GUILESS_MAIN(tst_RelayClients)
#include "tst_relayclients.moc"
