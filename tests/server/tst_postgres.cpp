// Several built relays on one PostgreSQL database: one count per client across them and their clocks, a race at
// the limit, a relay killed under load, two relays delivering to the test SMSC, and the database stopped under load.

#include "childprocess.h"
#include "postgresserver.h"
#include "relayprocess.h"
#include "requests.h"
#include "smscsimulator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <libpq-fe.h>
#include <map>
#include <memory>
#include <set>

using namespace smsc_test;
using relay_request::Form;

namespace {

constexpr int kLoadLimit = 1000000; // never reached: every request under load is counted or the store failed
constexpr int kWaitMs = 20000; // bounds a wait that should take a second; a busy machine is slower

// Rows of a query, each column as text; bound values only.
QList<QStringList> Sql(const QString& uri, const char* sql, const QList<QByteArray>& values = {})
{
    QList<QStringList> rows;
    PGconn* conn = PQconnectdb(uri.toUtf8().constData());
    const auto finish = qScopeGuard([conn] { PQfinish(conn); });
    if (PQstatus(conn) != CONNECTION_OK) {
        qWarning("cannot connect: %s", PQerrorMessage(conn));
        return rows;
    }
    std::vector<const char*> pointers;
    for (const QByteArray& value : values)
        pointers.push_back(value.constData());
    PGresult* result = PQexecParams(conn, sql, int(pointers.size()), nullptr, pointers.data(), nullptr, nullptr, 0);
    const auto clear = qScopeGuard([result] { PQclear(result); });
    if (PQresultStatus(result) != PGRES_TUPLES_OK && PQresultStatus(result) != PGRES_COMMAND_OK) {
        qWarning("%s: %s", sql, PQresultErrorMessage(result));
        return rows;
    }
    for (int r = 0; r < PQntuples(result); ++r) {
        QStringList row;
        for (int c = 0; c < PQnfields(result); ++c)
            row << QString::fromUtf8(PQgetvalue(result, r, c));
        rows << row;
    }
    return rows;
}

int SqlInt(const QString& uri, const char* sql, const QList<QByteArray>& values = {})
{
    const QList<QStringList> rows = Sql(uri, sql, values);
    return rows.isEmpty() ? -1 : rows[0].value(0).toInt();
}

// Lock requests waiting in the database: how a test sees that a
// transaction has reached a row another one holds.
int WaitingLocks(const QString& uri) { return SqlInt(uri, "SELECT count(*) FROM pg_locks WHERE NOT granted"); }

// Whether the relay on `port` has read everything its clients sent: no
// bytes wait in the receive queue of any of its connections.
bool RelayHasReadAll(quint16 port)
{
    QProcess ss;
    ss.start(QStringLiteral("ss"),
        { QStringLiteral("-Htn"), QStringLiteral("state"), QStringLiteral("established"),
            QStringLiteral("( sport = :%1 )").arg(port) });
    if (!ss.waitForFinished(kEventTimeoutMs) || ss.exitCode() != 0)
        return false;
    for (const QByteArray& line : ss.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 1 && fields[0] != "0")
            return false;
    }
    return true;
}

QString LibFaketime()
{
    for (const char* dir : { "x86_64-linux-gnu", "aarch64-linux-gnu" }) {
        const QString candidate = QStringLiteral("/usr/lib/%1/faketime/libfaketime.so.1").arg(dir);
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return {};
}

// A client of its own address that sends its next request as soon as the
// reply to the last came, each with a text of its own, and keeps the texts
// the relay answered as counted: with one sender per address, a reply
// below what was left is a counted request (a drop of more than one means a
// commit whose reply said otherwise). 0 is what a failing store answers,
// and under load the limit is out of reach, so 0 is never counted.
class Loader {
public:
    Loader(const QString& address, quint16 port, const QString& tag)
        : m_tag(tag)
    {
        m_socket.bind(QHostAddress(address));
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { OnReply(); });
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }

    void Stop() { m_stopping = true; }
    bool Greeted() const { return m_left >= 0; }
    bool Closed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    const QList<QByteArray>& Counted() const { return m_counted; }
    int NotCounted() const { return m_notCounted; }
    int Sent() const { return m_sent; }
    bool Waiting() const { return m_waiting; }

private:
    void OnReply()
    {
        const int left = m_socket.readAll().toInt();
        if (m_left < 0) {
            m_left = left;
        } else {
            m_waiting = false;
            if (left > 0 && left < m_left) {
                m_counted << m_text;
                m_left = left;
            } else {
                ++m_notCounted;
            }
        }
        if (m_stopping)
            return;
        m_text = QStringLiteral("%1 n%2").arg(m_tag).arg(++m_sent).toLatin1();
        m_waiting = true;
        m_socket.write(Req(m_text, "9001112233", Form::Enter));
    }

    QTcpSocket m_socket;
    QString m_tag;
    int m_left = -1;
    int m_sent = 0;
    int m_notCounted = 0;
    bool m_waiting = false;
    bool m_stopping = false;
    QByteArray m_text;
    QList<QByteArray> m_counted;
};

// Texts stored, each with how often.
std::map<QByteArray, int> StoredTexts(const QString& uri)
{
    std::map<QByteArray, int> texts;
    for (const QStringList& row :
        Sql(uri, "SELECT convert_from(message, 'LATIN1'), count(*) FROM tarvingo_relay.messages GROUP BY 1"))
        texts[row[0].toLatin1()] = row[1].toInt();
    return texts;
}

// `tarvingo-relay --status` on the store: its exit code and what it printed.
std::pair<int, QString> Status(const QString& uri)
{
    QProcess status;
    status.setChildProcessModifier(DieWithParent);
    status.start(QStringLiteral(TARVINGO_RELAY_BINARY), { "--status", "--store", uri });
    if (!status.waitForFinished(kWaitMs))
        return { -1, {} };
    return { status.exitCode(),
        QString::fromLocal8Bit(status.readAllStandardOutput() + status.readAllStandardError()) };
}

