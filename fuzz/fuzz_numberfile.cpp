// Fuzzes the number file's reader and writer: what is written reads back as
// the same entries, and writing what was read is a fixed point.
#include "platform/core/stringlist.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> entries = stringlist::Parse(bytes);
    const std::string written = stringlist::Serialize(entries);
    // Entries read from a file never hold CR, LF or NUL, so they survive a
    // write and a read unchanged.
    if (stringlist::Parse(written) != entries)
        std::abort();
    if (stringlist::Serialize(stringlist::Parse(written)) != written)
        std::abort();
    return 0;
}
