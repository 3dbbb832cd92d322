// The store's contract: one suite that every backend is run against, each
// through a factory that gives a fresh place for a store. SQLite's own rules
// at start (a corrupt or newer file) are tested on the built relay; its
// schema steps on a store an older relay wrote, here.

#include "app/openstore.h"
#include "store/sqlite/sqlitestore.h"
#include "store/store.h"

#include "postgresserver.h"
#include "requests.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <libpq-fe.h>
#include <optional>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace relay_server;
using relay_request::Form;

namespace {

// Gives where a fresh store of one backend lives, inside `dir`.
using Backend = std::function<QString(const QTemporaryDir& dir)>;

QDateTime Utc(int hour, int minute, int day = 16)
{
    return QDateTime(QDate(2026, 12, day), QTime(hour, minute), Qt::UTC);
}

Request Parsed(const QByteArray& message, const QByteArray& sender = "9001234567", Form form = Form::Button)
{
    Request request;
    request.bytes = Req(message, sender, form);
    request.recipient = kRecipient;
    request.message = message;
    request.sender = sender;
    request.form = form;
    return request;
}

Incoming In(const QDateTime& time, const QString& address, const Request& request)
{
    Incoming incoming;
    incoming.time = time;
    incoming.address = address;
    incoming.request = request;
    return incoming;
}

// A backend may answer later, in the event loop: each call waits for its answer.
template <typename Answer> std::optional<Answer> Await(const std::function<void(std::function<void(Answer)>)>& call)
{
    std::optional<Answer> answer;
    call([&answer](Answer value) { answer = std::move(value); });
    if (!QTest::qWaitFor([&answer] { return answer.has_value(); }, 5000))
        qWarning("the store gave no answer within 5 s");
    return answer;
}

struct BatchResult {
    QList<Verdict> verdicts;
    QString error;
};

BatchResult Accept(Store& store, const QList<Incoming>& batch, int limit, MessageState initial = MessageState::Recorded)
{
    const auto result = Await<BatchResult>([&](std::function<void(BatchResult)> done) {
        store.AcceptBatch(batch, limit, initial, [done](const QList<Verdict>& verdicts, const QString& error) {
            done({ verdicts, error });
        });
    });
    return result.value_or(BatchResult { {}, QStringLiteral("no answer") });
}

int CountOf(Store& store, const QString& address, const QDateTime& now)
{
    return Await<int>([&](std::function<void(int)> done) { store.ReadCount(address, now, done); }).value_or(-2);
}

QList<StoredMessage> RowsAfter(Store& store, qint64 after, int max = 1000)
{
    using Answer = std::pair<QList<StoredMessage>, bool>;
    const auto rows = Await<Answer>([&](std::function<void(Answer)> done) {
        store.ReadAfter(after, max, [done](const QList<StoredMessage>& rows, bool ok) { done({ rows, ok }); });
    });
    return rows && rows->second ? rows->first : QList<StoredMessage> {};
}

StoreStatus StatusOf(Store& store, const QDateTime& now)
{
    using Answer = std::pair<StoreStatus, bool>;
    const auto status = Await<Answer>([&](std::function<void(Answer)> done) {
        store.ReadStatus(now, 10, [done](const StoreStatus& status, bool ok) { done({ status, ok }); });
    });
    return status && status->second ? status->first : StoreStatus {};
}

qint64 InState(const StoreStatus& status, MessageState state)
{
    for (const auto& [each, count] : status.byState) {
        if (each == state)
            return count;
    }
    return -1;
}

bool SetState(Store& store, qint64 id, MessageState state, const QString& detail = {})
{
    return Await<bool>([&](std::function<void(bool)> done) {
        store.SetState(id, state, detail, Utc(7, 0), done);
    }).value_or(false);
}

int Purge(Store& store, const QDateTime& before, int max, bool keepUnexported)
{
    return Await<int>([&](std::function<void(int)> done) {
        store.Purge(before, max, keepUnexported, done);
    }).value_or(-2);
}

Incoming Queued(const QDateTime& time, const QByteArray& message, int parts, const QString& refusal = {})
{
    Incoming incoming = In(time, QStringLiteral("127.0.0.1"), Parsed(message));
    incoming.parts = parts;
    incoming.refusal = refusal;
    return incoming;
}

QList<PartToSend> Claim(Store& store, const QString& relay, const QDateTime& now, int max = 100)
{
    using Answer = std::pair<QList<PartToSend>, bool>;
    const auto parts = Await<Answer>([&](std::function<void(Answer)> done) {
        store.ClaimParts(relay, max, now, std::chrono::seconds(60), [done](const QList<PartToSend>& parts, bool ok) {
            done({ parts, ok });
        });
    });
    if (!parts || !parts->second)
        qWarning("the claim failed");
    return parts ? parts->first : QList<PartToSend> {};
}

bool Settle(
    Store& store, qint64 part, PartOutcome outcome, const QString& detail, const QDateTime& when, const QDateTime& now)
{
    return Await<bool>([&](std::function<void(bool)> done) {
        store.SettlePart(part, outcome, detail, when, now, done);
    }).value_or(false);
}

int Receipt(Store& store, const QString& smscId, bool delivered, const QDateTime& now)
{
    return Await<int>([&](std::function<void(int)> done) {
        store.RecordReceipt(smscId, delivered, delivered ? "DELIVRD" : "UNDELIV", now, done);
    }).value_or(-2);
}

QList<int> Receipts(Store& store, const QList<ReceiptRecord>& receipts, const QDateTime& now)
{
    return Await<QList<int>>([&](std::function<void(QList<int>)> done) {
        store.RecordReceipts(receipts, now, [done](const QList<int>& matched) { done(matched); });
    }).value_or(QList<int> {});
}

DeliveryTurnDone Turn(Store& store, const DeliveryTurn& turn, const QDateTime& now)
{
    return Await<DeliveryTurnDone>([&](std::function<void(DeliveryTurnDone)> done) {
        store.WriteDeliveryTurn(turn, now, [done](const DeliveryTurnDone& result) { done(result); });
    }).value_or(DeliveryTurnDone {});
}

int Release(Store& store, const QString& relay, const QDateTime& now)
{
    return Await<int>([&](std::function<void(int)> done) { store.ReleaseClaims(relay, now, done); }).value_or(-2);
}

// (message, number) of each part, for comparing claims.
QList<std::pair<qint64, int>> Numbers(const QList<PartToSend>& parts)
{
    QList<std::pair<qint64, int>> numbers;
    for (const PartToSend& part : parts)
        numbers << std::pair { part.message, part.number };
    return numbers;
}

qint64 JournalMarkOf(Store& store, const QString& journal)
{
    return Await<qint64>([&](std::function<void(qint64)> done) { store.ReadJournalMark(journal, done); }).value_or(-2);
}

BatchResult Replay(Store& store, const QList<Incoming>& batch, const QString& journal, qint64 lastId)
{
    const auto result = Await<BatchResult>([&](std::function<void(BatchResult)> done) {
        store.ReplayBatch(
            batch, MessageState::Queued, journal, lastId, [done](const QList<Verdict>& verdicts, const QString& error) {
                done({ verdicts, error });
            });
    });
    return result.value_or(BatchResult { {}, QStringLiteral("no answer") });
}

qint64 MarkOf(Store& store)
{
    return Await<qint64>([&](std::function<void(qint64)> done) { store.ReadExportMark(done); }).value_or(-2);
}

// One request of the batch rows below: who, when, what, and whose count it
// goes into when not its address's.
struct Taken {
    QString address;
    QDateTime time;
    QByteArray message;
    QString countKey = {};

    QString Key() const { return countKey.isEmpty() ? address : countKey; }
};

// Counted (1) or not (0), and the remaining count, per request.
struct Expected {
    bool counted;
    int remaining;
};

} // namespace

Q_DECLARE_METATYPE(Taken)
Q_DECLARE_METATYPE(Expected)

class StoreContract : public QObject {
    Q_OBJECT
public:
    explicit StoreContract(Backend backend)
        : m_backend(std::move(backend))
    {
    }

private slots:
    void init()
    {
        m_dir.emplace();
        m_location = m_backend(*m_dir);
    }

    void acceptCountsInOrder_data();
    void acceptCountsInOrder();
    void keptAcrossReopening();
    void countsOfManyAddressesKept();
    void statesAndStatus();
    void purgesOnlyWhatIsDueInBatches();
    void idsNeverTakenAgainAfterAPurge();
    void readOnlyNeverCreatesAndSeesCommits();
    void partsFromQueueToReceipt();
    void queuesEveryPartOfABatch_data();
    void queuesEveryPartOfABatch();
    void claimsAreLeasesAndCanBeGivenBack();
    void failedPartFailsItsMessage();
    void receiptsRecordedTogether();
    void deliveryTurnInOrder();
    void linksShowInStatus();
    void replayCountsPastTheLimitAndRecordsItsMark();

private:
    std::unique_ptr<Store> Open(StoreAccess access = StoreAccess::ReadWrite)
    {
        OpenedStore opened = OpenStore(m_location, access);
        if (!opened.store)
            qWarning("%s", qPrintable(opened.error));
        return std::move(opened.store);
    }

    Backend m_backend;
    std::optional<QTemporaryDir> m_dir;
    QString m_location;
};

