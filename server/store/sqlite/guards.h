// The SQLite store's guards: the lock that keeps a store to one relay, the damage check, the messages by state.
#pragma once

#include "store/sqlite/connection.h"
#include "store/store.h"

#include <QObject>
#include <QString>

#include <algorithm>
#include <array>
#include <functional>

namespace relay_server::sqlite {

// The relay's hold on its store file: only one relay writes an SQLite
// store, so what it keeps in memory of the store (the hourly counts) is the
// store's. An flock of its own, beside SQLite's POSIX locks, which it does
// not touch; readers (--status, a backup) take none and are not stopped.
class StoreLock {
public:
    StoreLock() = default;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    ~StoreLock();

    // False with `error` set when another relay holds it or it cannot be locked.
    bool Take(const QString& path, QString* error);

private:
    int m_fd = -1;
};

// Messages by state as committed: read from message_counts when the store
// opens, then kept as rows come, change state and go, so a scrape reads no
// table; each transaction writes its moves to message_counts too. Rows
// come only through AcceptBatch, which counts them; changes and deletes are
// counted by triggers of the loop's connection alone (TEMP), which call
// relay_state_moved(). A transaction's moves count once it is in the log
// and are dropped when it rolls back.
class StateCounts {
public:
    // A state's place in kAllStates, -1 for NULL (a row that comes or goes).
    static int Index(sqlite3_value* value)
    {
        if (sqlite3_value_type(value) == SQLITE_NULL)
            return -1;
        const QByteArrayView name(reinterpret_cast<const char*>(sqlite3_value_text(value)), sqlite3_value_bytes(value));
        for (size_t i = 0; i < std::size(kAllStates); ++i) {
            if (name == kNames[i])
                return int(i);
        }
        return -1;
    }
    static int Index(MessageState state)
    {
        return int(std::find(std::begin(kAllStates), std::end(kAllStates), state) - std::begin(kAllStates));
    }

    void Move(int from, int to)
    {
        if (from >= 0)
            --m_pending[size_t(from)];
        if (to >= 0)
            ++m_pending[size_t(to)];
    }
    // The rows counted: ids up to this one. Another program's rows past it
    // are counted as they are once a batch or a start reaches them.
    qint64 CountedTo() const { return m_countedTo; }
    void SetCountedTo(qint64 id) { m_countedTo = id; }
    void Add(int state, qint64 count) { m_pending[size_t(state)] += count; }
    qint64 Pending(int state) const { return m_pending[size_t(state)]; }
    bool AnyPending() const
    {
        return std::any_of(m_pending.begin(), m_pending.end(), [](qint64 n) { return n != 0; });
    }
    void Commit()
    {
        for (size_t i = 0; i < m_pending.size(); ++i)
            m_committed[i] += m_pending[i];
        m_pending = {};
    }
    void Drop() { m_pending = {}; }
    void Seed(int state, qint64 count)
    {
        if (state >= 0)
            m_committed[size_t(state)] = count;
    }
    qint64 Committed(MessageState state) const { return m_committed[size_t(Index(state))]; }

private:
    static constexpr const char* kNames[] { "queued", "submitted", "smsc_accepted", "delivered", "failed", "recorded" };
    static_assert(std::size(kNames) == std::size(kAllStates));
    std::array<qint64, std::size(kAllStates)> m_committed {};
    std::array<qint64, std::size(kAllStates)> m_pending {}; // of the open transaction
    qint64 m_countedTo = 0;
};

// relay_state_moved(id, old, new) for the triggers, on the loop's connection.
bool KeepStateCountsOn(sqlite3* db, StateCounts* counts);

// The same words at start and when a check beside the relay finds damage.
QString DamagedStore(const QString& path, const QString& damage);

// SQLite's full check of a store on a thread and a connection of its own:
// every page, every index against its table. In WAL mode it reads one
// snapshot beside the loop's commits, which meanwhile cannot checkpoint past
// it, so the log grows until the check ends.
class IntegrityCheck {
public:
    IntegrityCheck() = default;
    IntegrityCheck(const IntegrityCheck&) = delete;
    IntegrityCheck& operator=(const IntegrityCheck&) = delete;
    ~IntegrityCheck() { Stop(); }

    // False with `error` set when the file cannot be opened to read.
    bool Start(const QByteArray& path, QString* error)
    {
        sqlite3* db = nullptr;
        const int opened = sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        m_db.reset(db);
        if (opened != SQLITE_OK) {
            *error = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
            return false;
        }
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    // Waits up to `wait` for the check to end; true when it has.
    bool WaitFor(std::chrono::milliseconds wait)
    {
        std::unique_lock lock(m_mutex);
        return m_ended.wait_for(lock, wait, [this] { return m_done; });
    }

    // What the check found, empty when the store is whole; once it has ended.
    QString Damage()
    {
        const std::lock_guard lock(m_mutex);
        return m_damage;
    }

    // `ended` runs on the loop of `context` once the check ends, unless
    // `context` is gone by then.
    void WhenEnded(QObject* context, std::function<void()> ended)
    {
        const std::lock_guard lock(m_mutex);
        if (m_done) {
            QMetaObject::invokeMethod(context, std::move(ended), Qt::QueuedConnection);
            return;
        }
        m_context = context;
        m_whenEnded = std::move(ended);
    }

private:
    void Stop()
    {
        if (!m_thread.joinable())
            return;
        sqlite3_interrupt(m_db.get());
        m_thread.join();
    }

    void Run()
    {
        QString damage;
        sqlite3_stmt* statement = nullptr;
        int step = sqlite3_prepare_v2(m_db.get(), "PRAGMA integrity_check", -1, &statement, nullptr);
        if (step == SQLITE_OK) {
            int problems = 0;
            while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
                const QString line
                    = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
                if (line != u"ok" && problems++ == 0)
                    damage = line;
            }
            if (problems > 1)
                damage += QStringLiteral(" (and %1 more problems)").arg(problems - 1);
        }
        if (step != SQLITE_DONE && damage.isEmpty())
            damage = QString::fromUtf8(sqlite3_errmsg(m_db.get()));
        const bool interrupted = step == SQLITE_INTERRUPT;
        sqlite3_finalize(statement);
        const std::lock_guard lock(m_mutex);
        m_done = true;
        m_damage = interrupted ? QString() : damage;
        m_ended.notify_all();
        if (m_context && !interrupted)
            QMetaObject::invokeMethod(m_context, std::move(m_whenEnded), Qt::QueuedConnection);
    }

    std::unique_ptr<sqlite3, DbClose> m_db;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_done = false;
    QString m_damage;
    QObject* m_context = nullptr; // outlives the thread: the store's, destroyed after this
    std::function<void()> m_whenEnded;
};

} // namespace relay_server::sqlite
