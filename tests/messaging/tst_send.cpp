// The signature button, the message field and both ways of sending, on a fake view and link.
#include "rulesrig.h"

#include "messaging/limit.h"
#include "platform/core/errors.h"

#include <doctest/doctest.h>

namespace {

using ByteList = std::vector<std::string>;

// Rows name a key typed into Edit1, or this for a click on Send.
constexpr char kClickSend = '\0';

const std::string kBadRecipient = "recipients phone number is not valid , it must contain 9 digits!";
// This text and the next differ in the final full stop alone. Each belongs to one way of sending,
// so they cannot be merged.
const std::string kLimitButton = "Limit messages ended , it is updated every hour";
const std::string kLimitKey = "Limit messages ended , it is updated every hour.";
const std::string kDonate
    = "Понравилась программа? Переведите 20 рублей на WebMoney-кошелек для пожертвований - и лимиты станут больше!";
const std::string kTitle = "Tarvingov0.5";

// Everything a send reads, set up so that both forms go through.
struct Rig : RulesRig {
    // Fields are assigned directly, which raises no change events, so the digit count has to be
    // set by hand to match the nine characters of edit2. With "89" in front, the full number
    // becomes 89123456789.
    Rig()
    {
        state.DigitCountText = "9";
        state.OwnNumber = "9001234567";
        view.edit2 = "123456789";
        view.edit1 = "Hi";
        view.edit1Enabled = true;
        view.limitText = "5";
        view.caption = kTitle;
    }

    // A click calls the send rules directly, while a key goes through the view, which enters the
    // character only if the handler returns without raising.
    void Act(char key)
    {
        if (key == kClickSend)
            send.Button1Click();
        else
            view.TypeEdit1(key);
    }

    // Nothing went out and nothing of a send shows.
    void CheckNothingSent(const std::string& message) const
    {
        CHECK(link.requests.empty());
        CHECK(view.memo.empty());
        CHECK(view.edit1 == message);
        CHECK(view.caption == kTitle);
        CHECK(state.SentCount == 0);
    }
};

// E has to be named by the caller, and F is deduced. An exception of another type passes through
// and fails the test, while no exception gives a text that matches none of the expected messages.
template <typename E, typename F> std::string ErrorOf(F&& action)
{
    try {
        action();
    } catch (const E& e) {
        return e.Message();
    }
    return "<no error>";
}

struct KeyRow {
    const char* name;
    char key;
};
// For tests in which both ways of sending must behave alike.
const KeyRow kBothForms[] = { { "send button", kClickSend }, { "enter key", '\r' } };

} // namespace

// A successful send puts the message in the title, logs it, clears the field and counts it. The
// log line still quotes "Hi" although the field is empty by then.
TEST_CASE("sends")
{
    struct Row {
        const char* name;
        char key;
        std::string request;
        std::string logLine;
    };
    // The two ways differ in the request and also in the wording and spelling of the log line,
    // which is compared byte for byte.
    const Row rows[] = {
        { "send button", kClickSend, "89123456789 Hi (\xCC\xEE\xE9 \xED\xEE\xEC\xE5\xF0 - 899001234567)",
            "SMS to 89123456789 with text \"Hi\" has been sent successfully" },
        { "enter key", '\r', "89123456789 Hi (My number 9001234567)",
            "SMS to number 89123456789 with text \"Hi\" has been send succesfully" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            Rig r;

            r.Act(row.key);

            CHECK(r.link.requests == ByteList { row.request });
            CHECK(r.view.memo == ByteList { row.logLine });
            CHECK(r.state.FullNumber == "89123456789");
            CHECK(r.view.caption == "Hi");
            CHECK(r.view.edit1 == "");
            CHECK(r.view.label8 == "0");
            CHECK(r.state.MessageLengthText == "0");
            CHECK(r.view.button1Enabled);
            CHECK(r.state.SentCount == 1);
            CHECK(r.boxes.Texts().empty());
        }
    }
}

