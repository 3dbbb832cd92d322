// The SMPP addresses of a message: the recipient as the client wrote it, the sender as configured.
#pragma once

#include "pdu.h"
#include "result.h"

#include <QByteArrayView>

namespace smpp {

namespace ton {
inline constexpr quint8 kUnknown = 0;
inline constexpr quint8 kInternational = 1;
inline constexpr quint8 kAlphanumeric = 5;
} // namespace ton
namespace npi {
inline constexpr quint8 kUnknown = 0;
inline constexpr quint8 kIsdn = 1; // E.164
} // namespace npi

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

} // namespace smpp
