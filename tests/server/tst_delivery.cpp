// The built relay delivering to an independent SMSC (the npm smpp package, tests/smsc): what arrives, in which
// coding and parts; drops, kills and restarts that lose nothing; throttling, refusals, a wrong password, a
// recipient that is no number, a server without transceivers, and TLS.

#include "childprocess.h"
#include "relayprocess.h"
#include "requests.h"
#include "smscsimulator.h"

#include "core/qtprotocol.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <memory>
#include <signal.h>
#include <sqlite3.h>

using namespace smsc_test;
using relay_request::Form;

namespace {

// A fault test waits through back-offs and a lease, on a machine that may be busy building.
constexpr int kDeliveredTimeoutMs = 45000;
// Short times, so back-offs, leases and keep-alives pass within a test.
const QStringList kQuickTimes { "--smsc-keepalive", "0.5", "--smsc-timeout", "2", "--smsc-backoff", "0.1",
    "--smsc-lease", "3" };

// Sends each request on one connection, waiting for each reply; gives the greeting and the replies.
QList<QByteArray> Send(quint16 port, const QList<QByteArray>& requests)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    QList<QByteArray> replies;
    // The relay speaks first, so the greeting is awaited before anything is written. A failure
    // here gives an empty list, which a caller sees as a wrong size.
    if (!socket.waitForConnected(kEventTimeoutMs) || !socket.waitForReadyRead(kEventTimeoutMs))
        return replies;
    replies << socket.readAll();
    for (const QByteArray& request : requests) {
        socket.write(request);
        // A missing reply ends the run and leaves the list short: n requests answered in full give
        // n + 1 entries. One read counts as one reply because the next request waits for it.
        if (!socket.waitForReadyRead(kEventTimeoutMs))
            break;
        replies << socket.readAll();
    }
    return replies;
}

// Rows of a query on the store, read beside the running relay; each column as text.
QList<QStringList> Query(const QString& store, const char* sql)
{
    QList<QStringList> rows;
    sqlite3* db = nullptr;
    // Read-only, so a store that does not exist yet is not created by looking at it.
    if (sqlite3_open_v2(QFile::encodeName(store).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, so it is closed here too.
        sqlite3_close(db);
        return rows;
    }
    // The relay may be writing at this moment; wait up to two seconds for its lock instead of
    // failing at once.
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    // A statement that cannot be prepared gives no rows, the same as an empty result.
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            QStringList row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i)
                row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)));
            rows << row;
        }
    }
    // The statement goes before the connection, which sqlite3_close would otherwise refuse to
    // close as busy.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// Messages by state, as "delivered" -> 3.
std::map<QString, int> States(const QString& store)
{
    std::map<QString, int> states;
    // A state without messages has no entry, so callers that index the map read 0 for it.
    for (const QStringList& row : Query(store, "SELECT state, count(*) FROM messages GROUP BY state"))
        states[row[0]] = row[1].toInt();
    return states;
}

QByteArray Cp1251(const QString& text) { return qtprotocol::Encode(text); }

// The simulator, the relay delivering to it, and a directory for both.
struct Rig {
    // Declared first and so destroyed last: the directory outlives the relay and the simulator
    // that use files in it.
    QTemporaryDir dir;
    Simulator smsc;
    RelayProcess relay;

