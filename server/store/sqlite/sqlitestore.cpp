#include "store/sqlite/sqlitestore.h"

#include <QFile>
#include <QHash>
#include <QVarLengthArray>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sqlite3.h>
#include <thread>

namespace relay_server {

namespace {

// WAL lets a reader (--status, a backup) work beside the relay without
// blocking it; only another writer can hold the relay up, such as someone
// editing the file with the sqlite3 shell. The relay waits that long for it,
// in its loop, before the batch fails and is answered as not counted.
constexpr int kBusyTimeoutMs = 2000;

// One entry per schema step: kMigrations[n] takes a store from version n to
// n + 1, in one transaction with the version it reaches.
const char* const kMigrations[] = {
    // 0 -> 1: the first schema. Times are seconds since 1970 (UTC); the
    // request's fields are kept as the bytes that arrived (Windows-1251).
    R"sql(
CREATE TABLE messages (
    id INTEGER PRIMARY KEY,
    accepted_at INTEGER NOT NULL,
    address TEXT NOT NULL,
    recipient BLOB NOT NULL,
    form TEXT NOT NULL CHECK (form IN ('button', 'enter')),
    sender BLOB NOT NULL,
    message BLOB NOT NULL,
    state TEXT NOT NULL
        CHECK (state IN ('queued', 'submitted', 'smsc_accepted', 'delivered', 'failed', 'recorded')),
    smsc_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    submitted_at INTEGER,
    smsc_accepted_at INTEGER,
    finished_at INTEGER,
    changed_at INTEGER NOT NULL
);
CREATE INDEX messages_by_state ON messages (state, changed_at);
CREATE TABLE hourly_counts (
    address TEXT NOT NULL,
    hour INTEGER NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY (address, hour)
) WITHOUT ROWID;
CREATE INDEX hourly_counts_by_hour ON hourly_counts (hour, count);
CREATE TABLE export_mark (
    one INTEGER PRIMARY KEY CHECK (one = 1),
    last_id INTEGER NOT NULL
);
INSERT INTO export_mark VALUES (1, 0);
)sql",
    // 1 -> 2: delivery. A message goes as one or more SMS parts, each
    // submitted, accepted and receipted on its own; the message's state
    // follows its parts'. A claim is a lease: a relay that dies mid-submit
    // leaves parts that become due again once it runs out.
    R"sql(
CREATE TABLE parts (
    id INTEGER PRIMARY KEY,
    message_id INTEGER NOT NULL,
    number INTEGER NOT NULL,
    total INTEGER NOT NULL,
    reference INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('queued', 'submitted', 'smsc_accepted', 'delivered', 'failed')),
    smsc_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    not_before INTEGER NOT NULL,
    claimed_by TEXT,
    lease_until INTEGER,
    changed_at INTEGER NOT NULL,
    UNIQUE (message_id, number)
);
-- The claim walks the parts still waiting, oldest first; the others may
-- be a month of history, so they are left out of the index it walks.
CREATE INDEX parts_waiting ON parts (id) WHERE state IN ('queued', 'submitted');
CREATE INDEX parts_by_smsc_id ON parts (smsc_id) WHERE smsc_id IS NOT NULL;
CREATE TRIGGER parts_go_with_their_message AFTER DELETE ON messages
BEGIN
    DELETE FROM parts WHERE message_id = old.id;
END;
CREATE TABLE links (
    relay TEXT PRIMARY KEY,
    bound INTEGER NOT NULL,
    detail TEXT NOT NULL,
    since INTEGER NOT NULL,
    in_flight INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql",
    // 2 -> 3: the state checks as comparisons. SQLite checks "IN" over more
    // than two values through a temporary b-tree built for every row written,
    // which cost an insert four times its own work. The tables are rebuilt
    // with the same columns and rows (ids kept); dropping them takes their
    // indexes and trigger, made again after.
    R"sql(
CREATE TABLE messages_v3 (
    id INTEGER PRIMARY KEY,
    accepted_at INTEGER NOT NULL,
    address TEXT NOT NULL,
    recipient BLOB NOT NULL,
    form TEXT NOT NULL CHECK (form IN ('button', 'enter')),
    sender BLOB NOT NULL,
    message BLOB NOT NULL,
    state TEXT NOT NULL CHECK (state = 'queued' OR state = 'submitted' OR state = 'smsc_accepted'
        OR state = 'delivered' OR state = 'failed' OR state = 'recorded'),
    smsc_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    submitted_at INTEGER,
    smsc_accepted_at INTEGER,
    finished_at INTEGER,
    changed_at INTEGER NOT NULL
);
INSERT INTO messages_v3 SELECT * FROM messages;
DROP TABLE messages;
ALTER TABLE messages_v3 RENAME TO messages;
CREATE INDEX messages_by_state ON messages (state, changed_at);
CREATE TABLE parts_v3 (
    id INTEGER PRIMARY KEY,
    message_id INTEGER NOT NULL,
    number INTEGER NOT NULL,
    total INTEGER NOT NULL,
    reference INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state = 'queued' OR state = 'submitted' OR state = 'smsc_accepted'
        OR state = 'delivered' OR state = 'failed'),
    smsc_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    not_before INTEGER NOT NULL,
    claimed_by TEXT,
    lease_until INTEGER,
    changed_at INTEGER NOT NULL,
    UNIQUE (message_id, number)
);
INSERT INTO parts_v3 SELECT * FROM parts;
DROP TABLE parts;
ALTER TABLE parts_v3 RENAME TO parts;
CREATE INDEX parts_waiting ON parts (id) WHERE state IN ('queued', 'submitted');
CREATE INDEX parts_by_smsc_id ON parts (smsc_id) WHERE smsc_id IS NOT NULL;
CREATE TRIGGER parts_go_with_their_message AFTER DELETE ON messages
BEGIN
    DELETE FROM parts WHERE message_id = old.id;
END;
)sql",
};
static_assert(std::size(kMigrations) == kSqliteSchemaVersion);

