#include "store/sqlite/sqlitestore.h"

#include "store/sqlite/schema.h"
#include "store/sqlite/sqlitebackend.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <limits>

namespace relay_server {

namespace sqlite {

SqliteStore::~SqliteStore()
{
    // Whatever is not written now is counted again at the next opening.
    if (m_writing)
        FlushCounts();
}

bool SqliteStore::ReadInt(const char* sql, qint64* value)
{
    Statement statement;
    if (!statement.Prepare(m_db.get(), sql) || statement.Step() != SQLITE_ROW)
        return false;
    *value = statement.Int(0);
    return true;
}

QString SqliteStore::Open(const QString& path, StoreAccess access, const SqliteSettings& settings)
{
    const bool readOnly = access == StoreAccess::ReadOnly;
    // SQLite would create a missing file even to read it; a reader must not.
    if (readOnly && !QFile::exists(path))
        return QStringLiteral("no store at %1").arg(path);
    // It holds numbers and message texts: made here, since SQLite would make
    // it 0644 under the usual umask, and its log files copy its mode.
    const bool found = QFile::exists(path);
    m_path = path;
    QString error;
    if (!readOnly && !found && !CreatePrivateFile(path, settings.group, &error))
        return QStringLiteral("cannot open store %1: %2").arg(path, error);
    if (!readOnly && !m_lock.Take(path, &error))
        return error;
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
    // Before anything is written, so a damaged store is left as it was
    // found; the switch to WAL above writes nothing to a store the relay
    // made, and a check that reads beside it needs it.
    if (found && version > 0) {
        auto check = std::make_unique<IntegrityCheck>();
        if (!check->Start(QFile::encodeName(path), &error))
            return QStringLiteral("cannot check store %1: %2").arg(path, error);
        if (check->WaitFor(settings.checkWait)) {
            if (const QString damage = check->Damage(); !damage.isEmpty())
                return DamagedStore(path, damage);
        } else {
            m_check = std::move(check);
        }
    }
    // A commit survives the process being killed; only a power cut or an
    // operating-system crash may take the last moments' commits.
    if (!Exec("PRAGMA synchronous = NORMAL"))
        return QStringLiteral("cannot set up store %1: %2").arg(path, LastError());
    if (!Migrate(m_db.get(), int(version), &error))
        return QStringLiteral("cannot set up store %1: %2").arg(path, error);
    if (!PrepareAll(true))
        return QStringLiteral("cannot set up store %1: %2").arg(path, LastError());
    if (const QString counting = KeepStateCounts(); !counting.isEmpty())
        return QStringLiteral("cannot set up store %1: %2").arg(path, counting);
    m_countsInterval = settings.countsInterval;
    if (!Recount(settings.ipv6PrefixLength))
        return QStringLiteral("cannot count store %1: %2").arg(path, LastError());
    m_writing = true;
    // Without the thread the hook checkpoints on commit, as SQLite does by itself.
    m_checkpointer.Start(QFile::encodeName(path));
    sqlite3_wal_hook(db, Committed, this);
    sqlite3_rollback_hook(
        db, [](void* counts) { static_cast<StateCounts*>(counts)->Drop(); }, &m_counts);
    return {};
}

QString SqliteStore::KeepStateCounts()
{
    sqlite3* db = m_db.get();
    if (!KeepStateCountsOn(db, &m_counts))
        return LastError();
    // Rows another program added past the counted ones are counted once,
    // here, and written, so the next start need not count them again.
    StateArray stored {};
    StateArray added {};
    qint64 counted = 0;
    qint64 last = 0;
    if (!Begin())
        return LastError();
    bool ok = ReadStoredCounts(&stored, &counted);
    last = counted;
    ok = ok && CountBetween(counted, std::numeric_limits<qint64>::max(), &added, &last);
    for (size_t i = 0; ok && i < stored.size(); ++i) {
        m_counts.Seed(int(i), stored[i]);
        m_counts.Add(int(i), added[i]);
    }
    m_counts.SetCountedTo(counted);
    ok = ok && (last == counted || WriteStateCounts(counted + 1, last)) && Commit();
    if (!ok) {
        const QString error = LastError();
        Rollback();
        m_counts.Drop();
        return error;
    }
    m_counts.Commit();
    m_counts.SetCountedTo(last);
    m_keepingCounts = true;
    return {};
}

bool SqliteStore::ReadStoredCounts(StateArray* counts, qint64* lastId)
{
    const bool ok = m_storedCounts.Step() == SQLITE_ROW;
    for (size_t i = 0; ok && i < counts->size(); ++i)
        (*counts)[i] += m_storedCounts.Int(int(i));
    if (ok)
        *lastId = m_storedCounts.Int(int(counts->size()));
    m_storedCounts.Reset();
    return ok;
}

bool SqliteStore::CountBetween(qint64 after, qint64 below, StateArray* counts, qint64* last)
{
    m_countBetween.Bind(1, after).Bind(2, below);
    int step = SQLITE_ROW;
    while ((step = m_countBetween.Step()) == SQLITE_ROW) {
        const int state = StateCounts::Index(m_countBetween.Value(0));
        if (state >= 0)
            (*counts)[size_t(state)] += m_countBetween.Int(1);
        *last = std::max(*last, m_countBetween.Int(2));
    }
    m_countBetween.Reset();
    return step == SQLITE_DONE;
}

bool SqliteStore::WriteStateCounts(qint64 firstId, qint64 lastId)
{
    // Rows another program added while this relay ran lie between the
    // counted ones and the batch's.
    const qint64 counted = m_counts.CountedTo();
    if (lastId > 0 && firstId > counted + 1) {
        StateArray added {};
        qint64 ignored = 0;
        if (!CountBetween(counted, firstId, &added, &ignored))
            return false;
        for (size_t i = 0; i < added.size(); ++i)
            m_counts.Add(int(i), added[i]);
    }
    if (!m_counts.AnyPending() && lastId == 0)
        return true;
    for (size_t i = 0; i < std::size(kAllStates); ++i)
        m_writeCounts.Bind(int(i) + 1, m_counts.Pending(int(i)));
    if (lastId > 0)
        m_writeCounts.Bind(int(std::size(kAllStates)) + 1, lastId);
    else
        m_writeCounts.BindNull(int(std::size(kAllStates)) + 1);
    return m_writeCounts.Run();
}

bool SqliteStore::NewestId(qint64* id)
{
    const bool ok = m_lastRow.Step() == SQLITE_ROW;
    if (ok)
        *id = m_lastRow.Int(0);
    m_lastRow.Reset();
    return ok;
}

bool SqliteStore::FirstAcceptedFrom(qint64 at, qint64 newest, qint64* id)
{
    // A search by id: rows take ascending ids with their acceptance time.
    // One that does not (a journal written in late) only waits longer.
    qint64 low = 0;
    qint64 high = newest + 1;
    while (low < high) {
        const qint64 middle = low + (high - low) / 2;
        m_rowFrom.Bind(1, middle);
        const int step = m_rowFrom.Step();
        if (step == SQLITE_ROW && m_rowFrom.Int(1) < at)
            low = m_rowFrom.Int(0) + 1;
        else if (step == SQLITE_ROW || step == SQLITE_DONE)
            high = middle;
        else
            high = low = -1;
        m_rowFrom.Reset();
    }
    *id = low;
    return low >= 0;
}

bool SqliteStore::Recount(int ipv6PrefixLength)
{
    sqlite3* db = m_db.get();
    qint64 mark = 0;
    qint64 last = 0;
    if (!ReadInt("SELECT last_id FROM counts_mark WHERE one = 1", &mark) || !NewestId(&last))
        return false;
    m_countsMark = mark;
    m_lastId = std::max(mark, last);
    if (last <= mark)
        return true;
    // Grouped by the address as stored, then by count key: a network's
    // addresses share one. The hour as HourOf() takes it, floored.
    Statement since;
    if (!since.Prepare(db,
            "SELECT address, CASE WHEN accepted_at >= 0 THEN accepted_at / 3600 ELSE (accepted_at - 3599) / 3600 END "
            "AS hour, count(*) FROM messages WHERE id > ?1 GROUP BY address, hour"))
        return false;
    since.Bind(1, mark);
    QHash<HourKey, qint64> found;
    int step = SQLITE_ROW;
    while ((step = since.Step()) == SQLITE_ROW)
        found[{ CountKeyOfText(since.Text(0), ipv6PrefixLength), since.Int(1) }] += since.Int(2);
    since.Reset();
    Statement add;
    if (step != SQLITE_DONE
        || !add.Prepare(db,
            "INSERT INTO hourly_counts (address, hour, count) VALUES (?1, ?2, ?3) "
            "ON CONFLICT (hour, address) DO UPDATE SET count = count + excluded.count"))
        return false;
    const bool written = Transaction([&] {
        for (auto it = found.cbegin(); it != found.cend(); ++it) {
            if (!add.Bind(1, it.key().first).Bind(2, it.key().second).Bind(3, it.value()).Run())
                return false;
        }
        return m_recordCountsMark.Bind(1, m_lastId).Run();
    });
    if (written)
        m_countsMark = m_lastId;
    return written;
}

int SqliteStore::Committed(void* store, sqlite3* db, const char* name, int pages)
{
    auto* self = static_cast<SqliteStore*>(store);
    self->m_counts.Commit();
    return AfterCommit(self->m_checkpointer.Running() ? &self->m_checkpointer : nullptr, db, name, pages);
}

bool SqliteStore::WhenChecked(std::function<void(const QString&)> checked)
{
    if (!m_check)
        return false;
    m_check->WhenEnded(&m_context, [this, checked = std::move(checked)] {
        const QString damage = m_check->Damage();
        checked(damage.isEmpty() ? damage : DamagedStore(m_path, damage));
    });
    return true;
}

bool SqliteStore::PrepareAll(bool writer)
{
    sqlite3* db = m_db.get();
    const QByteArray finalStates(kFinalStates);
    const bool readers = m_storedCounts.Prepare(db, kStoredCounts) && m_countBetween.Prepare(db, kCountBetween)
        && m_busiest.Prepare(db, kBusiest) && m_count.Prepare(db, kCountOf)
        && m_readAfter.Prepare(db,
            "SELECT id, accepted_at, address, recipient, form, sender, message FROM messages "
            "WHERE id > ?1 ORDER BY id LIMIT ?2")
        && m_readMark.Prepare(db, "SELECT last_id FROM export_mark WHERE one = 1")
        && m_links.Prepare(db, "SELECT relay, bound, detail, since, in_flight, updated_at FROM links ORDER BY relay");
    if (!readers || !writer)
        return readers;
    return PrepareDelivery(db)
        && std::all_of(m_insert.begin(), m_insert.end(),
            [db, rows = 0](Statement& insert) mutable { return insert.Prepare(db, InsertMessages(++rows)); })
        && std::all_of(m_setCounts.begin(), m_setCounts.end(),
            [db, rows = 0](Statement& set) mutable { return set.Prepare(db, SetCounts(++rows)); })
        && m_recordMark.Prepare(db, "UPDATE export_mark SET last_id = max(last_id, ?1) WHERE one = 1")
        && m_recordCountsMark.Prepare(db, "UPDATE counts_mark SET last_id = ?1 WHERE one = 1")
        && m_readJournalMark.Prepare(db, "SELECT last_id FROM journal_marks WHERE journal = ?1")
        && m_recordJournalMark.Prepare(db,
            "INSERT INTO journal_marks (journal, last_id) VALUES (?1, ?2) "
            "ON CONFLICT (journal) DO UPDATE SET last_id = max(last_id, excluded.last_id)")
        && m_begin.Prepare(db, "BEGIN IMMEDIATE") && m_commit.Prepare(db, "COMMIT")
        && m_rollback.Prepare(db, "ROLLBACK")
        && m_setState.Prepare(db,
            "UPDATE messages SET state = ?2, changed_at = ?4, "
            "attempts = attempts + (?2 = 'submitted'), "
            "submitted_at = CASE WHEN ?2 = 'submitted' THEN ?4 ELSE submitted_at END, "
            "smsc_id = CASE WHEN ?2 = 'smsc_accepted' THEN ?3 ELSE smsc_id END, "
            "smsc_accepted_at = CASE WHEN ?2 = 'smsc_accepted' THEN ?4 ELSE smsc_accepted_at END, "
            "last_error = CASE WHEN ?2 = 'failed' THEN ?3 ELSE last_error END, "
            "finished_at = CASE WHEN ?2 IN "
                + finalStates + " THEN ?4 ELSE finished_at END WHERE id = ?1")
        && m_writeCounts.Prepare(db, kWriteCounts) && m_rowFrom.Prepare(db, kRowFrom)
        && m_lastRow.Prepare(db, "SELECT coalesce(max(id), 0) FROM messages")
        && m_purgeMessages.Prepare(db, kPurgeMessages) && m_purgeCounts.Prepare(db, kPurgeCounts);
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
    bool changed = false;
    const bool ran = Transaction([&] {
        if (!m_setState.Bind(1, id).Bind(2, StateName(state)).Bind(3, detail).Bind(4, when.toSecsSinceEpoch()).Run())
            return false;
        changed = sqlite3_changes(m_db.get()) == 1;
        return true;
    });
    done(ran && changed);
}

void SqliteStore::Purge(const QDateTime& before, int max, bool keepUnexported, std::function<void(int)> done)
{
    // Else an old hour's count written later would come back.
    if (!FlushCounts()) {
        done(-1);
        return;
    }
    const qint64 at = before.toSecsSinceEpoch();
    int removed = 0;
    const bool ok = Transaction([&] {
        // A message changes state only after it was accepted, so none
        // accepted at `before` or later can be due.
        qint64 below = 0;
        qint64 newest = 0;
        if (!NewestId(&newest) || !FirstAcceptedFrom(at, newest, &below))
            return false;
        // The newest row stays: a new row takes the largest id plus one, and
        // one taking a purged row's id again would sit below the spool's and
        // the counts' marks, never exported nor recounted.
        below = std::min(below, newest);
        if (!m_purgeMessages.Bind(1, at).Bind(2, max).Bind(3, keepUnexported ? 1 : 0).Bind(4, below).Run())
            return false;
        const int messages = sqlite3_changes(m_db.get());
        if (!m_purgeCounts.Bind(1, HourOf(before)).Bind(2, max).Run())
            return false;
        removed = std::max(messages, sqlite3_changes(m_db.get()));
        return true;
    });
    done(ok ? removed : -1);
}

void SqliteStore::ReadStatus(const QDateTime& now, int top, std::function<void(const StoreStatus&, bool)> done)
{
    if (top > 0 && m_writing)
        FlushCounts();
    StoreStatus status;
    StateArray counted {};
    // One read transaction, so both parts show the same moment.
    bool ok = Exec("BEGIN");
    if (!m_keepingCounts) {
        qint64 last = 0;
        ok = ok && ReadStoredCounts(&counted, &last)
            && CountBetween(last, std::numeric_limits<qint64>::max(), &counted, &last);
    }
    int step = SQLITE_DONE;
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
        status.byState << std::pair { state,
            m_keepingCounts ? m_counts.Committed(state) : counted[size_t(StateCounts::Index(state))] };
    done(status, ok);
}

} // namespace sqlite

QList<std::pair<QString, QString>> SqliteQueryPlans(const QString& path)
{
    QList<std::pair<QString, QString>> plans;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        const std::pair<const char*, const char*> statements[] { { "claim", sqlite::kDueParts },
            { "seed", sqlite::kCountBetween }, { "count", sqlite::kCountOf }, { "receipt", sqlite::kReceiptMatch },
            { "busiest", sqlite::kBusiest }, { "purge of counts", sqlite::kPurgeCounts },
            { "purge of messages", sqlite::kPurgeMessages }, { "purge's bound", sqlite::kRowFrom },
            { "expiry", sqlite::kExpireQueued } };
        for (const auto& [name, sql] : statements) {
            sqlite::Statement plan;
            QStringList lines;
            if (plan.Prepare(db, QByteArray("EXPLAIN QUERY PLAN ") + sql)) {
                while (plan.Step() == SQLITE_ROW)
                    lines << plan.Text(3);
            }
            plan.Reset();
            plans << std::pair { QString::fromLatin1(name), lines.join(u'\n') };
        }
    }
    sqlite3_close_v2(db);
    return plans;
}

OpenedStore OpenSqliteStore(const QString& path, StoreAccess access, const SqliteSettings& settings)
{
    // Statements with RETURNING or UPDATE ... FROM build a temporary table,
    // whose page cache SQLite starts with a bulk allocation it fills at
    // once; made and freed for every response and receipt, that had glibc
    // shrink and regrow the heap each time, and the page faults took most of
    // delivery's time. Pages one at a time instead. It must precede SQLite's
    // initialization, which the first open does.
    static const bool pagesOneByOne = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
    (void)pagesOneByOne;
    auto store = std::make_unique<sqlite::SqliteStore>();
    if (QString error = store->Open(path, access, settings); !error.isEmpty())
        return { nullptr, error };
    return { std::move(store), {} };
}

} // namespace relay_server