    QString Store() const { return dir.filePath(QStringLiteral("store.db")); }
    QString StartSmsc(const QStringList& extra = {}) { return smsc.Start(dir.path(), extra); }
    QStringList RelayArguments(const QStringList& extra = {}) const
    {
        // The simulator's port is read here, so StartSmsc has to come first. Port 0 lets the
        // system choose the relay's own port, which the tests then ask the relay for.
        return QStringList { "--port", "0", "--store", Store(), "--deliver", "smpp", "--smsc",
            QStringLiteral("127.0.0.1:%1").arg(smsc.port()), "--system-id", QString::fromLatin1(kSystemId),
            "--smsc-password-file", dir.filePath(QStringLiteral("password")) }
        + kQuickTimes + extra;
    }
    bool StartRelay(const QStringList& extra = {}) { return relay.Start(RelayArguments(extra)); }
    // Waits for every message to be in `state`.
    bool AllIn(const QString& state, int messages)
    {
        return QTest::qWaitFor(
            [&] {
                // A single entry means no message is in another state, and its count means none is
                // missing. A store that cannot be read yet gives an empty map, and the wait goes
                // on.
                const auto states = States(Store());
                return states.size() == 1 && states.begin()->first == state && states.begin()->second == messages;
            },
            kDeliveredTimeoutMs);
    }
    // Every submit_sm the simulator has logged so far, waiting `settle` ms for stragglers.
    QList<QJsonObject> Submits(int settle = 300)
    {
        // The wait comes first, then the loop drains what is there without waiting. Submits a test
        // has taken already are not given again.
        QTest::qWait(settle);
        QList<QJsonObject> submits;
        while (auto submit = smsc.Take(QStringLiteral("submit_sm"), 0))
            submits << *submit;
        return submits;
    }
};

// A macro, since QVERIFY2 returns only from the function it stands in: in a helper it would let
// the test run on after a failed start. The variadic part puts a braced list back together after
// the preprocessor has split it at its commas.
#define START(rig, ...)                                                                                                \
    do {                                                                                                               \
        const QString why = (rig).StartSmsc(__VA_ARGS__);                                                              \
        QVERIFY2(why.isEmpty(), qPrintable(why));                                                                      \
    } while (false)

} // namespace

// Each test has a Rig of its own, so no store, port or log is shared between them. Requests go in
// at the client port; the outcome is read from the simulator's events, the store and the relay's
// log.
class tst_Delivery : public QObject {
    Q_OBJECT
private slots:
    void deliversEachForm_data();
    void deliversEachForm();
    void longTextGoesAsNumberedParts();
    void nothingLostAcrossDropsAndKills();
    void slowsDownWhenTold_data();
    void slowsDownWhenTold();
    void permanentRefusalFailsAtOnce();
    void givesUpAfterMaxAge();
    void wrongPasswordKeepsMessagesQueued();
    void recipientThatIsNoNumberIsRefused();
    void fallsBackToTransmitterAndReceiver();
    void tls_data();
    void tls();
};

void tst_Delivery::deliversEachForm_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("dataCoding");
    QTest::addColumn<QString>("text");
    // The expected text carries the tail of its form: Enter gives the sender as it is, Button puts
    // 89 before it, so 9001112233 becomes 899001112233. Coding 0 is the SMSC's default alphabet, 8
    // is UCS-2.
    QTest::newRow("Latin, Enter form") << Req("Hello, world", "9001112233", Form::Enter, "89161234567") << 0
                                       << QStringLiteral("Hello, world (My number 9001112233)");
    QTest::newRow("Cyrillic, button form") << Req(Cp1251(QStringLiteral("Привет")), "9001112233", Form::Button,
        "89161234567") << 8 << QStringLiteral("Привет (Мой номер - 899001112233)");
}

void tst_Delivery::deliversEachForm()
{
    QFETCH(QByteArray, request);
    QFETCH(int, dataCoding);
    QFETCH(QString, text);
    Rig rig;
    START(rig);
    QVERIFY2(rig.StartRelay(), qPrintable(rig.relay.Log()));
    // The greeting says 20 and the reply 19: the accepted message took one from the count.
    QCOMPARE(Send(rig.relay.Port(), { request }), (QList<QByteArray> { "20", "19" }));

    const auto submit = rig.smsc.Take(QStringLiteral("submit_sm"));
    QVERIFY(submit);
    // The client's leading 89 becomes 79, and type 1 with plan 1 marks the result as an
    // international telephone number.
    QCOMPARE(submit->value("destination_addr").toString(), QStringLiteral("79161234567"));
    QCOMPARE(submit->value("dest_addr_ton").toInt(), 1);
    QCOMPARE(submit->value("dest_addr_npi").toInt(), 1);
    QCOMPARE(submit->value("data_coding").toInt(), dataCoding);
    // This asks for a delivery receipt, which the wait for "delivered" below relies on.
    QCOMPARE(submit->value("registered_delivery").toInt(), 1);
    QCOMPARE(submit->value("esm_class").toInt(), 0);
    QCOMPARE(submit->value("text").toString(), text);
    QVERIFY(rig.AllIn(QStringLiteral("delivered"), 1));
    // The store must hold the id the simulator gave, since a receipt names its message by that id.
    const QString smscId = submit->value("message_id").toString();
    QCOMPARE(Query(rig.Store(), "SELECT smsc_id FROM messages"), (QList<QStringList> { { smscId } }));
    QVERIFY(rig.relay.Logged(QStringLiteral("message 1 accepted by the SMSC as %1").arg(smscId)));

    // A stop unbinds politely and exits cleanly.
    QCOMPARE(rig.relay.Terminate(), 0);
    QVERIFY(rig.smsc.Take(QStringLiteral("unbind")));
}

