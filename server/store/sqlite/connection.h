// The SQLite store's connections: closing them, their prepared statements, and the thread that checkpoints the log.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <thread>

namespace relay_server::sqlite {

// WAL lets a reader (--status, a backup) work beside the relay without
// blocking it; only another writer can hold the relay up, such as someone
// editing the file with the sqlite3 shell. The relay waits that long for it,
// in its loop, before the batch fails and is answered as not counted.
inline constexpr int kBusyTimeoutMs = 2000;

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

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
    Statement& BindNull(int index)
    {
        sqlite3_bind_null(m_stmt, index);
        return *this;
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
    bool IsNull(int column) { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    sqlite3_value* Value(int column) { return sqlite3_column_value(m_stmt, column); }
    QByteArray Blob(int column)
    {
        return QByteArray(
            static_cast<const char*>(sqlite3_column_blob(m_stmt, column)), sqlite3_column_bytes(m_stmt, column));
    }
    // Where SQLite holds it, valid until the next step or reset: no copy.
    QByteArrayView View(int column)
    {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
        return QByteArrayView(data, sqlite3_column_bytes(m_stmt, column));
    }
    // As View(), or none for NULL.
    std::optional<QByteArrayView> ViewOrNull(int column)
    {
        return IsNull(column) ? std::nullopt : std::optional(View(column));
    }
    QString Text(int column)
    {
        return QString::fromUtf8(
            reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column)), sqlite3_column_bytes(m_stmt, column));
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// A checkpoint copies the log's pages back into the database file and syncs
// both: over 15 ms of waiting for the disk here, every thousand pages, which
// on the loop held up every reply behind it. A thread does the copying and
// its syncs instead, on a connection of its own, asked after each commit
// that leaves this many pages in the log; a passive checkpoint never blocks
// the loop's commits.
inline constexpr int kCheckpointPages = 1000;
// The log starts again from its beginning only when a commit finds all of it
// copied, which the loop's commits during the thread's copy prevent. So once
// it holds this many pages (16 MB of 4 KiB pages) and the thread has copied,
// the loop copies the few pages written since itself: one short sync of its
// own every four thousand pages.
inline constexpr int kRestartPages = 4000;
// Past this many (64 MB) the loop checkpoints whatever the thread does,
// which bounds the log.
inline constexpr int kCheckpointOnLoopPages = 16000;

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
    bool Running() const { return m_thread.joinable(); }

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

// After each commit of the loop's connection, in place of SQLite's own
// checkpoint on commit, which a log hook of ours replaces; `thread` is the
// store's Checkpointer, null when it could not start.
int AfterCommit(Checkpointer* thread, sqlite3* db, const char* name, int pages);

} // namespace relay_server::sqlite
