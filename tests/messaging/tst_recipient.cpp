// The recipient field: the key filter, the digit count and its verdict.
#include "rulesrig.h"

#include "platform/core/errors.h"

#include <doctest/doctest.h>

namespace {

using ByteList = std::vector<std::string>;

struct Rig : RulesRig {
    // Sends the characters one by one as key presses, so the key filter and the change handler
    // both take part; assigning edit2 directly would run neither.
    void Type(std::string_view keys)
    {
        for (char key : keys)
            view.TypeEdit2(key);
    }
};

} // namespace

TEST_CASE("keyFilter")
{
    struct Row {
        const char* name;
        char key;
        bool passes;
    };
    // The neighbours of the digit range, '/' and ':', catch a bound that is off by one. '\xE0' is
    // negative where char is signed, so it catches a comparison that relies on unsigned values.
    const Row rows[] = {
        { "digit 0", '0', true },
        { "digit 5", '5', true },
        { "digit 9", '9', true },
        { "backspace", '\b', true },
        { "slash, just below 0", '/', false },
        { "colon, just above 9", ':', false },
        { "letter", 'a', false },
        { "space", ' ', false },
        { "plus", '+', false },
        { "enter", '\r', false },
        { "line feed", '\n', false },
        { "ctrl+v", '\x16', false },
        { "Cyrillic letter", '\xE0', false },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            Rig r;
            // The handler takes the key by reference and overwrites a refused one with '\0', so it
            // gets a copy and the row keeps the original.
            char typed = row.key;
            r.rules.Edit2KeyPress(typed);
            CHECK(typed == (row.passes ? row.key : '\0'));
        }
    }
}

TEST_CASE("verdictWhileTyping")
{
    Rig r;

    r.Type("91234");
    CHECK(r.view.label9 == "incorrect number");
    CHECK_FALSE(r.view.button1Enabled);

    r.Type("5678");
    CHECK(r.state.DigitCountText == "9");
    CHECK(r.view.label9 == "correct number");
    CHECK(r.view.button1Enabled);

    r.Type("0");
    CHECK(r.state.DigitCountText == "10");
    CHECK(r.view.label9 == "incorrect number");
    CHECK_FALSE(r.view.button1Enabled);

    // Each change shows the count for a moment, then the verdict.
    ByteList expected;
    for (int count = 1; count <= 10; ++count) {
        expected.push_back(std::to_string(count));
        expected.push_back(count == 9 ? "correct number" : "incorrect number");
    }
    CHECK(r.view.label9History == expected);
}

// Emptying the field leaves a count of "0", which still converts to a number. That differs from a
// field that has not changed yet, where the count is an empty string and sending raises an error.
TEST_CASE("backspaceToEmpty")
{
    Rig r;
    r.Type("912345678");
    CHECK(r.view.button1Enabled);

    r.Type(std::string(9, '\b'));

    CHECK(r.view.edit2 == "");
    CHECK(r.state.DigitCountText == "0");
    CHECK(r.view.label9 == "incorrect number");
    CHECK_FALSE(r.view.button1Enabled);
}

TEST_CASE("rejectedKeysChangeNothing")
{
    Rig r;
    r.Type("1234");
    // Copied before the refused keys, so even a repeated count or verdict with the same text would
    // show as a longer history.
    const ByteList history = r.view.label9History;

    r.Type("a +\r\x16");

    CHECK(r.view.edit2 == "1234");
    CHECK(r.view.label9History == history);
    CHECK(r.state.DigitCountText == "4");
}

// Text set as a whole bypasses the key filter, and the count is of characters, not digits.
// "12345678a" has eight digits but counts as 9, so it is judged correct and is sent with "89" in
// front.
TEST_CASE("setTextCountsEveryCharacter")
{
    Rig r;
    r.view.SetEdit2Text("12345678a");

    CHECK(r.state.DigitCountText == "9");
    CHECK(r.view.label9 == "correct number");
    CHECK(r.view.button1Enabled);

    r.view.edit1 = "Hi";
    r.view.limitText = "5";
    r.send.Button1Click();
    CHECK(r.state.FullNumber == "8912345678a");
    CHECK(r.link.requests == ByteList { "8912345678a Hi (\xCC\xEE\xE9 \xED\xEE\xEC\xE5\xF0 - 89)" });
}

// Until the field first changes, the count is an empty string and not "0", so Send fails on
// converting it before any request or box.
TEST_CASE("beforeFirstChange")
{
    Rig r;
    r.view.edit1 = "Hi";
    r.view.limitText = "5";
    CHECK(r.view.label9.empty());
    CHECK(r.state.DigitCountText.empty());

    try {
        r.send.Button1Click();
        FAIL("no conversion error");
    } catch (const EConvertError& e) {
        CHECK(e.Message() == "'' is not a valid integer value");
    }
    CHECK(r.link.requests.empty());
    CHECK(r.boxes.Texts().empty());
}
