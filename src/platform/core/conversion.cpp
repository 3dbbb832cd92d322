/*
 * Converts between numbers and their text and shortens long values for display. StrToInt reads
 * spaces, sign and prefix in that order, gathers the digits in 64 bits and only then applies the
 * 32-bit range, which differs for hexadecimal and decimal.
 */
#include "platform/core/conversion.h"

#include "platform/core/errors.h"
#include "platform/core/text.h"

#include <limits>

namespace {

// Shortens before converting to UTF-8, so the cut counts Windows-1251 bytes and cannot split a
// character.
[[noreturn]] void Fail(std::string_view text)
{
    throw EConvertError("'" + platform::Utf8FromWindows1251(Elided(text)) + "' is not a valid integer value");
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::int32_t StrToInt(std::string_view text)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Catches text with no digits at all, such as "", "-", "$" or "0x".
    if (i == n)
        Fail(text);

    std::uint64_t value = 0;
    for (; i < n; ++i) {
        const int digit = hex ? HexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0)
            Fail(text);
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        // Checked after each digit, so the next multiplication starts from at most 32 bits and
        // cannot overflow, however long the text is.
        if (value > 0xFFFFFFFFull)
            Fail(text);
    }

    if (hex) {
        // Eight digits from 80000000 upwards are negative, as the old
        // conversion read them.
        const auto bits = static_cast<std::uint32_t>(value);
        const auto result = static_cast<std::int32_t>(bits);
        // Unsigned subtraction wraps without overflow: "$FFFFFFFF" gives -1 and "-$FFFFFFFF" gives
        // 1.
        return negative ? static_cast<std::int32_t>(0u - bits) : result;
    }
    // The negative range reaches one further: "-2147483648" passes, "2147483648" fails.
    const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    if (value > limit)
        Fail(text);
    // Negated in 64 bits because 2147483648 has no positive 32-bit form.
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value)) : static_cast<std::int32_t>(value);
}

std::string Elided(std::string_view text)
{
    constexpr std::size_t kShown = 32;
    if (text.size() <= kShown)
        return std::string(text);
    return std::string(text.substr(0, kShown)) + "\x85"; // "…" in Windows-1251
}

std::string IntToStr(std::int64_t value) { return std::to_string(value); }