void tst_Delivery::longTextGoesAsNumberedParts()
{
    Rig rig;
    START(rig);
    QVERIFY2(rig.StartRelay(), qPrintable(rig.relay.Log()));
    // The sentence has 58 characters; three make 174, cut to 120. With the tail of 27 the text is
    // 147, beyond the 70 that one UCS-2 message holds.
    const QString message
        = QStringLiteral("Съешь же ещё этих мягких французских булок, да выпей чаю. ").repeated(3).left(120);
    const QString text = message + QStringLiteral(" (Мой номер - 899001112233)");
    QCOMPARE(Send(rig.relay.Port(), { Req(Cp1251(message), "9001112233", Form::Button, "89161234567") }).size(), 2);
    QVERIFY(rig.AllIn(QStringLiteral("delivered"), 1));

    const QList<QJsonObject> submits = rig.Submits();
    // The header that joins parts takes 6 of a message's 140 octets, leaving 134, which is 67
    // characters of two octets.
    QCOMPARE(submits.size(), 3); // 147 UCS-2 characters: 67 + 67 + 13
    QString joined;
    QByteArray reference;
    for (int i = 0; i < submits.size(); ++i) {
        const QJsonObject& s = submits[i];
        QCOMPARE(s.value("data_coding").toInt(), 8);
        // The flag that says the message begins with a user data header; without it a phone would
        // show the header as text.
        QCOMPARE(s.value("esm_class").toInt(), 0x40);
        const QJsonArray udh = s.value("udh").toArray();
        QCOMPARE(udh.size(), 1);
        const QByteArray element = QByteArray::fromHex(udh[0].toString().toLatin1()); // 00 03 ref total number
        QCOMPARE(element.size(), 5);
        QCOMPARE(element[0], '\x00');
        // The reference may have any value, but all parts must share it, so the first part's is
        // kept to compare with.
        if (i == 0)
            reference = element.mid(2, 1);
        QCOMPARE(element.mid(2, 1), reference);
        QCOMPARE(int(element[3]), 3);
        // Parts are numbered from 1 and expected in the order sent, which is why the texts can
        // simply be joined as they come.
        QCOMPARE(int(element[4]), i + 1);
        joined += s.value("text").toString();
    }
    QCOMPARE(joined, text);
    // Each part has a row and a state of its own, while the message counts as one in AllIn.
    QCOMPARE(Query(rig.Store(), "SELECT number, total, state FROM parts ORDER BY number"),
        (QList<QStringList> { { "1", "3", "delivered" }, { "2", "3", "delivered" }, { "3", "3", "delivered" } }));
}

