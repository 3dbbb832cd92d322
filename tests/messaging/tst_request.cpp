// The relay request's bytes and the limit reply: the test, taking an arrival, what Label16 shows.
#include "messaging/limit.h"
#include "platform/core/errors.h"
#include "protocol/request.h"

#include <doctest/doctest.h>

using relay_request::Form;

TEST_CASE("build")
{
    // sender is the user's own number. The button form puts "89" in front of it and the Enter form
    // writes it unchanged, so an empty sender leaves "89" in one and nothing in the other.
    struct Row {
        const char* name;
        Form form;
        std::string sender;
        std::string message;
        std::string request;
    };
    // " (Мой номер - 89" spelled out in Windows-1251.
    const Row rows[] = {
        { "button form", Form::Button, "9001234567", "Hi",
            "89123456789 Hi (\xCC\xEE\xE9 \xED\xEE\xEC\xE5\xF0 - 899001234567)" },
        { "enter form", Form::Enter, "9001234567", "Hi", "89123456789 Hi (My number 9001234567)" },
        { "enter form, no sender", Form::Enter, "", "Hi", "89123456789 Hi (My number )" },
        { "button form, no sender", Form::Button, "", "Hi", "89123456789 Hi (\xCC\xEE\xE9 \xED\xEE\xEC\xE5\xF0 - 89)" },
        { "message with quotes and brackets kept as is", Form::Enter, "1", "a \"b\" (c) \xE0",
            "89123456789 a \"b\" (c) \xE0 (My number 1)" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            CHECK(relay_request::Build("89123456789", row.message, row.sender, row.form) == row.request);
        }
    }
}

// The recipient and a space take 12 bytes, the message 120 and the sender 12. The button form's
// fixed text adds 17, giving 161, and the Enter form's adds 13, giving 157.
TEST_CASE("longestRequest")
{
    const std::string message(120, 'm');
    const std::string sender(12, '9');
    CHECK(relay_request::Build("89123456789", message, sender, Form::Button).size() == 161);
    CHECK(relay_request::Build("89123456789", message, sender, Form::Enter).size() == 157);
    // The constant equals the longer of the two forms, so a change to the wording or the field
    // sizes has to be matched in it.
    CHECK(relay_request::kMaxRequest == 161);
}

// Sending needs a limit of at least 2, so a reply of "1" refuses just as "0" does. The conversion
// accepts leading spaces.
TEST_CASE("allows")
{
    struct Row {
        const char* name;
        std::string limit;
        bool allowed;
    };
    const Row rows[] = {
        { "five", "5", true },
        { "two, the threshold", "2", true },
        { "one refuses like zero", "1", false },
        { "zero", "0", false },
        { "negative", "-3", false },
        { "leading space", " 7", true },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name) { CHECK(limit::Allows(row.limit) == row.allowed); }
    }
}

// Text that is not wholly a number raises an error instead of counting as zero. The message quotes
// the text as received, line end included.
TEST_CASE("allowsFails")
{
    struct Row {
        const char* name;
        std::string limit;
        std::string message;
    };
    const Row rows[] = {
        { "trailing line end", "7\r\n", "'7\r\n' is not a valid integer value" },
        { "no reply yet", "", "'' is not a valid integer value" },
        { "letters", "abc", "'abc' is not a valid integer value" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            try {
                // The result is dropped on purpose, as the call is expected to throw.
                limit::Allows(row.limit);
                FAIL("no conversion error");
            } catch (const EConvertError& e) {
                CHECK(e.Message() == row.message);
            }
        }
    }
}

TEST_CASE("takeReply")
{
    struct Row {
        const char* name;
        std::string arrival;
        std::string limitText;
    };
    // TakeReply neither splits nor trims: "12" and "11" arriving together become the limit 1211,
    // and "7\r\n" keeps the line end that Allows then rejects. The NUL rows are joined from pieces
    // because a plain literal would stop at the NUL when converted to a string.
    const Row rows[] = {
        { "two replies run together", "1211", "1211" },
        { "kept whole, line end included", "7\r\n", "7\r\n" },
        { "a NUL cuts the rest", std::string("12") + '\0' + "99", "12" },
        { "NUL first", std::string(1, '\0') + "5", "" },
        { "nothing available", "", "" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name) { CHECK(limit::TakeReply(row.arrival) == row.limitText); }
    }
}

TEST_CASE("shown")
{
    struct Row {
        const char* name;
        std::string limitText;
        std::string shown;
    };
    // Up to 32 characters are shown unchanged. Longer text keeps its first 32 and gains the single
    // byte 85, the ellipsis in Windows-1251, so even a megabyte shows as 33 bytes.
    const Row rows[] = {
        { "short reply", "19", "19" },
        { "32 characters fit", std::string(32, '7'), std::string(32, '7') },
        { "33 characters are cut with an ellipsis", std::string(33, '7'), std::string(32, '7') + "\x85" },
        { "a megabyte", std::string(1 << 20, '1'), std::string(32, '1') + "\x85" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name) { CHECK(limit::Shown(row.limitText) == row.shown); }
    }
}