void StoreContract::acceptCountsInOrder_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<Taken>>("batch");
    QTest::addColumn<QList<Expected>>("verdicts");

    const QDateTime at = Utc(5, 33);
    QTest::newRow("within the limit") << 3 << QList<Taken> { { "127.0.0.1", at, "a" }, { "127.0.0.1", at, "b" } }
                                      << QList<Expected> { { true, 2 }, { true, 1 } };
    QTest::newRow("the limit reached within the batch")
        << 2 << QList<Taken> { { "127.0.0.1", at, "a" }, { "127.0.0.1", at, "b" }, { "127.0.0.1", at, "c" } }
        << QList<Expected> { { true, 1 }, { true, 0 }, { false, 0 } };
    QTest::newRow("addresses apart") << 1
                                     << QList<Taken> { { "127.0.0.1", at, "a" }, { "::1", at, "b" },
                                            { "127.0.0.1", at, "c" } }
                                     << QList<Expected> { { true, 0 }, { true, 0 }, { false, 0 } };
    QTest::newRow("hours apart") << 1
                                 << QList<Taken> { { "127.0.0.1", Utc(5, 59), "a" }, { "127.0.0.1", Utc(6, 0), "b" } }
                                 << QList<Expected> { { true, 0 }, { true, 0 } };
    QTest::newRow("a limit of none") << 0 << QList<Taken> { { "127.0.0.1", at, "a" } }
                                     << QList<Expected> { { false, 0 } };
    // Addresses of one network share its count; another network has its own.
    const QString net = QStringLiteral("2001:db8:1:2::/64");
    QTest::newRow("one count key for several addresses")
        << 2
        << QList<Taken> { { "2001:db8:1:2::1", at, "a", net }, { "2001:db8:1:2::2", at, "b", net },
               { "2001:db8:1:2::3", at, "c", net }, { "2001:db8:1:3::1", at, "d", "2001:db8:1:3::/64" } }
        << QList<Expected> { { true, 1 }, { true, 0 }, { false, 0 }, { true, 1 } };
    // More than a backend may write at once, two addresses interleaved, the
    // limit reached half-way.
    QList<Taken> many;
    QList<Expected> manyVerdicts;
    for (int i = 0; i < 50; ++i) {
        many << Taken { i % 2 ? "127.0.0.2" : "127.0.0.1", at, "m" + QByteArray::number(i) };
        const int before = i / 2;
        manyVerdicts << Expected { before < 15, std::max(0, 15 - before - 1) };
    }
    QTest::newRow("a long batch") << 15 << many << manyVerdicts;
}

// Verdicts in order, counts that match them, and the counted rows with their
// bytes as they arrived, in the order they were taken.
void StoreContract::acceptCountsInOrder()
{
    QFETCH(int, limit);
    QFETCH(QList<Taken>, batch);
    QFETCH(QList<Expected>, verdicts);
    auto store = Open();
    QVERIFY(store);

    QList<Incoming> incoming;
    for (const Taken& taken : batch) {
        incoming << In(taken.time, taken.address, Parsed(taken.message));
        incoming.last().countKey = taken.countKey;
    }
    const BatchResult result = Accept(*store, incoming, limit);
    QCOMPARE(result.error, QString());
    QCOMPARE(result.verdicts.size(), verdicts.size());
    QList<QByteArray> counted;
    QList<QString> countedAddresses;
    QList<qint64> countedIds;
    QHash<std::pair<QString, qint64>, int> counts;
    for (qsizetype i = 0; i < verdicts.size(); ++i) {
        QCOMPARE(result.verdicts[i].counted, verdicts[i].counted);
        QCOMPARE(result.verdicts[i].remaining, verdicts[i].remaining);
        QCOMPARE(result.verdicts[i].id != 0, verdicts[i].counted);
        if (verdicts[i].counted) {
            counted << batch[i].message;
            countedAddresses << batch[i].address;
            countedIds << result.verdicts[i].id;
            ++counts[{ batch[i].Key(), HourOf(batch[i].time) }];
        }
    }
    for (const Taken& taken : batch)
        QCOMPARE(CountOf(*store, taken.Key(), taken.time), counts.value({ taken.Key(), HourOf(taken.time) }));

    const QList<StoredMessage> rows = RowsAfter(*store, 0);
    QList<QByteArray> stored;
    QList<QString> storedAddresses;
    QList<qint64> storedIds;
    for (const StoredMessage& row : rows) {
        stored << row.request.message;
        storedAddresses << row.address;
        storedIds << row.id;
    }
    QCOMPARE(stored, counted);
    QCOMPARE(storedAddresses, countedAddresses); // the full address, not the count key
    QCOMPARE(storedIds, countedIds); // each verdict names its own row
}

// Everything a relay needs after a restart: rows, counts, the export mark.
// The fields come back as the bytes that arrived: Windows-1251, empty, tabs.
void StoreContract::keptAcrossReopening()
{
    const QByteArray message = "\xcf\xf0\xe8\xe2\xe5\xf2 a\tb\\";
    {
        auto store = Open();
        QVERIFY(store);
        QCOMPARE(MarkOf(*store), 0);
        const BatchResult result = Accept(*store,
            { In(Utc(5, 33), "127.0.0.1", Parsed(message, "", Form::Enter)), In(Utc(5, 34), "127.0.0.1", Parsed("b")) },
            5);
        QCOMPARE(result.error, QString());
        QVERIFY(Await<bool>([&](std::function<void(bool)> done) {
            store->RecordExportMark(result.verdicts[0].id, done);
        }).value_or(false));
    }
    auto store = Open();
    QVERIFY(store);
    QCOMPARE(CountOf(*store, "127.0.0.1", Utc(5, 0)), 2);
    QCOMPARE(CountOf(*store, "127.0.0.1", Utc(6, 0)), 0);
    const QList<StoredMessage> rows = RowsAfter(*store, 0);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(MarkOf(*store), rows[0].id);
    QCOMPARE(rows[0].time, Utc(5, 33));
    QCOMPARE(rows[0].address, QStringLiteral("127.0.0.1"));
    QCOMPARE(rows[0].request.recipient, kRecipient);
    QCOMPARE(rows[0].request.message, message);
    QCOMPARE(rows[0].request.sender, QByteArray());
    QCOMPARE(rows[0].request.form, Form::Enter);
    QCOMPARE(RowsAfter(*store, rows[0].id).size(), 1);
    QCOMPARE(RowsAfter(*store, 0, 1).size(), 1);

    // The mark never moves back, so a late answer cannot repeat lines.
    QVERIFY(Await<bool>([&](std::function<void(bool)> done) { store->RecordExportMark(0, done); }).value_or(false));
    QCOMPARE(MarkOf(*store), rows[0].id);
}

// A batch from more addresses than one statement writes counts of, in two
// hours, and a second batch that raises some of them again: every count is
// in the store itself, as a fresh opening reads it.
void StoreContract::countsOfManyAddressesKept()
{
    constexpr int kAddresses = 37;
    const auto address = [](int a) { return QStringLiteral("10.0.0.%1").arg(a); };
    {
        auto store = Open();
        QVERIFY(store);
        QList<Incoming> first;
        for (int a = 0; a < kAddresses; ++a) {
            for (int n = 0; n <= a % 3; ++n)
                first << In(Utc(5, 59), address(a), Parsed("a" + QByteArray::number(a * 10 + n)));
            first << In(Utc(6, 0), address(a), Parsed("b" + QByteArray::number(a)));
        }
        QCOMPARE(Accept(*store, first, 10).error, QString());
        QList<Incoming> second;
        for (int a = 0; a < kAddresses; a += 2)
            second << In(Utc(6, 1), address(a), Parsed("c" + QByteArray::number(a)));
        QCOMPARE(Accept(*store, second, 10).error, QString());
    }
    auto store = Open();
    QVERIFY(store);
    for (int a = 0; a < kAddresses; ++a) {
        const int last = CountOf(*store, address(a), Utc(5, 59));
        const int now = CountOf(*store, address(a), Utc(6, 30));
        QVERIFY2(last == 1 + a % 3 && now == (a % 2 == 0 ? 2 : 1),
            qPrintable(QStringLiteral("%1: %2 and %3").arg(address(a)).arg(last).arg(now)));
    }
}

// A message's life as delivery will walk it, seen in the status summary;
// the busiest addresses are this hour's, highest first.
void StoreContract::statesAndStatus()
{
    auto store = Open();
    QVERIFY(store);
    const BatchResult result = Accept(*store,
        { In(Utc(5, 1), "127.0.0.2", Parsed("a")), In(Utc(5, 2), "127.0.0.3", Parsed("b")),
            In(Utc(5, 3), "127.0.0.3", Parsed("c")), In(Utc(4, 59), "127.0.0.9", Parsed("earlier hour")) },
        5, MessageState::Queued);
    QCOMPARE(result.error, QString());
    const qint64 first = result.verdicts[0].id;
    const qint64 second = result.verdicts[1].id;
    QVERIFY(SetState(*store, first, MessageState::Submitted));
    QVERIFY(SetState(*store, first, MessageState::AcceptedBySmsc, "smsc-17"));
    QVERIFY(SetState(*store, first, MessageState::Delivered));
    QVERIFY(SetState(*store, second, MessageState::Submitted));
    QVERIFY(SetState(*store, second, MessageState::Failed, "no route"));
    QVERIFY(!SetState(*store, 99999, MessageState::Failed, "no such message"));

    const StoreStatus status = StatusOf(*store, Utc(5, 30));
    QCOMPARE(status.byState.size(), qsizetype(std::size(kAllStates)));
    QCOMPARE(InState(status, MessageState::Queued), 2);
    QCOMPARE(InState(status, MessageState::Submitted), 0);
    QCOMPARE(InState(status, MessageState::Delivered), 1);
    QCOMPARE(InState(status, MessageState::Failed), 1);
    QCOMPARE(InState(status, MessageState::Recorded), 0);
    const QList<std::pair<QString, int>> busiest { { "127.0.0.3", 2 }, { "127.0.0.2", 1 } };
    QCOMPARE(status.busiest, busiest);
}

