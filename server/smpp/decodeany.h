// One entry point over every decoder, for a fuzzing target to call with whatever bytes it makes up.
#pragma once

#include <QByteArrayView>

namespace smpp {

// Feeds the bytes to a splitter whole and again in two pieces, decodes each PDU, and reads the receipt and the
// text of each deliver_sm. Never throws; returns how many PDUs decoded without a fault, so a caller can check
// that both feedings agree.
int DecodeAny(QByteArrayView bytes);

} // namespace smpp