TEST_CASE("orderOfChecks")
{
    struct Row {
        const char* name;
        char key;
        std::string digitCount;
        std::string limit;
        std::string message;
        std::string box;
        bool button1Enabled;
    };
    // Most rows break several conditions at once, so the single box shows which check came first.
    // With count 10, limit 0 and no message, the button reports the recipient and Enter the limit;
    // both look at the message last.
    const Row rows[] = {
        { "button: recipient before limit and message", kClickSend, "10", "0", "", kBadRecipient, true },
        { "button: limit of 1, no full stop", kClickSend, "9", "1", "Hi", kLimitButton, true },
        { "button: empty message disables Send", kClickSend, "9", "5", "", "Вы не ввели сообщение в поле", false },
        { "enter: limit before recipient, with full stop", '\r', "10", "0", "", kLimitKey, true },
        { "enter: recipient before message", '\r', "10", "5", "", kBadRecipient, true },
        { "enter: empty message leaves Send alone", '\r', "9", "5", "", "do not enter a message", true },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            Rig r;
            r.state.DigitCountText = row.digitCount;
            r.view.limitText = row.limit;
            r.view.edit1 = row.message;

            r.Act(row.key);

            CHECK(r.boxes.Texts() == ByteList { row.box });
            CHECK(r.view.button1Enabled == row.button1Enabled);
            // The full number is put together after the checks have passed, so a refusal leaves it
            // empty.
            CHECK(r.state.FullNumber.empty());
            r.CheckNothingSent(row.message);
        }
    }
}

// Each key typed into the message field tests the limit, not just Enter. A limit of 1 brings up
// the box, but editing goes on: 'a' turns "Hi" into "Hia" and backspace leaves "H".
TEST_CASE("keyLimitRefusal")
{
    struct Row {
        const char* name;
        char key;
        std::string edit1;
    };
    const Row rows[] = {
        { "letter", 'a', "Hia" },
        { "space", ' ', "Hi " },
        { "backspace", '\b', "H" },
        { "enter", '\r', "Hi" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            Rig r;
            r.view.limitText = "1";

            r.view.TypeEdit1(row.key);

            CHECK(r.boxes.Texts() == ByteList { kLimitKey });
            // The refusal does not swallow the key.
            CHECK(r.view.edit1 == row.edit1);
            CHECK(r.link.requests.empty());
            CHECK(r.view.memo.empty());
            CHECK(r.state.SentCount == 0);
        }
    }
}

TEST_CASE("conversionError")
{
    struct Row {
        const char* name;
        char key;
        std::string digitCount;
        std::string limit;
        std::string error;
    };
    const std::string empty = "'' is not a valid integer value";
    // The digit count and the limit are kept as text and converted when needed, so an empty one
    // raises an error. A letter or backspace needs the limit alone; Enter converts the limit
    // first, so its row gives a valid one to reach the digit count.
    const Row rows[] = {
        { "button: recipient never changed", kClickSend, "", "5", empty },
        { "button: no reply yet", kClickSend, "9", "", empty },
        { "button: reply with a line end", kClickSend, "9", "7\r\n", "'7\r\n' is not a valid integer value" },
        { "letter with no reply yet", 'a', "9", "", empty },
        { "backspace with no reply yet", '\b', "9", "", empty },
        { "enter: recipient never changed", '\r', "", "5", empty },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            Rig r;
            r.state.DigitCountText = row.digitCount;
            r.view.limitText = row.limit;
            // The conversion error comes before the connection is looked at.
            r.link.connected = false;

            CHECK(ErrorOf<EConvertError>([&] { r.Act(row.key); }) == row.error);

            // An empty box list shows that the connection check was not reached, since a closed
            // link would have brought up its own message.
            CHECK(r.boxes.Texts().empty());
            // A key whose handler raised is not entered.
            r.CheckNothingSent("Hi");
        }
    }
}

// Everything else in the rig is valid, so the connection is what stops the send. It is checked
// before the full number is put together.
TEST_CASE("refusedWhileDisconnected")
{
    for (const KeyRow& row : kBothForms) {
        SUBCASE(row.name)
        {
            Rig r;
            r.link.connected = false;

            r.Act(row.key);

            CHECK(r.boxes.Texts() == ByteList { "Нет соединения с сервером, сообщение не отправлено" });
            CHECK(r.state.FullNumber.empty());
            r.CheckNothingSent("Hi");
        }
    }
}

// A socket error leaves the handler as an exception, and the steps after the write do not run: no
// log line, no count, and the message stays in the field to be sent again.
TEST_CASE("sendFailure")
{
    for (const KeyRow& row : kBothForms) {
        SUBCASE(row.name)
        {
            Rig r;
            r.link.failOnSend = true;

            CHECK(ErrorOf<ESocketError>([&] { r.Act(row.key); })
                == "Windows socket error: Broken pipe (32), on API 'send'");

            CHECK(r.view.memo.empty());
            CHECK(r.view.edit1 == "Hi");
            CHECK(r.state.SentCount == 0);
            // The title is set before the request is written.
            CHECK(r.view.caption == "Hi");
            CHECK(r.boxes.Texts().empty());
        }
    }
}

