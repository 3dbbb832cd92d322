// Fuzzes the program's reply handling: arrival bytes to LimitText, the limit
// test, and what Label16 shows.
#include "messaging/limit.h"
#include "platform/core/errors.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view arrival(reinterpret_cast<const char*>(data), size);
    const std::string limitText = limit::TakeReply(arrival);
    // The stored text is the arrival up to its first NUL.
    if (limitText.find('\0') != std::string::npos || !arrival.starts_with(limitText))
        std::abort();
    if (limitText.size() < arrival.size() && arrival[limitText.size()] != '\0')
        std::abort();
    try {
        (void)limit::Allows(limitText);
    } catch (const EConvertError&) {
        // A text that is no whole number refuses with the conversion error.
    }
    const std::string shown = limit::Shown(limitText);
    if (limitText.size() <= 32 ? shown != limitText : shown != limitText.substr(0, 32) + "\x85")
        std::abort();
    return 0;
}
