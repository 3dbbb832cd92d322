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

void AppendJsonText(QByteArray* json, const QString& text)
{
    for (const char c : text.toUtf8()) {
        if (c == '"' || c == '\\')
            *json += '\\';
        if (uchar(c) < 0x20)
            *json += "\\u00" + QByteArray::number(uchar(c), 16).rightJustified(2, '0');
        else
            *json += c;
    }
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
    QHash<Key, int> before; // as committed before this batch
    QHash<Key, int> counts; // with this batch's requests
    QList<Verdict> verdicts;
    verdicts.reserve(batch.size());
    const QByteArray state = StateName(initial).toUtf8();
    const QByteArray failed = StateName(MessageState::Failed).toUtf8();
    const int initialIndex = StateCounts::Index(initial);
    const int failedIndex = StateCounts::Index(MessageState::Failed);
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
            for (qsizetype r = 0; r < n; ++r)
                m_counts.Move(-1, batch[rows[start + r].index].refusal.isEmpty() ? initialIndex : failedIndex);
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
        const Key key { in.CountKey(), HourOf(in.time) };
        auto it = counts.find(key);
        if (it == counts.end()) {
            const int count = KnownCount(key);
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
    // One statement for every count key and hour the batch raised, each
    // written once whatever the batch held for it.
    if (ok) {
        QByteArray changed;
        changed.reserve(counts.size() * 32 + 2);
        changed += '[';
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            if (it.value() == before.value(it.key()))
                continue;
            if (changed.size() > 1)
                changed += ',';
            changed += "[\"";
            AppendJsonText(&changed, it.key().first);
            changed += "\"," + QByteArray::number(it.key().second) + ',' + QByteArray::number(it.value()) + ']';
        }
        changed += ']';
        if (changed.size() > 2)
            ok = m_setCounts.BindInPlace(1, changed).Run();
    }
    if (ok && journalMark)
        ok = m_recordJournalMark.Bind(1, journalMark->first).Bind(2, journalMark->second).Run();
    ok = ok && Exec("COMMIT");
    if (ok) {
        const qint64 hour = batch.isEmpty() ? 0 : HourOf(batch.last().time);
        // The hour before stays, for requests that arrived just before it turned.
        if (hour > m_countsHour) {
            m_countsHour = hour;
            m_hourCounts.removeIf([hour](const auto& entry) { return entry.key().second < hour - 1; });
        }
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            m_hourCounts.insert(it.key(), it.value());
        done(verdicts, {});
        return;
    }
    const QString error = LastError();
    Exec("ROLLBACK");
    verdicts.clear();
    for (const Incoming& in : batch) {
        const Key key { in.CountKey(), HourOf(in.time) };
        const int count = before.contains(key) ? before.value(key) : KnownCount(key);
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
