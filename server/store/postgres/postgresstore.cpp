#include "store/postgres/postgresstore.h"

#include "store/postgres/pgconnection.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <libpq-fe.h>

namespace relay_server {

namespace {

using pg::Query;
using pg::Result;

// The relay's tables live in a schema of their own, so it can share a
// database with others' tables and never mistake them for its own.
constexpr char kSchema[] = "tarvingo_relay";

// Taken for the whole of a migration, so two relays starting together on a
// new database do not both build it: the second waits, then finds it made.
constexpr qint64 kMigrationLock = 0x74617276696e67; // "tarving"

// Older servers lack what the SQL below relies on (identity columns, SKIP LOCKED, ON CONFLICT).
constexpr int kOldestServer = 100000;

// kMigrations[n] takes the schema from version n to n + 1, in the
// transaction that also records the version reached. The tables mean what
// the SQLite store's do; times are timestamptz on the database's clock, an
// hour is whole hours since 1970 (UTC), the request's fields are the bytes
// that arrived (Windows-1251).
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE messages (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    accepted_at timestamptz NOT NULL,
    address text NOT NULL,
    recipient bytea NOT NULL,
    form text NOT NULL CHECK (form IN ('button', 'enter')),
    sender bytea NOT NULL,
    message bytea NOT NULL,
    state text NOT NULL
        CHECK (state IN ('queued', 'submitted', 'smsc_accepted', 'delivered', 'failed', 'recorded')),
    smsc_id text,
    attempts integer NOT NULL DEFAULT 0,
    last_error text,
    submitted_at timestamptz,
    smsc_accepted_at timestamptz,
    finished_at timestamptz,
    changed_at timestamptz NOT NULL
);
CREATE INDEX messages_by_state ON messages (state, changed_at);
-- No index holds the count, and pages keep room, so raising a count
-- rewrites its row in place (a HOT update) rather than adding index entries.
CREATE TABLE hourly_counts (
    address text NOT NULL,
    hour bigint NOT NULL,
    count integer NOT NULL,
    PRIMARY KEY (address, hour)
) WITH (fillfactor = 70);
CREATE INDEX hourly_counts_by_hour ON hourly_counts (hour);
CREATE TABLE export_mark (
    one integer PRIMARY KEY CHECK (one = 1),
    last_id bigint NOT NULL
);
INSERT INTO export_mark VALUES (1, 0);
-- A claim is a lease: parts a relay claimed and never answered for (it
-- died) become due again for any relay once lease_until has passed.
CREATE TABLE parts (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    message_id bigint NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
    number integer NOT NULL,
    total integer NOT NULL,
    reference integer NOT NULL,
    state text NOT NULL CHECK (state IN ('queued', 'submitted', 'smsc_accepted', 'delivered', 'failed')),
    smsc_id text,
    attempts integer NOT NULL DEFAULT 0,
    last_error text,
    not_before timestamptz NOT NULL,
    claimed_by text,
    lease_until timestamptz,
    changed_at timestamptz NOT NULL,
    UNIQUE (message_id, number)
);
CREATE INDEX parts_waiting ON parts (id) WHERE state IN ('queued', 'submitted');
CREATE INDEX parts_by_smsc_id ON parts (smsc_id) WHERE smsc_id IS NOT NULL;
CREATE TABLE links (
    relay text PRIMARY KEY,
    bound boolean NOT NULL,
    detail text NOT NULL,
    since timestamptz NOT NULL,
    in_flight integer NOT NULL,
    updated_at timestamptz NOT NULL
);
)sql",
};
static_assert(std::size(kMigrations) == kPostgresSchemaVersion);

// Parameter types (pg_type OIDs), so no statement depends on inference.
constexpr unsigned kBool = 16;
constexpr unsigned kInt8 = 20;
constexpr unsigned kInt4 = 23;
constexpr unsigned kText = 25;
constexpr unsigned kTime = 1184; // timestamptz
constexpr unsigned kInt8Array = 1016;
constexpr unsigned kTextArray = 1009;
constexpr unsigned kByteaArray = 1001;
constexpr unsigned kTimeArray = 1185;

enum Statement {
    kCount,
    kTake,
    kCounts,
    kInsert,
    kReadAfter,
    kReadMark,
    kRecordMark,
    kSetState,
    kPurgeMessages,
    kPurgeCounts,
    kByState,
    kBusiest,
    kLinks,
    kRecordLink,
    kClaim,
    kLockMessages,
    kFollow,
    kSettle,
    kFailSiblings,
    kReceipt,
    kRelease,
    kExpire,
    kStatements
};

