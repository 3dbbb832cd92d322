// The SQLite store's class, shared by the files that implement it: opening and reads, batching, delivery.
#pragma once

#include "store/sqlite/connection.h"
#include "store/sqlite/sqlitestore.h"

namespace relay_server::sqlite {

// Rows of one insert statement: SQLite's cost per statement, spread over
// this many, leaves each request's insert a quarter cheaper.
inline constexpr int kInsertRows = 16;
inline constexpr int kInsertParameters = 8; // each row's

// An insert of `rows` messages; row r takes parameters 8r+1 to 8r+8.
QByteArray InsertMessages(int rows);

class SqliteStore final : public Store {
public:
    QString Open(const QString& path, StoreAccess access);

    void AcceptBatch(const QList<Incoming>& batch, int limit, MessageState initial, BatchDone done) override;
    void ReadCount(const QString& address, const QDateTime& now, std::function<void(int)> done) override
    {
        done(Count(address, HourOf(now)));
    }
    void ReadAfter(qint64 after, int max, Rows done) override;
    void ReadExportMark(std::function<void(qint64)> done) override;
    void RecordExportMark(qint64 id, std::function<void(bool)> done) override { done(m_recordMark.Bind(1, id).Run()); }
    void SetState(qint64 id, MessageState state, const QString& detail, const QDateTime& when,
        std::function<void(bool)> done) override;
    void Purge(const QDateTime& before, int max, bool keepUnexported, std::function<void(int)> done) override;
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
        std::function<void(int)> done) override;
    void ReleaseClaims(const QString& relay, const QDateTime& now, std::function<void(int)> done) override;
    void ExpireQueued(const QDateTime& acceptedBefore, const QString& reason, const QDateTime& now,
        std::function<void(int)> done) override;
    void RecordLink(const LinkStatus& link, std::function<void(bool)> done) override;

private:
    // Runs `body` in one write transaction; false, rolled back, when any step fails.
    template <typename Body> bool Transaction(Body body)
    {
        if (!Exec("BEGIN IMMEDIATE"))
            return false;
        if (body() && Exec("COMMIT"))
            return true;
        Exec("ROLLBACK");
        return false;
    }
    // Each message of `ids` takes the state its parts add up to.
    bool Follow(const QList<qint64>& ids, qint64 now, const QString& error);

    QString LastError() const { return QString::fromUtf8(sqlite3_errmsg(m_db.get())); }
    bool Exec(const char* sql) { return sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool ReadInt(const char* sql, qint64* value);
    bool PrepareAll(bool writer);
    bool PrepareDelivery(sqlite3* db);
    int Count(const QString& address, qint64 hour);

    std::unique_ptr<sqlite3, DbClose> m_db; // first, so the statements are finalized before it closes
    Statement m_count;
    Statement m_insert;
    Statement m_insertMany; // kInsertRows at once
    Statement m_setCount;
    Statement m_readAfter;
    Statement m_readMark;
    Statement m_recordMark;
    Statement m_setState;
    Statement m_purgeMessages;
    Statement m_purgeCounts;
    Statement m_byState;
    Statement m_busiest;
    Statement m_links;
    Statement m_insertPart;
    Statement m_due;
    Statement m_claim;
    Statement m_follow;
    Statement m_settle;
    Statement m_failSiblings;
    Statement m_receipt;
    Statement m_release;
    Statement m_expire;
    Statement m_recordLink;
    Checkpointer m_checkpointer; // last, so it stops before the loop's connection closes
};

} // namespace relay_server::sqlite
