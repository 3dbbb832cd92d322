// The PostgreSQL store's schema: made or brought to this relay's version at start, or checked by a reader.
#pragma once

#include "store/postgres/postgresstore.h"

#include <QString>

typedef struct pg_conn PGconn;

namespace relay_server::postgres {

// The relay's tables live in a schema of their own, so it can share a
// database with others' tables and never mistake them for its own.
inline constexpr char kSchema[] = "tarvingo_relay";

// Older servers lack what the SQL relies on (identity columns, SKIP LOCKED, ON CONFLICT).
inline constexpr int kOldestServer = 100000;

// Brings the schema to this relay's version, in one transaction under the
// migration lock; false, with `error` set, when it cannot.
bool Migrate(PGconn* conn, QString* error);

// Whether the schema is there at this relay's version, for a reader that
// must not change it; false, with `error` saying why not.
bool CheckSchema(PGconn* conn, QString* error);

} // namespace relay_server::postgres
