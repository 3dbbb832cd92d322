// The submit_sm bodies that carry a message's parts to the SMSC.
#pragma once

#include "pdu.h"
#include "result.h"
#include "text.h"

#include <QList>

namespace smpp {

// One submit_sm body per part, each asking for a receipt.
QList<SubmitSm> SubmitsFor(const Address& source, const Address& destination, const QList<Part>& parts);

} // namespace smpp