// The SMSC drops every link mid-queue and refuses binds for a while, then the relay is killed mid-queue and
// started again on its store: every message still reaches the SMSC, and ends delivered.
void tst_Delivery::nothingLostAcrossDropsAndKills()
{
    constexpr int kMessages = 40;
    Rig rig;
    // A window of 2 with answers 40 ms late lets about two messages through per 40 ms, so 40 need
    // some 800 ms: long enough for the drop and the kill to land mid-queue.
    START(rig, { "--response-delay-ms", "40" });
    // Kept for both starts, so the second relay opens the store of the first. The limit is raised
    // because the 40 requests outnumber the 20 other tests here are greeted with.
    const QStringList arguments = rig.RelayArguments({ "--window", "2", "--limit", "1000" });
    QVERIFY2(rig.relay.Start(arguments), qPrintable(rig.relay.Log()));
    // The first bind is taken out of the way, so the next one taken can only come after the drop.
    QVERIFY(rig.smsc.Take(QStringLiteral("bind")));
    QList<QByteArray> requests;
    // Two digits for every number make each text start with six characters of its own, such as
    // "msg 07", by which the submits are told apart below.
    for (int i = 0; i < kMessages; ++i)
        requests << Req(QStringLiteral("msg %1").arg(i, 2, 10, QLatin1Char('0')).toLatin1(), "9001112233", Form::Enter);
    QCOMPARE(Send(rig.relay.Port(), requests).size(), kMessages + 1);

    QList<QJsonObject> submits;
    // The goal is a total, not an addition. Submits taken are kept for the final count, and one
    // that does not come in time ends the wait with false.
    auto waitForSubmits = [&](qsizetype count) {
        while (submits.size() < count) {
            const auto s = rig.smsc.Take(QStringLiteral("submit_sm"));
            if (!s)
                return false;
            submits << *s;
        }
        return true;
    };
    QVERIFY(waitForSubmits(8));
    QVERIFY(rig.smsc.Control("drop 500"));
    QVERIFY(rig.smsc.Take(QStringLiteral("bind"), kDeliveredTimeoutMs)); // the refused one, or the next
    // Eight more than the eight already taken, so the kill comes after at least 16 submits.
    QVERIFY(waitForSubmits(submits.size() + 8));
    rig.relay.Kill();
    // Had everything been delivered by now, the restart would have nothing left to recover and the
    // test would pass without testing it.
    QVERIFY2(States(rig.Store())[QStringLiteral("delivered")] < kMessages, "the kill came too late to prove anything");

    // The client sends nothing again, so whatever is still to be delivered can come only from the
    // store.
    QVERIFY2(rig.relay.Start(arguments), qPrintable(rig.relay.Log()));
    // On failure the unfinished parts are listed with their attempts and last errors, as the
    // states alone would not say where they stuck.
    if (!rig.AllIn(QStringLiteral("delivered"), kMessages)) {
        QStringList waiting;
        for (const QStringList& row : Query(rig.Store(),
                 "SELECT p.message_id, p.number, p.state, p.smsc_id, p.attempts, p.last_error FROM parts p "
                 "WHERE p.state <> 'delivered'"))
            waiting << row.join(u' ');
        QFAIL(qPrintable(QStringLiteral("not delivered: %1\n%2").arg(waiting.join(u'\n'), rig.relay.Log())));
    }
    // Adds the submits not yet taken, from before the kill as well as after the restart.
    submits += rig.Submits();
    std::map<QString, int> seen;
    for (const QJsonObject& s : std::as_const(submits)) {
        // A refused submit did not hand the message over, so only those answered with status 0
        // count.
        if (s.value("command_status").toInt() == 0)
            ++seen[s.value("text").toString().left(6)];
    }
    // Forty different texts mean none was lost. Duplicates are allowed and only reported: when a
    // link breaks before the answer, the relay cannot know whether the submit was taken.
    QCOMPARE(int(seen.size()), kMessages);
    int duplicates = 0;
    // A message accepted three times adds 2.
    for (const auto& [text, times] : seen)
        duplicates += times - 1;
    qInfo(
        "%d messages, %d submits, %d duplicates across a drop and a kill", kMessages, int(submits.size()), duplicates);
}

void tst_Delivery::slowsDownWhenTold_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("status");
    // The status is the SMPP code the simulator answers with: 0x58 for throttling, 0x14 for a full
    // queue. The 3 in the command is how many submits are refused so.
    QTest::newRow("throttled") << QByteArray("throttle 3") << 0x58;
    QTest::newRow("queue full") << QByteArray("queue-full 3") << 0x14;
}

