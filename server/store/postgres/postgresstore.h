// The store on PostgreSQL: one database that several relays share, counting each client once across them.
#pragma once

// Only app/ includes this; callers know the Store interface alone.

#include "core/countkey.h"
#include "store/store.h"

namespace relay_server {

// The schema this relay writes, kept in tarvingo_relay.schema_version.
inline constexpr int kPostgresSchemaVersion = 3;

// Whether the relay may use `uri`; false, with `error` set, when it cannot
// be read or carries a password, which belongs in a password file instead.
bool PostgresUriUsable(const QString& uri, QString* error);

// `password` from --store-password-file, empty for libpq's own (PGPASSFILE).
// A writer gives the IPv6 prefix length it counts by: the first relay on a
// database records it, and one with another is refused (misconfigured).
OpenedStore OpenPostgresStore(const QString& uri, StoreAccess access, const QByteArray& password,
    int ipv6PrefixLength = kDefaultIpv6PrefixLength);

} // namespace relay_server
