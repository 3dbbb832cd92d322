#include "requestsplit.h"

#include "qtprotocol.h"

#include <algorithm>
#include <array>

namespace relay_server {

namespace {

using relay_request::Form;

constexpr std::array kForms { Form::Button, Form::Enter };

bool HeaderFits(QByteArrayView bytes)
{
    const qsizetype n = std::min<qsizetype>(bytes.size(), kHeaderLength);
    if (n > 0 && bytes[0] != '8')
        return false;
    if (n > 1 && bytes[1] != '9')
        return false;
    if (n == kHeaderLength && bytes[kHeaderLength - 1] != ' ')
        return false;
    return true;
}

// Whether `tail` is the start of opening + sender + ")".
bool SignatureCanFollow(QByteArrayView tail, QByteArrayView opening)
{
    const qsizetype shared = std::min(tail.size(), opening.size());
    if (tail.first(shared) != opening.first(shared))
        return false;
    if (tail.size() <= opening.size())
        return true;
    const QByteArrayView after = tail.sliced(opening.size());
    if (after.size() <= relay_request::kMaxSender)
        return true;
    return after.size() == relay_request::kMaxSender + 1 && after.back() == relay_request::kClose;
}

} // namespace

std::optional<Request> ParseRequest(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    if (n < kMinRequest || n > relay_request::kMaxRequest)
        return std::nullopt;
    if (!HeaderFits(bytes) || bytes.back() != relay_request::kClose)
        return std::nullopt;
    for (int senderLength = 0; senderLength <= relay_request::kMaxSender; ++senderLength) {
        const qsizetype openingEnd = n - 1 - senderLength;
        for (Form form : kForms) {
            const QByteArrayView opening = qtprotocol::Opening(form);
            const qsizetype openingStart = openingEnd - opening.size();
            const qsizetype messageLength = openingStart - kHeaderLength;
            if (messageLength < 1 || messageLength > relay_request::kMaxMessage)
                continue;
            // Both openings start " (": most places are ruled out by two bytes.
            if (bytes[openingStart] != opening[0] || bytes[openingStart + 1] != opening[1]
                || bytes.sliced(openingStart, opening.size()) != opening)
                continue;
            Request request;
            request.bytes = bytes.toByteArray();
            request.recipient = bytes.first(relay_request::kRecipientLength).toByteArray();
            request.message = bytes.sliced(kHeaderLength, messageLength).toByteArray();
            request.form = form;
            request.sender = bytes.sliced(openingEnd, senderLength).toByteArray();
            return request;
        }
    }
    return std::nullopt;
}

bool CanBegin(QByteArrayView bytes) { return HeaderFits(bytes); }

bool CanBecome(QByteArrayView bytes)
{
    if (bytes.size() > relay_request::kMaxRequest || !HeaderFits(bytes))
        return false;
    if (bytes.size() <= kHeaderLength + relay_request::kMaxMessage)
        return true; // everything after the header may still be message
    const QByteArrayView body = bytes.sliced(kHeaderLength);
    for (int messageLength = 1; messageLength <= relay_request::kMaxMessage; ++messageLength) {
        for (Form form : kForms) {
            if (SignatureCanFollow(body.sliced(messageLength), qtprotocol::Opening(form)))
                return true;
        }
    }
    return false;
}

Split SplitRequests(QByteArrayView buffer)
{
    Split split;
    qsizetype pos = 0;
    for (;;) {
        const QByteArrayView rest = buffer.sliced(pos);
        if (rest.isEmpty()) {
            split.rest = Rest::Nothing;
            break;
        }
        const qsizetype longest = std::min<qsizetype>(rest.size(), relay_request::kMaxRequest);
        std::optional<Request> taken;
        for (qsizetype length = kMinRequest; length <= longest && !taken; ++length) {
            if (rest[length - 1] == relay_request::kClose && CanBegin(rest.sliced(length)))
                taken = ParseRequest(rest.first(length));
        }
        if (!taken) {
            split.rest = CanBecome(rest) ? Rest::Partial : Rest::Never;
            break;
        }
        pos += taken->bytes.size();
        split.requests.append(std::move(*taken));
    }
    split.consumed = pos;
    return split;
}

} // namespace relay_server