// Final messages and hourly counts older than the cut go, a batch at a
// time; queued ones stay, and so do rows the spool lacks when it must get them.
void StoreContract::purgesOnlyWhatIsDueInBatches()
{
    auto store = Open();
    QVERIFY(store);
    QList<Incoming> old;
    for (int i = 0; i < 5; ++i)
        old << In(Utc(5, i, 1), QStringLiteral("127.0.0.%1").arg(i + 1), Parsed("old"));
    QCOMPARE(Accept(*store, old, 5).error, QString());
    const BatchResult queued
        = Accept(*store, { In(Utc(5, 10, 1), "127.0.0.1", Parsed("queued")) }, 5, MessageState::Queued);
    QCOMPARE(queued.error, QString());
    QCOMPARE(Accept(*store, { In(Utc(5, 0, 16), "127.0.0.1", Parsed("recent")) }, 5).error, QString());
    const QDateTime cut = Utc(0, 0, 15);

    // Nothing exported yet: the spool still needs every row.
    QCOMPARE(Purge(*store, cut, 100, true), 5); // the five old hourly counts
    QCOMPARE(RowsAfter(*store, 0).size(), 7);

    QCOMPARE(Purge(*store, cut, 2, false), 2);
    QCOMPARE(Purge(*store, cut, 2, false), 2);
    QCOMPARE(Purge(*store, cut, 2, false), 1);
    QCOMPARE(Purge(*store, cut, 2, false), 0);
    QStringList left;
    for (const StoredMessage& row : RowsAfter(*store, 0))
        left << QString::fromLatin1(row.request.message);
    QCOMPARE(left, (QStringList { "queued", "recent" }));
    QCOMPARE(CountOf(*store, "127.0.0.1", Utc(5, 0, 16)), 1);
}

// A purge of every row there is leaves new rows ids past all it took: the
// spool reads on from its mark, and a row under it would never be exported.
void StoreContract::idsNeverTakenAgainAfterAPurge()
{
    auto store = Open();
    QVERIFY(store);
    const BatchResult old = Accept(*store,
        { In(Utc(5, 0, 1), "127.0.0.1", Parsed("a")), In(Utc(5, 1, 1), "127.0.0.2", Parsed("b")),
            In(Utc(5, 2, 1), "127.0.0.3", Parsed("c")) },
        5);
    QCOMPARE(old.error, QString());
    const qint64 last = old.verdicts.last().id;
    QVERIFY(Await<bool>([&](std::function<void(bool)> done) { store->RecordExportMark(last, done); }).value_or(false));
    QVERIFY(Purge(*store, Utc(0, 0, 15), 100, true) > 0);
    const BatchResult later = Accept(*store, { In(Utc(5, 0, 16), "127.0.0.1", Parsed("later")) }, 5);
    QCOMPARE(later.error, QString());
    QVERIFY2(later.verdicts[0].id > last, qPrintable(QString::number(later.verdicts[0].id)));
    const QList<StoredMessage> unexported = RowsAfter(*store, MarkOf(*store));
    QCOMPARE(unexported.size(), 1);
    QCOMPARE(unexported[0].request.message, QByteArray("later"));
}

// A reader beside the writer: it sees what is committed and creates nothing.
void StoreContract::readOnlyNeverCreatesAndSeesCommits()
{
    QVERIFY(!OpenStore(m_location, StoreAccess::ReadOnly).store);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList());

    auto writer = Open();
    QVERIFY(writer);
    auto reader = Open(StoreAccess::ReadOnly);
    QVERIFY(reader);
    QCOMPARE(Accept(*writer, { In(Utc(5, 1), "127.0.0.1", Parsed("a")) }, 5).error, QString());
    QCOMPARE(InState(StatusOf(*reader, Utc(5, 2)), MessageState::Recorded), 1);
    QCOMPARE(Accept(*writer, { In(Utc(5, 1), "127.0.0.1", Parsed("b")) }, 5).error, QString());
    QCOMPARE(InState(StatusOf(*reader, Utc(5, 2)), MessageState::Recorded), 2);
}

// A message's parts are claimed in order, carry what a resubmission needs,
// and take the message along: accepted, then delivered once all are.
void StoreContract::partsFromQueueToReceipt()
{
    auto store = Open();
    QVERIFY(store);
    const QDateTime t = Utc(5, 0);
    const BatchResult accepted = Accept(*store,
        { Queued(t, "one part", 1), Queued(t, "not a number", 1, QStringLiteral("no number")),
            Queued(t, "two parts", 2) },
        5, MessageState::Queued);
    QCOMPARE(accepted.error, QString());
    // The refused one is stored failed but not counted.
    QCOMPARE(accepted.verdicts[1].counted, false);
    QCOMPARE(accepted.verdicts[1].remaining, 4);
    QCOMPARE(accepted.verdicts[2].remaining, 3);
    QCOMPARE(CountOf(*store, "127.0.0.1", t), 2);
    QCOMPARE(InState(StatusOf(*store, t), MessageState::Failed), 1);
    const qint64 one = accepted.verdicts[0].id;
    const qint64 two = accepted.verdicts[2].id;

    const QList<PartToSend> parts = Claim(*store, "relay-a", t);
    QCOMPARE(Numbers(parts), (QList<std::pair<qint64, int>> { { one, 1 }, { two, 1 }, { two, 2 } }));
    QCOMPARE(parts[2].total, 2);
    QCOMPARE(parts[2].reference, int(two % 256));
    QCOMPARE(parts[2].attempts, 1);
    QCOMPARE(parts[2].acceptedAt, t);
    QCOMPARE(parts[2].request.bytes, Req("two parts"));
    QVERIFY(Claim(*store, "relay-b", t).isEmpty()); // all claimed
    QCOMPARE(InState(StatusOf(*store, t), MessageState::Submitted), 2);

    QVERIFY(Settle(*store, parts[0].id, PartOutcome::Accepted, "A1", t, t));
    QVERIFY(Settle(*store, parts[1].id, PartOutcome::Accepted, "B1", t, t));
    // A temporary error queues the part again, due at `when`.
    QVERIFY(Settle(*store, parts[2].id, PartOutcome::Retry, "ESME_RTHROTTLED", t.addSecs(30), t));
    QCOMPARE(InState(StatusOf(*store, t), MessageState::AcceptedBySmsc), 1);
    QVERIFY(Claim(*store, "relay-a", t.addSecs(29)).isEmpty());
    const QList<PartToSend> again = Claim(*store, "relay-a", t.addSecs(30));
    QCOMPARE(Numbers(again), (QList<std::pair<qint64, int>> { { two, 2 } }));
    QCOMPARE(again[0].attempts, 2);
    QCOMPARE(again[0].reference, parts[2].reference);
    // A submit that never left the relay gives its attempt back.
    QVERIFY(Settle(*store, again[0].id, PartOutcome::Unsent, "the link dropped", t.addSecs(30), t.addSecs(30)));
    QCOMPARE(InState(StatusOf(*store, t), MessageState::Submitted), 1); // its first attempt still counts
    const QList<PartToSend> unsent = Claim(*store, "relay-a", t.addSecs(30));
    QCOMPARE(Numbers(unsent), (QList<std::pair<qint64, int>> { { two, 2 } }));
    QCOMPARE(unsent[0].attempts, 2);
    QVERIFY(Settle(*store, again[0].id, PartOutcome::Accepted, "B2", t, t.addSecs(31)));
    QCOMPARE(InState(StatusOf(*store, t), MessageState::AcceptedBySmsc), 2);

    QCOMPARE(Receipt(*store, "A1", true, t.addSecs(40)), 1);
    QCOMPARE(Receipt(*store, "B1", true, t.addSecs(40)), 1);
    QCOMPARE(InState(StatusOf(*store, t), MessageState::Delivered), 1); // "two parts" waits for B2
    QCOMPARE(Receipt(*store, "B2", true, t.addSecs(41)), 1);
    QCOMPARE(Receipt(*store, "B2", true, t.addSecs(42)), 0); // a repeat matches nothing waiting
    QCOMPARE(Receipt(*store, "unknown", false, t.addSecs(42)), 0);
    const StoreStatus status = StatusOf(*store, t);
    QCOMPARE(InState(status, MessageState::Delivered), 2);
    QCOMPARE(InState(status, MessageState::Failed), 1);
}

// However a batch's parts fall into the store's statements, each message
// has each of its parts queued once, numbered in order; a refused one none.
void StoreContract::queuesEveryPartOfABatch_data()
{
    QTest::addColumn<QList<int>>("parts"); // each message's; 0: refused
    QTest::newRow("sixteen single parts") << QList<int>(16, 1);
    QTest::newRow("seventeen single parts") << QList<int>(17, 1);
    QTest::newRow("a long text across two statements") << (QList<int>(15, 1) << 3 << 1);
    QTest::newRow("texts of many parts") << QList<int> { 20, 2, 0, 13, 1 };
}

void StoreContract::queuesEveryPartOfABatch()
{
    QFETCH(QList<int>, parts);
    auto store = Open();
    QVERIFY(store);
    const QDateTime t = Utc(5, 0);
    QList<Incoming> batch;
    for (int i = 0; i < parts.size(); ++i)
        batch << Queued(t, "m" + QByteArray::number(i), std::max(parts[i], 1),
            parts[i] == 0 ? QStringLiteral("no number") : QString());
    const BatchResult accepted = Accept(*store, batch, 1000, MessageState::Queued);
    QCOMPARE(accepted.error, QString());
    QList<std::pair<qint64, int>> expected;
    for (int i = 0; i < parts.size(); ++i) {
        for (int number = 1; number <= parts[i]; ++number)
            expected << std::pair { accepted.verdicts[i].id, number };
    }
    const QList<PartToSend> claimed = Claim(*store, "relay-a", t, 1000);
    QCOMPARE(Numbers(claimed), expected);
    for (const PartToSend& part : claimed) {
        const qsizetype index = std::find_if(accepted.verdicts.cbegin(), accepted.verdicts.cend(),
                                    [&](const Verdict& v) { return v.id == part.message; })
            - accepted.verdicts.cbegin();
        QCOMPARE(part.total, parts[index]);
        QCOMPARE(part.reference, int(part.message % 256));
        QCOMPARE(part.request.bytes, Req("m" + QByteArray::number(index)));
    }
}

