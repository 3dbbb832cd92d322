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

// Every relay on one database must count IPv6 clients by the same prefix length.
inline constexpr char kIpv6PrefixSetting[] = "ipv6_prefix_length";

// Brings the schema to this relay's version, in one transaction under the
// migration lock, and records `ipv6PrefixLength` unless a relay did before;
// false, with `error` set, when it cannot, and `mismatch` when the database
// records another length.
bool Migrate(PGconn* conn, int ipv6PrefixLength, QString* error, bool* mismatch);

// Whether the schema is there at this relay's version, for a reader that
// must not change it; false, with `error` saying why not.
bool CheckSchema(PGconn* conn, QString* error);

} // namespace relay_server::postgres
