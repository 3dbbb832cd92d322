// Accepting a batch: each request counted in its count key's hour and stored, all in one transaction.
#include "store/sqlite/sqlitebackend.h"

#include <QHash>
#include <QVarLengthArray>

#include <limits>

namespace relay_server::sqlite {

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

QByteArray SetCounts(int rows)
{
    QByteArray sql = "INSERT INTO hourly_counts (address, hour, count) VALUES ";
    for (int r = 0; r < rows; ++r) {
        const auto p = [r](int n) { return "?" + QByteArray::number(r * kCountParameters + n); };
        if (r > 0)
            sql += ", ";
        sql += "(" + p(1) + ", " + p(2) + ", " + p(3) + ")";
    }
    return sql + " ON CONFLICT (hour, address) DO UPDATE SET count = excluded.count";
}

int SqliteStore::KnownCount(const HourKey& key)
{
    const auto it = m_hourCounts.constFind(key);
    return it != m_hourCounts.cend() ? it.value() : Count(key.first, key.second);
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
    using Key = HourKey;
    const std::optional<std::pair<QString, qint64>> journalMark = std::exchange(m_journalMark, std::nullopt);
    // Each count key and hour the batch holds: its count as committed
    // before the batch and with it, and the key as stored.
    struct Tally {
        int before = 0;
        int now = 0;
        QByteArray key;
    };
    QHash<Key, Tally> tallies;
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
    qint64 firstId = 0;
    qint64 lastId = 0;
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
            firstId = firstId > 0 ? firstId : last - (n - 1);
            lastId = last;
            QVarLengthArray<QueuedMessage, kInsertRows> queued;
            for (qsizetype r = 0; r < n; ++r) {
                const qsizetype index = rows[start + r].index;
                const Incoming& in = batch[index];
                const qint64 id = last - (n - 1) + r;
                if (!in.refusal.isEmpty())
                    continue;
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
    bool ok = Exec("BEGIN IMMEDIATE");
    for (qsizetype i = 0; ok && i < batch.size(); ++i) {
        const Incoming& in = batch[i];
        const Key key { in.CountKey(), HourOf(in.time) };
        auto it = tallies.find(key);
        if (it == tallies.end()) {
            const int count = KnownCount(key);
            ok = count >= 0;
            it = tallies.insert(key, Tally { count, count, key.first.toUtf8() });
        }
        int& count = it->now;
        Verdict verdict;
        const bool refused = !in.refusal.isEmpty();
        if (ok && (refused || count < limit)) {
            // Most clients are counted by their own address, already at hand.
            rows.append({ i, in.countKey.isEmpty() ? it->key : in.address.toUtf8() });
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
    // Each count key and hour the batch raised is written once, whatever the
    // batch held for it, kCountRows to a statement.
    QVarLengthArray<decltype(tallies)::const_iterator, kCountRows> raised;
    const auto writeCounts = [&] {
        Statement& set = m_setCounts[raised.size() - 1];
        for (qsizetype r = 0; r < raised.size(); ++r) {
            const int p = int(r) * kCountParameters;
            set.BindInPlace(p + 1, raised[r]->key)
                .Bind(p + 2, raised[r].key().second)
                .Bind(p + 3, qint64(raised[r]->now));
        }
        raised.clear();
        return set.Run();
    };
    for (auto it = tallies.cbegin(); ok && it != tallies.cend(); ++it) {
        if (it->now == it->before)
            continue;
        raised.append(it);
        if (raised.size() == kCountRows)
            ok = writeCounts();
    }
    ok = ok && (raised.isEmpty() || writeCounts());
    if (ok && journalMark)
        ok = m_recordJournalMark.Bind(1, journalMark->first).Bind(2, journalMark->second).Run();
    ok = ok && WriteStateCounts(firstId, lastId) && Exec("COMMIT");
    if (ok) {
        if (lastId > 0)
            m_counts.SetCountedTo(lastId);
        const qint64 hour = batch.isEmpty() ? 0 : HourOf(batch.last().time);
        // The hour before stays, for requests that arrived just before it turned.
        if (hour > m_countsHour) {
            m_countsHour = hour;
            m_hourCounts.removeIf([hour](const auto& entry) { return entry.key().second < hour - 1; });
        }
        for (auto it = tallies.cbegin(); it != tallies.cend(); ++it)
            m_hourCounts.insert(it.key(), it->now);
        done(verdicts, {});
        return;
    }
    const QString error = LastError();
    Exec("ROLLBACK");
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
