// From a relay request to the submit_sm bodies that carry it to the SMSC.
#pragma once

#include "pdu.h"
#include "result.h"
#include "text.h"

#include <QByteArrayView>
#include <QList>
#include <QString>

namespace smpp {

struct Outgoing {
    Address destination;
    QString text; // everything after the recipient and its space, the signature included
};

// The request as the client wrote it, Windows-1251; refused when the recipient does not map to a number.
Result<Outgoing> MessageFromRequest(QByteArrayView request);

// One submit_sm body per part, each asking for a receipt.
QList<SubmitSm> SubmitsFor(const Address& source, const Address& destination, const QList<Part>& parts);

} // namespace smpp
