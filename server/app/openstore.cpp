/*
 * Chooses the backend by the location's prefix alone: a PostgreSQL scheme goes to that store, and
 * any other non-empty text is taken as an SQLite file name.
 */
#include "app/openstore.h"

#include "store/postgres/postgresstore.h"
#include "store/sqlite/sqlitestore.h"

namespace relay_server {

bool IsPostgresLocation(const QString& location)
{
    return location.startsWith(u"postgresql://") || location.startsWith(u"postgres://");
}

bool StoreLocationUsable(const QString& location, QString* error)
{
    return !IsPostgresLocation(location) || PostgresUriUsable(location, error);
}

OpenedStore OpenStore(const QString& location, StoreAccess access, const QByteArray& password,
    const SqliteSettings& sqlite, int ipv6PrefixLength)
{
    if (location.isEmpty())
        return { nullptr, QStringLiteral("no store given") };
    if (IsPostgresLocation(location))
        return OpenPostgresStore(location, access, password, ipv6PrefixLength);
    // Copied because the caller's settings are const; the prefix length argument replaces whatever
    // the struct held.
    SqliteSettings settings = sqlite;
    settings.ipv6PrefixLength = ipv6PrefixLength;
    return OpenSqliteStore(location, access, settings);
}

} // namespace relay_server