// A relay that dies keeps its claims only until the lease ends; one that
// gives them back makes them due at once; too old a queue fails.
void StoreContract::claimsAreLeasesAndCanBeGivenBack()
{
    auto store = Open();
    QVERIFY(store);
    const QDateTime t = Utc(5, 0);
    QCOMPARE(Accept(*store, { Queued(t, "a", 1), Queued(t.addSecs(100), "b", 1) }, 5, MessageState::Queued).error,
        QString());
    QCOMPARE(Claim(*store, "relay-a", t.addSecs(100)).size(), 2);
    QVERIFY(Claim(*store, "relay-b", t.addSecs(159)).isEmpty());
    const QList<PartToSend> taken = Claim(*store, "relay-b", t.addSecs(160)); // relay-a's lease ran out
    QCOMPARE(taken.size(), 2);
    QCOMPARE(taken[0].attempts, 2);
    QCOMPARE(Release(*store, "relay-a", t.addSecs(161)), 0); // none of them is relay-a's any more
    QCOMPARE(Release(*store, "relay-b", t.addSecs(161)), 2);
    QCOMPARE(InState(StatusOf(*store, t), MessageState::Submitted), 2); // both were tried

    const int expired = Await<int>([&](std::function<void(int)> done) {
        store->ExpireQueued(t.addSecs(50), "too old", t.addSecs(162), done);
    }).value_or(-2);
    QCOMPARE(expired, 1); // "a" only: "b" is younger than the cut
    QCOMPARE(InState(StatusOf(*store, t), MessageState::Failed), 1);
    QCOMPARE(
        Numbers(Claim(*store, "relay-a", t.addSecs(163))), (QList<std::pair<qint64, int>> { { taken[1].message, 1 } }));
}

// One failed part fails the message and its siblings still queued; a
// receipt of failure does the same.
// The receipts of one turn of the loop: each matches its part once, in
// order, as one receipt at a time would.
void StoreContract::receiptsRecordedTogether()
{
    auto store = Open();
    QVERIFY(store);
    const QDateTime t = Utc(5, 0);
    const BatchResult accepted = Accept(
        *store, { Queued(t, "two parts", 2), Queued(t, "one", 1), Queued(t, "lost", 1) }, 5, MessageState::Queued);
    QCOMPARE(accepted.error, QString());
    const QList<PartToSend> parts = Claim(*store, "relay-a", t);
    QCOMPARE(parts.size(), 4);
    const QStringList ids { "P1", "P2", "O1", "L1" };
    for (int i = 0; i < 4; ++i)
        QVERIFY(Settle(*store, parts[i].id, PartOutcome::Accepted, ids[i], t, t));

    QCOMPARE(Receipts(*store, {}, t), QList<int> {});
    const QList<ReceiptRecord> turn {
        { "P1", true, "DELIVRD" },
        { "P1", true, "DELIVRD" }, // the SMSC's repeat, in the same turn
        { "nobody", true, "DELIVRD" },
        { "O1", true, "DELIVRD" },
        { "P2", true, "DELIVRD" },
        { "L1", false, "UNDELIV err:001" },
    };
    QCOMPARE(Receipts(*store, turn, t.addSecs(10)), (QList<int> { 1, 0, 0, 1, 1, 1 }));
    const StoreStatus status = StatusOf(*store, t);
    QCOMPARE(InState(status, MessageState::Delivered), 2);
    QCOMPARE(InState(status, MessageState::Failed), 1);
    QCOMPARE(InState(status, MessageState::AcceptedBySmsc), 0);
    // Each part took its receipt once: none is waiting for one any more.
    QCOMPARE(Receipts(*store, { { "P1", true, "DELIVRD" }, { "L1", true, "DELIVRD" } }, t.addSecs(20)),
        (QList<int> { 0, 0 }));
    QCOMPARE(InState(StatusOf(*store, t), MessageState::Failed), 1);
}

// A turn's settlements come before its receipts, which come before its
// claim: a receipt may be for a part accepted in the same turn, and the
// claim sees the slots and retries the settlements made.
void StoreContract::deliveryTurnInOrder()
{
    auto store = Open();
    QVERIFY(store);
    const QDateTime t = Utc(5, 0);
    QCOMPARE(Accept(*store, { Queued(t, "a", 1), Queued(t, "b", 1), Queued(t, "c", 1), Queued(t, "d", 1) }, 5,
                 MessageState::Queued)
                 .error,
        QString());
    const QList<PartToSend> first = Claim(*store, "relay-a", t, 2);
    QCOMPARE(first.size(), 2);

    DeliveryTurn turn;
    turn.settlements
        = { { first[0].id, PartOutcome::Accepted, "A1", t }, { first[1].id, PartOutcome::Retry, "busy", t } };
    turn.receipts = { { "A1", true, "DELIVRD" }, { "nobody", true, "DELIVRD" } };
    turn.claim = 2;
    turn.relay = "relay-a";
    turn.lease = std::chrono::seconds(60);
    const DeliveryTurnDone done = Turn(*store, turn, t);
    QVERIFY(done.settled);
    QVERIFY(done.claimed);
    QCOMPARE(done.matched, (QList<int> { 1, 0 }));
    // The part queued again comes first, as the oldest; then the next one.
    QCOMPARE(
        Numbers(done.parts), (QList<std::pair<qint64, int>> { { first[1].message, 1 }, { first[1].message + 1, 1 } }));
    QCOMPARE(done.parts[0].attempts, 2);
    QCOMPARE(InState(StatusOf(*store, t), MessageState::Delivered), 1);
    QCOMPARE(InState(StatusOf(*store, t), MessageState::Submitted), 2);

    // A turn with nothing to claim claims nothing.
    DeliveryTurn settleOnly;
    settleOnly.settlements = { { done.parts[0].id, PartOutcome::Failed, "no route", t } };
    const DeliveryTurnDone settled = Turn(*store, settleOnly, t);
    QVERIFY(settled.settled);
    QVERIFY(settled.parts.isEmpty());
    QCOMPARE(InState(StatusOf(*store, t), MessageState::Failed), 1);
    QCOMPARE(Claim(*store, "relay-a", t).size(), 1); // only the fourth is left
}

void StoreContract::failedPartFailsItsMessage()
{
    auto store = Open();
    QVERIFY(store);
    const QDateTime t = Utc(5, 0);
    QCOMPARE(Accept(*store, { Queued(t, "three", 3), Queued(t, "one", 1) }, 5, MessageState::Queued).error, QString());
    const QList<PartToSend> first = Claim(*store, "relay-a", t, 1);
    QCOMPARE(first.size(), 1);
    QVERIFY(Settle(*store, first[0].id, PartOutcome::Failed, "ESME_RINVDSTADR", t, t));
    const QList<PartToSend> rest = Claim(*store, "relay-a", t);
    QCOMPARE(Numbers(rest), (QList<std::pair<qint64, int>> { { rest.value(0).message, 1 } }));
    QVERIFY(rest[0].message != first[0].message);
    QVERIFY(Settle(*store, rest[0].id, PartOutcome::Accepted, "X", t, t));
    QCOMPARE(Receipt(*store, "X", false, t), 1);
    QCOMPARE(InState(StatusOf(*store, t), MessageState::Failed), 2);
}

void StoreContract::linksShowInStatus()
{
    auto store = Open();
    QVERIFY(store);
    LinkStatus link { "host:30000", true, "transceiver", Utc(5, 0), 3, Utc(5, 1) };
    QVERIFY(Await<bool>([&](std::function<void(bool)> done) { store->RecordLink(link, done); }).value_or(false));
    link.bound = false;
    link.detail = "the SMSC closed the link";
    link.inFlight = 0;
    QVERIFY(Await<bool>([&](std::function<void(bool)> done) { store->RecordLink(link, done); }).value_or(false));
    const QList<LinkStatus> links = StatusOf(*store, Utc(5, 2)).links;
    QCOMPARE(links.size(), 1);
    QCOMPARE(links[0].relay, link.relay);
    QCOMPARE(links[0].bound, false);
    QCOMPARE(links[0].detail, link.detail);
    QCOMPARE(links[0].since, link.since);
    QCOMPARE(links[0].updated, link.updated);
}

// Requests a journal kept while the store was away: each stored and counted
// in the hour it was taken in, though the limit was reached meanwhile (they
// were answered as counted), queued with its parts; the journal's mark is
// recorded with them and never moves back; each journal has its own.
void StoreContract::replayCountsPastTheLimitAndRecordsItsMark()
{
    auto store = Open();
    QVERIFY(store);
    QCOMPARE(JournalMarkOf(*store, "journal-a"), 0);
    QCOMPARE(
        Accept(*store, { In(Utc(5, 1), "127.0.0.1", Parsed("a")), In(Utc(5, 2), "127.0.0.1", Parsed("b")) }, 2).error,
        QString());
    const BatchResult replayed = Replay(
        *store, { Queued(Utc(5, 3), "kept one", 2), Queued(Utc(4, 59), "kept in the hour before", 1) }, "journal-a", 7);
    QCOMPARE(replayed.error, QString());
    QCOMPARE(replayed.verdicts.size(), 2);
    QVERIFY(replayed.verdicts[0].counted && replayed.verdicts[1].counted);
    QCOMPARE(CountOf(*store, "127.0.0.1", Utc(5, 30)), 3);
    QCOMPARE(CountOf(*store, "127.0.0.1", Utc(4, 30)), 1);
    QCOMPARE(JournalMarkOf(*store, "journal-a"), 7);
    QCOMPARE(JournalMarkOf(*store, "journal-b"), 0);
    const QList<StoredMessage> rows = RowsAfter(*store, 0);
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows[2].request.message, QByteArray("kept one"));
    QCOMPARE(rows[2].time, Utc(5, 3));
    QCOMPARE(Numbers(Claim(*store, "relay", Utc(6, 0))),
        (QList<std::pair<qint64, int>> { { rows[2].id, 1 }, { rows[2].id, 2 }, { rows[3].id, 1 } }));

    QCOMPARE(Replay(*store, { Queued(Utc(5, 4), "kept two", 1) }, "journal-b", 3).error, QString());
    QCOMPARE(Replay(*store, {}, "journal-a", 5).error, QString());
    QCOMPARE(JournalMarkOf(*store, "journal-a"), 7);
    QCOMPARE(JournalMarkOf(*store, "journal-b"), 3);
    // An ordinary batch records no mark and keeps to the limit.
    const BatchResult after = Accept(*store, { In(Utc(5, 5), "127.0.0.1", Parsed("c")) }, 2);
    QVERIFY(!after.verdicts.value(0).counted);
    QCOMPARE(JournalMarkOf(*store, "journal-a"), 7);
}