// A connection that reads the greeting and gives each reply, one request at a time.
class Client {
public:
    Client(quint16 port, const QString& from = QStringLiteral("127.0.0.1"))
    {
        m_socket.bind(QHostAddress(from));
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    // The greeting, or -1.
    int Greeting() { return Next(); }
    int Send(const QByteArray& message)
    {
        Post(message);
        return Next();
    }
    // Sends without waiting; Reply() waits.
    void Post(const QByteArray& message)
    {
        m_socket.write(Req(message, "9001112233", Form::Enter));
        m_socket.flush();
    }
    int Reply(int timeoutMs = kEventTimeoutMs) { return Next(timeoutMs); }

private:
    int Next(int timeoutMs = kEventTimeoutMs)
    {
        if (!QTest::qWaitFor([this] { return m_socket.bytesAvailable() > 0; }, timeoutMs))
            return -1;
        return m_socket.readAll().toInt();
    }
    QTcpSocket m_socket;
};

} // namespace

class tst_Postgres : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void oneCountAcrossRelays_data();
    void oneCountAcrossRelays();
    void raceStaysWithinTheLimit();
    void killedRelayLosesNothingCounted();
    void twoRelaysDeliverAcrossAKill();
    void databaseStoppedUnderLoad();
    void countPushedWhenTheDatabaseReturns();
    void deadlockIsRunAgain();
    void refusesASchemaNotItsOwn_data();
    void refusesASchemaNotItsOwn();
    void passwordOnlyFromAFile_data();
    void passwordOnlyFromAFile();
    void countsByStateKeptPerRelay();
    void olderStoreCountedOnceAtMigration();
    void everyRelayCountsByOneIpv6Prefix();
    void databaseWarningsAreLevelled_data();
    void databaseWarningsAreLevelled();

private:
    QStringList RelayArguments(int limit, const QStringList& extra = {}) const
    {
        return QStringList { "--port", "0", "--limit", QString::number(limit), "--store", m_uri, "--max-per-address",
            "100" }
        + extra;
    }
    bool PgCtl(const QStringList& arguments);

    PostgresServer m_server;
    QTemporaryDir m_dir;
    QString m_database; // the test's own
    QString m_uri; // of m_database
    int m_databases = 0;
};

void tst_Postgres::initTestCase()
{
    QVERIFY2(m_server.Start(), qPrintable(m_server.Error()));
    // Commits kept through the server's crash, as a real server keeps them;
    // the test's cluster skips only the flush to the disk.
    Sql(m_server.Uri(), "ALTER SYSTEM SET synchronous_commit = on");
    Sql(m_server.Uri(), "SELECT pg_reload_conf()");
    QVERIFY(QTest::qWaitFor(
        [this] { return Sql(m_server.Uri(), "SHOW synchronous_commit").value(0).value(0) == u"on"; }, kWaitMs));

    // A role that must give its password; every other one is trusted.
    Sql(m_server.Uri(), "CREATE ROLE relay LOGIN PASSWORD 'db-s3cret'");
    QFile hba(m_server.DataDirectory() + QStringLiteral("/pg_hba.conf"));
    QVERIFY(hba.open(QIODevice::ReadOnly));
    const QByteArray trusted = hba.readAll();
    hba.close();
    QVERIFY(hba.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(hba.write("local all relay scram-sha-256\n" + trusted) > 0);
    hba.close();
    Sql(m_server.Uri(), "SELECT pg_reload_conf()");
    QVERIFY(QTest::qWaitFor(
        [this] {
            return SqlInt(m_server.Uri(), "SELECT count(*) FROM pg_hba_file_rules WHERE 'relay' = ANY(user_name)") == 1;
        },
        kWaitMs));
}

void tst_Postgres::init()
{
    m_database = QStringLiteral("relays_%1").arg(++m_databases);
    Sql(m_server.Uri(), ("CREATE DATABASE " + m_database).toUtf8().constData());
    m_uri = m_server.Uri().replace(QStringLiteral(":///postgres?"), QStringLiteral(":///%1?").arg(m_database));
}

// The server's own pg_ctl, as the user that owns its files.
bool tst_Postgres::PgCtl(const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(m_server.SocketDirectory());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("runuser"),
        QStringList {
            "-u", "postgres", "--", PostgresServer::BinDir() + "/pg_ctl", "-D", m_server.DataDirectory(), "-w" }
            + arguments);
    if (!process.waitForFinished(60000))
        process.kill();
    process.waitForFinished(5000);
    if (process.exitCode() != 0)
        qWarning("pg_ctl: %s", process.readAll().constData());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void tst_Postgres::oneCountAcrossRelays_data()
{
    QTest::addColumn<QString>("faketime"); // the second relay's clock, empty for the real one
    QTest::newRow("clocks that agree") << QString();
    QTest::newRow("one relay's clock an hour ahead") << QStringLiteral("+1h");
}

// The metrics' samples of a relay started with --metrics 127.0.0.1:0, by name with labels.
std::map<QString, double> Scrape(RelayProcess& relay)
{
    static const QRegularExpression served(QStringLiteral("metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics"));
    std::map<QString, double> samples;
    const QRegularExpressionMatch match = served.match(relay.Log());
    if (!match.hasMatch())
        return samples;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(match.captured(1).toUInt()));
    if (!socket.waitForConnected(kWaitMs))
        return samples;
    socket.write("GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n");
    QByteArray response;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(kWaitMs))
        response += socket.readAll();
    response += socket.readAll();
    for (const QByteArray& line : response.mid(response.indexOf("\r\n\r\n") + 4).split('\n')) {
        const qsizetype space = line.lastIndexOf(' ');
        if (!line.isEmpty() && !line.startsWith('#') && space > 0)
            samples[QString::fromUtf8(line.left(space))] = line.mid(space + 1).toDouble();
    }
    return samples;
}

