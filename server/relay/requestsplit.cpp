#include "relay/requestsplit.h"

#include "core/qtprotocol.h"

#include <algorithm>
#include <array>

namespace relay_server {

namespace {

using relay_request::Form;

constexpr std::array kForms { Form::Button, Form::Enter };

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

bool CanBecome(QByteArrayView bytes)
{
    if (bytes.size() > relay_request::kMaxRequest || !CanBegin(bytes))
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
        // The program writes one request per send and a person types between
        // sends, so bytes that read both as one request and as several are
        // one request whose message holds signature-like text.
        const qsizetype longest = std::min<qsizetype>(rest.size(), relay_request::kMaxRequest);
        std::optional<Request> taken;
        for (qsizetype length = longest; length >= kMinRequest && !taken; --length) {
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