QList<pg::Prepared> Statements()
{
    QList<pg::Prepared> s(kStatements);
    auto set = [&s](Statement which, const char* sql, QList<unsigned> types) {
        s[which] = { "tarvingo_" + QByteArray::number(int(which)), sql, std::move(types) };
    };
    set(kCount, "SELECT count FROM hourly_counts WHERE address = $1 AND hour = $2", { kText, kInt8 });
    // The limit's test and the count's rise in one statement: its row lock
    // holds other relays back until this transaction ends, and the test sees
    // their committed counts, never a stale one. One row a key, in the
    // order given; it returns the rows it raised.
    set(kTake,
        "INSERT INTO hourly_counts AS c (address, hour, count) "
        "SELECT k.address, k.hour, 1 FROM unnest($1::text[], $2::bigint[]) WITH ORDINALITY AS k(address, hour, o) "
        "WHERE $3 > 0 ORDER BY k.o "
        "ON CONFLICT (address, hour) DO UPDATE SET count = c.count + 1 WHERE c.count < $3 "
        "RETURNING c.address, c.hour, c.count",
        { kTextArray, kInt8Array, kInt4 });
    set(kCounts,
        "SELECT c.address, c.hour, c.count FROM hourly_counts c "
        "JOIN unnest($1::text[], $2::bigint[]) AS k(address, hour) ON c.address = k.address AND c.hour = k.hour",
        { kTextArray, kInt8Array });
    // Row numbers follow the order given, as the ids do: each id is drawn
    // as its row is inserted. The parts go with the ids in the same order.
    set(kInsert,
        "WITH r AS (SELECT * FROM unnest($1::timestamptz[], $2::text[], $3::bytea[], $4::text[], $5::bytea[], "
        "$6::bytea[], $7::text[], $8::text[], $9::bigint[]) WITH ORDINALITY "
        "AS r(accepted_at, address, recipient, form, sender, message, state, last_error, parts, o)), "
        "m AS (INSERT INTO messages (accepted_at, address, recipient, form, sender, message, state, last_error, "
        "finished_at, changed_at) SELECT accepted_at, address, recipient, form, sender, message, state, last_error, "
        "CASE WHEN state IN ('recorded', 'failed') THEN accepted_at END, accepted_at FROM r ORDER BY o "
        "RETURNING id), "
        "numbered AS (SELECT id, row_number() OVER (ORDER BY id) AS o FROM m), "
        "p AS (INSERT INTO parts (message_id, number, total, reference, state, not_before, changed_at) "
        "SELECT numbered.id, n, r.parts, numbered.id % 256, 'queued', r.accepted_at, r.accepted_at "
        "FROM numbered JOIN r USING (o), generate_series(1, r.parts) AS n) "
        "SELECT id FROM numbered ORDER BY o",
        { kTimeArray, kTextArray, kByteaArray, kTextArray, kByteaArray, kByteaArray, kTextArray, kTextArray,
            kInt8Array });
    set(kReadAfter,
        "SELECT id, extract(epoch FROM accepted_at)::bigint, address, recipient, form, sender, message "
        "FROM messages WHERE id > $1 ORDER BY id LIMIT $2",
        { kInt8, kInt8 });
    set(kReadMark, "SELECT last_id FROM export_mark WHERE one = 1", {});
    set(kRecordMark, "UPDATE export_mark SET last_id = greatest(last_id, $1) WHERE one = 1", { kInt8 });
    set(kSetState,
        "UPDATE messages SET state = $2, changed_at = $4, "
        "attempts = attempts + CASE WHEN $2 = 'submitted' THEN 1 ELSE 0 END, "
        "submitted_at = CASE WHEN $2 = 'submitted' THEN $4 ELSE submitted_at END, "
        "smsc_id = CASE WHEN $2 = 'smsc_accepted' THEN $3 ELSE smsc_id END, "
        "smsc_accepted_at = CASE WHEN $2 = 'smsc_accepted' THEN $4 ELSE smsc_accepted_at END, "
        "last_error = CASE WHEN $2 = 'failed' THEN $3 ELSE last_error END, "
        "finished_at = CASE WHEN $2 IN ('delivered', 'failed', 'recorded') THEN $4 ELSE finished_at END "
        "WHERE id = $1",
        { kInt8, kText, kText, kTime });
    // SKIP LOCKED: two relays purging at once take different rows.
    set(kPurgeMessages,
        "DELETE FROM messages WHERE id IN (SELECT id FROM messages "
        "WHERE state IN ('delivered', 'failed', 'recorded') AND changed_at < $1 "
        "AND (NOT $3 OR id <= (SELECT last_id FROM export_mark)) ORDER BY id LIMIT $2 FOR UPDATE SKIP LOCKED)",
        { kTime, kInt8, kBool });
    set(kPurgeCounts,
        "DELETE FROM hourly_counts WHERE (address, hour) IN "
        "(SELECT address, hour FROM hourly_counts WHERE hour < $1 LIMIT $2 FOR UPDATE SKIP LOCKED)",
        { kInt8, kInt8 });
    set(kByState, "SELECT state, count(*) FROM messages GROUP BY state", {});
    set(kBusiest,
        "SELECT address, count FROM hourly_counts WHERE hour = $1 ORDER BY count DESC, address COLLATE \"C\" "
        "LIMIT $2",
        { kInt8, kInt8 });
    set(kLinks,
        "SELECT relay, bound, detail, extract(epoch FROM since)::bigint, in_flight, "
        "extract(epoch FROM updated_at)::bigint FROM links ORDER BY relay COLLATE \"C\"",
        {});
    set(kRecordLink,
        "INSERT INTO links (relay, bound, detail, since, in_flight, updated_at) VALUES ($1, $2, $3, $4, $5, $6) "
        "ON CONFLICT (relay) DO UPDATE SET bound = excluded.bound, detail = excluded.detail, "
        "since = excluded.since, in_flight = excluded.in_flight, updated_at = excluded.updated_at",
        { kText, kBool, kText, kTime, kInt4, kTime });
    // SKIP LOCKED: a part another relay is claiming at this moment is left to
    // it, so each part goes out from one relay at a time.
    set(kClaim,
        "WITH due AS (SELECT id FROM parts WHERE state IN ('queued', 'submitted') "
        "AND CASE state WHEN 'queued' THEN not_before ELSE lease_until END <= $1 "
        "ORDER BY id LIMIT $2 FOR UPDATE SKIP LOCKED) "
        "UPDATE parts p SET state = 'submitted', attempts = p.attempts + 1, claimed_by = $3, lease_until = $4, "
        "changed_at = $1 FROM due, messages m WHERE p.id = due.id AND m.id = p.message_id "
        "RETURNING p.id, p.message_id, p.number, p.total, p.reference, p.attempts, "
        "extract(epoch FROM m.accepted_at)::bigint, m.recipient, m.form, m.sender, m.message",
        { kTime, kInt8, kText, kTime });
    // Taken before a message follows its parts: a relay that changed another
    // part of it at the same moment has committed by then, and the statement
    // after this one sees that part as it is.
    set(kLockMessages, "SELECT id FROM messages WHERE id = ANY($1) ORDER BY id FOR UPDATE", { kInt8Array });
    // A message is failed once a part is, delivered once all are, accepted
    // once all are at least accepted, submitted once a part was tried.
    set(kFollow,
        "UPDATE messages m SET state = agg.state, attempts = agg.attempts, smsc_id = agg.ids, "
        "last_error = coalesce($3, agg.error, m.last_error), "
        "submitted_at = CASE WHEN agg.attempts > 0 THEN coalesce(m.submitted_at, $2) END, "
        "smsc_accepted_at = CASE WHEN agg.state IN ('smsc_accepted', 'delivered') "
        "THEN coalesce(m.smsc_accepted_at, $2) END, "
        "finished_at = CASE WHEN agg.state IN ('delivered', 'failed') THEN coalesce(m.finished_at, $2) END, "
        "changed_at = $2 "
        "FROM (SELECT message_id, CASE WHEN bool_or(state = 'failed') THEN 'failed' "
        "WHEN bool_and(state = 'delivered') THEN 'delivered' "
        "WHEN bool_and(state IN ('delivered', 'smsc_accepted')) THEN 'smsc_accepted' "
        "WHEN max(attempts) > 0 THEN 'submitted' ELSE 'queued' END AS state, "
        "max(attempts) AS attempts, string_agg(smsc_id, ' ' ORDER BY number) AS ids, "
        "(array_agg(last_error ORDER BY state = 'failed' DESC, changed_at DESC) "
        "FILTER (WHERE last_error IS NOT NULL))[1] AS error "
        "FROM parts WHERE message_id = ANY($1) GROUP BY message_id) AS agg "
        "WHERE m.id = agg.message_id AND m.state <> 'failed'",
        { kInt8Array, kTime, kText });
    set(kSettle,
        "UPDATE parts SET state = $2, smsc_id = CASE WHEN $2 = 'smsc_accepted' THEN $3 ELSE smsc_id END, "
        "last_error = CASE WHEN $2 = 'smsc_accepted' THEN last_error ELSE $3 END, not_before = $4, "
        "claimed_by = NULL, lease_until = NULL, changed_at = $5 WHERE id = $1 AND state = 'submitted' "
        "RETURNING message_id",
        { kInt8, kText, kText, kTime, kTime });
    set(kFailSiblings,
        "UPDATE parts SET state = 'failed', last_error = 'another part of the message failed', changed_at = $2 "
        "WHERE message_id = $1 AND state = 'queued'",
        { kInt8, kTime });
    set(kReceipt,
        "UPDATE parts SET state = $2, last_error = CASE WHEN $2 = 'failed' THEN $3 ELSE last_error END, "
        "changed_at = $4 WHERE smsc_id = $1 AND state = 'smsc_accepted' RETURNING message_id",
        { kText, kText, kText, kTime });
    set(kRelease,
        "UPDATE parts SET state = 'queued', not_before = $2, claimed_by = NULL, lease_until = NULL, "
        "changed_at = $2 WHERE state = 'submitted' AND claimed_by = $1 RETURNING message_id",
        { kText, kTime });
    set(kExpire,
        "UPDATE parts SET state = 'failed', last_error = $2 || coalesce(': ' || last_error, ''), "
        "changed_at = $3 WHERE state = 'queued' AND message_id IN "
        "(SELECT id FROM messages WHERE state IN ('queued', 'submitted') AND accepted_at < $1) "
        "RETURNING message_id",
        { kTime, kText, kTime });
    return s;
}

