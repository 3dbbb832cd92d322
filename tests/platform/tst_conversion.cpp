// Whole-number conversion, and the full stop the error report adds.
#include "platform/core/conversion.h"
#include "platform/core/errorreport.h"
#include "platform/core/errors.h"

#include <doctest/doctest.h>

#include <climits>

TEST_CASE("accepts")
{
    struct Row {
        const char* name;
        std::string text;
        int value;
    };
    // Hex digits are read as a 32-bit pattern: $80000000 has only the top bit set and gives
    // -2147483648, and 0xFFFFFFFF gives -1. A decimal number has to fit the signed range as
    // written.
    const Row rows[] = {
        { "plain", "42", 42 },
        { "zero", "0", 0 },
        { "leading spaces", "  42", 42 },
        { "plus", "+7", 7 },
        { "minus", "-7", -7 },
        { "spaces then sign", "  -5", -5 },
        { "leading zeros", "007", 7 },
        { "dollar hex", "$ff", 255 },
        { "x hex", "x1A", 26 },
        { "X hex", "X1a", 26 },
        { "0x hex", "0x10", 16 },
        { "0X hex", "0X10", 16 },
        { "signed hex", "-$10", -16 },
        { "largest positive hex", "$7FFFFFFF", INT_MAX },
        { "top bit hex", "$80000000", INT_MIN },
        { "all bits hex", "0xFFFFFFFF", -1 },
        { "smallest decimal", "-2147483648", INT_MIN },
        { "largest decimal", "2147483647", INT_MAX },
    };
    for (const Row& row : rows) {
        // doctest runs the test case again for each subcase and tells those on one line apart by
        // name, so the row names have to differ.
        SUBCASE(row.name) { CHECK(StrToInt(row.text) == row.value); }
    }
}

TEST_CASE("rejects")
{
    struct Row {
        const char* name;
        std::string text;
        std::string quoted; // as the message shows the text
    };
    // Exactly as long as the longest text that is quoted whole; one more character brings the cut.
    const std::string digits32(32, '7');
    // Spaces may lead but not trail, and a tab is refused even in front. The Cyrillic row goes in
    // as two Windows-1251 bytes and has to come out in the message as UTF-8.
    const Row rows[] = {
        { "empty", "", "" },
        { "spaces only", "   ", "   " },
        { "sign only", "-", "-" },
        { "above the range", "2147483648", "2147483648" },
        { "below the range", "-2147483649", "-2147483649" },
        { "hex wider than 32 bits", "$100000000", "$100000000" },
        { "0x without digits", "0x", "0x" },
        { "dollar without digits", "$", "$" },
        { "trailing line end", "7\r\n", "7\r\n" },
        { "trailing space", "7 ", "7 " },
        { "space inside", "1 2", "1 2" },
        { "two signs", "--1", "--1" },
        { "leading tab", "\t5", "\t5" },
        { "hex digit in decimal", "12a", "12a" },
        { "non-hex after dollar", "$fg", "$fg" },
        { "Cyrillic text, shown as such", "\xE0\xE1", "аб" },
        // A long value is quoted as its first 32 characters and "…", so a
        // broken server's megabyte neither stalls nor widens the report.
        { "32 characters stay whole", digits32, digits32 },
        { "33 characters are cut", digits32 + "8", digits32 + "…" },
        { "a megabyte is cut", std::string(1 << 20, '9'), std::string(32, '9') + "…" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            try {
                const int value = StrToInt(row.text);
                // Reached only if the text was accepted. FAIL throws a type of doctest's own, so
                // the catch below does not swallow it.
                FAIL("converted to ", value);
            } catch (const EConvertError& e) {
                // The message has no full stop at its end; WithFullStop adds that when the error
                // is shown.
                CHECK(e.Message() == "'" + row.quoted + "' is not a valid integer value");
            }
        }
    }
}

TEST_CASE("fullStop")
{
    struct Row {
        const char* name;
        std::string message;
        std::string shown;
    };
    // The last byte decides: above '.' (0x2E) a stop is added, otherwise the text stays. So '/'
    // (0x2F) gets one and ')' (0x29) does not. The Cyrillic "а" ends in byte 0xB0, which has to
    // count as unsigned, or it would sort below and get none.
    const Row rows[] = {
        { "letter gets one", "x", "x." },
        { "full stop kept", "x.", "x." },
        { "exclamation sorts below", "x!", "x!" },
        { "closing bracket sorts below", "(x)", "(x)" },
        { "quote sorts below", "Windows socket error: x (1), on API 'connect'",
            "Windows socket error: x (1), on API 'connect'" },
        { "digit sorts above", "Asynchronous socket error 10061", "Asynchronous socket error 10061." },
        { "slash sorts above", "a/", "a/." },
        { "Cyrillic letter", "ошибка", "ошибка." },
        { "empty stays empty", "", "" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name) { CHECK(platform::WithFullStop(row.message) == row.shown); }
    }
}
