// The built relay against a hostile SMSC (tests/smsc/hostile.js): one that never reads, one that floods
// deliver_sm, one that breaks every link right after the bind.

#include "childprocess.h"
#include "relayprocess.h"
#include "requests.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <sqlite3.h>

using relay_request::Form;

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kEventTimeoutMs = 5000; // every answer is local; this only bounds a test that went wrong
constexpr int kHostileMaxRunS = 120; // the script stops itself after this, whatever the test does
// What a flood gets to do before a test looks at the relay again.
constexpr int kFloodMs = 4000;
// Filling the kernel's socket buffers and then the relay's own bound takes a loaded machine many seconds.
constexpr int kFillTimeoutMs = 60000;

// The hostile SMSC as a child process, and the events it printed.
class Hostile {
public:
    ~Hostile() { Stop(m_process); }

    QString Start(const QString& mode)
    {
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (node.isEmpty())
            return QStringLiteral("node is not on PATH (./setup.sh installs it)");
        m_process.setChildProcessModifier(DieWithParent);
        m_process.start(node,
            { QStringLiteral(TARVINGO_SMSC_DIR "/hostile.js"), QStringLiteral("--mode"), mode,
                QStringLiteral("--max-run-s"), QString::number(kHostileMaxRunS) });
        if (!QTest::qWaitFor(
                [this] {
                    Read();
                    return m_port != 0 || m_process.state() == QProcess::NotRunning;
                },
                kStartTimeoutMs)
            || m_port == 0)
            return QStringLiteral("the hostile SMSC did not start: %1")
                .arg(QString::fromLocal8Bit(m_process.readAllStandardError()));
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { Read(); });
        return {};
    }
    quint16 Port() const { return m_port; }

    QList<QJsonObject> Events(const QString& name)
    {
        Read();
        QList<QJsonObject> found;
        for (const QJsonObject& event : std::as_const(m_events))
            if (event.value(QStringLiteral("event")).toString() == name)
                found << event;
        return found;
    }
    bool WaitFor(const QString& name, int count, int timeoutMs = kEventTimeoutMs)
    {
        return QTest::qWaitFor([&] { return Events(name).size() >= count; }, timeoutMs);
    }

