/*
 * Maps recipients and senders to SMPP addresses, returning an Error for what does not fit.
 * MessageFromRequest cuts the request at a fixed offset, has DestinationFromRecipient check the
 * front and decodes the rest as text. SourceFromSender works apart from them, choosing the address
 * type from the characters alone.
 */
#include "delivery/numbering.h"

#include "core/qtprotocol.h"
#include "protocol/request.h"

#include <algorithm>

namespace smpp {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

Result<Address> DestinationFromRecipient(QByteArrayView recipient)
{
    if (recipient.size() != relay_request::kRecipientLength || !recipient.startsWith("89"))
        return Error { Fault::BadValue, "recipient: not 89 and nine digits" };
    if (!std::all_of(recipient.begin(), recipient.end(), IsDigit))
        return Error { Fault::BadValue, "recipient: not digits only" };
    // Only the leading 8 is replaced: 89001234567 becomes 79001234567.
    return Address { ton::kInternational, npi::kIsdn, "7" + recipient.sliced(1).toByteArray() };
}

Result<Address> SourceFromSender(QByteArrayView sender)
{
    // all_of is true for an empty range, so without this an empty sender would pass as a number.
    if (sender.isEmpty())
        return Error { Fault::BadValue, "sender: empty" };
    if (std::all_of(sender.begin(), sender.end(), IsDigit)) {
        if (sender.size() > kMaxSenderDigits)
            return Error { Fault::TooLong, "sender: over 15 digits" };
        return Address { ton::kInternational, npi::kIsdn, sender.toByteArray() };
    }
    // All-digit senders have returned by now, so what passes holds a letter.
    const bool alnum = std::all_of(sender.begin(), sender.end(), [](char c) { return IsDigit(c) || IsLetter(c); });
    if (!alnum)
        return Error { Fault::BadValue, "sender: neither digits nor letters and digits" };
    if (sender.size() > kMaxAlphanumericSender)
        return Error { Fault::TooLong, "sender: over 11 characters" };
    return Address { ton::kAlphanumeric, npi::kUnknown, sender.toByteArray() };
}

Result<Outgoing> MessageFromRequest(QByteArrayView request)
{
    constexpr qsizetype kTextStart = relay_request::kRecipientLength + 1;
    // The size is tested first to keep the index and the cuts below in range; a request ending at
    // the space passes, with empty text.
    if (request.size() < kTextStart || request[kTextStart - 1] != ' ')
        return Error { Fault::BadValue, "request: no recipient and space" };
    Result<Address> destination = DestinationFromRecipient(request.first(relay_request::kRecipientLength));
    if (!destination)
        return destination.error();
    return Outgoing { destination.value(), qtprotocol::Decode(request.sliced(kTextStart)) };
}

} // namespace smpp