// One address sending to two relays in turn: each reply counts down from
// what the other left, to exactly the limit in all.
void tst_Postgres::oneCountAcrossRelays()
{
    QFETCH(QString, faketime);
    constexpr int kLimit = 6;
    // A reader never makes a store.
    const auto [noStore, said] = Status(m_uri);
    QCOMPARE(noStore, 1);
    QVERIFY2(said.contains("no relay store in this database"), qPrintable(said));
    QCOMPARE(SqlInt(m_uri, "SELECT count(*) FROM pg_namespace WHERE nspname = 'tarvingo_relay'"), 0);

    RelayProcess a;
    RelayProcess b;
    QProcessEnvironment environment;
    if (!faketime.isEmpty()) {
        const QString library = LibFaketime();
        if (library.isEmpty())
            QSKIP("needs the faketime package");
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_PRELOAD"), library);
        environment.insert(QStringLiteral("FAKETIME"), faketime);
        // A relay built with AddressSanitizer wants its runtime first; faketime's comes first here.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
            environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    }
    // Both at once on a new database: one builds the schema, the other waits for it.
    a.Launch(RelayArguments(kLimit));
    b.Launch(RelayArguments(kLimit), environment);
    QVERIFY2(a.Listening(), qPrintable(a.Log()));
    QVERIFY2(b.Listening(), qPrintable(b.Log()));
    Client toA(a.Port());
    Client toB(b.Port());
    QCOMPARE(toA.Greeting(), kLimit);
    QCOMPARE(toB.Greeting(), kLimit);
    QList<int> replies;
    QList<int> expected;
    for (int i = 0; i < 2 * kLimit; ++i) {
        replies << (i % 2 ? toB : toA).Send(QStringLiteral("m%1").arg(i).toLatin1());
        expected << std::max(0, kLimit - i - 1);
    }
    QCOMPARE(replies, expected);
    QCOMPARE(SqlInt(m_uri, "SELECT count(*) FROM tarvingo_relay.messages"), kLimit);
    QCOMPARE(Sql(m_uri, "SELECT count FROM tarvingo_relay.hourly_counts"), (QList<QStringList> { { "6" } }));
    QCOMPARE(a.Count("accepted") + b.Count("accepted"), kLimit);

    // --status beside them shows what both took.
    const auto [code, status] = Status(m_uri);
    QCOMPARE(code, 0);
    QVERIFY2(QRegularExpression("recorded +6\n").match(status).hasMatch(), qPrintable(status));
    QVERIFY2(QRegularExpression("127\\.0\\.0\\.1 +6\n").match(status).hasMatch(), qPrintable(status));
}

// Clients of one address on both relays, all at once: never more than the
// limit, and, as nothing fails, exactly it. Many addresses race side by
// side, each on its own count, so one run crosses the limit many times.
void tst_Postgres::raceStaysWithinTheLimit()
{
    constexpr int kLimit = 10;
    constexpr int kAddresses = 12;
    constexpr int kClientsPerRelay = 3; // of each address
    constexpr int kRounds = 5;
    RelayProcess a;
    RelayProcess b;
    QVERIFY2(a.Start(RelayArguments(kLimit)), qPrintable(a.Log()));
    QVERIFY2(b.Start(RelayArguments(kLimit)), qPrintable(b.Log()));
    int sent = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Loader>> loaders;
        QList<QByteArray> addresses;
        for (int n = 0; n < kAddresses; ++n) {
            addresses << QStringLiteral("127.0.%1.%2").arg(10 + round).arg(n + 1).toLatin1();
            for (int i = 0; i < 2 * kClientsPerRelay; ++i)
                loaders.push_back(std::make_unique<Loader>(QString::fromLatin1(addresses.last()),
                    (i % 2 ? b : a).Port(), QStringLiteral("r%1a%2c%3").arg(round).arg(n).arg(i)));
        }
        // Each sends on its greeting, so they start together; each stops
        // once it has seen the count used up.
        QVERIFY(QTest::qWaitFor(
            [&] {
                int stopped = 0;
                for (const auto& loader : loaders) {
                    if (loader->NotCounted() > 0)
                        loader->Stop();
                    stopped += loader->NotCounted() > 0 && !loader->Waiting();
                }
                return stopped == int(loaders.size());
            },
            kWaitMs));
        for (const auto& loader : loaders)
            sent += loader->Sent();
        for (const QByteArray& address : std::as_const(addresses)) {
            const int stored
                = SqlInt(m_uri, "SELECT count(*) FROM tarvingo_relay.messages WHERE address = $1", { address });
            const int count
                = SqlInt(m_uri, "SELECT count FROM tarvingo_relay.hourly_counts WHERE address = $1", { address });
            QCOMPARE(count, stored);
            QCOMPARE(stored, kLimit);
        }
    }
    qInfo("%d requests from %d clients of each of %d addresses, on 2 relays: %d accepted, limit %d each", sent,
        2 * kClientsPerRelay, kRounds * kAddresses, a.Count("accepted") + b.Count("accepted"), kLimit);
    QCOMPARE(a.Count("accepted") + b.Count("accepted"), kRounds * kAddresses * kLimit);
    QCOMPARE(a.Count("error:") + b.Count("error:"), 0);
    QCOMPARE(SqlInt(m_uri, "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()"), 0);
}

