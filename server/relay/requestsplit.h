// Finding relay requests in the bytes of one connection.
#pragma once

// The client writes requests with no framing, so where one ends is decided
// by their shape alone.

#include "core/request.h"

#include <QByteArrayView>
#include <QList>

namespace relay_server {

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

// Takes, again and again, the longest complete request at the front that is
// followed by nothing or by bytes that can begin a request. A complete
// request at the end of the bytes is taken at once, never held back for
// more: any request could be the start of a longer one.
Split SplitRequests(QByteArrayView buffer);

} // namespace relay_server