private:
    void Read()
    {
        m_buffer += m_process.readAllStandardOutput();
        qsizetype newline;
        while ((newline = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(newline);
            m_buffer.remove(0, newline + 1);
            if (m_port == 0 && line.startsWith("listening 127.0.0.1:"))
                m_port = line.mid(line.indexOf(':') + 1).toUShort();
            else
                m_events << QJsonDocument::fromJson(line).object();
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    QList<QJsonObject> m_events;
    quint16 m_port = 0;
};

// The relay's resident size in KiB, from /proc; 0 when it cannot be read.
qint64 ResidentKib(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    static const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    return rss.match(QString::fromLatin1(status.readAll())).captured(1).toLongLong();
}

// One scrape of the metrics endpoint; empty when it did not answer.
QByteArray Scrape(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(kEventTimeoutMs))
        return {};
    socket.write("GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n");
    QByteArray reply;
    while (socket.waitForReadyRead(kEventTimeoutMs))
        reply += socket.readAll();
    reply += socket.readAll();
    return reply.mid(reply.indexOf("\r\n\r\n") + 4);
}

// A sample's value in a scrape, or nullopt when it is not there.
std::optional<double> Sample(const QByteArray& metrics, const QByteArray& name)
{
    for (const QByteArray& line : metrics.split('\n'))
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    return std::nullopt;
}

// A request on a connection of its own: the greeting and the reply, or what arrived before a timeout.
QList<QByteArray> SendOne(quint16 port, const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    QList<QByteArray> replies;
    if (!socket.waitForConnected(kEventTimeoutMs) || !socket.waitForReadyRead(kEventTimeoutMs))
        return replies;
    replies << socket.readAll();
    socket.write(request);
    if (socket.waitForReadyRead(kEventTimeoutMs))
        replies << socket.readAll();
    return replies;
}

// One integer from the relay's store, read beside it; -1 when it cannot be read.
qint64 QueryInt(const QString& store, const char* sql)
{
    sqlite3* db = nullptr;
    qint64 value = -1;
    if (sqlite3_open_v2(QFile::encodeName(store).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

// The hostile SMSC and a relay delivering to it, with metrics on.
struct Rig {
    QTemporaryDir dir;
    Hostile smsc;
    RelayProcess relay;
    quint16 metricsPort = 0;

    bool Start(const QString& mode, const QStringList& extra = {})
    {
        if (const QString why = smsc.Start(mode); !why.isEmpty()) {
            qWarning("%s", qPrintable(why));
            return false;
        }
        const QString password = dir.filePath(QStringLiteral("password"));
        QFile file(password);
        // Readable by its owner alone, as the relay wants a password file.
        if (!file.open(QIODevice::WriteOnly) || file.write("s3cret\n") != 7
            || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return false;
        file.close();
        if (!relay.Start(QStringList { "--port", "0", "--deliver", "smpp", "--smsc",
                             QStringLiteral("127.0.0.1:%1").arg(smsc.Port()), "--system-id", "tarvingo",
                             "--smsc-password-file", password, "--metrics", "127.0.0.1:0", "--smsc-keepalive", "5",
                             "--smsc-timeout", "10", "--smsc-lease", "30" }
                + extra)) {
            qWarning("%s", qPrintable(relay.Log()));
            return false;
        }
        static const QRegularExpression metrics(QStringLiteral("metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics"));
        metricsPort = quint16(metrics.match(relay.Log()).captured(1).toUInt());
        return metricsPort != 0;
    }
    QByteArray Metrics() const { return Scrape(metricsPort); }
};

} // namespace

class tst_HostileSmsc : public QObject {
    Q_OBJECT
private slots:
    void smscThatNeverReadsIsDropped();
    void deliverFloodLeavesClientsServed();
    void linksThatBreakAtBindBackOff();
};

void tst_HostileSmsc::smscThatNeverReadsIsDropped()
{
    Rig rig;
    QVERIFY(rig.Start(QStringLiteral("never-read")));
    QVERIFY(rig.smsc.WaitFor(QStringLiteral("bind"), 1));
    const qint64 before = ResidentKib(rig.relay.Pid());
    QVERIFY(before > 0);

    // The bytes waiting for the SMSC reach their bound and the link goes, once per link.
    const QString dropped = QStringLiteral("reads nothing");
    QVERIFY2(QTest::qWaitFor([&] { return rig.relay.Logged(dropped); }, kFillTimeoutMs),
        qPrintable(rig.relay.Log().right(2000)));
    QVERIFY(rig.smsc.WaitFor(QStringLiteral("close"), 1));
    const QByteArray metrics = rig.Metrics();
    QVERIFY2(Sample(metrics, "tarvingo_smpp_link_drops_total{reason=\"not_reading\"}").value_or(0) >= 1, metrics);

    // However long the flood lasts, on link after link, the relay's memory stays where it was.
    QTest::qWait(kFloodMs);
    QVERIFY(rig.relay.Running());
    const qint64 after = ResidentKib(rig.relay.Pid());
    QVERIFY2(after - before < 16 * 1024, qPrintable(QStringLiteral("%1 -> %2 KiB").arg(before).arg(after)));
    QCOMPARE(rig.relay.Count(dropped), int(rig.smsc.Events(QStringLiteral("close")).size()));

    // Clients are served meanwhile.
    QCOMPARE(SendOne(rig.relay.Port(), Req("hi", "9001112233", Form::Enter, "89161234567")),
        (QList<QByteArray> { "20", "19" }));
}

void tst_HostileSmsc::deliverFloodLeavesClientsServed()
{
    Rig rig;
    QVERIFY(rig.Start(QStringLiteral("deliver-flood")));
    QVERIFY(rig.smsc.WaitFor(QStringLiteral("bind"), 1));

    // A client is answered and its message submitted and settled while the flood goes on.
    QCOMPARE(SendOne(rig.relay.Port(), Req("hi", "9001112233", Form::Enter, "89161234567")),
        (QList<QByteArray> { "20", "19" }));
    QVERIFY2(rig.smsc.WaitFor(QStringLiteral("submit_sm"), 1), qPrintable(rig.relay.Log().right(1500)));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return QueryInt(rig.relay.StorePath(), "SELECT count(*) FROM parts WHERE state = 'smsc_accepted'") == 1;
        },
        kEventTimeoutMs));
    QTest::qWait(kFloodMs);
    QVERIFY(rig.relay.Running());
    // Submit responses got through: no link was dropped for want of one. (A flood whose sender reads our
    // answers more slowly than we write them may still meet the write cap, which is the cap's job.)
    QVERIFY2(!rig.relay.Logged(QStringLiteral("no response to")), qPrintable(rig.relay.Log().right(1500)));

    // A line a second for each kind, saying how many it stands for; the metrics count them all.
    const QByteArray metrics = rig.Metrics();
    const double notReceipts = Sample(metrics, "tarvingo_smpp_deliver_sm_total{kind=\"not_receipt\"}").value_or(0);
    const double unmatched = Sample(metrics, "tarvingo_smpp_deliver_sm_total{kind=\"unmatched_receipt\"}").value_or(0);
    QVERIFY2(notReceipts > 100 && unmatched > 100, metrics);
    const int seconds = kFloodMs / 1000 + 10; // the flood's whole run, generously
    const int notReceiptLines = rig.relay.Count(QStringLiteral("that is no receipt"));
    const int unmatchedLines = rig.relay.Count(QStringLiteral("matches no part"));
    QVERIFY2(notReceiptLines >= 1 && notReceiptLines <= seconds, qPrintable(QString::number(notReceiptLines)));
    QVERIFY2(unmatchedLines >= 1 && unmatchedLines <= seconds, qPrintable(QString::number(unmatchedLines)));
    QVERIFY(rig.relay.Logged(QStringLiteral("more in the last second")));
}

void tst_HostileSmsc::linksThatBreakAtBindBackOff()
{
    Rig rig;
    // Back-offs of 0.1, 0.2, 0.4, 0.8, 1.6 s: at most six binds in the first three seconds, where a
    // back-off that starts afresh after every bind makes one every tenth of a second.
    QVERIFY(rig.Start(QStringLiteral("break-after-bind"), { "--smsc-backoff", "0.1" }));
    // A queued message, so every bind claims and tries to submit it.
    QCOMPARE(SendOne(rig.relay.Port(), Req("hi", "9001112233", Form::Enter, "89161234567")),
        (QList<QByteArray> { "20", "19" }));
    QVERIFY(rig.smsc.WaitFor(QStringLiteral("bind"), 1));
    const qint64 first = rig.smsc.Events(QStringLiteral("bind")).constFirst().value("ms").toInteger();
    QVERIFY(rig.smsc.WaitFor(QStringLiteral("bind"), 4, kEventTimeoutMs * 2));
    QTest::qWait(3000);
    int early = 0;
    for (const QJsonObject& bind : rig.smsc.Events(QStringLiteral("bind")))
        early += bind.value("ms").toInteger() - first < 3000;
    QVERIFY2(early <= 6, qPrintable(QString::number(early)));
    QVERIFY(rig.relay.Running());
}

QTEST_GUILESS_MAIN(tst_HostileSmsc)
#include "tst_hostilesmsc.moc"
