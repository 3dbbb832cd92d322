// The SQLite store's class, shared by the files that implement it: opening and reads, batching, delivery.
#pragma once

#include "store/sqlite/connection.h"
#include "store/sqlite/guards.h"
#include "store/sqlite/sqlitestore.h"

#include <QHash>

#include <array>
#include <chrono>
#include <optional>
#include <span>

namespace relay_server::sqlite {

// Rows of one insert statement: SQLite's cost per statement, spread over
// this many, leaves each request's insert a quarter cheaper.
inline constexpr int kInsertRows = 16;
inline constexpr int kInsertParameters = 8; // each row's

// `head` and `rows` rows of values, row r taking parameters from
// r * parameters + 1 on; `row` makes one row's text from `p`, where p(n) is
// the row's n-th parameter ("?N").
template <typename Row> QByteArray ValueRows(QByteArray head, int rows, int parameters, const Row& row)
{
    for (int r = 0; r < rows; ++r) {
        const auto p = [r, parameters](int n) -> QByteArray { return "?" + QByteArray::number(r * parameters + n); };
        if (r > 0)
            head += ", ";
        head += "(" + row(p) + ")";
    }
    return head;
}

// An insert of `rows` messages; row r takes parameters 8r+1 to 8r+8.
QByteArray InsertMessages(int rows);

// Counts set by one statement: a batch from many clients raises as many
// counts as it holds requests. Bound as plain parameters: reading the same
// values out of one JSON text cost SQLite twice the writing of the rows.
inline constexpr int kCountRows = 16;
inline constexpr int kCountParameters = 3; // each row's: address, hour, count

// Sets the counts of `rows` addresses and hours; row r takes parameters
// 3r+1 to 3r+3.
QByteArray SetCounts(int rows);

// Parts queued by one insert statement, as for messages.
inline constexpr int kPartRows = 16;
inline constexpr int kPartParameters = 4; // each row's: message, number, total, time

// An insert of `rows` queued parts; row r takes parameters 4r+1 to 4r+4.
QByteArray InsertQueuedParts(int rows);

// Statements that must keep to their indexes on a store of millions of
// rows (SqliteQueryPlans() shows how SQLite runs them).
// The claim walks the parts still waiting, oldest first.
inline constexpr char kDueParts[]
    = "SELECT p.id, p.message_id, p.number, p.total, p.reference, p.attempts, m.accepted_at, m.recipient, "
      "m.form, m.sender, m.message, p.smsc_id, p.last_error FROM parts p JOIN messages m ON m.id = p.message_id "
      "WHERE p.state IN ('queued', 'submitted') "
      "AND CASE p.state WHEN 'queued' THEN p.not_before ELSE p.lease_until END <= ?1 "
      "ORDER BY p.id LIMIT ?2";
// Messages by state as message_counts holds them: every row up to last_id.
inline constexpr char kStoredCounts[]
    = "SELECT queued, submitted, smsc_accepted, delivered, failed, recorded, last_id FROM message_counts WHERE one = 1";
// Adds this transaction's moves (parameters in kAllStates order) and, for a
// batch, its last row.
inline constexpr char kWriteCounts[]
    = "UPDATE message_counts SET queued = queued + ?1, submitted = submitted + ?2, "
      "smsc_accepted = smsc_accepted + ?3, delivered = delivered + ?4, failed = failed + ?5, "
      "recorded = recorded + ?6, last_id = coalesce(?7, last_id) WHERE one = 1";
// Rows between two ids by state: those another program added past the counted ones.
inline constexpr char kCountBetween[]
    = "SELECT state, count(*), max(id) FROM messages WHERE id > ?1 AND id < ?2 GROUP BY state";
// The first row from an id on, for the purge's bound.
inline constexpr char kRowFrom[] = "SELECT id, accepted_at FROM messages WHERE id >= ?1 ORDER BY id LIMIT 1";
// Finished messages last changed before ?1, oldest first, below the id ?4.
inline constexpr char kPurgeMessages[]
    = "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE id < ?4 "
      "AND (state = 'delivered' OR state = 'failed' OR state = 'recorded') AND changed_at < ?1 "
      "AND (?3 = 0 OR id <= (SELECT last_id FROM export_mark WHERE one = 1)) ORDER BY id LIMIT ?2)";
// The queued parts of messages still waiting that were accepted before ?1,
// through the parts waiting: the messages' history is left out.
inline constexpr char kExpireQueued[]
    = "UPDATE parts SET state = 'failed', last_error = ?2 || coalesce(': ' || last_error, ''), "
      "changed_at = ?3 WHERE state = 'queued' AND message_id IN "
      "(SELECT m.id FROM parts w CROSS JOIN messages m ON m.id = w.message_id "
      "WHERE w.state IN ('queued', 'submitted') AND m.state IN ('queued', 'submitted') AND m.accepted_at < ?1) "
      "RETURNING message_id";
inline constexpr char kCountOf[] = "SELECT count FROM hourly_counts WHERE address = ?1 AND hour = ?2";
inline constexpr char kBusiest[]
    = "SELECT address, count FROM hourly_counts WHERE hour = ?1 ORDER BY count DESC, address LIMIT ?2";
inline constexpr char kPurgeCounts[] = "DELETE FROM hourly_counts WHERE (hour, address) IN "
                                       "(SELECT hour, address FROM hourly_counts WHERE hour < ?1 LIMIT ?2)";
inline constexpr char kReceiptMatch[]
    = "UPDATE parts SET state = ?2, last_error = CASE WHEN ?2 = 'failed' THEN ?3 ELSE last_error END, "
      "changed_at = ?4 WHERE smsc_id = ?1 AND state = 'smsc_accepted' RETURNING message_id";

class SqliteStore final : public Store {
public:
    ~SqliteStore() override;
    QString Open(const QString& path, StoreAccess access, const SqliteSettings& settings);
    bool WhenChecked(std::function<void(const QString&)> checked) override;