// One relay of two killed under load: every request answered as counted is
// stored once, the other relay goes on, and the one started again greets
// each address with what the database holds.
void tst_Postgres::killedRelayLosesNothingCounted()
{
    constexpr int kClientsPerRelay = 4;
    RelayProcess a;
    RelayProcess b;
    QVERIFY2(a.Start(RelayArguments(kLoadLimit)), qPrintable(a.Log()));
    QVERIFY2(b.Start(RelayArguments(kLoadLimit)), qPrintable(b.Log()));
    std::vector<std::unique_ptr<Loader>> onA;
    std::vector<std::unique_ptr<Loader>> onB;
    QStringList addresses;
    for (int i = 0; i < kClientsPerRelay; ++i) {
        addresses << QStringLiteral("127.0.1.%1").arg(i + 1) << QStringLiteral("127.0.2.%1").arg(i + 1);
        onA.push_back(std::make_unique<Loader>(addresses[2 * i], a.Port(), QStringLiteral("a%1").arg(i)));
        onB.push_back(std::make_unique<Loader>(addresses[2 * i + 1], b.Port(), QStringLiteral("b%1").arg(i)));
    }
    auto countedOn = [](const std::vector<std::unique_ptr<Loader>>& loaders) {
        int counted = 0;
        for (const auto& loader : loaders)
            counted += int(loader->Counted().size());
        return counted;
    };
    QVERIFY(QTest::qWaitFor([&] { return countedOn(onA) >= 300 && countedOn(onB) >= 300; }, kWaitMs));
    a.Kill();
    const int beforeOnB = countedOn(onB);
    QVERIFY(QTest::qWaitFor([&] { return countedOn(onB) >= beforeOnB + 300; }, kWaitMs));
    for (const auto& loader : onB)
        loader->Stop();
    QVERIFY(QTest::qWaitFor(
        [&] { return std::all_of(onB.begin(), onB.end(), [](const auto& l) { return !l->Waiting(); }); }, kWaitMs));
    QVERIFY(std::all_of(onA.begin(), onA.end(), [](const auto& l) { return l->Closed(); }));

    const std::map<QByteArray, int> stored = StoredTexts(m_uri);
    int counted = 0;
    for (const auto* side : { &onA, &onB }) {
        for (const auto& loader : *side) {
            for (const QByteArray& text : loader->Counted()) {
                ++counted;
                QVERIFY2(stored.count(text) && stored.at(text) == 1, text.constData());
            }
        }
    }
    for (const auto& [text, times] : stored)
        QVERIFY2(times == 1, text.constData());
    qInfo("%d requests answered as counted, %d stored, %d on the killed relay before it died", counted,
        int(stored.size()), countedOn(onA));
    QCOMPARE(b.Count("error:"), 0);

    QVERIFY2(a.Start(RelayArguments(kLoadLimit)), qPrintable(a.Log()));
    for (const QString& address : std::as_const(addresses)) {
        const int held = SqlInt(
            m_uri, "SELECT count FROM tarvingo_relay.hourly_counts WHERE address = $1", { address.toLatin1() });
        QCOMPARE(
            SqlInt(m_uri, "SELECT count(*) FROM tarvingo_relay.messages WHERE address = $1", { address.toLatin1() }),
            held);
        QCOMPARE(Client(a.Port(), address).Greeting(), kLoadLimit - held);
    }
}

// Two relays taking from one queue, one killed while its submits wait for
// their responses: every message reaches the SMSC, the other relay taking
// over the dead one's claims once their lease runs out.
void tst_Postgres::twoRelaysDeliverAcrossAKill()
{
    constexpr int kMessages = 30;
    Simulator smsc;
    const QString why = smsc.Start(m_dir.path(), { "--response-delay-ms", "40" });
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QStringList delivery { "--deliver", "smpp", "--smsc", QStringLiteral("127.0.0.1:%1").arg(smsc.port()),
        "--system-id", QString::fromLatin1(kSystemId), "--smsc-password-file", m_dir.filePath("password"), "--window",
        "2", "--smsc-keepalive", "0.5", "--smsc-timeout", "2", "--smsc-backoff", "0.1", "--smsc-lease", "3" };
    RelayProcess a;
    RelayProcess b;
    QVERIFY2(a.Start(RelayArguments(1000, delivery)), qPrintable(a.Log()));
    QVERIFY2(b.Start(RelayArguments(1000, delivery)), qPrintable(b.Log()));
    QVERIFY(smsc.Take(QStringLiteral("bind")));
    QVERIFY(smsc.Take(QStringLiteral("bind")));
    Client toA(a.Port());
    Client toB(b.Port());
    QVERIFY(toA.Greeting() > 0 && toB.Greeting() > 0);
    for (int i = 0; i < kMessages; ++i)
        QVERIFY((i % 2 ? toB : toA).Send(QStringLiteral("msg %1").arg(i, 2, 10, QLatin1Char('0')).toLatin1()) >= 0);

    std::map<QString, int> seen;
    int submits = 0;
    auto take = [&](int timeoutMs) {
        while (auto s = smsc.Take(QStringLiteral("submit_sm"), timeoutMs)) {
            ++submits;
            if (s->value("command_status").toInt() == 0)
                ++seen[s->value("text").toString().left(6)];
            timeoutMs = 0;
        }
    };
    QVERIFY(QTest::qWaitFor(
        [&] {
            take(0);
            return submits >= 8;
        },
        kWaitMs));
    a.Kill();
    const QString pending = QStringLiteral("SELECT count(*) FROM tarvingo_relay.parts WHERE state IN ('queued', "
                                           "'submitted')");
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     take(0);
                     return SqlInt(m_uri, pending.toUtf8().constData()) == 0 && int(seen.size()) == kMessages;
                 },
                 kWaitMs),
        qPrintable(b.Log()));
    take(300);
    int duplicates = 0;
    for (const auto& [text, times] : seen)
        duplicates += times - 1;
    qInfo("%d messages, %d submits, %d reached the SMSC, %d duplicates across the kill", kMessages, submits,
        int(seen.size()), duplicates);
    QCOMPARE(int(seen.size()), kMessages);
    QCOMPARE(SqlInt(m_uri,
                 "SELECT count(*) FROM tarvingo_relay.messages WHERE state IN ('smsc_accepted', "
                 "'delivered')"),
        kMessages);
    // The moves of both relays, the killed one's included, add up to the messages by state.
    QCOMPARE(Sql(m_uri,
                 "SELECT state, sum(count) FROM tarvingo_relay.relay_state_counts GROUP BY state "
                 "HAVING sum(count) <> 0 ORDER BY state"),
        Sql(m_uri, "SELECT state, count(*) FROM tarvingo_relay.messages GROUP BY state ORDER BY state"));
}