const char* const kFinalStates = "('delivered', 'failed', 'recorded')";

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// A checkpoint copies the log's pages back into the database file and syncs
// both: over 15 ms of waiting for the disk here, every thousand pages, which
// on the loop held up every reply behind it. A thread does the copying and
// its syncs instead, on a connection of its own, asked after each commit
// that leaves this many pages in the log; a passive checkpoint never blocks
// the loop's commits.
constexpr int kCheckpointPages = 1000;
// The log starts again from its beginning only when a commit finds all of it
// copied, which the loop's commits during the thread's copy prevent. So once
// it holds this many pages (16 MB of 4 KiB pages) and the thread has copied,
// the loop copies the few pages written since itself: one short sync of its
// own every four thousand pages.
constexpr int kRestartPages = 4000;
// Past this many (64 MB) the loop checkpoints whatever the thread does,
// which bounds the log.
constexpr int kCheckpointOnLoopPages = 16000;

class Checkpointer {
public:
    Checkpointer() = default;
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;
    ~Checkpointer() { Stop(); }

    // False when the store's file cannot be opened a second time.
    bool Start(const QByteArray& path)
    {
        sqlite3* db = nullptr;
        const int opened = sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        m_db.reset(db);
        if (opened != SQLITE_OK)
            return false;
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        // A connection takes up the log only with its first read; a
        // checkpoint before that does nothing.
        if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    void Ask()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_asked = true;
        }
        m_wake.notify_one();
    }

    // Whether a copy finished since the last call.
    bool TakeCopied() { return m_copied.exchange(false); }

private:
    void Stop()
    {
        if (!m_thread.joinable())
            return;
        {
            const std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void Run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_quit || m_asked; });
            if (m_quit)
                return;
            m_asked = false;
            lock.unlock();
            // Busy only while another checkpoint runs; the next ask retries.
            if (sqlite3_wal_checkpoint_v2(m_db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr)
                == SQLITE_OK)
                m_copied = true;
            lock.lock();
        }
    }

    std::unique_ptr<sqlite3, DbClose> m_db;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_asked = false;
    bool m_quit = false;
    std::atomic<bool> m_copied = false;
};

// The commit hook of the loop's connection, in place of SQLite's own
// checkpoint on commit.
int AfterCommit(void* checkpointer, sqlite3* db, const char* name, int pages)
{
    if (pages < kCheckpointPages)
        return SQLITE_OK;
    auto* thread = static_cast<Checkpointer*>(checkpointer);
    if (pages >= kCheckpointOnLoopPages || (pages >= kRestartPages && thread->TakeCopied()))
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    else
        thread->Ask();
    return SQLITE_OK;
}