// The SQLite file itself: a store an older relay wrote, opened by this one,
// and the log beside it.
class SqliteStoreFile : public QObject {
    Q_OBJECT

private slots:
    void schemaTwoBroughtUpToDate();
    void schemaFiveBroughtUpToDate();
    void logCopiedBackWhileOpen();
    void stateCountsKeptAsTheyChange();
    void queriesKeepToTheirIndexes();
    void purgeLooksNoFurtherThanTheFirstNewerRow();
    void receiptsThatCannotAllBeRecordedChangeNothing();
    void turnWithAReceiptThatCannotBeWrittenStillSettlesAndClaims();
    void countsOfAKilledWriterCountedAgain();
    void countsWrittenNowAndThen_data();
    void countsWrittenNowAndThen();
    void countsOfRowsAfterTheNewestWereDeleted();
    void countsWrittenOnceTheWriterIsQuiet();
    void messageRowFollowsItsParts();
};

namespace {

// Runs SQL on the file directly, as another program would; SQLite's result code.
int Sql(const QString& path, const QByteArray& sql)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    return rc;
}

QByteArray SqlText(const QString& path, const char* query)
{
    sqlite3* db = nullptr;
    QByteArray text;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            text += QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + '\n';
    }
    sqlite3_finalize(statement);
    sqlite3_close_v2(db);
    return text;
}

// Runs `work` in a child process that SIGKILL ends once it returns true,
// as a relay killed mid-run ends (a store `work` leaves open is never
// closed); whether the child got that far.
bool KilledAfter(const std::function<bool()>& work)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // No QTest in the child: its end says how it went.
        if (!work())
            ::_exit(1);
        ::raise(SIGKILL);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

} // namespace

// Every row, id, count and part kept; the parts' state check no longer uses
// IN, which SQLite ran through a temporary b-tree for every row written, and
// still refuses a state that is none; a message still takes its parts along.
void SqliteStoreFile::schemaTwoBroughtUpToDate()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    QFile fixture(QStringLiteral(TARVINGO_STORE_V2_SQL));
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    QCOMPARE(Sql(path, fixture.readAll()), SQLITE_OK);
    QCOMPARE(SqlText(path, "PRAGMA user_version"), QByteArray("2\n"));

    const QDateTime inTheHour = QDateTime::fromSecsSinceEpoch(qint64(499292) * 3600 + 60, Qt::UTC);
    const QDateTime later = QDateTime::fromSecsSinceEpoch(1797453300, Qt::UTC);
    {
        OpenedStore opened = OpenStore(path, StoreAccess::ReadWrite);
        QVERIFY2(opened.store, qPrintable(opened.error));
        QCOMPARE(CountOf(*opened.store, QStringLiteral("127.0.0.1"), inTheHour), 4);
        const QList<StoredMessage> rows = RowsAfter(*opened.store, 0);
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0].id, 1);
        QCOMPARE(rows[0].request.message, QByteArray("Hello there"));
        QCOMPARE(rows[3].id, 4);
        QCOMPARE(rows[3].request.message, QByteArray("Second one"));
        QCOMPARE(Claim(*opened.store, QStringLiteral("relay-a"), later).size(), 2);
    }
    QCOMPARE(SqlText(path, "PRAGMA user_version"), QByteArray::number(kSqliteSchemaVersion) + '\n');
    const QByteArray tables = SqlText(path, "SELECT sql FROM sqlite_schema WHERE name IN ('messages', 'parts')");
    QVERIFY2(tables.contains("state = 'failed'") && !tables.contains("state IN"), tables.constData());
    QCOMPARE(Sql(path,
                 "INSERT INTO parts (message_id, number, total, reference, state, not_before, changed_at) "
                 "VALUES (3, 1, 1, 3, 'lost', 1, 1)"),
        SQLITE_CONSTRAINT);
    QCOMPARE(Sql(path, "DELETE FROM messages WHERE id = 1"), SQLITE_OK);
    QCOMPARE(SqlText(path, "SELECT message_id FROM parts"), QByteArray("2\n"));
}

// A store of schema 5, a message in each state: every row and id kept, each
// state's count as the table holds it, kept on from there; the message row
// without its state index and checks, the parts and their indexes as they
// were, each message still taking its parts along.
void SqliteStoreFile::schemaFiveBroughtUpToDate()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    QFile fixture(QStringLiteral(TARVINGO_STORE_V5_SQL));
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    QCOMPARE(Sql(path, fixture.readAll()), SQLITE_OK);
    QCOMPARE(SqlText(path, "PRAGMA user_version"), QByteArray("5\n"));
    const char* const rows = "SELECT id || ' ' || accepted_at || ' ' || hex(message) FROM messages ORDER BY id";
    const QByteArray before = SqlText(path, rows);
    QCOMPARE(before.count('\n'), 8);

    const QDateTime later = QDateTime::fromSecsSinceEpoch(1797453300, Qt::UTC);
    const QList<std::pair<MessageState, qint64>> inEachState { { MessageState::Queued, 2 },
        { MessageState::Submitted, 1 }, { MessageState::AcceptedBySmsc, 1 }, { MessageState::Delivered, 1 },
        { MessageState::Failed, 1 }, { MessageState::Recorded, 2 } };
    {
        OpenedStore opened = OpenStore(path, StoreAccess::ReadWrite);
        QVERIFY2(opened.store, qPrintable(opened.error));
        QCOMPARE(StatusOf(*opened.store, later).byState, inEachState);
        QCOMPARE(JournalMarkOf(*opened.store, QStringLiteral("/var/lib/tarvingo/journal")), 12);
        QCOMPARE(Claim(*opened.store, QStringLiteral("relay-a"), later).size(), 2);
        QCOMPARE(Receipt(*opened.store, QStringLiteral("F6"), true, later), 1);
    }
    QCOMPARE(SqlText(path, "PRAGMA user_version"), QByteArray::number(kSqliteSchemaVersion) + '\n');
    QCOMPARE(SqlText(path, rows), before);
    {
        // Two claimed, one delivered since.
        OpenedStore opened = OpenStore(path, StoreAccess::ReadOnly);
        QVERIFY2(opened.store, qPrintable(opened.error));
        QCOMPARE(StatusOf(*opened.store, later).byState,
            (QList<std::pair<MessageState, qint64>> { { MessageState::Queued, 0 }, { MessageState::Submitted, 3 },
                { MessageState::AcceptedBySmsc, 0 }, { MessageState::Delivered, 2 }, { MessageState::Failed, 1 },
                { MessageState::Recorded, 2 } }));
    }
    const QByteArray schema = SqlText(path, "SELECT name || ': ' || coalesce(sql, '') FROM sqlite_schema");
    QVERIFY2(!schema.contains("messages_by_state") && schema.contains("parts_waiting")
            && schema.contains("parts_by_smsc_id") && schema.contains("parts_go_with_their_message"),
        schema.constData());
    QVERIFY2(
        !SqlText(path, "SELECT sql FROM sqlite_schema WHERE name = 'messages'").contains("CHECK"), schema.constData());
    QCOMPARE(Sql(path, "DELETE FROM messages WHERE id = 6"), SQLITE_OK);
    QCOMPARE(SqlText(path, "SELECT group_concat(message_id, ' ') FROM (SELECT message_id FROM parts ORDER BY id)"),
        QByteArray("1 2 5 7\n"));
}

// The log's pages reach the database file while the relay runs, and the log
// keeps to a few megabytes however long the writes go on: the commits never
// wait for a checkpoint of their own, so nothing else may let the log grow.
void SqliteStoreFile::logCopiedBackWhileOpen()
{
    constexpr int kBatches = 80;
    constexpr int kPerBatch = 500;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    OpenedStore opened = OpenStore(path, StoreAccess::ReadWrite);
    QVERIFY2(opened.store, qPrintable(opened.error));
    const qint64 empty = QFileInfo(path).size();
    qint64 largestLog = 0;
    const QByteArray text(100, 'x');
    for (int b = 0; b < kBatches; ++b) {
        QList<Incoming> batch;
        for (int i = 0; i < kPerBatch; ++i)
            batch << In(Utc(16, 5), QStringLiteral("127.0.0.%1").arg(i % 200), Parsed(text));
        QCOMPARE(Accept(*opened.store, batch, kBatches * kPerBatch).error, QString());
        largestLog = std::max(largestLog, QFileInfo(path + QStringLiteral("-wal")).size());
    }
    // At least a thousand pages, one checkpoint's worth.
    QTRY_VERIFY2(QFileInfo(path).size() > empty + 4 * 1024 * 1024,
        qPrintable(QStringLiteral("the database file holds %1 bytes").arg(QFileInfo(path).size())));
    QVERIFY2(largestLog < 16 * 1024 * 1024, qPrintable(QStringLiteral("the log reached %1 bytes").arg(largestLog)));
    QCOMPARE(SqlText(path, "SELECT count(*) FROM messages"), QByteArray::number(kBatches * kPerBatch) + '\n');
}