void tst_Delivery::slowsDownWhenTold()
{
    QFETCH(QByteArray, command);
    QFETCH(int, status);
    Rig rig;
    START(rig);
    // Set before the relay starts, so its very first submits meet the refusals.
    QVERIFY(rig.smsc.Control(command));
    QVERIFY2(rig.StartRelay(), qPrintable(rig.relay.Log()));
    QCOMPARE(
        Send(rig.relay.Port(), { Req("one", "9001112233", Form::Enter), Req("two", "9001112233", Form::Enter) }).size(),
        3);
    // Both messages must get through in spite of three refusals, which takes at least five
    // submits.
    QVERIFY(rig.AllIn(QStringLiteral("delivered"), 2));
    int refused = 0;
    // Each comparison adds 1 when the status is the expected one; other refusals would not be
    // counted.
    for (const QJsonObject& s : rig.Submits())
        refused += s.value("command_status").toInt() == status;
    QCOMPARE(refused, 3);
    QVERIFY(rig.relay.Logged(QStringLiteral("submits paused")));
}

void tst_Delivery::permanentRefusalFailsAtOnce()
{
    Rig rig;
    // The number is given as the SMSC sees it, with 79; the client below writes the same one with
    // 89.
    START(rig, { "--reject-destination", "79000000666" });
    QVERIFY2(rig.StartRelay(), qPrintable(rig.relay.Log()));
    Send(rig.relay.Port(), { Req("doomed", "9001112233", Form::Enter, "89000000666") });
    QVERIFY(rig.AllIn(QStringLiteral("failed"), 1));
    // The error keeps the SMSC's own name for the refusal, so the reason can be read from the
    // store.
    QCOMPARE(Query(rig.Store(), "SELECT last_error FROM messages"),
        (QList<QStringList> { { "refused by the SMSC: ESME_RINVDSTADR" } }));
    // Half a second is five times the first back-off of 0.1 s, so a retry would show up as a
    // second submit.
    QCOMPARE(rig.Submits(500).size(), 1);
}

void tst_Delivery::givesUpAfterMaxAge()
{
    Rig rig;
    // More refusals than the test could ever use up, so the message can end only by its age.
    START(rig, { "--throttle", "100000" });
    // The age is in hours: 0.0005 times 3600 seconds.
    QVERIFY2(rig.StartRelay({ "--max-age", "0.0005" }), qPrintable(rig.relay.Log())); // 1.8 s
    Send(rig.relay.Port(), { Req("patience", "9001112233", Form::Enter) });
    QVERIFY(rig.AllIn(QStringLiteral("failed"), 1));
    // A query without rows gives an empty string here instead of an index out of range, and the
    // check below then fails.
    const QString error = Query(rig.Store(), "SELECT last_error FROM messages").value(0).value(0);
    // Given up at a retry or by the sweep of the queue, the reason names the SMSC's answer.
    QVERIFY2(error.contains(QStringLiteral("ESME_RTHROTTLED")), qPrintable(error));
}

void tst_Delivery::wrongPasswordKeepsMessagesQueued()
{
    Rig rig;
    START(rig);
    const QString wrong = rig.dir.filePath(QStringLiteral("wrong"));
    QVERIFY(WriteFile(wrong, "n0tit\n"));
    QStringList arguments = rig.RelayArguments();
    // The value after the option is replaced in place. The option must be in the list: a search
    // that found nothing would give -1, and the port option at index 0 would be overwritten.
    arguments[arguments.indexOf(QStringLiteral("--smsc-password-file")) + 1] = wrong;
    QVERIFY2(rig.relay.Start(arguments), qPrintable(rig.relay.Log()));
    Send(rig.relay.Port(), { Req("waiting", "9001112233", Form::Enter) });
    // Two refusals show that the relay tries the bind again and does not give up after the first.
    QTRY_VERIFY_WITH_TIMEOUT(rig.relay.Log().count(QStringLiteral("ESME_RINVPASWD")) >= 2, kDeliveredTimeoutMs);
    QVERIFY(rig.relay.Logged(QStringLiteral("error: the SMSC refused the bind as a transceiver for tarvingo: "
                                            "ESME_RINVPASWD; check --system-id and the password file")));
    // The log may name the password file but not what is in it.
    QVERIFY(!rig.relay.Logged(QStringLiteral("n0tit")));
    // The whole map is compared, so the message is neither failed nor lost: a refused bind is not
    // held against it.
    QCOMPARE(States(rig.Store()), (std::map<QString, int> { { QStringLiteral("queued"), 1 } }));
    QVERIFY(rig.Submits(0).isEmpty());
}

