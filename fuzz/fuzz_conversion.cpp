// Fuzzes the whole-number conversion against a reference written here
// from the rules, for every input, accepted or rejected.
#include "platform/core/conversion.h"
#include "platform/core/errors.h"
#include "platform/core/text.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

// Leading spaces; an optional sign; decimal digits, or hexadecimal ones after
// "$", "x", "X", "0x" or "0X"; nothing after. Decimal must fit a signed 32-bit
// value; hexadecimal must fit 32 bits and is read as two's complement.
std::optional<std::int32_t> Reference(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    int base = 10;
    if (s.substr(i, 2) == "0x" || s.substr(i, 2) == "0X") {
        base = 16;
        i += 2;
    } else if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
    }
    const std::string_view digits = s.substr(i);
    if (digits.empty())
        return std::nullopt;
    // Arbitrary length in base 10 or 16, kept exact up to where it overflows.
    unsigned __int128 value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * unsigned(base) + unsigned(d);
        if (value > 0xFFFFFFFFFFull)
            value = 0xFFFFFFFFFFull; // far past every limit; stay there
    }
    if (base == 16) {
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
        const auto bits = std::uint32_t(value);
        return std::int32_t(negative ? 0u - bits : bits);
    }
    if (value > (negative ? 2147483648u : 2147483647u))
        return std::nullopt;
    return negative ? std::int32_t(-std::int64_t(value)) : std::int32_t(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> expected = Reference(text);
    try {
        const std::int32_t value = StrToInt(text);
        if (!expected || *expected != value)
            std::abort();
    } catch (const EConvertError& e) {
        if (expected)
            std::abort();
        const std::string quoted = text.size() <= 32 ? std::string(text) : std::string(text.substr(0, 32)) + "\x85";
        if (e.Message() != "'" + platform::Utf8FromWindows1251(quoted) + "' is not a valid integer value")
            std::abort();
    }
    return 0;
}
