// The relay's limit reply: the limit test, taking an arrival, what Label16 shows.
#pragma once

#include <string>
#include <string_view>

// The relay's limit reply as kept in LimitText.
namespace limit {

// Sending is allowed only above 1; throws EConvertError when the text is not
// a whole number.
bool Allows(std::string_view limitText);

// One arrival, whole; a NUL ends the stored text.
std::string TakeReply(std::string_view arrival);

// What Label16 shows: a broken server's megabyte must not stretch the
// window, so at most the first 32 characters, then "…".
std::string Shown(std::string_view limitText);

} // namespace limit