// The database stopped at once under load and started again: requests are
// answered as not counted meanwhile, each one answered as counted is stored
// once, and counting resumes by itself.
void tst_Postgres::databaseStoppedUnderLoad()
{
    constexpr int kClients = 6;
    RelayProcess relay;
    QVERIFY2(relay.Start(RelayArguments(kLoadLimit)), qPrintable(relay.Log()));
    std::vector<std::unique_ptr<Loader>> loaders;
    for (int i = 0; i < kClients; ++i)
        loaders.push_back(std::make_unique<Loader>(
            QStringLiteral("127.0.3.%1").arg(i + 1), relay.Port(), QStringLiteral("d%1").arg(i)));
    auto counted = [&] {
        int total = 0;
        for (const auto& loader : loaders)
            total += int(loader->Counted().size());
        return total;
    };
    auto notCounted = [&] {
        int total = 0;
        for (const auto& loader : loaders)
            total += loader->NotCounted();
        return total;
    };
    QVERIFY(QTest::qWaitFor([&] { return counted() >= 300; }, kWaitMs));
    QVERIFY(PgCtl({ "-m", "immediate", "stop" }));
    QVERIFY(QTest::qWaitFor([&] { return notCounted() >= 50; }, kWaitMs));
    const int countedWhileDown = counted();
    QTest::qWait(1000);
    QCOMPARE(counted(), countedWhileDown);
    QVERIFY(PgCtl({ "-l", m_server.SocketDirectory() + "/server.log", "start" }));
    QVERIFY2(QTest::qWaitFor([&] { return counted() >= countedWhileDown + 300; }, kWaitMs),
        qPrintable(relay.Log().right(3000)));
    for (const auto& loader : loaders)
        loader->Stop();
    QVERIFY(QTest::qWaitFor(
        [&] { return std::all_of(loaders.begin(), loaders.end(), [](const auto& l) { return !l->Waiting(); }); },
        kWaitMs));

    const std::map<QByteArray, int> stored = StoredTexts(m_uri);
    for (const auto& loader : loaders) {
        for (const QByteArray& text : loader->Counted())
            QVERIFY2(stored.count(text) && stored.at(text) == 1, text.constData());
    }
    qInfo("%d answered as counted, %d as not counted, %d stored", counted(), notCounted(), int(stored.size()));
    QCOMPARE(relay.Count("cannot commit to the store"), 1);
    QVERIFY(relay.Log().contains("info: the store commits again"));
}

// Clients told 0 while the database was down, by a reply or a greeting,
// hear their true count once it answers again, without sending anything:
// the program never sends at 0, so otherwise they would wait for the hour.
void tst_Postgres::countPushedWhenTheDatabaseReturns()
{
    constexpr int kLimit = 20;
    RelayProcess relay;
    QVERIFY2(relay.Start(RelayArguments(kLimit)), qPrintable(relay.Log()));
    Client sender(relay.Port(), QStringLiteral("127.0.4.1"));
    QCOMPARE(sender.Greeting(), kLimit);
    QCOMPARE(sender.Send("before"), kLimit - 1);
    QVERIFY(PgCtl({ "-m", "immediate", "stop" }));
    QCOMPARE(sender.Send("while down"), 0);
    Client greeted(relay.Port(), QStringLiteral("127.0.4.2"));
    QCOMPARE(greeted.Greeting(), 0);
    QVERIFY(PgCtl({ "-l", m_server.SocketDirectory() + "/server.log", "start" }));
    const auto log = qScopeGuard([&] { qInfo("%s", qPrintable(relay.Log().right(3000))); });
    QCOMPARE(sender.Reply(kWaitMs), kLimit - 1);
    QCOMPARE(greeted.Reply(kWaitMs), kLimit);
    QVERIFY2(relay.Log().contains("the store answers again"), qPrintable(relay.Log().right(2000)));
}

// A session of the test's own, holding row locks in an open transaction.
class Locker {
public:
    explicit Locker(const QString& uri)
        : m_conn(PQconnectdb(uri.toUtf8().constData()))
    {
    }
    ~Locker() { PQfinish(m_conn); }
    bool Ok() const { return PQstatus(m_conn) == CONNECTION_OK; }
    // Sends `sql` without waiting; Wait() gives whether it ran.
    bool Send(const char* sql, const QByteArray& value = {})
    {
        const char* values[] { value.constData() };
        return PQsendQueryParams(m_conn, sql, value.isNull() ? 0 : 1, nullptr, values, nullptr, nullptr, 0) == 1;
    }
    bool Wait(int timeoutMs = kWaitMs)
    {
        bool ok = true;
        if (!QTest::qWaitFor([this] { return PQconsumeInput(m_conn) != 1 || !PQisBusy(m_conn); }, timeoutMs))
            return false;
        while (PGresult* result = PQgetResult(m_conn)) {
            if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK) {
                qWarning("%s", PQresultErrorMessage(result));
                ok = false;
            }
            PQclear(result);
        }
        return ok;
    }
    bool Run(const char* sql, const QByteArray& value = {}) { return Send(sql, value) && Wait(); }

private:
    PGconn* m_conn;
};

