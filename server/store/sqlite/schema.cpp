#include "store/sqlite/schema.h"

#include <QByteArray>

#include <iterator>
#include <sqlite3.h>

namespace relay_server::sqlite {

namespace {

// One entry per schema step: kMigrations[n] takes a store from version n to
// n + 1, in one transaction with the version it reaches.
const char* const kSqliteMigrations[] = {
    // 0 -> 1: the first schema. Times are seconds since 1970 (UTC); the
    // request's fields are kept as the bytes that arrived (Windows-1251).
    R"sql(
CREATE TABLE messages (
    id INTEGER PRIMARY KEY,
    accepted_at INTEGER NOT NULL,
    address TEXT NOT NULL,
    recipient BLOB NOT NULL,
    form TEXT NOT NULL CHECK (form IN ('button', 'enter')),
    sender BLOB NOT NULL,
    message BLOB NOT NULL,
    state TEXT NOT NULL
        CHECK (state IN ('queued', 'submitted', 'smsc_accepted', 'delivered', 'failed', 'recorded')),
    smsc_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    submitted_at INTEGER,
    smsc_accepted_at INTEGER,
    finished_at INTEGER,
    changed_at INTEGER NOT NULL
);
CREATE INDEX messages_by_state ON messages (state, changed_at);
CREATE TABLE hourly_counts (
    address TEXT NOT NULL,
    hour INTEGER NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY (address, hour)
) WITHOUT ROWID;
CREATE INDEX hourly_counts_by_hour ON hourly_counts (hour, count);
CREATE TABLE export_mark (
    one INTEGER PRIMARY KEY CHECK (one = 1),
    last_id INTEGER NOT NULL
);
INSERT INTO export_mark VALUES (1, 0);
)sql",
    // 1 -> 2: delivery. A message goes as one or more SMS parts, each
    // submitted, accepted and receipted on its own; the message's state
    // follows its parts'. A claim is a lease: a relay that dies mid-submit
    // leaves parts that become due again once it runs out.
    R"sql(
CREATE TABLE parts (
    id INTEGER PRIMARY KEY,
    message_id INTEGER NOT NULL,
    number INTEGER NOT NULL,
    total INTEGER NOT NULL,
    reference INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('queued', 'submitted', 'smsc_accepted', 'delivered', 'failed')),
    smsc_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    not_before INTEGER NOT NULL,
    claimed_by TEXT,
    lease_until INTEGER,
    changed_at INTEGER NOT NULL,
    UNIQUE (message_id, number)
);
-- The claim walks the parts still waiting, oldest first; the others may
-- be a month of history, so they are left out of the index it walks.
CREATE INDEX parts_waiting ON parts (id) WHERE state IN ('queued', 'submitted');
CREATE INDEX parts_by_smsc_id ON parts (smsc_id) WHERE smsc_id IS NOT NULL;
CREATE TRIGGER parts_go_with_their_message AFTER DELETE ON messages
BEGIN
    DELETE FROM parts WHERE message_id = old.id;
END;
CREATE TABLE links (
    relay TEXT PRIMARY KEY,
    bound INTEGER NOT NULL,
    detail TEXT NOT NULL,
    since INTEGER NOT NULL,
    in_flight INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql",
    // 2 -> 3: the state checks as comparisons. SQLite checks "IN" over more
    // than two values through a temporary b-tree built for every row written,
    // which cost an insert four times its own work. The tables are rebuilt
    // with the same columns and rows (ids kept); dropping them takes their
    // indexes and trigger, made again after.
    R"sql(
CREATE TABLE messages_v3 (
    id INTEGER PRIMARY KEY,
    accepted_at INTEGER NOT NULL,
    address TEXT NOT NULL,
    recipient BLOB NOT NULL,
    form TEXT NOT NULL CHECK (form IN ('button', 'enter')),
    sender BLOB NOT NULL,
    message BLOB NOT NULL,
    state TEXT NOT NULL CHECK (state = 'queued' OR state = 'submitted' OR state = 'smsc_accepted'
        OR state = 'delivered' OR state = 'failed' OR state = 'recorded'),
    smsc_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    submitted_at INTEGER,
    smsc_accepted_at INTEGER,
    finished_at INTEGER,
    changed_at INTEGER NOT NULL
);
INSERT INTO messages_v3 SELECT * FROM messages;
DROP TABLE messages;
ALTER TABLE messages_v3 RENAME TO messages;
CREATE INDEX messages_by_state ON messages (state, changed_at);
CREATE TABLE parts_v3 (
    id INTEGER PRIMARY KEY,
    message_id INTEGER NOT NULL,
    number INTEGER NOT NULL,
    total INTEGER NOT NULL,
    reference INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state = 'queued' OR state = 'submitted' OR state = 'smsc_accepted'
        OR state = 'delivered' OR state = 'failed'),
    smsc_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    not_before INTEGER NOT NULL,
    claimed_by TEXT,
    lease_until INTEGER,
    changed_at INTEGER NOT NULL,
    UNIQUE (message_id, number)
);
INSERT INTO parts_v3 SELECT * FROM parts;
DROP TABLE parts;
ALTER TABLE parts_v3 RENAME TO parts;
CREATE INDEX parts_waiting ON parts (id) WHERE state IN ('queued', 'submitted');
CREATE INDEX parts_by_smsc_id ON parts (smsc_id) WHERE smsc_id IS NOT NULL;
CREATE TRIGGER parts_go_with_their_message AFTER DELETE ON messages
BEGIN
    DELETE FROM parts WHERE message_id = old.id;
END;
)sql",
    // 3 -> 4: hourly counts keyed by hour first. Every query of them names
    // the hour (an address's count, the busiest of an hour, the purge of
    // old hours), so the primary key serves them all and the index by hour,
    // which cost two more writes for each count a batch raised, goes.
    R"sql(