Query Call(Statement statement, QList<pg::Value> values)
{
    return { Query::Kind::Prepared, "tarvingo_" + QByteArray::number(int(statement)), {}, {}, std::move(values) };
}

// The distinct ids of a result's first column, in order.
QList<qint64> Ids(const Result& result)
{
    QList<qint64> ids;
    for (int row = 0; row < result.Rows(); ++row)
        ids << result.Int(row, 0);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// The messages of `ids` brought along after their parts changed, then the commit.
QList<Query> FollowAndCommit(const QList<qint64>& ids, const QDateTime& at, const QString& error)
{
    if (ids.isEmpty())
        return { pg::Sql("COMMIT") };
    return { Call(kLockMessages, { pg::Ints(ids) }),
        Call(kFollow, { pg::Ints(ids), pg::Time(at), pg::TextOrNull(error) }), pg::Sql("COMMIT") };
}

// One AcceptBatch, or several given one after another while the one before
// them was committing: they become one transaction. Its statements are few
// whatever its size: one raises every count it can (a wave per request an
// address has in the batch), one stores every message.
class AcceptJob final : public pg::Job {
public:
    AcceptJob(const pg::Connection& connection, const QList<Incoming>& batch, int limit, MessageState initial,
        Store::BatchDone done)
        : m_connection(connection)
        , m_batch(batch)
        , m_limit(limit)
        , m_initial(initial)
    {
        m_calls.append({ batch.size(), std::move(done) });
    }

    QList<Query> Round(int round, const QList<Result>& last) override;
    void Done(const QString& error) override;
    bool Absorb(pg::Job& later) override;

private:
    using Key = std::pair<QString, qint64>; // address, hour
    struct Caller {
        qsizetype size;
        Store::BatchDone done;
    };
    // What a batch is merged up to; as the relay's own batches.
    static constexpr qsizetype kMaxMerged = 1000;

    QList<Query> Counts();
    QList<Query> Inserts(const QList<Result>& counted);

    const pg::Connection& m_connection;
    QList<Incoming> m_batch;
    int m_limit;
    MessageState m_initial;
    QList<Caller> m_calls;
    // Of the current try:
    QList<Key> m_keys; // each request's
    QList<int> m_wave; // each request's: its place among its key's requests to count, from 0; -1 when refused
    int m_waves = 0;
    QList<Key> m_onlyRefused; // keys with no request to count, whose counts are read
    QList<Verdict> m_verdicts;
    QHash<Key, int> m_before; // counts as they were before this batch, where known
    QList<qsizetype> m_inserted; // requests in the order their rows were inserted
};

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
        const Key key { in.address, HourOf(in.time.addSecs(skew)) };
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

class PostgresStore final : public Store {
public:
    PostgresStore(pg::ConnectionSettings settings, PGconn* opened)
        : m_connection(std::make_unique<pg::Connection>(std::move(settings), opened))
    {
    }

    void AcceptBatch(const QList<Incoming>& batch, int limit, MessageState initial, BatchDone done) override
    {
        m_connection->Run(std::make_unique<AcceptJob>(*m_connection, batch, limit, initial, std::move(done)));
    }
    void ReadCount(const QString& address, const QDateTime& now, std::function<void(int)> done) override;
    void ReadAfter(qint64 after, int max, Rows done) override;
    void ReadExportMark(std::function<void(qint64)> done) override;
    void RecordExportMark(qint64 id, std::function<void(bool)> done) override;
    void SetState(qint64 id, MessageState state, const QString& detail, const QDateTime& when,
        std::function<void(bool)> done) override;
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
    void Purge(const QDateTime& before, int max, bool keepUnexported, std::function<void(int)> done) override;
    void ReadStatus(const QDateTime& now, int top, std::function<void(const StoreStatus&, bool)> done) override;

private:
    // The relay's times go to the database on its clock and come back on the relay's.
    QDateTime Db(const QDateTime& time) const { return time.addSecs(m_connection->SkewSeconds()); }
    QDateTime FromDb(qint64 seconds) const
    {
        return QDateTime::fromSecsSinceEpoch(seconds - m_connection->SkewSeconds(), Qt::UTC);
    }
    void Run(pg::Steps::Rounds rounds, pg::Steps::Finish finish)
    {
        m_connection->Run(std::make_unique<pg::Steps>(std::move(rounds), std::move(finish)));
    }
    // A change to parts, given after BEGIN, whose last statement returns
    // message ids; `more` adds statements before the messages follow.
    void ChangeParts(QList<Query> change, const QDateTime& at, const QString& error, std::function<void(int)> done,
        std::function<QList<Query>(const QList<qint64>& messages)> more = {});

    std::unique_ptr<pg::Connection> m_connection;
};

void PostgresStore::ReadCount(const QString& address, const QDateTime& now, std::function<void(int)> done)
{
    auto count = std::make_shared<int>(0);
    Run(
        [this, address, now, count](int round, const QList<Result>& last) -> QList<Query> {
            if (round == 0)
                return { Call(kCount, { pg::Text(address), pg::Int(HourOf(Db(now))) }) };
            *count = last[0].Rows() > 0 ? int(last[0].Int(0, 0)) : 0;
            return {};
        },
        [count, done](const QString& error) { done(error.isEmpty() ? *count : -1); });
}

void PostgresStore::ReadAfter(qint64 after, int max, Rows done)
{
    auto rows = std::make_shared<QList<StoredMessage>>();
    Run(
        [this, after, max, rows](int round, const QList<Result>& last) -> QList<Query> {
            if (round == 0)
                return { Call(kReadAfter, { pg::Int(after), pg::Int(max) }) };
            const Result& r = last[0];
            rows->clear();
            for (int i = 0; i < r.Rows(); ++i) {
                StoredMessage row;
                row.id = r.Int(i, 0);
                row.time = FromDb(r.Int(i, 1));
                row.address = r.Text(i, 2);
                row.request.recipient = r.Bytes(i, 3);
                row.request.form = FormFromName(r.Text(i, 4));
                row.request.sender = r.Bytes(i, 5);
                row.request.message = r.Bytes(i, 6);
                *rows << row;
            }
            return {};
        },
        [rows, done](
            const QString& error) { done(error.isEmpty() ? *rows : QList<StoredMessage> {}, error.isEmpty()); });
}

void PostgresStore::ReadExportMark(std::function<void(qint64)> done)
{
    auto mark = std::make_shared<qint64>(-1);
    Run(
        [mark](int round, const QList<Result>& last) -> QList<Query> {
            if (round == 0)
                return { Call(kReadMark, {}) };
            *mark = last[0].Rows() > 0 ? last[0].Int(0, 0) : -1;
            return {};
        },
        [mark, done](const QString& error) { done(error.isEmpty() ? *mark : -1); });
}

void PostgresStore::RecordExportMark(qint64 id, std::function<void(bool)> done)
{
    Run(
        [id](int round, const QList<Result>&) -> QList<Query> {
            return round == 0 ? QList<Query> { Call(kRecordMark, { pg::Int(id) }) } : QList<Query> {};
        },
        [done](const QString& error) { done(error.isEmpty()); });
}

void PostgresStore::SetState(
    qint64 id, MessageState state, const QString& detail, const QDateTime& when, std::function<void(bool)> done)
{
    auto changed = std::make_shared<bool>(false);
    Run(
        [this, id, state, detail, when, changed](int round, const QList<Result>& last) -> QList<Query> {
            if (round == 0)
                return { Call(
                    kSetState, { pg::Int(id), pg::Text(StateName(state)), pg::Text(detail), pg::Time(Db(when)) }) };
            *changed = last[0].Affected() == 1;
            return {};
        },
        [changed, done](const QString& error) { done(error.isEmpty() && *changed); });
}

void PostgresStore::ChangeParts(QList<Query> change, const QDateTime& at, const QString& error,
    std::function<void(int)> done, std::function<QList<Query>(const QList<qint64>& messages)> more)
{
    auto changed = std::make_shared<int>(0);
    Run(
        [change, at, error, more, changed](int round, const QList<Result>& last) -> QList<Query> {
            if (round == 0)
                return QList<Query> { pg::Sql("BEGIN") } + change;
            if (round > 1)
                return {};
            *changed = last.constLast().Rows();
            const QList<qint64> messages = Ids(last.constLast());
            return (more ? more(messages) : QList<Query> {}) + FollowAndCommit(messages, at, error);
        },
        [changed, done](const QString& error) { done(error.isEmpty() ? *changed : -1); });
}

void PostgresStore::ClaimParts(
    const QString& relay, int max, const QDateTime& now, std::chrono::seconds lease, Parts done)
{
    auto parts = std::make_shared<QList<PartToSend>>();
    Run(
        [this, relay, max, now, lease, parts](int round, const QList<Result>& last) -> QList<Query> {
            const QDateTime at = Db(now);
            if (round == 0)
                return { pg::Sql("BEGIN"),
                    Call(
                        kClaim, { pg::Time(at), pg::Int(max), pg::Text(relay), pg::Time(at.addSecs(lease.count())) }) };
            if (round > 1)
                return {};
            const Result& r = last[1];
            parts->clear();
            for (int i = 0; i < r.Rows(); ++i) {
                PartToSend part;
                part.id = r.Int(i, 0);
                part.message = r.Int(i, 1);
                part.number = int(r.Int(i, 2));
                part.total = int(r.Int(i, 3));
                part.reference = int(r.Int(i, 4));
                part.attempts = int(r.Int(i, 5));
                part.acceptedAt = FromDb(r.Int(i, 6));
                part.request
                    = RequestFromFields(r.Bytes(i, 7), r.Bytes(i, 10), r.Bytes(i, 9), FormFromName(r.Text(i, 8)));
                *parts << part;
            }
            // RETURNING keeps no order; the claim's is oldest first.
            std::sort(
                parts->begin(), parts->end(), [](const PartToSend& a, const PartToSend& b) { return a.id < b.id; });
            QList<qint64> messages;
            for (const PartToSend& part : std::as_const(*parts))
                messages << part.message;
            std::sort(messages.begin(), messages.end());
            messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
            return FollowAndCommit(messages, at, {});
        },
        [parts, done](
            const QString& error) { done(error.isEmpty() ? *parts : QList<PartToSend> {}, error.isEmpty()); });
}

void PostgresStore::SettlePart(qint64 part, PartOutcome outcome, const QString& detail, const QDateTime& when,
    const QDateTime& now, std::function<void(bool)> done)
{
    const QString state = outcome == PartOutcome::Accepted ? QStringLiteral("smsc_accepted")
        : outcome == PartOutcome::Retry                    ? QStringLiteral("queued")
                                                           : QStringLiteral("failed");
    const QDateTime at = Db(now);
    std::function<QList<Query>(const QList<qint64>&)> siblings;
    if (outcome == PartOutcome::Failed) {
        siblings = [at](const QList<qint64>& messages) {
            QList<Query> queries;
            for (qint64 message : messages)
                queries << Call(kFailSiblings, { pg::Int(message), pg::Time(at) });
            return queries;
        };
    }
    ChangeParts(
        { Call(kSettle, { pg::Int(part), pg::Text(state), pg::Text(detail), pg::Time(Db(when)), pg::Time(at) }) }, at,
        outcome == PartOutcome::Accepted ? QString() : detail, [done](int changed) { done(changed >= 0); }, siblings);
}

void PostgresStore::RecordReceipt(
    const QString& smscId, bool delivered, const QString& detail, const QDateTime& now, std::function<void(int)> done)
{
    const QDateTime at = Db(now);
    ChangeParts({ Call(kReceipt,
                    { pg::Text(smscId), pg::Text(delivered ? QStringLiteral("delivered") : QStringLiteral("failed")),
                        pg::Text(detail), pg::Time(at) }) },
        at, delivered ? QString() : detail, std::move(done));
}

void PostgresStore::ReleaseClaims(const QString& relay, const QDateTime& now, std::function<void(int)> done)
{
    const QDateTime at = Db(now);
    ChangeParts({ Call(kRelease, { pg::Text(relay), pg::Time(at) }) }, at, {}, std::move(done));
}

void PostgresStore::ExpireQueued(
    const QDateTime& acceptedBefore, const QString& reason, const QDateTime& now, std::function<void(int)> done)
{
    const QDateTime at = Db(now);
    ChangeParts(
        { Call(kExpire, { pg::Time(Db(acceptedBefore)), pg::Text(reason), pg::Time(at) }) }, at, {}, std::move(done));
}

void PostgresStore::RecordLink(const LinkStatus& link, std::function<void(bool)> done)
{
    Run(
        [this, link](int round, const QList<Result>&) -> QList<Query> {
            if (round > 0)
                return {};
            return { Call(kRecordLink,
                { pg::Text(link.relay), pg::Int(link.bound ? 1 : 0), pg::Text(link.detail), pg::Time(Db(link.since)),
                    pg::Int(link.inFlight), pg::Time(Db(link.updated)) }) };
        },
        [done](const QString& error) { done(error.isEmpty()); });
}

void PostgresStore::Purge(const QDateTime& before, int max, bool keepUnexported, std::function<void(int)> done)
{
    auto removed = std::make_shared<int>(0);
    Run(
        [this, before, max, keepUnexported, removed](int round, const QList<Result>& last) -> QList<Query> {
            if (round == 0)
                return { Call(kPurgeMessages, { pg::Time(Db(before)), pg::Int(max), pg::Int(keepUnexported ? 1 : 0) }),
                    Call(kPurgeCounts, { pg::Int(HourOf(Db(before))), pg::Int(max) }) };
            *removed = std::max(last[0].Affected(), last[1].Affected());
            return {};
        },
        [removed, done](const QString& error) { done(error.isEmpty() ? *removed : -1); });
}

void PostgresStore::ReadStatus(const QDateTime& now, int top, std::function<void(const StoreStatus&, bool)> done)
{
    auto status = std::make_shared<StoreStatus>();
    Run(
        [this, now, top, status](int round, const QList<Result>& last) -> QList<Query> {
            // One snapshot, so the parts show the same moment.
            if (round == 0)
                return { pg::Sql("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"), Call(kByState, {}),
                    Call(kBusiest, { pg::Int(HourOf(Db(now))), pg::Int(top) }), Call(kLinks, {}), pg::Sql("COMMIT") };
            *status = {};
            QHash<QString, qint64> byName;
            for (int i = 0; i < last[1].Rows(); ++i)
                byName.insert(last[1].Text(i, 0), last[1].Int(i, 1));
            for (MessageState state : kAllStates)
                status->byState << std::pair { state, byName.value(StateName(state)) };
            for (int i = 0; i < last[2].Rows(); ++i)
                status->busiest << std::pair { last[2].Text(i, 0), int(last[2].Int(i, 1)) };
            const Result& links = last[3];
            for (int i = 0; i < links.Rows(); ++i) {
                status->links << LinkStatus { links.Text(i, 0), links.Text(i, 1) == u"t", links.Text(i, 2),
                    FromDb(links.Int(i, 3)), int(links.Int(i, 4)), FromDb(links.Int(i, 5)) };
            }
            return {};
        },
        [status, done](const QString& error) { done(error.isEmpty() ? *status : StoreStatus {}, error.isEmpty()); });
}

// A blocking statement, for the start only.
struct Blocking {
    explicit Blocking(PGconn* conn)
        : m_conn(conn)
    {
    }
    // Empty when it ran, else why not.
    QString Exec(const char* sql, Result* result = nullptr)
    {
        Result answer(PQexec(m_conn, sql));
        if (result)
            *result = answer;
        return answer.Ok() ? QString() : answer.Error();
    }
    QString ExecParams(const char* sql, const QList<QByteArray>& values, Result* result)
    {
        std::vector<const char*> pointers;
        for (const QByteArray& value : values)
            pointers.push_back(value.constData());
        *result
            = Result(PQexecParams(m_conn, sql, int(pointers.size()), nullptr, pointers.data(), nullptr, nullptr, 0));
        return result->Ok() ? QString() : result->Error();
    }
    PGconn* m_conn;
};

// Brings the schema to this relay's version, in one transaction under the
// migration lock; empty when it is there.
QString Migrate(PGconn* conn)
{
    Blocking db(conn);
    Result result;
    const QByteArray schema(kSchema);
    QString error = db.Exec("BEGIN");
    if (error.isEmpty())
        error = db.ExecParams(
            "SELECT pg_advisory_xact_lock($1::bigint)", { QByteArray::number(kMigrationLock) }, &result);
    if (error.isEmpty())
        error = db.Exec(("CREATE SCHEMA IF NOT EXISTS " + schema + "; SET LOCAL search_path TO " + schema
            + "; CREATE TABLE IF NOT EXISTS schema_version (one integer PRIMARY KEY CHECK (one = 1), "
              "version integer NOT NULL)")
                            .constData());
    if (error.isEmpty())
        error = db.Exec("SELECT version FROM schema_version", &result);
    const int version = error.isEmpty() && result.Rows() > 0 ? int(result.Int(0, 0)) : 0;
    if (error.isEmpty() && version > kPostgresSchemaVersion)
        error = QStringLiteral("it has schema version %1, newer than this relay's %2; it was left as it is")
                    .arg(version)
                    .arg(kPostgresSchemaVersion);
    if (error.isEmpty() && version == 0) {
        // Tables without a version are someone else's, checked before
        // anything is written among them.
        error = db.ExecParams("SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = $1 "
                              "AND tablename <> 'schema_version'",
            { schema }, &result);
        if (error.isEmpty() && result.Int(0, 0) > 0)
            error = QStringLiteral("schema %1 holds tables but no schema version: not a relay store; it was left "
                                   "as it is")
                        .arg(QString::fromLatin1(kSchema));
    }
    for (int step = version; error.isEmpty() && step < kPostgresSchemaVersion; ++step)
        error = db.Exec(kMigrations[step]);
    if (error.isEmpty() && version < kPostgresSchemaVersion)
        error = db.ExecParams("INSERT INTO schema_version VALUES (1, $1::integer) "
                              "ON CONFLICT (one) DO UPDATE SET version = excluded.version",
            { QByteArray::number(kPostgresSchemaVersion) }, &result);
    if (error.isEmpty())
        error = db.Exec("COMMIT");
    if (!error.isEmpty())
        db.Exec("ROLLBACK");
    return error;
}

// Whether the schema is there at this relay's version, for a reader that must not change it.
QString CheckSchema(PGconn* conn)
{
    Blocking db(conn);
    Result result;
    const QString error
        = db.Exec((QByteArray("SELECT version FROM ") + kSchema + ".schema_version").constData(), &result);
    const QByteArray state = result.SqlState();
    if (state == "42P01" || state == "3F000")
        return QStringLiteral("no relay store in this database; start the relay on it once to make one");
    if (!error.isEmpty())
        return error;
    const int version = result.Rows() > 0 ? int(result.Int(0, 0)) : 0;
    if (version > kPostgresSchemaVersion)
        return QStringLiteral("it has schema version %1, newer than this relay's %2")
            .arg(version)
            .arg(kPostgresSchemaVersion);
    if (version < kPostgresSchemaVersion)
        return QStringLiteral("it has schema version %1; start the relay on it once to bring it to %2")
            .arg(version)
            .arg(kPostgresSchemaVersion);
    return {};
}

} // namespace

