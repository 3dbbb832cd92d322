#include "store/postgres/schema.h"

#include "store/postgres/pgconnection.h"

#include <iterator>
#include <libpq-fe.h>
#include <vector>

namespace relay_server::postgres {

using pg::Result;

namespace {

// Taken for the whole of a migration, so two relays starting together on a
// new database do not both build it: the second waits, then finds it made.
constexpr qint64 kMigrationLock = 0x74617276696e67; // "tarving"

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
    // Messages by state, kept by triggers in the transaction that moves them,
    // in rows of the relay that moved them (the session's tarvingo.relay):
    // no two relays write one row, and a scrape reads its relay's rows, never
    // the messages. A relay's row may go below zero (it delivered what another
    // accepted); the sum over relays is the store's. Rows from before go to ''.
    R"sql(
CREATE TABLE relay_state_counts (
    relay text NOT NULL,
    state text NOT NULL,
    count bigint NOT NULL,
    PRIMARY KEY (relay, state)
);
INSERT INTO relay_state_counts SELECT '', state, count(*) FROM messages GROUP BY state;
CREATE FUNCTION count_states() RETURNS trigger LANGUAGE plpgsql SET search_path FROM CURRENT AS $f$
BEGIN
    IF TG_OP = 'INSERT' THEN
        INSERT INTO relay_state_counts AS c (relay, state, count)
        SELECT coalesce(current_setting('tarvingo.relay', true), ''), state, count(*) FROM new_rows GROUP BY state
        ON CONFLICT (relay, state) DO UPDATE SET count = c.count + excluded.count;
    ELSIF TG_OP = 'DELETE' THEN
        INSERT INTO relay_state_counts AS c (relay, state, count)
        SELECT coalesce(current_setting('tarvingo.relay', true), ''), state, -count(*) FROM old_rows GROUP BY state
        ON CONFLICT (relay, state) DO UPDATE SET count = c.count + excluded.count;
    ELSE
        INSERT INTO relay_state_counts AS c (relay, state, count)
        SELECT coalesce(current_setting('tarvingo.relay', true), ''), d.state, sum(d.n) FROM (
            SELECT o.state, -1 AS n FROM old_rows o JOIN new_rows w ON w.id = o.id WHERE w.state <> o.state
            UNION ALL
            SELECT w.state, 1 FROM old_rows o JOIN new_rows w ON w.id = o.id WHERE w.state <> o.state) AS d
        GROUP BY d.state
        ON CONFLICT (relay, state) DO UPDATE SET count = c.count + excluded.count;
    END IF;
    RETURN NULL;
END
$f$;
CREATE TRIGGER messages_inserted AFTER INSERT ON messages REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE PROCEDURE count_states();
CREATE TRIGGER messages_updated AFTER UPDATE ON messages REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE PROCEDURE count_states();
CREATE TRIGGER messages_deleted AFTER DELETE ON messages REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE PROCEDURE count_states();
)sql",
    // What every relay on the database must agree on, written by the first:
    // the IPv6 prefix length its counts are keyed by.
    R"sql(
CREATE TABLE settings (
    name text PRIMARY KEY,
    value text NOT NULL
);
)sql",
};
static_assert(std::size(kMigrations) == kPostgresSchemaVersion);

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

// Migrate's work: the error, empty when the schema is there.
QString MigrationError(PGconn* conn, int ipv6PrefixLength, bool* mismatch)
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
    // Under the migration lock, so two relays starting together on a new
    // database cannot each record their own.
    const QByteArray length = QByteArray::number(ipv6PrefixLength);
    if (error.isEmpty())
        error = db.ExecParams("INSERT INTO settings VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
            { kIpv6PrefixSetting, length }, &result);
    if (error.isEmpty())
        error = db.ExecParams("SELECT value FROM settings WHERE name = $1", { kIpv6PrefixSetting }, &result);
    if (error.isEmpty() && result.Rows() > 0 && result.Text(0, 0).toLatin1() != length) {
        *mismatch = true;
        error = QStringLiteral("it counts IPv6 clients by /%1 networks and this relay by /%2; every relay on one "
                               "database must count alike: start it with --ipv6-prefix-length %1, or stop every "
                               "relay and change the database's (%3.settings, row '%4')")
                    .arg(result.Text(0, 0))
                    .arg(ipv6PrefixLength)
                    .arg(QString::fromLatin1(kSchema), QString::fromLatin1(kIpv6PrefixSetting));
    }
    if (error.isEmpty())
        error = db.Exec("COMMIT");
    if (!error.isEmpty())
        db.Exec("ROLLBACK");
    return error;
}

// CheckSchema's work: why not, empty when the schema will do.
QString SchemaProblem(PGconn* conn)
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

bool Migrate(PGconn* conn, int ipv6PrefixLength, QString* error, bool* mismatch)
{
    *mismatch = false;
    *error = MigrationError(conn, ipv6PrefixLength, mismatch);
    return error->isEmpty();
}

bool CheckSchema(PGconn* conn, QString* error)
{
    *error = SchemaProblem(conn);
    return error->isEmpty();
}

} // namespace relay_server::postgres