// Messages by state as a status read gives them: read once at opening, on
// a store of a million rows, then kept through every kind of change as the
// table itself holds them, and never read from the table again. The store
// holds them too, written with every commit, so a relay killed at any
// moment leaves them right for the next start.
void SqliteStoreFile::stateCountsKeptAsTheyChange()
{
    constexpr int kRows = 1000000;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    QVERIFY(OpenStore(path, StoreAccess::ReadWrite).store);
    QCOMPARE(Sql(path,
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + QByteArray::number(kRows)
                     + ") INSERT INTO messages (accepted_at, address, recipient, form, sender, message, state, "
                       "finished_at, changed_at) SELECT 1000, '10.0.0.' || (i % 200), x'39', 'button', x'38', "
                       "CAST(printf('%030d', i) AS BLOB), 'recorded', 1000, 1000 FROM n"),
        SQLITE_OK);

    OpenedStore opened = OpenStore(path, StoreAccess::ReadWrite);
    QVERIFY2(opened.store, qPrintable(opened.error));
    Store& store = *opened.store;
    // The table's own count, in kAllStates order, and the store's.
    const auto counted = [&path] {
        QByteArray text;
        for (MessageState state : kAllStates)
            text += SqlText(
                path, ("SELECT count(*) FROM messages WHERE state = '" + StateName(state).toUtf8() + "'").constData());
        return text;
    };
    const auto kept = [&store] {
        QByteArray text;
        for (const auto& [state, count] : StatusOf(store, Utc(16, 5)).byState)
            text += QByteArray::number(count) + '\n';
        return text;
    };
    // As the next start reads them, and whether they cover the last row.
    const auto stored = [&path] {
        return SqlText(path,
            "SELECT queued || char(10) || submitted || char(10) || smsc_accepted || char(10) || delivered || char(10) "
            "|| failed || char(10) || recorded FROM message_counts");
    };
    const auto coversAll = [&path] {
        return SqlText(path, "SELECT last_id = (SELECT max(id) FROM messages) FROM message_counts") == "1\n";
    };
    const auto same = [&] { return kept() == counted() && stored() == counted() && coversAll(); };
    QCOMPARE(InState(StatusOf(store, Utc(16, 5)), MessageState::Recorded), kRows);
    QCOMPARE(stored(), counted());

    const BatchResult result = Accept(store,
        { Queued(Utc(16, 1), "two parts", 2), Queued(Utc(16, 1), "one", 1),
            Queued(Utc(16, 1), "to no number", 1, QStringLiteral("not a number")) },
        20, MessageState::Queued);
    QCOMPARE(result.error, QString());
    QVERIFY(same());
    const QList<PartToSend> parts = Claim(store, QStringLiteral("relay-a"), Utc(16, 2));
    QCOMPARE(parts.size(), 3);
    QVERIFY(same());
    QVERIFY(Settle(store, parts[0].id, PartOutcome::Accepted, QStringLiteral("smsc-1"), Utc(16, 3), Utc(16, 3)));
    QVERIFY(Settle(store, parts[2].id, PartOutcome::Failed, QStringLiteral("no route"), Utc(16, 3), Utc(16, 3)));
    QVERIFY(same());
    QCOMPARE(Receipt(store, QStringLiteral("smsc-1"), true, Utc(16, 4)), 1);
    QCOMPARE(Release(store, QStringLiteral("relay-a"), Utc(16, 4)), 1);
    QVERIFY(same());
    const auto expired = Await<int>([&](std::function<void(int)> done) {
        store.ExpireQueued(Utc(16, 2), QStringLiteral("too old"), Utc(16, 5), done);
    });
    QCOMPARE(expired.value_or(-2), 1);
    QVERIFY(same());
    QVERIFY(SetState(store, result.verdicts[1].id, MessageState::Recorded, QStringLiteral("given up")));
    QVERIFY(same());
    QCOMPARE(Purge(store, Utc(16, 0), 500, false), 500);
    QVERIFY(same());

    // A row another program adds is not seen until the next opening: a
    // status read counts nothing in the table.
    const QByteArray before = kept();
    QCOMPARE(Sql(path,
                 "INSERT INTO messages (accepted_at, address, recipient, form, sender, message, state, changed_at) "
                 "VALUES (1, 'a', x'', 'enter', x'', x'', 'recorded', 1)"),
        SQLITE_OK);
    QCOMPARE(kept(), before);
    // Changed and then counted as it is by the relay's next batch, as it
    // lies between the rows counted and the batch's: counted once.
    const qint64 added = SqlText(path, "SELECT max(id) FROM messages").trimmed().toLongLong();
    QVERIFY(SetState(store, added, MessageState::Failed, QStringLiteral("given up")));
    QCOMPARE(Accept(store, { In(Utc(16, 5), QStringLiteral("10.0.0.1"), Parsed("after it")) }, 20).error, QString());
    QVERIFY(same());
    // One past the relay's last batch is counted at the next start.
    QCOMPARE(Sql(path,
                 "INSERT INTO messages (accepted_at, address, recipient, form, sender, message, state, changed_at) "
                 "VALUES (1, 'a', x'', 'enter', x'', x'', 'recorded', 1)"),
        SQLITE_OK);
    const qint64 recorded = InState(StatusOf(store, Utc(16, 5)), MessageState::Recorded);
    opened.store.reset();
    OpenedStore again = OpenStore(path, StoreAccess::ReadWrite);
    QVERIFY2(again.store, qPrintable(again.error));
    QCOMPARE(InState(StatusOf(*again.store, Utc(16, 5)), MessageState::Recorded), recorded + 1);
    QCOMPARE(stored(), counted());
    QVERIFY(coversAll());
}

// The statements that run on a store of millions of rows never scan a
// table: each keeps to the index it was made for.
void SqliteStoreFile::queriesKeepToTheirIndexes()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    QVERIFY(OpenStore(path, StoreAccess::ReadWrite).store);
    const QHash<QString, QString> expected {
        { "claim", "SCAN p USING INDEX parts_waiting" },
        { "seed", "SEARCH messages USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)" },
        { "purge of messages", "SEARCH messages USING INTEGER PRIMARY KEY (rowid<?)" },
        { "purge's bound", "SEARCH messages USING INTEGER PRIMARY KEY (rowid>?)" },
        { "expiry", "SCAN w USING INDEX parts_waiting" },
        { "count", "SEARCH hourly_counts USING PRIMARY KEY (hour=? AND address=?)" },
        { "busiest", "SEARCH hourly_counts USING PRIMARY KEY (hour=?)" },
        { "purge of counts", "SEARCH hourly_counts USING PRIMARY KEY (hour<?)" },
        { "receipt", "SEARCH parts USING INDEX parts_by_smsc_id (smsc_id=?)" },
    };
    const QList<std::pair<QString, QString>> plans = SqliteQueryPlans(path);
    QCOMPARE(plans.size(), expected.size());
    static const QRegularExpression tableScan(QStringLiteral("^SCAN \\S+$"), QRegularExpression::MultilineOption);
    for (const auto& [name, plan] : plans) {
        QVERIFY2(plan.contains(expected.value(name)), qPrintable(name + ": " + plan));
        QVERIFY2(!tableScan.match(plan).hasMatch(), qPrintable(name + ": " + plan));
    }
}

// The purge walks the rows by id from the oldest and stops at the first
// accepted at its bound or later: each cut takes exactly the finished rows
// before it, and a row written in late with an older time (a journal's)
// waits until the rows before it are due too, rather than the purge looking
// through every newer row.
void SqliteStoreFile::purgeLooksNoFurtherThanTheFirstNewerRow()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    OpenedStore opened = OpenStore(path, StoreAccess::ReadWrite);
    QVERIFY2(opened.store, qPrintable(opened.error));
    Store& store = *opened.store;
    QCOMPARE(Purge(store, Utc(0, 0, 20), 100, false), 0);
    // Rows of days 2, 4, 6 and 8, three a day; the second of day 4 still waiting.
    for (int day = 2; day <= 8; day += 2) {
        QList<Incoming> batch;
        for (int i = 0; i < 3; ++i)
            batch << In(Utc(1, i, day), QStringLiteral("10.0.0.1"), Parsed("day " + QByteArray::number(day)));
        QCOMPARE(Accept(store, batch, 1000).error, QString());
    }
    QVERIFY(SetState(store, 5, MessageState::Queued));
    QCOMPARE(Accept(store, { In(Utc(1, 0, 1), QStringLiteral("10.0.0.2"), Parsed("late")) }, 1000).error, QString());
    const auto left = [&store] {
        QList<qint64> ids;
        for (const StoredMessage& row : RowsAfter(store, 0))
            ids << row.id;
        return ids;
    };
    const struct {
        int day;
        int purged;
        QList<qint64> left;
    } cuts[] {
        { 1, 0, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 } },
        { 3, 3, { 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 } },
        { 5, 2, { 5, 7, 8, 9, 10, 11, 12, 13 } },
        { 8, 3, { 5, 10, 11, 12, 13 } },
        // The newest row stays, so no new row takes an id it purged.
        { 9, 3, { 5, 13 } },
    };
    for (const auto& cut : cuts) {
        QCOMPARE(Purge(store, Utc(0, 0, cut.day), 100, false), cut.purged);
        QCOMPARE(left(), cut.left);
        QCOMPARE(InState(StatusOf(store, Utc(1, 0, 9)), MessageState::Recorded), cut.left.size() - 1);
    }
}

// The receipts of a turn are one transaction: when one of them cannot be
// written, none is, and each is told so, so the SMSC sends them all again.
void SqliteStoreFile::receiptsThatCannotAllBeRecordedChangeNothing()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    OpenedStore opened = OpenStore(path, StoreAccess::ReadWrite);
    QVERIFY2(opened.store, qPrintable(opened.error));
    Store& store = *opened.store;
    const QDateTime t = Utc(5, 0);
    QCOMPARE(
        Accept(store, { Queued(t, "first", 1), Queued(t, "second", 1) }, 5, MessageState::Queued).error, QString());
    const QList<PartToSend> parts = Claim(store, "relay-a", t);
    QCOMPARE(parts.size(), 2);
    QVERIFY(Settle(store, parts[0].id, PartOutcome::Accepted, "F1", t, t));
    QVERIFY(Settle(store, parts[1].id, PartOutcome::Accepted, "S1", t, t));
    // The second receipt's write fails after the first's went through.
    QCOMPARE(Sql(path,
                 "CREATE TRIGGER refuse BEFORE UPDATE OF state ON parts WHEN OLD.smsc_id = 'S1' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
        SQLITE_OK);
    QCOMPARE(Receipts(store, { { "F1", true, "DELIVRD" }, { "S1", true, "DELIVRD" } }, t.addSecs(5)),
        (QList<int> { -1, -1 }));
    QCOMPARE(SqlText(path, "SELECT group_concat(state, ' ') FROM (SELECT state FROM parts ORDER BY id)"),
        QByteArray("smsc_accepted smsc_accepted\n"));
    QCOMPARE(InState(StatusOf(store, t), MessageState::AcceptedBySmsc), 2);

    // Once the store takes them again, the repeats match as the first would have.
    QCOMPARE(Sql(path, "DROP TRIGGER refuse"), SQLITE_OK);
    QCOMPARE(
        Receipts(store, { { "F1", true, "DELIVRD" }, { "S1", true, "DELIVRD" } }, t.addSecs(6)), (QList<int> { 1, 1 }));
    QCOMPARE(InState(StatusOf(store, t), MessageState::Delivered), 2);
}

