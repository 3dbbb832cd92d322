// Which store a location names, and opening it: the one place that knows every backend.
#pragma once

#include "core/countkey.h"
#include "store/sqlite/sqlitestore.h"
#include "store/store.h"

#include <QByteArray>
#include <QString>

namespace relay_server {

// Whether `location` is a PostgreSQL URI (postgresql://...) rather than an SQLite file.
bool IsPostgresLocation(const QString& location);

// Whether the relay may try `location`; false, with `error` saying why, for
// a PostgreSQL URI that cannot be read or carries a password.
bool StoreLocationUsable(const QString& location, QString* error);

// The store `location` names: a PostgreSQL URI, else a file, opened with
// SQLite. `password` is the database's, from a file; empty for SQLite, and
// for PostgreSQL when libpq finds one itself (PGPASSFILE). `sqlite` is for
// an SQLite file alone; `ipv6PrefixLength` for PostgreSQL, which records it,
// and for SQLite, which counts again by it what it stored since it last wrote
// its counts.
OpenedStore OpenStore(const QString& location, StoreAccess access, const QByteArray& password = {},
    const SqliteSettings& sqlite = {}, int ipv6PrefixLength = kDefaultIpv6PrefixLength);

} // namespace relay_server
