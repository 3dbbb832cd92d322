// The store on PostgreSQL: one database that several relays share, counting each client once across them.
#pragma once

// Only app/ includes this; callers know the Store interface alone.

#include "store/store.h"

namespace relay_server {

// The schema this relay writes, kept in tarvingo_relay.schema_version.
inline constexpr int kPostgresSchemaVersion = 3;

// Whether the relay may use `uri`; false, with `error` set, when it cannot
// be read or carries a password, which belongs in a password file instead.
bool PostgresUriUsable(const QString& uri, QString* error);

// `password` from --store-password-file, empty for libpq's own (PGPASSFILE).
OpenedStore OpenPostgresStore(const QString& uri, StoreAccess access, const QByteArray& password);

} // namespace relay_server
