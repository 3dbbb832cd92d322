// Accepting a batch: each request counted in its key's hour and stored in one transaction, the counts now and then.
#include "store/sqlite/sqlitebackend.h"

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QTimer>
#include <QVarLengthArray>

#include <algorithm>
#include <limits>

namespace relay_server::sqlite {

QByteArray InsertMessages(int rows)
{
    return ValueRows("INSERT INTO messages (accepted_at, address, recipient, form, sender, message, state, last_error, "
                     "finished_at, changed_at) VALUES ",
        rows, kInsertParameters, [](const auto& p) -> QByteArray {
            return p(1) + ", " + p(2) + ", " + p(3) + ", " + p(4) + ", " + p(5) + ", " + p(6) + ", " + p(7) + ", "
                + p(8) + ", CASE WHEN " + p(7) + " IN ('recorded', 'failed') THEN " + p(1) + " END, " + p(1);
        });
}

QByteArray SetCounts(int rows)
{
    return ValueRows("INSERT INTO hourly_counts (address, hour, count) VALUES ", rows, kCountParameters,
               [](const auto& p) -> QByteArray { return p(1) + ", " + p(2) + ", " + p(3); })
        + " ON CONFLICT (hour, address) DO UPDATE SET count = excluded.count";
}

int SqliteStore::KnownCount(const HourKey& key)
{
    const auto it = m_hourCounts.constFind(key);
    return it != m_hourCounts.cend() ? it->count : Count(key.first, key.second);
}

int SqliteStore::Count(const QString& address, qint64 hour)
{
    m_count.Bind(1, address).Bind(2, hour);
    const int step = m_count.Step();
    const int count = step == SQLITE_ROW ? int(m_count.Int(0)) : step == SQLITE_DONE ? 0 : -1;
    m_count.Reset();
    return count;
}

bool SqliteStore::WriteCounts(const QHash<HourKey, Tally>& batch, qint64 mark)
{
    struct Row {
        QByteArray key;
        qint64 hour;
        int count;
    };
    QList<Row> rows;
    for (auto it = m_hourCounts.cbegin(); it != m_hourCounts.cend(); ++it) {
        if (it->count != it->written && !batch.contains(it.key()))
            rows.append({ it->key, it.key().second, it->count });
    }
    for (auto it = batch.cbegin(); it != batch.cend(); ++it) {
        // A count not in memory is the table's, as the batch read it.
        if (it->now != (it->held ? it->held->written : it->before))
            rows.append({ it->key, it.key().second, it->now });
    }
    // kCountRows to a statement, the last ones in one of their number.
    for (qsizetype start = 0; start < rows.size();) {
        const qsizetype n = std::min<qsizetype>(rows.size() - start, kCountRows);
        Statement& set = m_setCounts[n - 1];
        for (qsizetype r = 0; r < n; ++r) {
            const Row& row = rows[start + r];
            const int p = int(r) * kCountParameters;
            set.BindInPlace(p + 1, row.key).Bind(p + 2, row.hour).Bind(p + 3, qint64(row.count));
        }
        if (!set.Run())
            return false;
        start += n;
    }
    return m_recordCountsMark.Bind(1, mark).Run();
}

void SqliteStore::CountsWritten(qint64 mark)
{
    for (HourCount& count : m_hourCounts)
        count.written = count.count;
    m_countsMark = mark;
    m_countsWrittenAt = std::chrono::steady_clock::now();
}

bool SqliteStore::FlushCounts()
{
    const bool behind = m_countsMark != m_lastId
        || std::any_of(m_hourCounts.cbegin(), m_hourCounts.cend(),
            [](const HourCount& count) { return count.count != count.written; });
    if (!behind)
        return true;
    if (!Transaction([this] { return WriteCounts({}, m_lastId); }))
        return false;
    CountsWritten(m_lastId);
    return true;
}

void SqliteStore::AcceptBatch(const QList<Incoming>& batch, int limit, MessageState initial, BatchDone done)
{
    using Key = HourKey;
    const std::optional<std::pair<QString, qint64>> journalMark = std::exchange(m_journalMark, std::nullopt);
    // Each count key and hour the batch holds.
    QHash<Key, Tally> tallies;
    tallies.reserve(batch.size());
    QList<Verdict> verdicts;
    verdicts.reserve(batch.size());
    const QByteArray state = StateName(initial).toUtf8();
    const QByteArray failed = StateName(MessageState::Failed).toUtf8();
    const int initialIndex = StateCounts::Index(initial);
    const int failedIndex = StateCounts::Index(MessageState::Failed);
    // The rows to insert, in arrival order, kInsertRows to a statement.
    struct Row {
        qsizetype index; // in the batch
        QByteArray address;
    };
    QVarLengthArray<Row, kInsertRows> rows;
    qint64 firstId = 0; // the batch's rows', 0 for none
    qint64 lastId = 0;
    bool refusedStored = false;
    const auto insertRows = [&] {
        for (qsizetype start = 0; start < rows.size();) {
            const qsizetype n = std::min<qsizetype>(rows.size() - start, kInsertRows);
            Statement& insert = m_insert[n - 1];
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
            for (qsizetype r = 0; r < n; ++r)
                m_counts.Move(-1, batch[rows[start + r].index].refusal.isEmpty() ? initialIndex : failedIndex);
            // Rows take ascending ids in the order given: the table's largest
            // plus one each, while this transaction holds the write lock.
            const qint64 last = sqlite3_last_insert_rowid(m_db.get());
            if (firstId == 0)
                firstId = last - (n - 1);
            lastId = last;
            QVarLengthArray<QueuedMessage, kInsertRows> queued;
            for (qsizetype r = 0; r < n; ++r) {
                const qsizetype index = rows[start + r].index;
                const Incoming& in = batch[index];
                const qint64 id = last - (n - 1) + r;
                if (!in.refusal.isEmpty()) {
                    refusedStored = true;
                    continue;
                }
                verdicts[index].id = id;
                if (initial == MessageState::Queued)
                    queued.append({ id, in.parts, in.time.toSecsSinceEpoch() });
            }
            if (!InsertParts(queued))
                return false;
            start += n;
        }
        rows.clear();
        return true;
    };
    // IMMEDIATE takes the write lock first, so the counts read below cannot
    // change under this transaction.
    bool ok = Begin();
    for (qsizetype i = 0; ok && i < batch.size(); ++i) {
        const Incoming& in = batch[i];
        const Key key { in.CountKey(), HourOf(in.time) };
        // One lookup of the key a request: a batch from many clients holds
        // about as many keys as requests.
        Tally& tally = tallies[key];
        if (!tally.taken) {
            const auto held = m_hourCounts.find(key);
            const bool inMemory = held != m_hourCounts.end();
            const int count = inMemory ? held->count : Count(key.first, key.second);
            ok = count >= 0;
            tally = Tally { count, count, inMemory ? held->key : key.first.toUtf8(), inMemory ? &held.value() : nullptr,
                true };
        }
        int& count = tally.now;
        Verdict verdict;
        const bool refused = !in.refusal.isEmpty();
        if (ok && (refused || count < limit)) {
            // Most clients are counted by their own address, already at hand.
            rows.append({ i, in.countKey.isEmpty() ? tally.key : in.address.toUtf8() });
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
    // The counts go to the table now and then, with the mark: the last
    // message id they include. Opening counts the messages after it again,
    // so each of those must have been counted. A refused row is stored
    // failed but never counted, and a failed row looks the same once
    // delivery gave up on a counted one; so a batch that stores a refused
    // row writes the counts and the mark past it. Requests are seldom
    // refused, so that costs next to nothing, and no column need say which
    // rows were counted. A row that takes an id at or below the mark
    // (another program deleted the newest) is written past the same way.
    const qint64 hour = batch.isEmpty() ? 0 : HourOf(batch.last().time);
    const auto now = std::chrono::steady_clock::now();
    const bool writeCounts = refusedStored || (firstId != 0 && firstId <= m_countsMark) || hour > m_countsHour
        || now - m_countsWrittenAt >= m_countsInterval;
    const qint64 mark = lastId != 0 ? lastId : m_lastId;
    ok = ok && (!writeCounts || WriteCounts(tallies, mark));
    if (ok && journalMark)
        ok = m_recordJournalMark.Bind(1, journalMark->first).Bind(2, journalMark->second).Run();
    ok = ok && WriteStateCounts(firstId, lastId) && Commit();
    if (ok) {
        if (lastId > 0)
            m_counts.SetCountedTo(lastId);
        m_lastId = mark;
        // The counts held first: an insert may move them.
        for (const Tally& tally : std::as_const(tallies)) {
            if (tally.held)
                tally.held->count = tally.now;
        }
        for (auto it = tallies.cbegin(); it != tallies.cend(); ++it) {
            if (!it->held)
                m_hourCounts.insert(it.key(), HourCount { it->now, it->before, it->key });
        }
        if (writeCounts) {
            CountsWritten(mark);
        } else if (!m_flushArmed && QAbstractEventDispatcher::instance()) {
            // Without an event loop (a benchmark's own) the batches alone write.
            m_flushArmed = true;
            const auto left
                = std::chrono::ceil<std::chrono::milliseconds>(m_countsInterval - (now - m_countsWrittenAt));
            QTimer::singleShot(std::max(left, std::chrono::milliseconds(0)), &m_context, [this] {
                m_flushArmed = false;
                FlushCounts();
            });
        }
        // The hour before stays, for requests that arrived just before it
        // turned; the turn wrote every count, the older hours' too.
        if (hour > m_countsHour) {
            m_countsHour = hour;
            m_hourCounts.removeIf([hour](const auto& entry) { return entry.key().second < hour - 1; });
        }
        done(verdicts, {});
        return;
    }
    const QString error = LastError();
    Rollback();
    verdicts.clear();
    for (const Incoming& in : batch) {
        const Key key { in.CountKey(), HourOf(in.time) };
        const auto it = tallies.constFind(key);
        const int count = it != tallies.cend() ? it->before : KnownCount(key);
        verdicts << Verdict { false, count < 0 ? 0 : std::max(0, limit - count), 0 };
    }
    done(verdicts, error);
}

void SqliteStore::ReplayBatch(
    const QList<Incoming>& batch, MessageState initial, const QString& journal, qint64 lastId, BatchDone done)
{
    m_journalMark = std::pair { journal, lastId };
    AcceptBatch(batch, std::numeric_limits<int>::max(), initial, std::move(done));
}

void SqliteStore::ReadJournalMark(const QString& journal, std::function<void(qint64)> done)
{
    m_readJournalMark.Bind(1, journal);
    const int step = m_readJournalMark.Step();
    const qint64 id = step == SQLITE_ROW ? m_readJournalMark.Int(0) : step == SQLITE_DONE ? 0 : -1;
    m_readJournalMark.Reset();
    done(id);
}

} // namespace relay_server::sqlite
