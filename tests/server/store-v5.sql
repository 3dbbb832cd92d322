-- A store as the relay wrote it with schema 5 (sqlite3 .dump of one): a message in each state, the
-- parts of those queued for delivery or past it, their hourly count, a link and a journal's mark.
PRAGMA user_version = 5;
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE export_mark (
    one INTEGER PRIMARY KEY CHECK (one = 1),
    last_id INTEGER NOT NULL
);
INSERT INTO export_mark VALUES(1,0);
CREATE TABLE links (
    relay TEXT PRIMARY KEY,
    bound INTEGER NOT NULL,
    detail TEXT NOT NULL,
    since INTEGER NOT NULL,
    in_flight INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
INSERT INTO links VALUES('vm:34829',0,'stopped',1797453277,0,1797453277);
CREATE TABLE IF NOT EXISTS "messages" (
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
INSERT INTO messages VALUES(1,1797453276,'127.0.0.1',X'3839313631323334353637','enter',X'39303031313132323333',X'48656c6c6f207468657265','queued',NULL,0,NULL,NULL,NULL,NULL,1797453276);
INSERT INTO messages VALUES(2,1797453276,'127.0.0.1',X'3839313631323334353638','enter',X'39303031313132323333',X'5365636f6e64206f6e65','queued',NULL,0,NULL,NULL,NULL,NULL,1797453276);
INSERT INTO messages VALUES(3,1797453278,'127.0.0.1',X'3839313631323334353637','enter',X'39303031313132323333',X'48656c6c6f207468657265','recorded',NULL,0,NULL,NULL,NULL,1797453278,1797453278);
INSERT INTO messages VALUES(4,1797453278,'127.0.0.1',X'3839313631323334353638','enter',X'39303031313132323333',X'5365636f6e64206f6e65','recorded',NULL,0,NULL,NULL,NULL,1797453278,1797453278);
INSERT INTO messages VALUES(5,1797453280,'127.0.0.2',X'3839313631323334353639','button',X'39303031313132323333',X'5468697264','submitted',NULL,1,NULL,1797453281,NULL,NULL,1797453281);
INSERT INTO messages VALUES(6,1797453282,'127.0.0.2',X'3839313631323334353639','enter',X'39303031313132323333',X'466f75727468','smsc_accepted','F6',1,NULL,1797453283,1797453284,NULL,1797453284);
INSERT INTO messages VALUES(7,1797453285,'127.0.0.3',X'3839313631323334353639','enter',X'39303031313132323333',X'4669667468','delivered','D7',1,NULL,1797453286,1797453287,1797453290,1797453290);
INSERT INTO messages VALUES(8,1797453291,'127.0.0.3',X'3030','enter',X'39303031313132323333',X'5369787468','failed',NULL,0,'not a number',NULL,NULL,1797453291,1797453291);
CREATE TABLE IF NOT EXISTS "parts" (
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
INSERT INTO parts VALUES(1,1,1,1,1,'queued',NULL,0,NULL,1797453276,NULL,NULL,1797453276);
INSERT INTO parts VALUES(2,2,1,1,2,'queued',NULL,0,NULL,1797453276,NULL,NULL,1797453276);
INSERT INTO parts VALUES(3,5,1,1,5,'submitted',NULL,1,NULL,1797453280,'vm:34829',1797453341,1797453281);
INSERT INTO parts VALUES(4,6,1,1,6,'smsc_accepted','F6',1,NULL,1797453282,NULL,NULL,1797453284);
INSERT INTO parts VALUES(5,7,1,1,7,'delivered','D7',1,NULL,1797453285,NULL,NULL,1797453290);
CREATE TABLE IF NOT EXISTS "hourly_counts" (
    hour INTEGER NOT NULL,
    address TEXT NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY (hour, address)
) WITHOUT ROWID;
INSERT INTO hourly_counts VALUES(499292,'127.0.0.1',4);
CREATE TABLE journal_marks (
    journal TEXT PRIMARY KEY,
    last_id INTEGER NOT NULL
);
INSERT INTO journal_marks VALUES('/var/lib/tarvingo/journal',12);
CREATE INDEX messages_by_state ON messages (state, changed_at);
CREATE INDEX parts_waiting ON parts (id) WHERE state IN ('queued', 'submitted');
CREATE INDEX parts_by_smsc_id ON parts (smsc_id) WHERE smsc_id IS NOT NULL;
CREATE TRIGGER parts_go_with_their_message AFTER DELETE ON messages
BEGIN
    DELETE FROM parts WHERE message_id = old.id;
END;
COMMIT;
