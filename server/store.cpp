#include "store.h"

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

OpenedStore OpenStore(const QString& location, StoreAccess access)
{
    if (location.isEmpty())
        return { nullptr, QStringLiteral("no store given") };
    return OpenSqliteStore(location, access);
}

} // namespace relay_server