// A batch that meets a deadlock is rolled back and run again, and its
// requests are answered as counted. The test's own transaction closes the
// circle: it holds one address's count row, the relay's batch holds the
// other's and waits, then the test asks for the relay's row. The test's
// session looks for deadlocks only after 10 s, so the database gives up the
// relay's transaction, each time the circle closes.
void tst_Postgres::deadlockIsRunAgain()
{
    // Count rows of this hour, which must not turn during the test.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (now.secsTo(QDateTime(now.date(), QTime(now.time().hour(), 0), Qt::UTC).addSecs(3600)) < 20)
        QTest::qWait(25000);
    RelayProcess relay;
    QVERIFY2(relay.Start(RelayArguments(20)), qPrintable(relay.Log()));
    const QByteArray a = "127.0.4.1";
    const QByteArray b = "127.0.4.2";
    const QByteArray c = "127.0.4.3";
    QVERIFY(SqlInt(m_uri,
                "WITH r AS (INSERT INTO tarvingo_relay.hourly_counts SELECT address, "
                "floor(extract(epoch FROM now()) / 3600)::bigint, 0 FROM unnest($1::text[]) AS address RETURNING 1) "
                "SELECT count(*) FROM r",
                { "{" + a + "," + b + "," + c + "}" })
        == 3);
    Client fromA(relay.Port(), QString::fromLatin1(a));
    Client fromB(relay.Port(), QString::fromLatin1(b));
    Client fromC(relay.Port(), QString::fromLatin1(c));
    QCOMPARE(fromA.Greeting(), 20);
    QCOMPARE(fromB.Greeting(), 20);
    QCOMPARE(fromC.Greeting(), 20);

    const char* lock = "UPDATE tarvingo_relay.hourly_counts SET count = count WHERE address = $1";
    Locker holdsC(m_uri);
    Locker holdsB(m_uri);
    QVERIFY(holdsC.Ok() && holdsB.Ok());
    QVERIFY(holdsC.Run("BEGIN") && holdsC.Run(lock, c));
    QVERIFY(holdsB.Run("SET deadlock_timeout = '10s'") && holdsB.Run("BEGIN") && holdsB.Run(lock, b));
    // C's batch waits for its row; A's and B's, given meanwhile, become the
    // next transaction, which takes A's row and waits for B's.
    fromC.Post("c");
    QVERIFY2(QTest::qWaitFor([&] { return WaitingLocks(m_uri) == 1; }, kWaitMs), "C's batch never waited");
    fromA.Post("a");
    fromB.Post("b");
    QVERIFY2(QTest::qWaitFor([&] { return RelayHasReadAll(relay.Port()); }, kWaitMs), "A and B were not read");
    QVERIFY(holdsC.Run("COMMIT"));
    QVERIFY2(QTest::qWaitFor([&] { return WaitingLocks(m_uri) == 1; }, kWaitMs), "A's and B's batch never waited");
    QVERIFY(holdsB.Send(lock, a));
    QVERIFY(holdsB.Wait());
    QVERIFY(holdsB.Run("COMMIT"));
    QCOMPARE(fromC.Reply(), 19);
    QCOMPARE(fromA.Reply(), 19);
    QCOMPARE(fromB.Reply(), 19);
    QCOMPARE(relay.Count("error:"), 0);
    QCOMPARE(SqlInt(m_uri, "SELECT count(*) FROM tarvingo_relay.messages"), 3);
    QVERIFY(QTest::qWaitFor(
        [&] { return SqlInt(m_uri, "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()") > 0; },
        kWaitMs));
}

void tst_Postgres::refusesASchemaNotItsOwn_data()
{
    QTest::addColumn<QByteArray>("made"); // statements that make what the relay finds
    QTest::addColumn<QString>("says");
    QTest::newRow("a newer relay's") << QByteArray(
        "CREATE SCHEMA tarvingo_relay; CREATE TABLE tarvingo_relay.schema_version "
        "(one integer PRIMARY KEY, version integer); "
        "INSERT INTO tarvingo_relay.schema_version VALUES (1, 99)")
                                     << "newer than this relay's";
    QTest::newRow("someone else's tables")
        << QByteArray("CREATE SCHEMA tarvingo_relay; CREATE TABLE tarvingo_relay.messages (id integer)")
        << "not a relay store";
}

// A schema the relay did not make, or one from a newer relay, stops it at
// start, and is left as it was.
void tst_Postgres::refusesASchemaNotItsOwn()
{
    QFETCH(QByteArray, made);
    QFETCH(QString, says);
    for (const QByteArray& statement : made.split(';'))
        Sql(m_uri, statement.constData());
    const char* tables = "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                         "WHERE schemaname = 'tarvingo_relay'";
    const QList<QStringList> before = Sql(m_uri, tables);
    RelayProcess relay;
    QVERIFY(!relay.Start(RelayArguments(20)));
    QCOMPARE(relay.ExitCode(), 1);
    QVERIFY2(relay.Log().contains(says), qPrintable(relay.Log()));
    QCOMPARE(Sql(m_uri, tables), before);
    if (before.value(0).value(0).contains("schema_version"))
        QCOMPARE(SqlInt(m_uri, "SELECT version FROM tarvingo_relay.schema_version"), 99);
}

void tst_Postgres::passwordOnlyFromAFile_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("status"); // -1: it runs
    QTest::addColumn<QString>("says");
    QTest::newRow("a password file") << "file" << -1 << "listening";
    QTest::newRow("PGPASSFILE") << "pgpassfile" << -1 << "listening";
    QTest::newRow("none") << "none" << 1 << "cannot connect to the store";
    QTest::newRow("in the URI") << "uri" << 2 << "carries a password";
    QTest::newRow("PGPASSWORD") << "pgpassword" << 1 << "PGPASSWORD is set";
}

