#include "store/store.h"

#include <memory>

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

void Store::WriteDeliveryTurn(
    const DeliveryTurn& turn, const QDateTime& now, std::function<void(const DeliveryTurnDone&)> done)
{
    // Each step answers before the next starts, so the order holds on a
    // backend that answers later.
    auto result = std::make_shared<DeliveryTurnDone>();
    result->settled = true;
    result->claimed = true;
    auto claim = [this, turn, now, result, done] {
        if (turn.claim <= 0) {
            done(*result);
            return;
        }
        ClaimParts(turn.relay, turn.claim, now, turn.lease, [result, done](const QList<PartToSend>& parts, bool ok) {
            result->parts = parts;
            result->claimed = ok;
            done(*result);
        });
    };
    auto receipts = [this, turn, now, result, claim] {
        if (turn.receipts.isEmpty()) {
            claim();
            return;
        }
        RecordReceipts(turn.receipts, now, [result, claim](const QList<int>& matched) {
            result->matched = matched;
            claim();
        });
    };
    if (turn.settlements.isEmpty()) {
        receipts();
        return;
    }
    SettleParts(turn.settlements, now, [result, receipts](bool ok) {
        result->settled = ok;
        receipts();
    });
}

} // namespace relay_server
