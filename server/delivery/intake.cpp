/*
 * Turns a client's request into an address and SMS parts, or a reason to refuse it.
 * ReadDeliverable and CheckIntake both parse through MessageFromRequest, so they refuse the same
 * recipients. The first builds the parts; the second only counts them.
 */
#include "delivery/intake.h"

#include "delivery/numbering.h"

namespace relay_server {

Deliverable ReadDeliverable(QByteArrayView request, quint8 reference)
{
    Deliverable deliverable;
    const smpp::Result<smpp::Outgoing> outgoing = smpp::MessageFromRequest(request);
    if (!outgoing) {
        deliverable.why = Undeliverable::NotANumber;
        return deliverable;
    }
    deliverable.destination = outgoing->destination;
    // Any failure to split is reported as too many parts, with the destination already set, so
    // `why` tells whether the result is usable.
    smpp::Result<QList<smpp::Part>> parts = smpp::SplitText(outgoing->text, reference);
    if (!parts)
        deliverable.why = Undeliverable::TooManyParts;
    else
        deliverable.parts = std::move(parts.value());
    return deliverable;
}

QString RefusalText(Undeliverable why)
{
    switch (why) {
    case Undeliverable::None:
        break;
    case Undeliverable::NotANumber:
        return QStringLiteral("the recipient is not 89 and nine digits");
    case Undeliverable::TooManyParts:
        return QStringLiteral("the text takes more than %1 SMS parts").arg(smpp::kMaxParts);
    }
    return {};
}

void CheckIntake(Incoming& incoming)
{
    // Counted, not cut: coding every request's parts here, only to count
    // them, cost intake a sixth of its time while the relay delivered.
    const smpp::Result<smpp::Outgoing> outgoing = smpp::MessageFromRequest(incoming.request.bytes);
    const int parts = outgoing ? smpp::PartCount(outgoing->text) : 0;
    // Tested first because a bad recipient also leaves `parts` at 0, which would read as too many
    // parts.
    if (!outgoing)
        incoming.refusal = RefusalText(Undeliverable::NotANumber);
    else if (parts == 0)
        incoming.refusal = RefusalText(Undeliverable::TooManyParts);
    else
        incoming.parts = parts;
}

} // namespace relay_server