// A prepared statement, reset after each use so it holds no lock.
class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Prepare(sqlite3* db, const QByteArray& sql)
    {
        return sqlite3_prepare_v3(db, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr)
            == SQLITE_OK;
    }
    Statement& Bind(int index, qint64 value)
    {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    Statement& Bind(int index, const QString& text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // An empty QByteArray has no data pointer, which SQLite would store as NULL.
    Statement& BindBlob(int index, const QByteArray& bytes)
    {
        if (bytes.isEmpty())
            sqlite3_bind_zeroblob(m_stmt, index, 0);
        else
            sqlite3_bind_blob(m_stmt, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // Text and bytes that stay put until the statement has run: bound where
    // they lie, with no copy, on the path every request takes.
    Statement& BindInPlace(int index, QByteArrayView utf8)
    {
        sqlite3_bind_text(m_stmt, index, utf8.data(), int(utf8.size()), SQLITE_STATIC);
        return *this;
    }
    Statement& BindBlobInPlace(int index, const QByteArray& bytes)
    {
        if (bytes.isEmpty())
            sqlite3_bind_zeroblob(m_stmt, index, 0);
        else
            sqlite3_bind_blob(m_stmt, index, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
        return *this;
    }
    // An empty text is NULL: "no error" rather than an error without words.
    Statement& BindOrNull(int index, const QString& text)
    {
        if (text.isEmpty()) {
            sqlite3_bind_null(m_stmt, index);
            return *this;
        }
        return Bind(index, text);
    }
    int Step() { return sqlite3_step(m_stmt); }
    // Runs a statement whose rows each give one integer.
    bool Ints(QList<qint64>* values)
    {
        int step = SQLITE_ROW;
        while ((step = Step()) == SQLITE_ROW)
            values->append(Int(0));
        Reset();
        return step == SQLITE_DONE;
    }
    // Runs a statement that gives no rows; true when it ran to the end.
    bool Run()
    {
        const bool ok = Step() == SQLITE_DONE;
        Reset();
        return ok;
    }
    void Reset()
    {
        if (!m_stmt)
            return;
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    qint64 Int(int column) { return sqlite3_column_int64(m_stmt, column); }
    QByteArray Blob(int column)
    {
        return QByteArray(
            static_cast<const char*>(sqlite3_column_blob(m_stmt, column)), sqlite3_column_bytes(m_stmt, column));
    }
    QString Text(int column)
    {
        return QString::fromUtf8(
            reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column)), sqlite3_column_bytes(m_stmt, column));
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Rows of one insert statement: SQLite's cost per statement, spread over
// this many, leaves each request's insert a quarter cheaper.
constexpr int kInsertRows = 16;
constexpr int kInsertParameters = 8; // each row's

// An insert of `rows` messages; row r takes parameters 8r+1 to 8r+8.
QByteArray InsertMessages(int rows)
{
    QByteArray sql = "INSERT INTO messages (accepted_at, address, recipient, form, sender, message, state, last_error, "
                     "finished_at, changed_at) VALUES ";
    for (int r = 0; r < rows; ++r) {
        const auto p = [r](int n) { return "?" + QByteArray::number(r * kInsertParameters + n); };
        if (r > 0)
            sql += ", ";
        sql += "(" + p(1) + ", " + p(2) + ", " + p(3) + ", " + p(4) + ", " + p(5) + ", " + p(6) + ", " + p(7) + ", "
            + p(8) + ", CASE WHEN " + p(7) + " IN ('recorded', 'failed') THEN " + p(1) + " END, " + p(1) + ")";
    }
    return sql;
}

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
        const QDateTime& now, std::function<void(bool)> done) override;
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
    QString Migrate(int from);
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

bool SqliteStore::ReadInt(const char* sql, qint64* value)
{
    Statement statement;
    if (!statement.Prepare(m_db.get(), sql) || statement.Step() != SQLITE_ROW)
        return false;
    *value = statement.Int(0);
    return true;
}

QString SqliteStore::Open(const QString& path, StoreAccess access)
{
    const bool readOnly = access == StoreAccess::ReadOnly;
    // SQLite would create a missing file even to read it; a reader must not.
    if (readOnly && !QFile::exists(path))
        return QStringLiteral("no store at %1").arg(path);
    const int flags
        = SQLITE_OPEN_NOMUTEX | (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags, nullptr);
    m_db.reset(db);
    if (opened != SQLITE_OK)
        return QStringLiteral("cannot open store %1: %2").arg(path, db ? LastError() : QStringLiteral("out of memory"));
    // SQLite falls back to reading a file it may not write; the relay would
    // then fail every commit, so it refuses to start instead.
    if (!readOnly && sqlite3_db_readonly(db, "main") == 1)
        return QStringLiteral("cannot open store %1 for writing").arg(path);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);

    // The first read of the file: a file that is no database fails here.
    qint64 version = 0;
    if (!ReadInt("PRAGMA user_version", &version))
        return QStringLiteral("cannot read store %1: %2").arg(path, LastError());
    if (version > kSqliteSchemaVersion)
        return QStringLiteral("store %1 has schema version %2, newer than this relay's %3; it was left as it is")
            .arg(path)
            .arg(version)
            .arg(kSqliteSchemaVersion);
    if (readOnly) {
        if (version < kSqliteSchemaVersion)
            return QStringLiteral("store %1 has schema version %2; start the relay on it once to bring it to %3")
                .arg(path)
                .arg(version)
                .arg(kSqliteSchemaVersion);
        return PrepareAll(false) ? QString() : QStringLiteral("cannot read store %1: %2").arg(path, LastError());
    }
    if (version == 0) {
        // Version 0 is also every SQLite file that is not ours; checked
        // before anything is written to it.
        qint64 objects = 0;
        if (!ReadInt("SELECT count(*) FROM sqlite_schema", &objects))
            return QStringLiteral("cannot read store %1: %2").arg(path, LastError());
        if (objects > 0)
            return QStringLiteral("store %1 holds tables but no schema version: not a relay store; it was left as "
                                  "it is")
                .arg(path);
    }
    Statement wal;
    if (!wal.Prepare(db, "PRAGMA journal_mode = WAL") || wal.Step() != SQLITE_ROW || wal.Text(0) != u"wal")
        return QStringLiteral("cannot switch store %1 to WAL mode: %2").arg(path, LastError());
    wal.Reset();
    // A commit survives the process being killed; only a power cut or an
    // operating-system crash may take the last moments' commits.
    if (!Exec("PRAGMA synchronous = NORMAL"))
        return QStringLiteral("cannot set up store %1: %2").arg(path, LastError());
    if (const QString error = Migrate(int(version)); !error.isEmpty())
        return QStringLiteral("cannot set up store %1: %2").arg(path, error);
    if (!PrepareAll(true))
        return QStringLiteral("cannot set up store %1: %2").arg(path, LastError());
    // Without the thread SQLite checkpoints on commit, as it does by itself.
    if (m_checkpointer.Start(QFile::encodeName(path)))
        sqlite3_wal_hook(db, AfterCommit, &m_checkpointer);
    return {};
}

QString SqliteStore::Migrate(int from)
{
    for (int version = from; version < kSqliteSchemaVersion; ++version) {
        const QByteArray setVersion = "PRAGMA user_version = " + QByteArray::number(version + 1);
        if (!Exec("BEGIN IMMEDIATE"))
            return LastError();
        if (!Exec(kMigrations[version]) || !Exec(setVersion.constData()) || !Exec("COMMIT")) {
            const QString error = LastError();
            Exec("ROLLBACK");
            return error;
        }
    }
    return {};
}

bool SqliteStore::PrepareAll(bool writer)
{
    sqlite3* db = m_db.get();
    const QByteArray finalStates(kFinalStates);
    const bool readers = m_byState.Prepare(db, "SELECT state, count(*) FROM messages GROUP BY state")
        && m_busiest.Prepare(
            db, "SELECT address, count FROM hourly_counts WHERE hour = ?1 ORDER BY count DESC, address LIMIT ?2")
        && m_count.Prepare(db, "SELECT count FROM hourly_counts WHERE address = ?1 AND hour = ?2")
        && m_readAfter.Prepare(db,
            "SELECT id, accepted_at, address, recipient, form, sender, message FROM messages "
            "WHERE id > ?1 ORDER BY id LIMIT ?2")
        && m_readMark.Prepare(db, "SELECT last_id FROM export_mark WHERE one = 1")
        && m_links.Prepare(db, "SELECT relay, bound, detail, since, in_flight, updated_at FROM links ORDER BY relay");
    if (!readers || !writer)
        return readers;
    return PrepareDelivery(db) && m_insert.Prepare(db, InsertMessages(1))
        && m_insertMany.Prepare(db, InsertMessages(kInsertRows))
        && m_setCount.Prepare(db,
            "INSERT INTO hourly_counts (address, hour, count) VALUES (?1, ?2, ?3) "
            "ON CONFLICT (address, hour) DO UPDATE SET count = excluded.count")
        && m_recordMark.Prepare(db, "UPDATE export_mark SET last_id = max(last_id, ?1) WHERE one = 1")
        && m_setState.Prepare(db,
            "UPDATE messages SET state = ?2, changed_at = ?4, "
            "attempts = attempts + (?2 = 'submitted'), "
            "submitted_at = CASE WHEN ?2 = 'submitted' THEN ?4 ELSE submitted_at END, "
            "smsc_id = CASE WHEN ?2 = 'smsc_accepted' THEN ?3 ELSE smsc_id END, "
            "smsc_accepted_at = CASE WHEN ?2 = 'smsc_accepted' THEN ?4 ELSE smsc_accepted_at END, "
            "last_error = CASE WHEN ?2 = 'failed' THEN ?3 ELSE last_error END, "
            "finished_at = CASE WHEN ?2 IN "
                + finalStates + " THEN ?4 ELSE finished_at END WHERE id = ?1")
        && m_purgeMessages.Prepare(db,
            "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE state IN " + finalStates
                + " AND changed_at < ?1 AND (?3 = 0 OR id <= (SELECT last_id FROM export_mark)) LIMIT ?2)")
        && m_purgeCounts.Prepare(db,
            "DELETE FROM hourly_counts WHERE (address, hour) IN "
            "(SELECT address, hour FROM hourly_counts WHERE hour < ?1 LIMIT ?2)");
}

bool SqliteStore::PrepareDelivery(sqlite3* db)
{
    // A message is failed once a part is, delivered once all are, accepted
    // once all are at least accepted, submitted once a part was tried.
    return m_insertPart.Prepare(db,
               "INSERT INTO parts (message_id, number, total, reference, state, not_before, changed_at) "
               "VALUES (?1, ?2, ?3, ?1 % 256, 'queued', ?4, ?4)")
        && m_due.Prepare(db,
            "SELECT p.id, p.message_id, p.number, p.total, p.reference, p.attempts, m.accepted_at, m.recipient, "
            "m.form, m.sender, m.message FROM parts p JOIN messages m ON m.id = p.message_id "
            "WHERE p.state IN ('queued', 'submitted') "
            "AND CASE p.state WHEN 'queued' THEN p.not_before ELSE p.lease_until END <= ?1 "
            "ORDER BY p.id LIMIT ?2")
        && m_claim.Prepare(db,
            "UPDATE parts SET state = 'submitted', attempts = attempts + 1, claimed_by = ?2, lease_until = ?3, "
            "changed_at = ?4 WHERE id = ?1")
        && m_follow.Prepare(db,
            "UPDATE messages SET state = agg.state, attempts = agg.attempts, smsc_id = agg.ids, "
            "last_error = coalesce(?3, agg.error, messages.last_error), "
            "submitted_at = CASE WHEN agg.attempts > 0 THEN coalesce(submitted_at, ?2) END, "
            "smsc_accepted_at = CASE WHEN agg.state IN ('smsc_accepted', 'delivered') "
            "THEN coalesce(smsc_accepted_at, ?2) END, "
            "finished_at = CASE WHEN agg.state IN ('delivered', 'failed') THEN coalesce(finished_at, ?2) END, "
            "changed_at = ?2 "
            "FROM (SELECT CASE WHEN sum(state = 'failed') > 0 THEN 'failed' "
            "WHEN sum(state = 'delivered') = count(*) THEN 'delivered' "
            "WHEN sum(state IN ('delivered', 'smsc_accepted')) = count(*) THEN 'smsc_accepted' "
            "WHEN max(attempts) > 0 THEN 'submitted' ELSE 'queued' END AS state, "
            "max(attempts) AS attempts, group_concat(smsc_id, ' ') AS ids, "
            "(SELECT last_error FROM parts WHERE message_id = ?1 AND last_error IS NOT NULL "
            "ORDER BY state = 'failed' DESC, changed_at DESC LIMIT 1) AS error "
            "FROM (SELECT * FROM parts WHERE message_id = ?1 ORDER BY number)) AS agg "
            "WHERE messages.id = ?1 AND messages.state <> 'failed'")
        && m_settle.Prepare(db,
            "UPDATE parts SET state = ?2, smsc_id = CASE WHEN ?2 = 'smsc_accepted' THEN ?3 ELSE smsc_id END, "
            "last_error = CASE WHEN ?2 = 'smsc_accepted' THEN last_error ELSE ?3 END, not_before = ?4, "
            "claimed_by = NULL, lease_until = NULL, changed_at = ?5 WHERE id = ?1 AND state = 'submitted' "
            "RETURNING message_id")
        && m_failSiblings.Prepare(db,
            "UPDATE parts SET state = 'failed', last_error = 'another part of the message failed', changed_at = ?2 "
            "WHERE message_id = ?1 AND state = 'queued'")
        && m_receipt.Prepare(db,
            "UPDATE parts SET state = ?2, last_error = CASE WHEN ?2 = 'failed' THEN ?3 ELSE last_error END, "
            "changed_at = ?4 WHERE smsc_id = ?1 AND state = 'smsc_accepted' RETURNING message_id")
        && m_release.Prepare(db,
            "UPDATE parts SET state = 'queued', not_before = ?2, claimed_by = NULL, lease_until = NULL, "
            "changed_at = ?2 WHERE state = 'submitted' AND claimed_by = ?1 RETURNING message_id")
        && m_expire.Prepare(db,
            "UPDATE parts SET state = 'failed', last_error = ?2 || coalesce(': ' || last_error, ''), "
            "changed_at = ?3 WHERE state = 'queued' AND message_id IN "
            "(SELECT id FROM messages WHERE state IN ('queued', 'submitted') AND accepted_at < ?1) "
            "RETURNING message_id")
        && m_recordLink.Prepare(db,
            "INSERT INTO links (relay, bound, detail, since, in_flight, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT (relay) DO UPDATE SET bound = excluded.bound, detail = excluded.detail, "
            "since = excluded.since, in_flight = excluded.in_flight, updated_at = excluded.updated_at");
}

bool SqliteStore::Follow(const QList<qint64>& ids, qint64 now, const QString& error)
{
    QList<qint64> unique = ids;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    for (qint64 id : std::as_const(unique)) {
        if (!m_follow.Bind(1, id).Bind(2, now).BindOrNull(3, error).Run())
            return false;
    }
    return true;
}

void SqliteStore::ClaimParts(
    const QString& relay, int max, const QDateTime& now, std::chrono::seconds lease, Parts done)
{
    const qint64 at = now.toSecsSinceEpoch();
    QList<PartToSend> parts;
    const bool ok = Transaction([&] {
        m_due.Bind(1, at).Bind(2, max);
        int step = SQLITE_ROW;
        while ((step = m_due.Step()) == SQLITE_ROW) {
            PartToSend part;
            part.id = m_due.Int(0);
            part.message = m_due.Int(1);
            part.number = int(m_due.Int(2));
            part.total = int(m_due.Int(3));
            part.reference = int(m_due.Int(4));
            part.attempts = int(m_due.Int(5)) + 1;
            part.acceptedAt = QDateTime::fromSecsSinceEpoch(m_due.Int(6), Qt::UTC);
            part.request = RequestFromFields(m_due.Blob(7), m_due.Blob(10), m_due.Blob(9), FormFromName(m_due.Text(8)));
            parts << part;
        }
        m_due.Reset();
        if (step != SQLITE_DONE)
            return false;
        QList<qint64> messages;
        for (const PartToSend& part : std::as_const(parts)) {
            if (!m_claim.Bind(1, part.id).Bind(2, relay).Bind(3, at + lease.count()).Bind(4, at).Run())
                return false;
            messages << part.message;
        }
        return Follow(messages, at, {});
    });
    done(ok ? parts : QList<PartToSend> {}, ok);
}

void SqliteStore::SettlePart(qint64 part, PartOutcome outcome, const QString& detail, const QDateTime& when,
    const QDateTime& now, std::function<void(bool)> done)
{
    const qint64 at = now.toSecsSinceEpoch();
    const QString state = outcome == PartOutcome::Accepted ? QStringLiteral("smsc_accepted")
        : outcome == PartOutcome::Retry                    ? QStringLiteral("queued")
                                                           : QStringLiteral("failed");
    const QString error = outcome == PartOutcome::Accepted ? QString() : detail;
    done(Transaction([&] {
        QList<qint64> messages;
        m_settle.Bind(1, part).Bind(2, state).Bind(3, detail).Bind(4, when.toSecsSinceEpoch()).Bind(5, at);
        if (!m_settle.Ints(&messages))
            return false;
        for (qint64 message : std::as_const(messages)) {
            if (outcome == PartOutcome::Failed && !m_failSiblings.Bind(1, message).Bind(2, at).Run())
                return false;
        }
        return Follow(messages, at, error);
    }));
}

void SqliteStore::RecordReceipt(
    const QString& smscId, bool delivered, const QString& detail, const QDateTime& now, std::function<void(int)> done)
{
    const qint64 at = now.toSecsSinceEpoch();
    int matched = 0;
    const QString error = delivered ? QString() : detail;
    const bool ok = Transaction([&] {
        QList<qint64> messages;
        m_receipt.Bind(1, smscId).Bind(2, delivered ? QStringLiteral("delivered") : QStringLiteral("failed"));
        m_receipt.Bind(3, detail).Bind(4, at);
        if (!m_receipt.Ints(&messages))
            return false;
        matched = int(messages.size());
        return Follow(messages, at, error);
    });
    done(ok ? matched : -1);
}

void SqliteStore::ReleaseClaims(const QString& relay, const QDateTime& now, std::function<void(int)> done)
{
    const qint64 at = now.toSecsSinceEpoch();
    int released = 0;
    const bool ok = Transaction([&] {
        QList<qint64> messages;
        if (!m_release.Bind(1, relay).Bind(2, at).Ints(&messages))
            return false;
        released = int(messages.size());
        return Follow(messages, at, {});
    });
    done(ok ? released : -1);
}

void SqliteStore::ExpireQueued(
    const QDateTime& acceptedBefore, const QString& reason, const QDateTime& now, std::function<void(int)> done)
{
    const qint64 at = now.toSecsSinceEpoch();
    int expired = 0;
    const bool ok = Transaction([&] {
        QList<qint64> messages;
        if (!m_expire.Bind(1, acceptedBefore.toSecsSinceEpoch()).Bind(2, reason).Bind(3, at).Ints(&messages))
            return false;
        expired = int(messages.size());
        return Follow(messages, at, {});
    });
    done(ok ? expired : -1);
}

void SqliteStore::RecordLink(const LinkStatus& link, std::function<void(bool)> done)
{
    done(m_recordLink.Bind(1, link.relay)
             .Bind(2, link.bound ? 1 : 0)
             .Bind(3, link.detail)
             .Bind(4, link.since.toSecsSinceEpoch())
             .Bind(5, link.inFlight)
             .Bind(6, link.updated.toSecsSinceEpoch())
             .Run());
}

int SqliteStore::Count(const QString& address, qint64 hour)
{
    m_count.Bind(1, address).Bind(2, hour);
    const int step = m_count.Step();
    const int count = step == SQLITE_ROW ? int(m_count.Int(0)) : step == SQLITE_DONE ? 0 : -1;
    m_count.Reset();
    return count;
}

void SqliteStore::AcceptBatch(const QList<Incoming>& batch, int limit, MessageState initial, BatchDone done)
{
    using Key = std::pair<QString, qint64>; // address, hour
    QHash<Key, int> before; // as committed before this batch
    QHash<Key, int> counts; // with this batch's requests
    QList<Verdict> verdicts;
    verdicts.reserve(batch.size());
    const QByteArray state = StateName(initial).toUtf8();
    const QByteArray failed = StateName(MessageState::Failed).toUtf8();
    // Most of a batch is a few addresses, each a run of requests.
    QString lastAddress;
    QByteArray lastAddressUtf8;
    // The rows to insert, in arrival order, kInsertRows to a statement.
    struct Row {
        qsizetype index; // in the batch
        QByteArray address;
    };
    QVarLengthArray<Row, kInsertRows> rows;
    const auto insertRows = [&] {
        for (qsizetype start = 0; start < rows.size();) {
            const bool many = rows.size() - start >= kInsertRows;
            Statement& insert = many ? m_insertMany : m_insert;
            const qsizetype n = many ? kInsertRows : 1;
            for (qsizetype r = 0; r < n; ++r) {
                const Incoming& in = batch[rows[start + r].index];
                const int p = int(r) * kInsertParameters;
                const bool refused = !in.refusal.isEmpty();
                insert.Bind(p + 1, in.time.toSecsSinceEpoch())
                    .BindInPlace(p + 2, rows[start + r].address)
                    .BindBlobInPlace(p + 3, in.request.recipient)
                    .BindInPlace(p + 4, FormName(in.request.form))
                    .BindBlobInPlace(p + 5, in.request.sender)
                    .BindBlobInPlace(p + 6, in.request.message)
                    .BindInPlace(p + 7, refused ? failed : state)
                    .BindOrNull(p + 8, in.refusal);
            }
            if (!insert.Run())
                return false;
            // Rows take ascending ids in the order given: the table's largest
            // plus one each, while this transaction holds the write lock.
            const qint64 last = sqlite3_last_insert_rowid(m_db.get());
            for (qsizetype r = 0; r < n; ++r) {
                const qsizetype index = rows[start + r].index;
                const Incoming& in = batch[index];
                const qint64 id = last - (n - 1) + r;
                if (!in.refusal.isEmpty())
                    continue;
                verdicts[index].id = id;
                const qint64 at = in.time.toSecsSinceEpoch();
                for (int number = 1; initial == MessageState::Queued && number <= in.parts; ++number)
                    if (!m_insertPart.Bind(1, id).Bind(2, number).Bind(3, in.parts).Bind(4, at).Run())
                        return false;
            }
            start += n;
        }
        rows.clear();
        return true;
    };
    // IMMEDIATE takes the write lock first, so the counts read below cannot
    // change under this transaction.
    bool ok = Exec("BEGIN IMMEDIATE");
    for (qsizetype i = 0; ok && i < batch.size(); ++i) {
        const Incoming& in = batch[i];
        if (i == 0 || in.address != lastAddress) {
            lastAddress = in.address;
            lastAddressUtf8 = in.address.toUtf8();
        }
        const Key key { in.address, HourOf(in.time) };
        auto it = counts.find(key);
        if (it == counts.end()) {
            const int count = Count(key.first, key.second);
            ok = count >= 0;
            before.insert(key, count);
            it = counts.insert(key, count);
        }
        int& count = it.value();
        Verdict verdict;
        const bool refused = !in.refusal.isEmpty();
        if (ok && (refused || count < limit)) {
            rows.append({ i, lastAddressUtf8 });
            if (!refused) {
                verdict.counted = true;
                ++count;
            }
        }
        verdict.remaining = std::max(0, limit - count);
        verdicts << verdict;
        if (ok && rows.size() == kInsertRows)
            ok = insertRows();
    }
    ok = ok && insertRows();
    // One write per address and hour, whatever the batch held for it.
    for (auto it = counts.cbegin(); ok && it != counts.cend(); ++it) {
        if (it.value() != before.value(it.key()))
            ok = m_setCount.Bind(1, it.key().first).Bind(2, it.key().second).Bind(3, it.value()).Run();
    }
    ok = ok && Exec("COMMIT");
    if (ok) {
        done(verdicts, {});
        return;
    }
    const QString error = LastError();
    Exec("ROLLBACK");
    verdicts.clear();
    for (const Incoming& in : batch) {
        const Key key { in.address, HourOf(in.time) };
        const int count = before.contains(key) ? before.value(key) : Count(key.first, key.second);
        verdicts << Verdict { false, count < 0 ? 0 : std::max(0, limit - count), 0 };
    }
    done(verdicts, error);
}

void SqliteStore::ReadAfter(qint64 after, int max, Rows done)
{
    QList<StoredMessage> rows;
    m_readAfter.Bind(1, after).Bind(2, max);
    int step = SQLITE_ROW;
    while ((step = m_readAfter.Step()) == SQLITE_ROW) {
        StoredMessage row;
        row.id = m_readAfter.Int(0);
        row.time = QDateTime::fromSecsSinceEpoch(m_readAfter.Int(1), Qt::UTC);
        row.address = m_readAfter.Text(2);
        row.request.recipient = m_readAfter.Blob(3);
        row.request.form = FormFromName(m_readAfter.Text(4));
        row.request.sender = m_readAfter.Blob(5);
        row.request.message = m_readAfter.Blob(6);
        rows << row;
    }
    m_readAfter.Reset();
    done(rows, step == SQLITE_DONE);
}

void SqliteStore::ReadExportMark(std::function<void(qint64)> done)
{
    const qint64 id = m_readMark.Step() == SQLITE_ROW ? m_readMark.Int(0) : -1;
    m_readMark.Reset();
    done(id);
}

void SqliteStore::SetState(
    qint64 id, MessageState state, const QString& detail, const QDateTime& when, std::function<void(bool)> done)
{
    const bool ran
        = m_setState.Bind(1, id).Bind(2, StateName(state)).Bind(3, detail).Bind(4, when.toSecsSinceEpoch()).Run();
    done(ran && sqlite3_changes(m_db.get()) == 1);
}

void SqliteStore::Purge(const QDateTime& before, int max, bool keepUnexported, std::function<void(int)> done)
{
    if (!m_purgeMessages.Bind(1, before.toSecsSinceEpoch()).Bind(2, max).Bind(3, keepUnexported ? 1 : 0).Run()) {
        done(-1);
        return;
    }
    const int messages = sqlite3_changes(m_db.get());
    if (!m_purgeCounts.Bind(1, HourOf(before)).Bind(2, max).Run()) {
        done(-1);
        return;
    }
    done(std::max(messages, sqlite3_changes(m_db.get())));
}

void SqliteStore::ReadStatus(const QDateTime& now, int top, std::function<void(const StoreStatus&, bool)> done)
{
    StoreStatus status;
    QHash<QString, qint64> byName;
    // One read transaction, so both parts show the same moment.
    bool ok = Exec("BEGIN");
    int step = SQLITE_DONE;
    while (ok && (step = m_byState.Step()) == SQLITE_ROW)
        byName.insert(m_byState.Text(0), m_byState.Int(1));
    ok = ok && step == SQLITE_DONE;
    m_byState.Reset();
    m_busiest.Bind(1, HourOf(now)).Bind(2, top);
    while (ok && (step = m_busiest.Step()) == SQLITE_ROW)
        status.busiest << std::pair { m_busiest.Text(0), int(m_busiest.Int(1)) };
    ok = ok && step == SQLITE_DONE;
    m_busiest.Reset();
    while (ok && (step = m_links.Step()) == SQLITE_ROW) {
        LinkStatus link;
        link.relay = m_links.Text(0);
        link.bound = m_links.Int(1) != 0;
        link.detail = m_links.Text(2);
        link.since = QDateTime::fromSecsSinceEpoch(m_links.Int(3), Qt::UTC);
        link.inFlight = int(m_links.Int(4));
        link.updated = QDateTime::fromSecsSinceEpoch(m_links.Int(5), Qt::UTC);
        status.links << link;
    }
    ok = ok && step == SQLITE_DONE;
    m_links.Reset();
    Exec("COMMIT");
    for (MessageState state : kAllStates)
        status.byState << std::pair { state, byName.value(StateName(state)) };
    done(status, ok);
}

} // namespace

OpenedStore OpenSqliteStore(const QString& path, StoreAccess access)
{
    auto store = std::make_unique<SqliteStore>();
    if (QString error = store->Open(path, access); !error.isEmpty())
        return { nullptr, error };
    return { std::move(store), {} };
}

} // namespace relay_server