// An empty message sent by the button disables Send, and the next change that leaves text in the
// field enables it again.
TEST_CASE("emptyMessageThenTyping")
{
    Rig r;
    r.view.edit1.clear();

    r.send.Button1Click();
    CHECK_FALSE(r.view.button1Enabled);

    r.view.TypeEdit1('x');
    CHECK(r.view.button1Enabled);
    CHECK(r.view.label8 == "1");

    // Emptying the field again shows the length but leaves Send enabled.
    r.view.TypeEdit1('\b');
    CHECK(r.view.label8 == "0");
    CHECK(r.view.button1Enabled);
}

TEST_CASE("donationReminder")
{
    // Both kinds of send raise the count, but the reminder belongs to the button alone.
    struct Row {
        const char* name;
        int startCount;
        std::string sends; // 'B' a send by the button, 'E' one by the Enter key
        std::vector<int> remindedAfter; // which sends are followed by the reminder, counted from 1
    };
    // The reminder looks at the count before the current send is added, so it is due at 3, 6, 9,
    // 12 and 15, which means on sends 4, 7, 10, 13 and 16. In "BBBEBB" the fourth send is by Enter
    // at count 3, and the later button sends see 4 and 5, so none is shown.
    const Row rows[] = {
        { "button sends only", 0, std::string(20, 'B'), { 4, 7, 10, 13, 16 } },
        { "enter sends count towards it", 0, "EEEBEEB", { 4, 7 } },
        { "an enter send at a due count shows none", 0, "BBBEBB", {} },
        { "last due count", 15, "B", { 1 } },
        { "count 18", 18, "B", {} },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            Rig r;
            r.state.SentCount = row.startCount;

            std::vector<int> reminded;
            for (std::size_t i = 0; i < row.sends.size(); ++i) {
                // Each send clears the field, so it is filled again before the next one.
                r.view.SetEdit1Text("Hi");
                // The reminder is recognised by the number of boxes growing during this send; its
                // text is checked after the loop.
                const std::size_t before = r.boxes.boxes.size();
                r.Act(row.sends[i] == 'B' ? kClickSend : '\r');
                if (r.boxes.boxes.size() > before)
                    reminded.push_back(int(i + 1));
            }

            CHECK(reminded == row.remindedAfter);
            for (const std::string& text : r.boxes.Texts())
                CHECK(text == kDonate);
            CHECK(r.link.requests.size() == row.sends.size());
            CHECK(r.state.SentCount == row.startCount + int(row.sends.size()));
        }
    }
}

// By the time the reminder opens, the request is out, the log line is written and the field is
// cleared. The count goes up once the box closes, so it still reads 3 inside.
TEST_CASE("reminderFollowsTheSend")
{
    Rig r;
    r.state.SentCount = 3;
    r.boxes.HoldNext();

    // Without this flag the checks inside the callback would be skipped unnoticed if the box did
    // not open.
    bool seen = false;
    r.boxes.whileOpen = [&] {
        seen = true;
        CHECK(r.boxes.Texts() == ByteList { kDonate });
        CHECK(r.link.requests.size() == 1);
        CHECK(r.view.memo.size() == 1);
        CHECK(r.view.edit1 == "");
        CHECK(r.state.SentCount == 3);
    };
    r.send.Button1Click();

    CHECK(seen);
    CHECK(r.state.SentCount == 4);
}

// The callback runs inside the first Button1Click, so the limit changes while that send is still
// finishing. The next send must read the new value, 1, and be refused.
TEST_CASE("replyTakenWhileBoxOpen")
{
    Rig r;
    r.state.SentCount = 3;
    r.boxes.HoldNext();

    bool answered = false;
    r.boxes.whileOpen = [&] {
        // A reply arrives while the reminder is open.
        r.view.limitText = limit::TakeReply("1");
        answered = true;
    };
    r.send.Button1Click();
    CHECK(answered);

    r.view.SetEdit1Text("Hi");
    r.send.Button1Click();

    CHECK(r.boxes.Texts() == ByteList { kDonate, kLimitButton });
    // The first send alone reached the link, and the refused second message stays in the field.
    CHECK(r.link.requests.size() == 1);
    CHECK(r.view.edit1 == "Hi");
}

// Button4Click opens the message field and copies edit3 into the own number as it stands. Spaces,
// a plus sign and an empty text are all accepted, and an empty one leaves nothing after "My number
// " in the request.
TEST_CASE("okButton")
{
    Rig r;
    r.view.edit1Enabled = false;
    r.view.edit3 = "+7 90";

    r.send.Button4Click();
    CHECK(r.view.edit1Enabled);
    CHECK(r.state.OwnNumber == "+7 90");

    r.view.edit3.clear();
    r.send.Button4Click();
    CHECK(r.view.edit1Enabled);
    CHECK(r.state.OwnNumber == "");

    r.view.TypeEdit1('\r');
    CHECK(r.link.requests == ByteList { "89123456789 Hi (My number )" });
}
