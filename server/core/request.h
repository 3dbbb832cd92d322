// One relay request in its fields: taken from a client's bytes, or put back together from a stored row.
#pragma once

// Below the relay and the store alike: the session parses requests, the
// store keeps their fields, the spool and delivery read them back.

#include "protocol/request.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace relay_server {

// The shortest request: recipient, space, one message byte, the shorter
// opening, no sender, close.
inline constexpr int kMinRequest
    = relay_request::kRecipientLength + 1 + 1 + int(sizeof relay_request::kEnterOpening - 1) + 1;
// Bytes a request must start with: "89", seven more recipient bytes, " ".
inline constexpr int kHeaderLength = relay_request::kRecipientLength + 1;

struct Request {
    QByteArray bytes; // the whole request as it arrived
    QByteArray recipient;
    QByteArray message;
    relay_request::Form form = relay_request::Form::Button;
    QByteArray sender;
};

// A complete request split into its fields, or nothing. Where the message or
// sender holds opening-like text, the shortest sender wins: a typed message
// is likelier to contain such text than a phone number.
std::optional<Request> ParseRequest(QByteArrayView bytes);

// Whether the bytes fit the start "89" + 9 bytes + " " as far as they go.
bool CanBegin(QByteArrayView bytes);

// "button" or "enter", as the store and the spool write the form.
const char* FormName(relay_request::Form form);
// The form a stored name stands for; anything but "enter" is the button's.
relay_request::Form FormFromName(QStringView name);

// A stored request with its bytes built again from its fields.
Request RequestFromFields(QByteArray recipient, QByteArray message, QByteArray sender, relay_request::Form form);

} // namespace relay_server
