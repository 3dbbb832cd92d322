#include "store/store.h"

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

} // namespace relay_server
