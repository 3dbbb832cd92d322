// The one Windows-1251 table: every byte, the letters, what cannot be held.
#include "protocol/windows1251.h"

#include <doctest/doctest.h>

TEST_CASE("every byte round-trips")
{
    // Built with a length, since the first byte is NUL and must not end the string.
    std::string all(256, '\0');
    for (int b = 0; b < 256; ++b)
        all[std::size_t(b)] = char(b);
    const std::u16string text = windows1251::Decode(all);
    // REQUIRE stops the test here on a wrong length, as the loop below indexes the text without
    // checking.
    REQUIRE(text.size() == 256);
    CHECK(windows1251::Encode(text) == all); // 0x98 included
    // The lower half is plain ASCII, where byte and character have the same number.
    for (int b = 0; b < 0x80; ++b)
        CHECK(text[std::size_t(b)] == char16_t(b));
}

TEST_CASE("characters of the code page")
{
    struct Row {
        const char* name;
        unsigned char byte;
        char16_t unicode;
    };
    // 0x98 maps to the control character U+0098 in both directions, so no byte is lost on a round
    // trip.
    const Row rows[] = {
        { "А, the first capital", 0xC0, u'А' },
        { "я, the last small letter", 0xFF, u'я' },
        { "Ё", 0xA8, u'Ё' },
        { "ё", 0xB8, u'ё' },
        { "numero sign", 0xB9, u'№' },
        { "ellipsis", 0x85, u'…' },
        { "euro sign", 0x88, u'€' },
        { "no-break space", 0xA0, u'\u00A0' },
        { "0x98 has no letter", 0x98, u'\u0098' },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            const std::string byte(1, char(row.byte));
            CHECK(windows1251::Decode(byte) == std::u16string(1, row.unicode));
            CHECK(windows1251::Encode(std::u16string(1, row.unicode)) == byte);
            CHECK(windows1251::CanEncode(row.unicode));
        }
    }
}

TEST_CASE("what the code page cannot hold")
{
    struct Row {
        const char* name;
        char16_t unicode;
    };
    // "é" is 0xE9 in Latin-1, but here that byte is "й", so a letter must not pass by its number
    // alone.
    const Row rows[] = {
        { "CJK ideograph", u'日' },
        { "replacement character", u'\uFFFD' },
        { "a lone surrogate", char16_t(0xD83D) },
        { "Latin-1 letter", u'é' },
        { "Greek letter", u'α' },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            CHECK_FALSE(windows1251::CanEncode(row.unicode));
            // One "?" stands in for each character and looks like a real one afterwards, so
            // CanEncode has to be asked beforehand.
            CHECK(windows1251::Encode(std::u16string(1, row.unicode)) == "?");
        }
    }
    // NUL is an ordinary character here and must not be taken for "no mapping".
    CHECK(windows1251::CanEncode(u'\0'));
    CHECK(windows1251::Encode(std::u16string(1, u'\0')) == std::string(1, '\0'));
    // "Ґ" lies outside the run from "А" to "я" and needs its own place in the table.
    CHECK(windows1251::CanEncode(u'Ґ'));
}