// The role "relay" must give its password: the relay takes it from a file
// of its own or libpq's PGPASSFILE, refuses it anywhere else, and never
// shows it.
void tst_Postgres::passwordOnlyFromAFile()
{
    QFETCH(QString, how);
    QFETCH(int, status);
    QFETCH(QString, says);
    const QByteArray password = "db-s3cret";
    Sql(m_server.Uri(), ("GRANT CREATE, CONNECT ON DATABASE " + m_database + " TO relay").toUtf8().constData());
    QString uri = m_uri;
    uri.replace(QStringLiteral("user=postgres"), QStringLiteral("user=relay"));
    const QString passwordFile = m_dir.filePath(QStringLiteral("db-password"));
    const QString pgpass = m_dir.filePath(QStringLiteral("pgpass"));
    QVERIFY(WriteFile(passwordFile, password + '\n'));
    QVERIFY(WriteFile(pgpass, "*:*:*:relay:" + password + '\n'));
    QVERIFY(QFile::setPermissions(pgpass, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    QStringList arguments { "--port", "0", "--store", uri };
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("PGPASSFILE"));
    environment.remove(QStringLiteral("PGPASSWORD"));
    if (how == u"file")
        arguments << "--store-password-file" << passwordFile;
    else if (how == u"pgpassfile")
        environment.insert(QStringLiteral("PGPASSFILE"), pgpass);
    else if (how == u"uri")
        arguments[3] = uri.replace(QStringLiteral("postgresql:///"),
            QStringLiteral("postgresql://relay:%1@/").arg(QString::fromLatin1(password)));
    else if (how == u"pgpassword")
        environment.insert(QStringLiteral("PGPASSWORD"), QString::fromLatin1(password));
    // No file of the user's own may stand in.
    environment.insert(QStringLiteral("HOME"), m_dir.path());

    RelayProcess relay;
    const bool started = relay.Start(arguments, environment);
    QCOMPARE(started, status < 0);
    if (!started)
        QCOMPARE(relay.ExitCode(), status);
    QVERIFY2(relay.Log().contains(says), qPrintable(relay.Log()));
    QVERIFY2(!relay.Log().contains(QString::fromLatin1(password)), qPrintable(relay.Log()));
    if (started) {
        Client client(relay.Port());
        QCOMPARE(client.Greeting(), 20);
        QCOMPARE(client.Send("through a role with a password"), 19);
        QCOMPARE(SqlInt(m_uri, "SELECT count(*) FROM tarvingo_relay.messages"), 1);
    }
}

// Two relays on a store of a million rows built with SQL: each reports the
// messages it moved, under its own label, read from its own rows and never
// by counting the messages; the rows of all of them (and of the SQL done
// beside them) add up to the messages by state however they moved.
void tst_Postgres::countsByStateKeptPerRelay()
{
    RelayProcess a;
    RelayProcess b;
    const QStringList metrics { "--metrics", "127.0.0.1:0" };
    QVERIFY2(a.Start(RelayArguments(1000, metrics)), qPrintable(a.Log()));
    QVERIFY2(b.Start(RelayArguments(1000, metrics)), qPrintable(b.Log()));
    Sql(m_uri,
        "INSERT INTO tarvingo_relay.messages (accepted_at, address, recipient, form, sender, message, state, "
        "changed_at) SELECT now(), '10.1.' || (i % 250) || '.' || (i / 250 % 250), '\\x3839', 'button', '\\x61', "
        "'\\x62', (ARRAY['recorded', 'failed', 'delivered'])[1 + i % 3], now() FROM generate_series(1, 1000000) AS i");
    QCOMPARE(SqlInt(m_uri, "SELECT count(*) FROM tarvingo_relay.messages"), 1000000);
    Client toA(a.Port());
    Client toB(b.Port());
    QVERIFY(toA.Greeting() > 0 && toB.Greeting() > 0);
    for (int i = 0; i < 7; ++i)
        QVERIFY((i < 4 ? toA : toB).Send(QStringLiteral("m%1").arg(i).toLatin1()) > 0);

    const QString host = QSysInfo::machineHostName();
    auto recorded = [&](RelayProcess& relay) {
        return Scrape(
            relay)[QStringLiteral("tarvingo_messages{relay=\"%1:%2\",state=\"recorded\"}").arg(host).arg(relay.Port())];
    };
    QCOMPARE(recorded(a), 4.0);
    QCOMPARE(recorded(b), 3.0);

    // Moves and deletes done beside the relays count as their session's.
    Sql(m_uri,
        "WITH s AS (SELECT set_config('tarvingo.relay', 'beside', false) AS relay), "
        "u AS (UPDATE tarvingo_relay.messages SET state = 'failed' WHERE id % 7 = 0 AND state = 'recorded' "
        "AND EXISTS (SELECT FROM s)) "
        "DELETE FROM tarvingo_relay.messages WHERE id % 11 = 0 AND id % 7 <> 0 AND EXISTS (SELECT FROM s)");
    QVERIFY(toA.Send("after") > 0);
    QCOMPARE(recorded(a), 5.0);
    QCOMPARE(recorded(b), 3.0);
    const char* byState = "SELECT state, count(*) FROM tarvingo_relay.messages GROUP BY state ORDER BY state";
    const char* kept = "SELECT state, sum(count) FROM tarvingo_relay.relay_state_counts GROUP BY state "
                       "HAVING sum(count) <> 0 ORDER BY state";
    const QList<QStringList> counted = Sql(m_uri, byState);
    QCOMPARE(counted.size(), 3);
    QCOMPARE(Sql(m_uri, kept), counted);
    // Each relay writes its own rows alone: none is a summary all update.
    QCOMPARE(SqlInt(m_uri, "SELECT count(DISTINCT relay) FROM tarvingo_relay.relay_state_counts"), 4);

    // --status, naming no relay, shows the whole store.
    const auto [code, status] = Status(m_uri);
    QCOMPARE(code, 0);
    for (const QStringList& row : counted)
        QVERIFY2(QRegularExpression(QStringLiteral("%1 +%2\n").arg(row[0], row[1])).match(status).hasMatch(),
            qPrintable(status));
}

// A store of schema version 1 with messages in it: brought to 2, its
// messages are counted once, under no relay, and --status shows them.
void tst_Postgres::olderStoreCountedOnceAtMigration()
{
    {
        RelayProcess first;
        QVERIFY2(first.Start(RelayArguments(1000)), qPrintable(first.Log()));
    }
    // Back to version 1 as it was: no kept counts, no triggers.
    Sql(m_uri, "UPDATE tarvingo_relay.schema_version SET version = 1");
    Sql(m_uri, "DROP FUNCTION tarvingo_relay.count_states() CASCADE");
    Sql(m_uri, "DROP TABLE tarvingo_relay.relay_state_counts");
    Sql(m_uri, "DROP TABLE tarvingo_relay.settings");
    QCOMPARE(SqlInt(m_uri, "SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'messages_%'"), 0);
    Sql(m_uri,
        "INSERT INTO tarvingo_relay.messages (accepted_at, address, recipient, form, sender, message, state, "
        "changed_at) SELECT now(), '10.2.0.1', '\\x3839', 'button', '\\x61', '\\x62', "
        "(ARRAY['recorded', 'failed'])[1 + i % 2], now() FROM generate_series(1, 5) AS i");

    RelayProcess relay;
    QVERIFY2(relay.Start(RelayArguments(1000)), qPrintable(relay.Log()));
    QCOMPARE(SqlInt(m_uri, "SELECT version FROM tarvingo_relay.schema_version"), 3);
    QCOMPARE(Sql(m_uri, "SELECT name, value FROM tarvingo_relay.settings"),
        (QList<QStringList> { { "ipv6_prefix_length", "64" } }));
    QCOMPARE(Sql(m_uri, "SELECT relay, state, count FROM tarvingo_relay.relay_state_counts ORDER BY state"),
        (QList<QStringList> { { "", "failed", "3" }, { "", "recorded", "2" } }));
    const auto [code, status] = Status(m_uri);
    QCOMPARE(code, 0);
    QVERIFY2(QRegularExpression("failed +3\n").match(status).hasMatch(), qPrintable(status));
    QVERIFY2(QRegularExpression("recorded +2\n").match(status).hasMatch(), qPrintable(status));
}

// The first relay on a database records the IPv6 prefix length it counts
// by; one with another length is refused as a bad option, whatever the
// first is doing, and one with the same starts beside it.
void tst_Postgres::everyRelayCountsByOneIpv6Prefix()
{
    RelayProcess first;
    QVERIFY2(first.Start(RelayArguments(20, { "--ipv6-prefix-length", "56" })), qPrintable(first.Log()));
    QCOMPARE(Sql(m_uri, "SELECT value FROM tarvingo_relay.settings WHERE name = 'ipv6_prefix_length'"),
        (QList<QStringList> { { "56" } }));

    RelayProcess other;
    QVERIFY(!other.Start(RelayArguments(20)));
    QCOMPARE(other.ExitCode(), 2);
    QVERIFY2(other.Logged("error: cannot set up the store")
            && other.Logged("counts IPv6 clients by /56 networks and "
                            "this relay by /64")
            && other.Logged("--ipv6-prefix-length 56"),
        qPrintable(other.Log()));
    RelayProcess same;
    QVERIFY2(same.Start(RelayArguments(20, { "--ipv6-prefix-length", "56" })), qPrintable(same.Log()));
    QVERIFY(first.Running());
    QCOMPARE(Sql(m_uri, "SELECT value FROM tarvingo_relay.settings WHERE name = 'ipv6_prefix_length'"),
        (QList<QStringList> { { "56" } }));
}

void tst_Postgres::databaseWarningsAreLevelled_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("says");
    QTest::newRow("the server warns as the session starts")
        << "setting"
        << "warning: database: invalid value for parameter \"default_text_search_config\"";
    QTest::newRow("a password file others may read") << "pgpass"
                                                     << "warning: database: password file %1 has group or world access";
}