QString PostgresUriProblem(const QString& uri)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.toUtf8().constData(), &error);
    if (!options) {
        const QString why = error ? QString::fromUtf8(error).trimmed() : QStringLiteral("out of memory");
        PQfreemem(error);
        return QStringLiteral("the store's URI cannot be read: %1").arg(why);
    }
    QString problem;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        const QByteArray keyword(option->keyword);
        if ((keyword == "password" || keyword == "sslpassword") && option->val && *option->val)
            problem = QStringLiteral("the store's URI carries a password; put it in --store-password-file or the "
                                     "file PGPASSFILE names, where no process list or log shows it");
    }
    PQconninfoFree(options);
    return problem;
}

OpenedStore OpenPostgresStore(const QString& uri, StoreAccess access, const QByteArray& password)
{
    // The URI is shown in messages, never a password: none is let into it.
    if (const QString problem = PostgresUriProblem(uri); !problem.isEmpty())
        return { nullptr, problem };
    if (qEnvironmentVariableIsSet("PGPASSWORD"))
        return { nullptr,
            QStringLiteral("PGPASSWORD is set; the relay takes the database password only from "
                           "--store-password-file or the file PGPASSFILE names") };
    pg::ConnectionSettings settings;
    // Before the URI, so it may change them; after it, what must hold.
    settings.parameters = { { "fallback_application_name", "tarvingo-relay" }, { "connect_timeout", "10" },
        { "keepalives", "1" }, { "keepalives_idle", "30" }, { "keepalives_interval", "10" },
        { "keepalives_count", "3" }, { "dbname", uri.toUtf8() }, { "client_encoding", "UTF8" } };
    if (!password.isEmpty())
        settings.parameters.append({ "password", password });
    const bool readOnly = access == StoreAccess::ReadOnly;
    // A session that stopped inside a transaction (its relay hangs) loses
    // it, and the count rows it held, after this long.
    settings.session = { QByteArray("SET search_path TO ") + kSchema, "SET bytea_output TO hex",
        "SET idle_in_transaction_session_timeout TO '5s'" };
    if (readOnly)
        settings.session << "SET default_transaction_read_only TO on";
    settings.statements = Statements();

    QString error;
    PGconn* conn = pg::ConnectNow(settings, &error);
    if (!conn)
        return { nullptr, QStringLiteral("cannot connect to the store %1: %2").arg(uri, error) };
    if (PQserverVersion(conn) < kOldestServer) {
        PQfinish(conn);
        return { nullptr, QStringLiteral("the store %1 runs on PostgreSQL older than 10").arg(uri) };
    }
    error = readOnly ? CheckSchema(conn) : Migrate(conn);
    if (!error.isEmpty()) {
        PQfinish(conn);
        return { nullptr,
            QStringLiteral("cannot %1 the store %2: %3")
                .arg(readOnly ? QStringLiteral("read") : QStringLiteral("set up"), uri, error) };
    }
    return { std::make_unique<PostgresStore>(std::move(settings), conn), {} };
}

} // namespace relay_server