    void AcceptBatch(const QList<Incoming>& batch, int limit, MessageState initial, BatchDone done) override;
    void ReplayBatch(const QList<Incoming>& batch, MessageState initial, const QString& journal, qint64 lastId,
        BatchDone done) override;
    void ReadJournalMark(const QString& journal, std::function<void(qint64)> done) override;
    void ReadCount(const QString& address, const QDateTime& now, std::function<void(int)> done) override
    {
        done(KnownCount({ address, HourOf(now) }));
    }
    void ReadAfter(qint64 after, int max, Rows done) override;
    void ReadExportMark(std::function<void(qint64)> done) override;
    void RecordExportMark(qint64 id, std::function<void(bool)> done) override { done(m_recordMark.Bind(1, id).Run()); }
    void SetState(qint64 id, MessageState state, const QString& detail, const QDateTime& when,
        std::function<void(bool)> done) override;
    void Purge(const QDateTime& before, int max, bool keepUnexported, std::function<void(int)> done) override;
    // The busiest as committed: with a top to show, the counts are written first.
    void ReadStatus(const QDateTime& now, int top, std::function<void(const StoreStatus&, bool)> done) override;
    void ClaimParts(
        const QString& relay, int max, const QDateTime& now, std::chrono::seconds lease, Parts done) override;
    void SettlePart(qint64 part, PartOutcome outcome, const QString& detail, const QDateTime& when,
        const QDateTime& now, std::function<void(bool)> done) override
    {
        SettleParts({ Settlement { part, outcome, detail, when } }, now, std::move(done));
    }
    // All in one transaction.
    void SettleParts(
        const QList<Settlement>& settlements, const QDateTime& now, std::function<void(bool)> done) override;
    void RecordReceipt(const QString& smscId, bool delivered, const QString& detail, const QDateTime& now,
        std::function<void(int)> done) override
    {
        RecordReceipts({ ReceiptRecord { smscId, delivered, detail } }, now,
            [done = std::move(done)](const QList<int>& matched) { done(matched.value(0, -1)); });
    }
    // All in one transaction: none is recorded when one cannot be.
    void RecordReceipts(const QList<ReceiptRecord>& receipts, const QDateTime& now,
        std::function<void(const QList<int>&)> done) override;
    // One transaction when every part of the turn can be written.
    void WriteDeliveryTurn(
        const DeliveryTurn& turn, const QDateTime& now, std::function<void(const DeliveryTurnDone&)> done) override;
    void ReleaseClaims(const QString& relay, const QDateTime& now, std::function<void(int)> done) override;
    void ExpireQueued(const QDateTime& acceptedBefore, const QString& reason, const QDateTime& now,
        std::function<void(int)> done) override;
    void RecordLink(const LinkStatus& link, std::function<void(bool)> done) override;

private:
    // Runs `body` in one write transaction; false, rolled back, when any step fails.
    template <typename Body> bool Transaction(Body body)
    {
        if (!Begin())
            return false;
        if (body() && WriteStateCounts() && Commit())
            return true;
        Rollback();
        return false;
    }
    // The writer's transactions, prepared once: SQLite parsed each anew
    // through sqlite3_exec, which cost a delivery turn more than a part's
    // claim. IMMEDIATE takes the write lock first.
    bool Begin() { return m_begin.Run(); }
    bool Commit() { return m_commit.Run(); }
    void Rollback() { m_rollback.Run(); }
    // Each message of `ids` takes the state its parts add up to.
    bool Follow(const QList<qint64>& ids, qint64 now, const QString& error);
    // What a message's parts add up to, one part at a time.
    struct PartsSum {
        void Add(QByteArrayView state, qint64 tried, std::optional<QByteArrayView> smscId,
            std::optional<QByteArrayView> error, qint64 changed);
        int parts = 0;
        int failed = 0;
        int delivered = 0;
        int accepted = 0; // or delivered
        qint64 attempts = 0;
        QByteArray ids; // the parts' SMSC ids, by a space
        bool anyId = false;
        QByteArray lastError; // of a failed part before others, the latest first, the first part on a tie
        bool anyError = false;
        bool errorFailed = false;
        qint64 errorChanged = 0;
    };
    // Message `id` takes the state `sum` says; `error`, when given, is its last error.
    bool FollowSum(qint64 id, const PartsSum& sum, qint64 now, const QString& error);
    // The steps of delivery's writes, inside a transaction.
    bool ClaimRows(const QString& relay, int max, qint64 at, std::chrono::seconds lease, QList<PartToSend>* parts);
    bool SettleRows(const QList<Settlement>& settlements, qint64 at);
    bool ReceiptRows(const QList<ReceiptRecord>& receipts, qint64 at, QList<int>* matched);
    // A message just stored queued, for the parts its text takes.
    struct QueuedMessage {
        qint64 id = 0;
        int parts = 0;
        qint64 at = 0;
    };
    // Queues each message's parts, kPartRows to a statement.
    bool InsertParts(std::span<const QueuedMessage> messages);

