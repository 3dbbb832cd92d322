/*
 * Splits a complete client request into recipient, message, form and sender, and rebuilds one from
 * stored fields. The start is fixed in length and the close is the last byte, so parsing works
 * backwards from the end to find the opening that parts message from sender. CanBegin is the cheap
 * test of the start, usable on a partial read and used again by ParseRequest.
 */
#include "core/request.h"

#include "core/qtprotocol.h"

#include <algorithm>
#include <array>

namespace relay_server {

namespace {

using relay_request::Form;

constexpr std::array kForms { Form::Button, Form::Enter };

} // namespace

bool CanBegin(QByteArrayView bytes)
{
    // Nothing received yet fits, and so do "8" and "89"; the space is looked at once ten bytes are
    // there.
    const qsizetype n = std::min<qsizetype>(bytes.size(), kHeaderLength);
    if (n > 0 && bytes[0] != '8')
        return false;
    if (n > 1 && bytes[1] != '9')
        return false;
    if (n == kHeaderLength && bytes[kHeaderLength - 1] != ' ')
        return false;
    return true;
}

std::optional<Request> ParseRequest(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    if (n < kMinRequest || n > relay_request::kMaxRequest)
        return std::nullopt;
    if (!CanBegin(bytes) || bytes.back() != relay_request::kClose)
        return std::nullopt;
    // Counting the sender's length up from 0 makes the last opening in the text win.
    for (int senderLength = 0; senderLength <= relay_request::kMaxSender; ++senderLength) {
        const qsizetype openingEnd = n - 1 - senderLength;
        for (Form form : kForms) {
            const QByteArrayView opening = qtprotocol::Opening(form);
            const qsizetype openingStart = openingEnd - opening.size();
            const qsizetype messageLength = openingStart - kHeaderLength;
            // At least one message byte also keeps openingStart past the header, so the reads
            // below stay inside the bytes.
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

const char* FormName(Form form) { return form == Form::Button ? "button" : "enter"; }

Form FormFromName(QStringView name) { return name == u"enter" ? Form::Enter : Form::Button; }

Request RequestFromFields(QByteArray recipient, QByteArray message, QByteArray sender, Form form)
{
    Request request;
    // Built before the moves below, which empty the fields it reads.
    request.bytes = qtprotocol::Build(recipient, message, sender, form);
    request.recipient = std::move(recipient);
    request.message = std::move(message);
    request.form = form;
    request.sender = std::move(sender);
    return request;
}

} // namespace relay_server
