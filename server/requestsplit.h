// Finding relay requests in the bytes of one connection.
#pragma once

// The client writes requests with no framing, so where one ends is decided
// by their shape alone.

#include "protocol/request.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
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

// Whether some request starts with these bytes (they may still become one).
bool CanBecome(QByteArrayView bytes);

enum class Rest {
    Nothing, // every byte was taken
    Partial, // the rest may still become a request: wait for more
    Never, // the rest can never become a request
};

struct Split {
    QList<Request> requests; // complete requests, in arrival order
    qsizetype consumed = 0; // bytes they took from the front
    Rest rest = Rest::Nothing;
};

// Takes, again and again, the shortest complete request at the front that is
// followed by nothing or by bytes that can begin a request.
Split SplitRequests(QByteArrayView buffer);

} // namespace relay_server