CREATE TABLE hourly_counts_v4 (
    hour INTEGER NOT NULL,
    address TEXT NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY (hour, address)
) WITHOUT ROWID;
INSERT INTO hourly_counts_v4 (hour, address, count) SELECT hour, address, count FROM hourly_counts;
DROP TABLE hourly_counts;
ALTER TABLE hourly_counts_v4 RENAME TO hourly_counts;
)sql",
    // 4 -> 5: how far each outage journal has been written into the store,
    // recorded in the transaction that writes its requests.
    R"sql(
CREATE TABLE journal_marks (
    journal TEXT PRIMARY KEY,
    last_id INTEGER NOT NULL
);
)sql",
    // 5 -> 6: a cheaper message row. Of an insert's work the state index
    // took a third and the checks of state and form a sixth. The index
    // served two statements: the count by state at start, now kept in
    // message_counts, written in the transaction of every change it counts
    // (all rows up to last_id; a row another program adds after it is
    // counted at the next start), and the purge, now bounded by id, since
    // rows take ascending ids with their acceptance time and a message
    // changes state only after it was accepted. The checks go: the relay is
    // the only writer, and every state and form it writes is one of its own
    // constant names. The table is rebuilt with the same columns and rows
    // (ids kept); dropping it takes its index and trigger, made again after.
    R"sql(
CREATE TABLE messages_v6 (
    id INTEGER PRIMARY KEY,
    accepted_at INTEGER NOT NULL,
    address TEXT NOT NULL,
    recipient BLOB NOT NULL,
    form TEXT NOT NULL,
    sender BLOB NOT NULL,
    message BLOB NOT NULL,
    state TEXT NOT NULL,
    smsc_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    submitted_at INTEGER,
    smsc_accepted_at INTEGER,
    finished_at INTEGER,
    changed_at INTEGER NOT NULL
);
INSERT INTO messages_v6 SELECT * FROM messages;
DROP TABLE messages;
ALTER TABLE messages_v6 RENAME TO messages;
CREATE TRIGGER parts_go_with_their_message AFTER DELETE ON messages
BEGIN
    DELETE FROM parts WHERE message_id = old.id;
END;
CREATE TABLE message_counts (
    one INTEGER PRIMARY KEY CHECK (one = 1),
    queued INTEGER NOT NULL,
    submitted INTEGER NOT NULL,
    smsc_accepted INTEGER NOT NULL,
    delivered INTEGER NOT NULL,
    failed INTEGER NOT NULL,
    recorded INTEGER NOT NULL,
    last_id INTEGER NOT NULL
);
INSERT INTO message_counts
SELECT 1, coalesce(sum(state = 'queued'), 0), coalesce(sum(state = 'submitted'), 0),
    coalesce(sum(state = 'smsc_accepted'), 0), coalesce(sum(state = 'delivered'), 0),
    coalesce(sum(state = 'failed'), 0), coalesce(sum(state = 'recorded'), 0), coalesce(max(id), 0)
FROM messages;
)sql",
};
static_assert(std::size(kSqliteMigrations) == kSqliteSchemaVersion);

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

} // namespace

bool Migrate(sqlite3* db, int from, QString* error)
{
    for (int version = from; version < kSqliteSchemaVersion; ++version) {
        const QByteArray setVersion = "PRAGMA user_version = " + QByteArray::number(version + 1);
        if (!Exec(db, "BEGIN IMMEDIATE")) {
            *error = QString::fromUtf8(sqlite3_errmsg(db));
            return false;
        }
        if (!Exec(db, kSqliteMigrations[version]) || !Exec(db, setVersion.constData()) || !Exec(db, "COMMIT")) {
            *error = QString::fromUtf8(sqlite3_errmsg(db));
            Exec(db, "ROLLBACK");
            return false;
        }
    }
    return true;
}

} // namespace relay_server::sqlite
