/*
 * Copies each part's text, coding and esm_class into its own submit_sm body between the same two
 * addresses, in the parts' order; field lengths are checked only when a body is encoded.
 */
#include "outgoing.h"

namespace smpp {

QList<SubmitSm> SubmitsFor(const Address& source, const Address& destination, const QList<Part>& parts)
{
    QList<SubmitSm> submits;
    for (const Part& part : parts) {
        SubmitSm s;
        s.source = source;
        s.destination = destination;
        s.esmClass = part.esmClass;
        s.registeredDelivery = kRegisteredDeliveryFinal;
        s.dataCoding = part.dataCoding;
        s.shortMessage = part.shortMessage;
        submits.append(std::move(s));
    }
    return submits;
}

} // namespace smpp
