#include "outgoing.h"

#include "address.h"

#include "qtprotocol.h"

namespace smpp {

Result<Outgoing> MessageFromRequest(QByteArrayView request)
{
    constexpr qsizetype kTextStart = relay_request::kRecipientLength + 1;
    if (request.size() < kTextStart || request[kTextStart - 1] != ' ')
        return Error { Fault::BadValue, "request: no recipient and space" };
    Result<Address> destination = DestinationFromRecipient(request.first(relay_request::kRecipientLength));
    if (!destination)
        return destination.error();
    return Outgoing { destination.value(), qtprotocol::Decode(request.sliced(kTextStart)) };
}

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