// A turn is one transaction when all of it can be written; a receipt that
// cannot be holds back neither the responses nor the claim of its turn.
void SqliteStoreFile::turnWithAReceiptThatCannotBeWrittenStillSettlesAndClaims()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    OpenedStore opened = OpenStore(path, StoreAccess::ReadWrite);
    QVERIFY2(opened.store, qPrintable(opened.error));
    Store& store = *opened.store;
    const QDateTime t = Utc(5, 0);
    QCOMPARE(
        Accept(store, { Queued(t, "first", 1), Queued(t, "second", 1), Queued(t, "third", 1) }, 5, MessageState::Queued)
            .error,
        QString());
    const QList<PartToSend> parts = Claim(store, "relay-a", t, 2);
    QCOMPARE(parts.size(), 2);
    QVERIFY(Settle(store, parts[0].id, PartOutcome::Accepted, "F1", t, t));
    QCOMPARE(Sql(path,
                 "CREATE TRIGGER refuse BEFORE UPDATE OF state ON parts WHEN OLD.smsc_id = 'F1' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
        SQLITE_OK);
    DeliveryTurn turn;
    turn.settlements = { { parts[1].id, PartOutcome::Accepted, "S1", t } };
    turn.receipts = { { "F1", true, "DELIVRD" } };
    turn.claim = 5;
    turn.relay = "relay-a";
    turn.lease = std::chrono::seconds(60);
    const DeliveryTurnDone done = Turn(store, turn, t);
    QVERIFY(done.settled);
    QCOMPARE(done.matched, QList<int> { -1 });
    QVERIFY(done.claimed);
    QCOMPARE(done.parts.size(), 1);
    QCOMPARE(SqlText(path, "SELECT group_concat(state, ' ') FROM (SELECT state FROM parts ORDER BY id)"),
        QByteArray("smsc_accepted smsc_accepted submitted\n"));
    QCOMPARE(InState(StatusOf(store, t), MessageState::AcceptedBySmsc), 2);
    QCOMPARE(InState(StatusOf(store, t), MessageState::Submitted), 1);
}

// A writer killed between writes of its counts: the store opened again
// counts every message stored since the last write into its count key (by
// the prefix length it is opened with) and hour, a refused row not, a
// counted one that failed later yes, and keeps the limit where it stood.
void SqliteStoreFile::countsOfAKilledWriterCountedAgain()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    SqliteSettings settings;
    settings.ipv6PrefixLength = 48;
    settings.countsInterval = std::chrono::hours(1); // no write falls due by time
    const QString net = QStringLiteral("2001:db8:1::/48");
    const auto from
        = [&](const QDateTime& time, const QString& address, const QByteArray& message, const QString& refusal = {}) {
              Incoming in = In(time, address, Parsed(message));
              in.countKey = address.contains(u':') ? net : QString();
              in.refusal = refusal;
              return in;
          };
    // The first batch writes (its hour is new), so do those with a refused
    // row and the one the hour turns at; the others do not.
    const QList<QList<Incoming>> batches {
        { from(Utc(5, 10), "127.0.0.1", "a1"), from(Utc(5, 10), "2001:db8:1:2::1", "n1") },
        { from(Utc(5, 11), "127.0.0.1", "a2"), from(Utc(5, 11), "2001:db8:1:3::1", "n2") },
        { from(Utc(5, 12), "127.0.0.1", "a3"), from(Utc(5, 12), "127.0.0.2", "refused", "not a number") },
        { from(Utc(6, 0), "127.0.0.1", "c1") },
        { from(Utc(6, 1), "127.0.0.3", "refused", "not a number") },
        { from(Utc(5, 59), "127.0.0.1", "a5"), from(Utc(6, 1), "127.0.0.1", "c2"),
            from(Utc(6, 1), "2001:db8:1:2::9", "n3"), from(Utc(6, 1), "127.0.0.2", "given up") },
    };
    constexpr int kLimit = 5;
    OpenedStore killed; // out here, so the child never closes it
    QVERIFY2(KilledAfter([&] {
        killed = OpenSqliteStore(path, StoreAccess::ReadWrite, settings);
        bool ok = killed.store != nullptr;
        qint64 last = 0;
        for (const QList<Incoming>& batch : batches) {
            const BatchResult result = ok ? Accept(*killed.store, batch, kLimit) : BatchResult {};
            ok = ok && result.error.isEmpty();
            last = ok ? result.verdicts.last().id : 0;
        }
        // Delivery gives up on a counted message before the kill.
        return ok && SetState(*killed.store, last, MessageState::Failed, "no route");
    }),
        "the writer failed before it was killed");

    QHash<std::pair<QString, qint64>, int> expected;
    for (const QList<Incoming>& batch : batches) {
        for (const Incoming& in : batch)
            expected[{ in.CountKey(), HourOf(in.time) }] += in.refusal.isEmpty() ? 1 : 0;
    }
    const auto written = [&path](const QString& key, qint64 hour) {
        const QByteArray sql = "SELECT coalesce(sum(count), 0) FROM hourly_counts WHERE address = '" + key.toUtf8()
            + "' AND hour = " + QByteArray::number(hour);
        return SqlText(path, sql.constData()).trimmed().toInt();
    };
    // Not yet written when the writer died, in either hour, the failed one's
    // too: what the test is about.
    const std::pair<QString, int> unwritten[] { { "127.0.0.1", 5 }, { "127.0.0.1", 6 }, { "127.0.0.2", 6 },
        { net, 6 } };
    for (const auto& [key, hour] : unwritten) {
        const std::pair<QString, qint64> counted { key, HourOf(Utc(hour, 0)) };
        QVERIFY2(written(counted.first, counted.second) < expected.value(counted), qPrintable(key));
    }

    // Twice, so a second opening counts nothing twice.
    for (int opening = 0; opening < 2; ++opening) {
        OpenedStore opened = OpenSqliteStore(path, StoreAccess::ReadWrite, settings);
        QVERIFY2(opened.store, qPrintable(opened.error));
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const QDateTime in = QDateTime::fromSecsSinceEpoch(it.key().second * 3600, Qt::UTC);
            const QString what = it.key().first + QStringLiteral(" in hour ") + QString::number(it.key().second);
            QVERIFY2(CountOf(*opened.store, it.key().first, in) == it.value(), qPrintable(what));
            // Written at opening, so a reader beside the relay sees them too.
            QVERIFY2(written(it.key().first, it.key().second) == it.value(), qPrintable(what));
        }
    }
    OpenedStore opened = OpenSqliteStore(path, StoreAccess::ReadWrite, settings);
    QVERIFY2(opened.store, qPrintable(opened.error));
    const BatchResult more = Accept(*opened.store,
        { from(Utc(5, 59), "127.0.0.1", "x"), from(Utc(5, 59), "127.0.0.1", "over"), from(Utc(5, 59), "127.0.0.2", "y"),
            from(Utc(6, 30), "2001:db8:1:ffff::1", "z") },
        kLimit);
    QCOMPARE(more.error, QString());
    const QList<std::pair<bool, int>> verdicts { { true, 0 }, { false, 0 }, { true, 4 }, { true, 3 } };
    QList<std::pair<bool, int>> got;
    for (const Verdict& verdict : more.verdicts)
        got << std::pair { verdict.counted, verdict.remaining };
    QCOMPARE(got, verdicts);
}

// Another program that deletes the newest rows lets new ones take ids the
// mark already passed (the relay's purge keeps the newest); those are
// written with their batch, so a kill after them loses none.
void SqliteStoreFile::countsOfRowsAfterTheNewestWereDeleted()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    SqliteSettings settings;
    settings.countsInterval = std::chrono::hours(1);
    OpenedStore killed; // out here, so the child never closes it
    QVERIFY2(KilledAfter([&] {
        killed = OpenSqliteStore(path, StoreAccess::ReadWrite, settings);
        const auto accept = [&](const QDateTime& at, const QByteArray& message) {
            return Accept(*killed.store, { In(at, "127.0.0.1", Parsed(message)) }, 9).error.isEmpty();
        };
        // The rows of 5:10 go; those of 5:40 take their ids again.
        return killed.store && accept(Utc(5, 10), "a") && accept(Utc(5, 11), "b")
            && Sql(path, "DELETE FROM messages") == SQLITE_OK && accept(Utc(5, 40), "c") && accept(Utc(5, 41), "d");
    }),
        "the writer failed before it was killed");
    OpenedStore opened = OpenSqliteStore(path, StoreAccess::ReadWrite, settings);
    QVERIFY2(opened.store, qPrintable(opened.error));
    QCOMPARE(CountOf(*opened.store, "127.0.0.1", Utc(5, 0)), 4);
}

// A writer that takes no more batches still writes the counts of its last
// ones within the interval, for a reader beside it.
void SqliteStoreFile::countsWrittenOnceTheWriterIsQuiet()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    SqliteSettings settings;
    settings.countsInterval = std::chrono::milliseconds(50);
    OpenedStore writer = OpenSqliteStore(path, StoreAccess::ReadWrite, settings);
    QVERIFY2(writer.store, qPrintable(writer.error));
    OpenedStore reader = OpenSqliteStore(path, StoreAccess::ReadOnly, settings);
    QVERIFY2(reader.store, qPrintable(reader.error));
    const QDateTime t = Utc(5, 1);
    for (const char* message : { "a", "b", "c" })
        QCOMPARE(Accept(*writer.store, { In(t, "127.0.0.1", Parsed(message)) }, 9).error, QString());
    QTRY_COMPARE(CountOf(*reader.store, "127.0.0.1", t), 3);
}