void tst_Delivery::recipientThatIsNoNumberIsRefused()
{
    Rig rig;
    START(rig);
    QVERIFY2(rig.StartRelay(), qPrintable(rig.relay.Log()));
    // The client lets any byte through after "89".
    QCOMPARE(Send(rig.relay.Port(),
                 { Req("lost", "9001112233", Form::Enter, "8912345678a"), Req("fine", "9001112233", Form::Enter) }),
        (QList<QByteArray> { "20", "20", "19" }));
    // AllIn cannot be used, since the two messages end in different states.
    QVERIFY(
        QTest::qWaitFor([&] { return States(rig.Store())[QStringLiteral("delivered")] == 1; }, kDeliveredTimeoutMs));
    QCOMPARE(Query(rig.Store(), "SELECT recipient, state, last_error FROM messages WHERE state = 'failed'"),
        (QList<QStringList> { { "8912345678a", "failed", "the recipient is not 89 and nine digits" } }));
    // The bad recipient is refused inside the relay and is not submitted at all.
    QCOMPARE(rig.Submits().size(), 1);
}

void tst_Delivery::fallsBackToTransmitterAndReceiver()
{
    Rig rig;
    START(rig, { "--no-transceiver" });
    QVERIFY2(rig.StartRelay(), qPrintable(rig.relay.Log()));
    Send(rig.relay.Port(), { Req("split", "9001112233", Form::Enter) });
    QVERIFY2(
        rig.AllIn(QStringLiteral("delivered"), 1), qPrintable(rig.relay.Log())); // the receipt came to the receiver
    QStringList modes;
    while (auto bind = rig.smsc.Take(QStringLiteral("bind"), 0))
        modes << bind->value("mode").toString();
    // The transceiver is tried first and must stay first. The two links that replace it may bind
    // in either order, so only the rest is sorted. A delivered message implies at least one bind,
    // so the list is not empty here.
    std::sort(modes.begin() + 1, modes.end());
    QCOMPARE(modes, (QStringList { "transceiver", "receiver", "transmitter" }));
}

void tst_Delivery::tls_data()
{
    QTest::addColumn<QString>("ca");
    QTest::addColumn<bool>("trusted");
    // The name picks which certificate file the relay is told to trust, as in server.crt.
    QTest::newRow("the SMSC's own certificate") << QStringLiteral("server") << true;
    QTest::newRow("another CA") << QStringLiteral("other") << false;
}

void tst_Delivery::tls()
{
    QFETCH(QString, ca);
    QFETCH(bool, trusted);
    Rig rig;
    QString why;
    QVERIFY2(MakeTestCertificate(rig.dir.filePath(QStringLiteral("server")), &why), qPrintable(why));
    QVERIFY2(MakeTestCertificate(rig.dir.filePath(QStringLiteral("other")), &why), qPrintable(why));
    // The simulator shows the same certificate in both rows; only what the relay trusts differs.
    START(rig, { "--tls-key", rig.dir.filePath("server.key"), "--tls-cert", rig.dir.filePath("server.crt") });
    QVERIFY2(rig.StartRelay({ "--smsc-tls", "--smsc-ca", rig.dir.filePath(ca + ".crt") }), qPrintable(rig.relay.Log()));
    Send(rig.relay.Port(), { Req("secret", "9001112233", Form::Enter) });
    if (trusted) {
        QVERIFY2(rig.AllIn(QStringLiteral("delivered"), 1), qPrintable(rig.relay.Log()));
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.relay.Logged(QStringLiteral("the SMSC's certificate was refused")), kDeliveredTimeoutMs);
    // The link ended at the certificate, before any bind, so the password was not sent to the
    // server.
    QVERIFY(!rig.smsc.Take(QStringLiteral("bind"), 0));
    // The message stays queued, as it does after a wrong password: the fault lies with the link.
    QCOMPARE(States(rig.Store()), (std::map<QString, int> { { QStringLiteral("queued"), 1 } }));
}

QTEST_GUILESS_MAIN(tst_Delivery)
#include "tst_delivery.moc"
