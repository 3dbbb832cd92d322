#include "store.h"

#include "postgresstore.h"
#include "sqlitestore.h"

namespace relay_server {

QString StateName(MessageState state)
{
    switch (state) {
    case MessageState::Queued:
        return QStringLiteral("queued");
    case MessageState::Submitted:
        return QStringLiteral("submitted");
    case MessageState::AcceptedBySmsc:
        return QStringLiteral("smsc_accepted");
    case MessageState::Delivered:
        return QStringLiteral("delivered");
    case MessageState::Failed:
        return QStringLiteral("failed");
    case MessageState::Recorded:
        return QStringLiteral("recorded");
    }
    return {};
}

bool IsPostgresLocation(const QString& location)
{
    return location.startsWith(u"postgresql://") || location.startsWith(u"postgres://");
}

QString StoreLocationProblem(const QString& location)
{
    return IsPostgresLocation(location) ? PostgresUriProblem(location) : QString();
}

OpenedStore OpenStore(const QString& location, StoreAccess access, const QByteArray& password)
{
    if (location.isEmpty())
        return { nullptr, QStringLiteral("no store given") };
    if (IsPostgresLocation(location))
        return OpenPostgresStore(location, access, password);
    return OpenSqliteStore(location, access);
}

} // namespace relay_server