    QString LastError() const { return QString::fromUtf8(sqlite3_errmsg(m_db.get())); }
    bool Exec(const char* sql) { return sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool ReadInt(const char* sql, qint64* value);
    bool PrepareAll(bool writer);
    bool PrepareDelivery(sqlite3* db);
    using HourKey = std::pair<QString, qint64>; // address, hour
    // The count as committed: from memory once this relay has written it.
    int KnownCount(const HourKey& key);
    int Count(const QString& address, qint64 hour);
    // A batch's count for one count key and hour: as committed before the
    // batch and with it, and the key as stored.
    struct HourCount;
    struct Tally {
        int before = 0;
        int now = 0;
        QByteArray key;
        HourCount* held = nullptr; // its count in memory, none till the batch commits
        bool taken = false; // set up, by the batch's first request of it
    };
    // Inside a transaction: every count committed but not written yet, and
    // `batch`'s, with `mark` as the last message they include.
    bool WriteCounts(const QHash<HourKey, Tally>& batch, qint64 mark);
    // After the commit of a WriteCounts.
    void CountsWritten(qint64 mark);
    // The counts not written yet, in a transaction of their own.
    bool FlushCounts();
    // At opening: the messages after the mark counted into their count key
    // and hour, and written with the new mark.
    bool Recount(int ipv6PrefixLength);
    // Empty, or why the counts cannot be read.
    QString KeepStateCounts();
    using StateArray = std::array<qint64, std::size(kAllStates)>;
    // Adds the counts message_counts holds; its last_id in `lastId`.
    bool ReadStoredCounts(StateArray* counts, qint64* lastId);
    // Adds the rows between ids `after` and `below` by state; the largest id
    // met in `last`, left as it was when there is none.
    bool CountBetween(qint64 after, qint64 below, StateArray* counts, qint64* last);
    // Writes this transaction's moves to message_counts, inside it; a
    // batch's rows took ids `firstId` to `lastId` (0 for none).
    bool WriteStateCounts(qint64 firstId = 0, qint64 lastId = 0);
    // The largest message id, 0 in an empty table.
    bool NewestId(qint64* id);
    // The id below which the purge looks: the first row accepted at `at` or
    // later, of those up to `newest`; newest + 1 when none is.
    bool FirstAcceptedFrom(qint64 at, qint64 newest, qint64* id);
    static int Committed(void* store, sqlite3* db, const char* name, int pages);

    StoreLock m_lock; // before the connection: closing its descriptor first would drop SQLite's locks
    StateCounts m_counts; // before the connection, whose hooks and triggers use it
    bool m_keepingCounts = false; // false for a reader, which reads message_counts each time
    std::unique_ptr<sqlite3, DbClose> m_db; // first, so the statements are finalized before it closes
    QString m_path;
    Statement m_count;
    // [n - 1] inserts n rows: the last rows of a batch go in one statement,
    // not one each, which cost a batch of 63 an eighth more per request.
    std::array<Statement, kInsertRows> m_insert;
    std::array<Statement, kCountRows> m_setCounts; // [n - 1] sets n counts
    Statement m_readJournalMark;
    Statement m_recordJournalMark;
    // Recorded by the next AcceptBatch, in its transaction: a replay's.
    std::optional<std::pair<QString, qint64>> m_journalMark;
    // The hourly counts this relay committed, this hour's and the last: it
    // alone writes the store (StoreLock), so they are the store's, and a
    // batch reads none of them back. The table has `written`, which is
    // behind `count` until the next write.
    struct HourCount {
        int count = 0;
        int written = 0;
        QByteArray key; // as stored: made once, not at every batch or write
    };
    QHash<HourKey, HourCount> m_hourCounts;
    qint64 m_countsHour = 0; // the hour the counts were last pruned at
    // The written counts include every message up to this id (counts_mark).
    qint64 m_countsMark = 0;
    // The largest message id there is, or more once a purge took the
    // newest: a new row takes the largest plus one.
    qint64 m_lastId = 0;
    std::chrono::steady_clock::time_point m_countsWrittenAt;
    std::chrono::milliseconds m_countsInterval = kDefaultCountsInterval;
    bool m_writing = false; // opened to write, its counts recounted
    // A write of the counts is due by the clock: a relay gone quiet still
    // writes the last batches' counts within the interval.
    bool m_flushArmed = false;
    Statement m_recordCountsMark;
    Statement m_readAfter;
    Statement m_readMark;
    Statement m_recordMark;
    Statement m_setState;
    Statement m_begin;
    Statement m_commit;
    Statement m_rollback;
    Statement m_purgeMessages;
    Statement m_purgeCounts;
    Statement m_storedCounts;
    Statement m_countBetween;
    Statement m_writeCounts;
    Statement m_rowFrom;
    Statement m_lastRow;
    Statement m_busiest;
    Statement m_links;
    std::array<Statement, kPartRows> m_insertParts; // [n - 1] inserts n parts
    Statement m_due;
    Statement m_claim;
    Statement m_followParts;
    Statement m_follow;
    Statement m_settling; // the part's message while it is submitted
    Statement m_settle;
    Statement m_failSiblings;
    Statement m_receipt;
    Statement m_release;
    Statement m_expire;
    Statement m_recordLink;
    Checkpointer m_checkpointer; // so it stops before the loop's connection closes
    // Where a check's end and the timed write of the counts are posted;
    // outlives the check's thread.
    QObject m_context;
    std::unique_ptr<IntegrityCheck> m_check; // while one goes on beside the relay
};

} // namespace relay_server::sqlite
