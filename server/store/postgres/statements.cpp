#include "store/postgres/statements.h"

#include <algorithm>

namespace relay_server::postgres {

using pg::Query;
using pg::Result;

namespace {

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

} // namespace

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
    // A relay's own rows; all relays' summed for a reader that names none.
    set(kByState, "SELECT state, sum(count)::bigint FROM relay_state_counts WHERE $1 = '' OR relay = $1 GROUP BY state",
        { kText });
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
        "claimed_by = NULL, lease_until = NULL, changed_at = $5, attempts = greatest(attempts - $6, 0) "
        "WHERE id = $1 AND state = 'submitted' RETURNING message_id",
        { kInt8, kText, kText, kTime, kTime, kInt4 });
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

QList<qint64> Ids(const Result& result)
{
    QList<qint64> ids;
    for (int row = 0; row < result.Rows(); ++row)
        ids << result.Int(row, 0);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

QList<Query> FollowAndCommit(const QList<qint64>& ids, const QDateTime& at, const QString& error)
{
    if (ids.isEmpty())
        return { pg::Sql("COMMIT") };
    return { Call(kLockMessages, { pg::Ints(ids) }),
        Call(kFollow, { pg::Ints(ids), pg::Time(at), pg::TextOrNull(error) }), pg::Sql("COMMIT") };
}

} // namespace relay_server::postgres
