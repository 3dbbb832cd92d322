-- A store as the relay wrote it with schema 2 (sqlite3 .dump of one): two messages
-- queued for delivery with a part each, two recorded, their hourly count and a link.
PRAGMA user_version = 2;
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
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
INSERT INTO messages VALUES(1,1797453276,'127.0.0.1',X'3839313631323334353637','enter',X'39303031313132323333',X'48656c6c6f207468657265','queued',NULL,0,NULL,NULL,NULL,NULL,1797453276);
INSERT INTO messages VALUES(2,1797453276,'127.0.0.1',X'3839313631323334353638','enter',X'39303031313132323333',X'5365636f6e64206f6e65','queued',NULL,0,NULL,NULL,NULL,NULL,1797453276);
INSERT INTO messages VALUES(3,1797453278,'127.0.0.1',X'3839313631323334353637','enter',X'39303031313132323333',X'48656c6c6f207468657265','recorded',NULL,0,NULL,NULL,NULL,1797453278,1797453278);
INSERT INTO messages VALUES(4,1797453278,'127.0.0.1',X'3839313631323334353638','enter',X'39303031313132323333',X'5365636f6e64206f6e65','recorded',NULL,0,NULL,NULL,NULL,1797453278,1797453278);
CREATE TABLE hourly_counts (
    address TEXT NOT NULL,
    hour INTEGER NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY (address, hour)
) WITHOUT ROWID;
INSERT INTO hourly_counts VALUES('127.0.0.1',499292,4);
CREATE TABLE export_mark (
    one INTEGER PRIMARY KEY CHECK (one = 1),
    last_id INTEGER NOT NULL
);
INSERT INTO export_mark VALUES(1,0);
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
INSERT INTO parts VALUES(1,1,1,1,1,'queued',NULL,0,NULL,1797453276,NULL,NULL,1797453276);
INSERT INTO parts VALUES(2,2,1,1,2,'queued',NULL,0,NULL,1797453276,NULL,NULL,1797453276);
CREATE TABLE links (
    relay TEXT PRIMARY KEY,
    bound INTEGER NOT NULL,
    detail TEXT NOT NULL,
    since INTEGER NOT NULL,
    in_flight INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
INSERT INTO links VALUES('vm:34829',0,'stopped',1797453277,0,1797453277);
CREATE INDEX messages_by_state ON messages (state, changed_at);
CREATE INDEX hourly_counts_by_hour ON hourly_counts (hour, count);
CREATE INDEX parts_waiting ON parts (id) WHERE state IN ('queued', 'submitted');
CREATE INDEX parts_by_smsc_id ON parts (smsc_id) WHERE smsc_id IS NOT NULL;
CREATE TRIGGER parts_go_with_their_message AFTER DELETE ON messages
BEGIN
    DELETE FROM parts WHERE message_id = old.id;
END;
COMMIT;
