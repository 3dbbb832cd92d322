// Numbering policy for delivery: how a client's recipient and the configured sender become SMPP addresses.
#pragma once

// Named in the codec's namespace, beside the values they produce; the codec
// itself never decides who a message is from or to.

#include "smpp/address.h"
#include "smpp/pdu.h"
#include "smpp/result.h"

#include <QByteArrayView>
#include <QString>

namespace smpp {

// A sender name shows on a phone in place of a number; 11 is what the GSM field holds.
inline constexpr int kMaxAlphanumericSender = 11;
// The longest E.164 number.
inline constexpr int kMaxSenderDigits = 15;

// "89" and nine digits, the Russian national form, become "79" and the nine: the international form without
// "+", TON international, NPI ISDN. The client lets any byte through after "89", so anything else is refused.
Result<Address> DestinationFromRecipient(QByteArrayView recipient);

// Digits are an international number (TON 1, NPI 1); letters and digits with at least one letter, at most 11,
// are a name (TON 5, NPI 0). Anything else is refused.
Result<Address> SourceFromSender(QByteArrayView sender);

struct Outgoing {
    Address destination;
    QString text; // everything after the recipient and its space, the signature included
};

// The request as the client wrote it, Windows-1251; refused when the recipient does not map to a number.
Result<Outgoing> MessageFromRequest(QByteArrayView request);

} // namespace smpp
