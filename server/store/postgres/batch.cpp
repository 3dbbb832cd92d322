#include "store/postgres/batch.h"

#include "store/postgres/statements.h"

#include <QSet>

#include <algorithm>

namespace relay_server::postgres {

bool AcceptJob::Absorb(pg::Job& later)
{
    auto* next = dynamic_cast<AcceptJob*>(&later);
    if (!next || next->m_limit != m_limit || next->m_initial != m_initial
        || m_batch.size() + next->m_batch.size() > kMaxMerged)
        return false;
    m_batch += next->m_batch;
    m_calls += next->m_calls;
    next->m_calls.clear();
    return true;
}

QList<Query> AcceptJob::Round(int round, const QList<Result>& last)
{
    if (round == 0)
        return Counts();
    if (round == 1)
        return Inserts(last);
    // The ids came in the order the rows were given.
    const Result& ids = last[0];
    for (qsizetype j = 0; j < m_inserted.size() && j < ids.Rows(); ++j) {
        Verdict& verdict = m_verdicts[m_inserted[j]];
        if (verdict.counted)
            verdict.id = ids.Int(int(j), 0);
    }
    return {};
}

// Every wave touches its count rows in the order of their keys, the same in
// every relay, and a later wave only rows the first one holds already; so
// two batches may wait for each other's rows but never both at once (a
// deadlock).
QList<Query> AcceptJob::Counts()
{
    const qint64 skew = m_connection.SkewSeconds();
    m_keys.clear();
    m_wave.clear();
    m_before.clear();
    m_onlyRefused.clear();
    m_verdicts = QList<Verdict>(m_batch.size());
    QHash<Key, int> toCount;
    QSet<Key> refusedKeys;
    for (const Incoming& in : std::as_const(m_batch)) {
        const Key key { in.CountKey(), HourOf(in.time.addSecs(skew)) };
        m_keys << key;
        if (in.refusal.isEmpty()) {
            m_wave << toCount[key]++;
        } else {
            m_wave << -1;
            refusedKeys.insert(key);
        }
    }
    m_waves = 0;
    for (int count : std::as_const(toCount))
        m_waves = std::max(m_waves, count);
    QList<Query> queries { pg::Sql("BEGIN") };
    for (int wave = 0; wave < m_waves; ++wave) {
        QList<Key> keys;
        for (auto it = toCount.cbegin(); it != toCount.cend(); ++it) {
            if (it.value() > wave)
                keys << it.key();
        }
        std::sort(keys.begin(), keys.end());
        QList<QString> addresses;
        QList<qint64> hours;
        for (const auto& [address, hour] : std::as_const(keys)) {
            addresses << address;
            hours << hour;
        }
        queries << Call(kTake, { pg::Texts(addresses), pg::Ints(hours), pg::Int(m_limit) });
    }
    for (const Key& key : std::as_const(refusedKeys)) {
        if (!toCount.contains(key))
            m_onlyRefused << key;
    }
    if (!m_onlyRefused.isEmpty()) {
        QList<QString> addresses;
        QList<qint64> hours;
        for (const auto& [address, hour] : std::as_const(m_onlyRefused)) {
            addresses << address;
            hours << hour;
        }
        queries << Call(kCounts, { pg::Texts(addresses), pg::Ints(hours) });
    }
    return queries;
}

QList<Query> AcceptJob::Inserts(const QList<Result>& counted)
{
    // What each wave raised: the count each key reached in it.
    QList<QHash<Key, int>> reached(m_waves);
    for (int wave = 0; wave < m_waves; ++wave) {
        const Result& result = counted[wave + 1]; // after the BEGIN
        for (int row = 0; row < result.Rows(); ++row)
            reached[wave].insert({ result.Text(row, 0), result.Int(row, 1) }, int(result.Int(row, 2)));
    }
    if (!m_onlyRefused.isEmpty()) {
        for (const Key& key : std::as_const(m_onlyRefused))
            m_before.insert(key, 0);
        const Result& read = counted[m_waves + 1];
        for (int row = 0; row < read.Rows(); ++row)
            m_before.insert({ read.Text(row, 0), read.Int(row, 1) }, int(read.Int(row, 2)));
    }
    for (qsizetype i = 0; i < m_batch.size(); ++i) {
        if (m_wave[i] != 0)
            continue;
        // A first request not counted: the count stood at the limit or above.
        const auto first = reached[0].constFind(m_keys[i]);
        m_before.insert(m_keys[i], first == reached[0].cend() ? m_limit : first.value() - 1);
    }
    // In arrival order, so a refused request shows the count where it stands.
    QHash<Key, int> now = m_before;
    for (qsizetype i = 0; i < m_batch.size(); ++i) {
        Verdict& verdict = m_verdicts[i];
        int& count = now[m_keys[i]];
        if (m_wave[i] >= 0) {
            const auto it = reached[m_wave[i]].constFind(m_keys[i]);
            if (it != reached[m_wave[i]].cend()) {
                count = it.value();
                verdict.counted = true;
            }
        }
        verdict.remaining = std::max(0, m_limit - count);
    }

    const qint64 skew = m_connection.SkewSeconds();
    const QString state = StateName(m_initial);
    QList<QDateTime> times;
    QList<QString> addresses, forms, states, errors;
    QList<QByteArray> recipients, senders, messages;
    QList<qint64> parts;
    m_inserted.clear();
    for (qsizetype i = 0; i < m_batch.size(); ++i) {
        const Incoming& in = m_batch[i];
        const bool refused = !in.refusal.isEmpty();
        if (!refused && !m_verdicts[i].counted)
            continue;
        times << in.time.addSecs(skew);
        addresses << in.address;
        recipients << in.request.recipient;
        forms << QString::fromLatin1(FormName(in.request.form));
        senders << in.request.sender;
        messages << in.request.message;
        states << (refused ? StateName(MessageState::Failed) : state);
        errors << (refused ? in.refusal : QString());
        parts << (!refused && m_initial == MessageState::Queued ? in.parts : 0);
        m_inserted << i;
    }
    if (m_inserted.isEmpty())
        return { pg::Sql("COMMIT") };
    return { Call(kInsert,
                 { pg::Times(times), pg::Texts(addresses), pg::BytesArray(recipients), pg::Texts(forms),
                     pg::BytesArray(senders), pg::BytesArray(messages), pg::Texts(states), pg::Texts(errors),
                     pg::Ints(parts) }),
        pg::Sql("COMMIT") };
}

void AcceptJob::Done(const QString& error)
{
    if (!error.isEmpty()) {
        // Nothing of it is kept; the count from before where it is known,
        // else none left, as for a count that cannot be read.
        m_verdicts = QList<Verdict>(m_batch.size());
        for (qsizetype i = 0; i < m_batch.size(); ++i) {
            const auto known = m_keys.size() == m_batch.size() ? m_before.constFind(m_keys[i]) : m_before.cend();
            m_verdicts[i].remaining = known == m_before.cend() ? 0 : std::max(0, m_limit - known.value());
        }
    }
    qsizetype from = 0;
    for (const Caller& call : std::as_const(m_calls)) {
        call.done(m_verdicts.mid(from, call.size), error);
        from += call.size;
    }
}

} // namespace relay_server::postgres
