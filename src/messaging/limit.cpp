/*
 * Judges the relay's limit reply, cuts an arrival down to its stored text and shortens it for
 * display.
 */
#include "messaging/limit.h"

#include "platform/core/conversion.h"
#include "protocol/request.h"

namespace limit {

bool Allows(std::string_view limitText) { return StrToInt(limitText) >= relay_request::kFewestToSend; }

// With no NUL, find gives npos and substr keeps the whole arrival.
std::string TakeReply(std::string_view arrival) { return std::string(arrival.substr(0, arrival.find('\0'))); }

std::string Shown(std::string_view limitText) { return Elided(limitText); }

} // namespace limit