// What libpq would print bare on standard error while the relay connects
// comes as a levelled line of the relay's log, and the relay still starts.
void tst_Postgres::databaseWarningsAreLevelled()
{
    QFETCH(QString, cause);
    QFETCH(QString, says);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("PGPASSWORD"));
    environment.insert(QStringLiteral("HOME"), m_dir.path());
    const QString pgpass = m_dir.filePath(QStringLiteral("pgpass-open"));
    if (cause == u"setting") {
        // Accepted with a notice when set, refused with a warning at each login.
        Sql(m_server.Uri(),
            ("ALTER DATABASE " + m_database + " SET default_text_search_config = 'pg_catalog.nosuch'")
                .toUtf8()
                .constData());
        environment.remove(QStringLiteral("PGPASSFILE"));
    } else {
        QVERIFY(WriteFile(pgpass, "*:*:*:nobody:unused\n"));
        QVERIFY(QFile::setPermissions(pgpass,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        environment.insert(QStringLiteral("PGPASSFILE"), pgpass);
        says = says.arg(pgpass);
    }
    RelayProcess relay;
    QVERIFY2(relay.Start(RelayArguments(20), environment), qPrintable(relay.Log()));
    QVERIFY2(relay.Logged(says), qPrintable(relay.Log()));
    static const QRegularExpression levelled(QStringLiteral("^(info|warning|error): "));
    for (const QString& line : relay.Log().split(u'\n', Qt::SkipEmptyParts))
        QVERIFY2(levelled.match(line).hasMatch(), qPrintable(line));
}

QTEST_GUILESS_MAIN(tst_Postgres)
#include "tst_postgres.moc"