void SqliteStoreFile::countsWrittenNowAndThen_data()
{
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<bool>("behind");
    QTest::newRow("an hour apart: behind until a status or the close") << 3600000 << true;
    QTest::newRow("no time apart: with every batch") << 0 << false;
}

// A reader beside the writer reads the counts as last written: the first
// batch's, and those after once the interval passed; the writer's own
// status of the busiest, its close, and the turn of the hour write them.
void SqliteStoreFile::countsWrittenNowAndThen()
{
    QFETCH(int, intervalMs);
    QFETCH(bool, behind);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    SqliteSettings settings;
    settings.countsInterval = std::chrono::milliseconds(intervalMs);
    OpenedStore writer = OpenSqliteStore(path, StoreAccess::ReadWrite, settings);
    QVERIFY2(writer.store, qPrintable(writer.error));
    OpenedStore reader = OpenSqliteStore(path, StoreAccess::ReadOnly, settings);
    QVERIFY2(reader.store, qPrintable(reader.error));
    using Busiest = QList<std::pair<QString, int>>;
    const QDateTime t = Utc(5, 1);

    QCOMPARE(Accept(*writer.store, { In(t, "127.0.0.1", Parsed("a")) }, 9).error, QString());
    QCOMPARE(StatusOf(*reader.store, t).busiest, (Busiest { { "127.0.0.1", 1 } })); // the first batch's, written
    QCOMPARE(Accept(*writer.store, { In(t, "127.0.0.1", Parsed("b")), In(t, "127.0.0.2", Parsed("c")) }, 9).error,
        QString());
    QCOMPARE(CountOf(*writer.store, "127.0.0.1", t), 2);
    const Busiest first { { "127.0.0.1", 1 } };
    const Busiest all { { "127.0.0.1", 2 }, { "127.0.0.2", 1 } };
    QCOMPARE(StatusOf(*reader.store, t).busiest, behind ? first : all);
    QCOMPARE(StatusOf(*writer.store, t).busiest, all);
    QCOMPARE(StatusOf(*reader.store, t).busiest, all);

    QCOMPARE(Accept(*writer.store, { In(t, "127.0.0.2", Parsed("d")) }, 9).error, QString());
    const Busiest closed { { "127.0.0.1", 2 }, { "127.0.0.2", 2 } };
    QCOMPARE(StatusOf(*reader.store, t).busiest, behind ? all : closed);
    writer.store.reset();
    QCOMPARE(StatusOf(*reader.store, t).busiest, closed);

    // Two hours on, the writer forgets the counts of hour 5: written first.
    writer = OpenSqliteStore(path, StoreAccess::ReadWrite, settings);
    QVERIFY2(writer.store, qPrintable(writer.error));
    for (const QDateTime& at : { Utc(5, 2), Utc(5, 3), Utc(7, 0) })
        QCOMPARE(Accept(*writer.store, { In(at, "127.0.0.3", Parsed("e")) }, 9).error, QString());
    writer.store.reset();
    QCOMPARE(CountOf(*reader.store, "127.0.0.3", Utc(5, 0)), 2);
    QCOMPARE(CountOf(*reader.store, "127.0.0.3", Utc(7, 0)), 1);
}

// A message's row sums up its parts after every claim, response and
// receipt: its state, the most attempts of a part, the SMSC's ids in part
// order, the last error and when it was first submitted, accepted, finished.
// A message of one part follows it without its parts being read again, so
// one goes through retries and a submit that never left as well.
void SqliteStoreFile::messageRowFollowsItsParts()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.db"));
    OpenedStore opened = OpenStore(path, StoreAccess::ReadWrite);
    QVERIFY2(opened.store, qPrintable(opened.error));
    Store& store = *opened.store;
    const QDateTime t = Utc(5, 0);
    const BatchResult accepted
        = Accept(store, { Queued(t, "two parts", 2), Queued(t, "one part", 1), Queued(t, "one part, retried", 1) }, 5,
            MessageState::Queued);
    QCOMPARE(accepted.error, QString());
    const auto row = [&](int message) {
        const QByteArray query = "SELECT state || ' ' || attempts || ' ' || quote(smsc_id) || ' ' || quote(last_error) "
                                 "|| ' ' || quote(submitted_at - "
            + QByteArray::number(t.toSecsSinceEpoch()) + ") || ' ' || quote(smsc_accepted_at - "
            + QByteArray::number(t.toSecsSinceEpoch()) + ") || ' ' || quote(finished_at - "
            + QByteArray::number(t.toSecsSinceEpoch())
            + ") FROM messages WHERE id = " + QByteArray::number(accepted.verdicts[message].id);
        return SqlText(path, query.constData()).trimmed();
    };
    QCOMPARE(row(0), QByteArray("queued 0 NULL NULL NULL NULL NULL"));
    QCOMPARE(row(2), QByteArray("queued 0 NULL NULL NULL NULL NULL"));

    const QList<PartToSend> claimed = Claim(store, "relay-a", t.addSecs(1));
    QCOMPARE(claimed.size(), 4);
    QCOMPARE(row(0), QByteArray("submitted 1 NULL NULL 1 NULL NULL"));
    QCOMPARE(row(2), QByteArray("submitted 1 NULL NULL 1 NULL NULL"));

    DeliveryTurn turn;
    turn.settlements = { { claimed[0].id, PartOutcome::Accepted, "A", t },
        { claimed[1].id, PartOutcome::Retry, "ESME_RTHROTTLED", t.addSecs(30) },
        { claimed[2].id, PartOutcome::Failed, "ESME_RINVDSTADR", t },
        { claimed[3].id, PartOutcome::Retry, "ESME_RTHROTTLED", t.addSecs(30) } };
    QVERIFY(Turn(store, turn, t.addSecs(2)).settled);
    QCOMPARE(row(0), QByteArray("submitted 1 'A' 'ESME_RTHROTTLED' 1 NULL NULL"));
    QCOMPARE(row(1), QByteArray("failed 1 NULL 'ESME_RINVDSTADR' 1 NULL 2"));
    QCOMPARE(row(2), QByteArray("submitted 1 NULL 'ESME_RTHROTTLED' 1 NULL NULL"));

    const QList<PartToSend> again = Claim(store, "relay-a", t.addSecs(30));
    QCOMPARE(again.size(), 2);
    QCOMPARE(row(0), QByteArray("submitted 2 'A' 'ESME_RTHROTTLED' 1 NULL NULL"));
    QCOMPARE(row(2), QByteArray("submitted 2 NULL 'ESME_RTHROTTLED' 1 NULL NULL"));
    QVERIFY(Settle(store, again[0].id, PartOutcome::Accepted, "B", t, t.addSecs(31)));
    QCOMPARE(row(0), QByteArray("smsc_accepted 2 'A B' 'ESME_RTHROTTLED' 1 31 NULL"));
    // Never sent: the attempt is not counted, and its error is the last.
    QVERIFY(Settle(store, again[1].id, PartOutcome::Unsent, "link down", t.addSecs(32), t.addSecs(31)));
    QCOMPARE(row(2), QByteArray("submitted 1 NULL 'link down' 1 NULL NULL"));
    const QList<PartToSend> third = Claim(store, "relay-a", t.addSecs(32));
    QCOMPARE(third.size(), 1);
    QCOMPARE(third[0].attempts, 2);
    QCOMPARE(row(2), QByteArray("submitted 2 NULL 'link down' 1 NULL NULL"));
    QVERIFY(Settle(store, third[0].id, PartOutcome::Accepted, "C", t, t.addSecs(33)));
    QCOMPARE(row(2), QByteArray("smsc_accepted 2 'C' 'link down' 1 33 NULL"));

    QCOMPARE(Receipt(store, "A", true, t.addSecs(40)), 1);
    QCOMPARE(row(0), QByteArray("smsc_accepted 2 'A B' 'ESME_RTHROTTLED' 1 31 NULL"));
    QCOMPARE(Receipt(store, "B", true, t.addSecs(41)), 1);
    QCOMPARE(row(0), QByteArray("delivered 2 'A B' 'ESME_RTHROTTLED' 1 31 41"));
    QCOMPARE(row(1), QByteArray("failed 1 NULL 'ESME_RINVDSTADR' 1 NULL 2"));
    QCOMPARE(Receipt(store, "C", false, t.addSecs(42)), 1);
    QCOMPARE(row(2), QByteArray("failed 2 'C' 'UNDELIV' 1 NULL 42"));
}

// A database of its own on the test's server for each test, so no test meets another's rows.
QString FreshDatabase(const PostgresServer& server)
{
    static int made = 0;
    const QString name = QStringLiteral("store_%1").arg(++made);
    PGconn* admin = PQconnectdb(server.Uri().toUtf8().constData());
    // A name of our own making; CREATE DATABASE takes no parameters.
    PGresult* result = PQexec(admin, ("CREATE DATABASE " + name).toUtf8().constData());
    if (PQresultStatus(result) != PGRES_COMMAND_OK)
        qWarning("cannot make a database: %s", PQerrorMessage(admin));
    PQclear(result);
    PQfinish(admin);
    QString uri = server.Uri();
    return uri.replace(QStringLiteral(":///postgres?"), QStringLiteral(":///%1?").arg(name));
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    PostgresServer server;
    if (!server.Start()) {
        qWarning("cannot start a PostgreSQL server: %s", qPrintable(server.Error()));
        return 1;
    }
    // Each backend: its name and where a fresh store of it lives.
    const std::pair<const char*, Backend> backends[] {
        { "sqlite", [](const QTemporaryDir& dir) { return dir.filePath(QStringLiteral("store.db")); } },
        { "postgresql", [&server](const QTemporaryDir&) { return FreshDatabase(server); } },
    };
    int failed = 0;
    for (const auto& [name, backend] : backends) {
        qInfo("backend %s", name);
        StoreContract contract(backend);
        failed += QTest::qExec(&contract, argc, argv);
    }
    SqliteStoreFile file;
    failed += QTest::qExec(&file, argc, argv);
    return failed == 0 ? 0 : 1;
}

#include "tst_store.moc"
