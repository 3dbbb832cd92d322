// The store on PostgreSQL: one database that several relays share, counting each client once across them.
#pragma once

// Only app/ includes this; callers know the Store interface alone.

#include "store/store.h"

namespace relay_server {

// The schema this relay writes, kept in tarvingo_relay.schema_version.
inline constexpr int kPostgresSchemaVersion = 1;

// Why the relay will not use `uri`, empty when it may: it cannot be read,
// or it carries a password, which belongs in a password file instead.
QString PostgresUriProblem(const QString& uri);

// `password` from --store-password-file, empty for libpq's own (PGPASSFILE).
OpenedStore OpenPostgresStore(const QString& uri, StoreAccess access, const QByteArray& password);

} // namespace relay_server
