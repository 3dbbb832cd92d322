// The Win32 elements: the change rule, typed characters and the key filter's say, pastes, labels sized to their text,
// the list's choices.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include "platform/core/errors.h"
#include "platform/win32/elements.h"
#include "platform/win32/eventloop.h"
#include "win32fixtures.h"

namespace {

// RECT holds edges, not sizes: this place is 190 wide and 21 high.
constexpr RECT kPlace { 10, 10, 200, 31 };

// Declaration order matters: the edit needs the parent's window handle when it is built. Members
// are destroyed in reverse, so the edit goes before its parent window, and the box recorder
// outlives both.
struct EditRig {
    win32::TEventLoop loop;
    win32test::BoxRecorder boxes;
    win32test::Parent parent;
    win32::TEdit edit { parent.hwnd, 100, kPlace };
    std::vector<std::string> changes; // the text as the change handler saw it

    // The handler reads the text back from the edit instead of being handed it, so each entry
    // shows what the edit already held when the handler ran. It captures this, so a rig must not
    // be copied or moved.
    EditRig()
    {
        edit.OnChange = [this] { changes.push_back(edit.Text()); };
    }
    // SendMessageW returns only after the edit has handled the character, so a test can check the
    // text at once without pumping messages. The last argument is a repeat count of one.
    void Type(wchar_t c) { SendMessageW(edit.Handle(), WM_CHAR, WPARAM(c), 1); }
};

// Puts the text on the system-wide clipboard as UTF-16, replacing whatever was there.
void SetClipboard(const std::wstring& text, HWND owner)
{
    REQUIRE(OpenClipboard(owner));
    // Besides clearing, this makes the window that opened the clipboard its owner, which
    // SetClipboardData relies on.
    EmptyClipboard();
    // The clipboard takes a moveable block, and CF_UNICODETEXT must end in a null, hence the one
    // extra character: five characters take 12 bytes.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    std::memcpy(GlobalLock(memory), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(memory);
    // Once this succeeds the system owns the block, so it is not freed here.
    SetClipboardData(CF_UNICODETEXT, memory);
    // The clipboard must be closed before a test sends WM_PASTE, because the paste has to open it
    // again.
    CloseClipboard();
}

} // namespace

// The body runs again from the top for each subcase, so each one starts with a fresh rig, an empty
// edit and two recorded changes.
TEST_CASE("setting an edit's text: a change runs its handler before the setter returns, the same text nothing")
{
    EditRig rig;
    rig.edit.SetText("91234");
    CHECK(rig.changes == std::vector<std::string> { "91234" });
    rig.edit.SetText("91234");
    CHECK(rig.changes.size() == 1);
    rig.edit.SetText("");
    CHECK(rig.changes == std::vector<std::string> { "91234", "" });

    SUBCASE("Cyrillic bytes go in and come out as Windows-1251")
    {
        // One byte per letter: 0xCF is П, and the six bytes become six wide characters.
        rig.edit.SetText("\xCF\xF0\xE8\xE2\xE5\xF2");
        CHECK(rig.edit.WideText() == L"Привет");
        CHECK(rig.edit.Text() == "\xCF\xF0\xE8\xE2\xE5\xF2");
    }
    SUBCASE("an error in the change handler reaches the setter's caller, not the report")
    {
        rig.edit.OnChange = [] { throw EConvertError("'' is not a valid integer value"); };
        CHECK_THROWS_AS(rig.edit.SetText("x"), EConvertError);
        // The condition never holds, so this serves messages for the full 100 ms and gives a
        // queued report time to appear.
        win32test::PumpUntil([] { return false; }, 100);
        CHECK(rig.boxes.boxes.empty());
    }
    SUBCASE("an error in the change handler on a typed character is reported, and no later setting raises it")
    {
        rig.edit.OnChange = [] { throw EConvertError("'' is not a valid integer value"); };
        // The character arrives through a window message, so the error does not come back out of
        // this call. The text is already in the edit when the handler throws.
        rig.Type(L'7');
        CHECK(rig.edit.Text() == "7");
        REQUIRE(win32test::PumpUntil([&] { return !rig.boxes.boxes.empty(); }));
        // The report adds the full stop that the exception's own message lacks.
        CHECK(rig.boxes.boxes.front().text == "'' is not a valid integer value.");
        // With a harmless handler in place, an exception from the next SetText could only be the
        // typed character's error, kept and raised late.
        rig.edit.OnChange = [] {};
        CHECK_NOTHROW(rig.edit.SetText("8"));
        CHECK(rig.edit.Text() == "8");
    }
}

TEST_CASE("typed characters pass the key filter first")
{
    EditRig rig;
    std::vector<char> seen;
    // The filter gets the character as one Windows-1251 byte, by reference: setting it to '\0'
    // drops the character, and another value takes its place.
    rig.edit.OnKeyPress = [&](char& key) {
        seen.push_back(key);
        if (key == 'a')
            key = '\0'; // swallowed
        if (key == 'b')
            key = 'B'; // replaced
    };
    for (wchar_t c : { L'1', L'a', L'b', L'Ж', L'\r' })
        rig.Type(c);
    // The key is recorded before the filter alters it, so this shows 'a' and 'b' as typed, while
    // the edit holds only 1, B and Ж (0xC6).
    CHECK(seen == std::vector<char> { '1', 'a', 'b', '\xC6', '\r' });
    CHECK(rig.edit.Text() == "1B\xC6");
    // Every character that entered ran the change handler; the swallowed and Enter did not.
    CHECK(rig.changes == std::vector<std::string> { "1", "1B", "1B\xC6" });

    SUBCASE("a character Windows-1251 cannot hold never reaches the filter or the field")
    {
        seen.clear();
        rig.Type(L'日');
        rig.Type(wchar_t(0xD83D)); // half of an emoji
        CHECK(seen.empty());
        CHECK(rig.edit.Text() == "1B\xC6");
    }
    SUBCASE("an error in the filter swallows the character and is reported")
    {
        rig.edit.OnKeyPress = [](char&) { throw EConvertError("'' is not a valid integer value"); };
        rig.Type(L'7');
        CHECK(rig.edit.Text() == "1B\xC6");
        REQUIRE(win32test::PumpUntil([&] { return !rig.boxes.boxes.empty(); }));
        CHECK(rig.boxes.boxes.front().text == "'' is not a valid integer value.");
    }
}

TEST_CASE("a paste keeps its first line and what the code page can hold")
{
    EditRig rig;
    // The character with no Windows-1251 byte is dropped from the middle and everything from the
    // CR LF on is cut, which leaves 12345.
    SetClipboard(L"123日45\r\n6789", rig.parent.hwnd);
    SendMessageW(rig.edit.Handle(), WM_PASTE, 0, 0);
    CHECK(rig.edit.Text() == "12345");
    // The whole paste counts as one change, not one per character.
    CHECK(rig.changes == std::vector<std::string> { "12345" });

    SUBCASE("a read-only field takes no paste")
    {
        // The clipboard still holds the same text, so a paste that got through would show as extra
        // digits.
        rig.edit.SetReadOnly(true);
        SendMessageW(rig.edit.Handle(), WM_PASTE, 0, 0);
        CHECK(rig.edit.Text() == "12345");
    }
}

TEST_CASE("a label sizes itself to its text; the same text changes nothing")
{
    win32test::Parent parent;
    // The label starts only 3 wide, so a width above 30 further down can come only from sizing to
    // the caption.
    win32::TLabel label(parent.hwnd, 100, { 10, 10, 13, 24 });
    // The font is set before either caption, so both widths are measured in the same one. A stock
    // font needs no deleting.
    label.SetFont(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
    label.SetCaption("incorrect number");
    RECT wide;
    GetWindowRect(label.Handle(), &wide);
    CHECK(wide.right - wide.left == label.Measure().cx);
    CHECK(wide.right - wide.left > 30);
    label.SetCaption("9");
    RECT narrow;
    GetWindowRect(label.Handle(), &narrow);
    CHECK(narrow.right - narrow.left < wide.right - wide.left);
    CHECK(label.Caption() == "9");

    SUBCASE("an empty label measures one space, as the old library's did")
    {
        label.SetCaption("");
        CHECK(label.Measure().cx > 0);
    }
}

TEST_CASE("the list: a user's choice runs OnClick, the program's changes never")
{
    win32::TEventLoop loop;
    win32test::BoxRecorder boxes;
    win32test::Parent parent;
    win32::TListBox list(parent.hwnd, 100, { 10, 10, 150, 200 });
    int clicks = 0;
    list.OnClick = [&] { ++clicks; };
    list.SetItems({ "111", "222", "", "\xCF\xF0\xE8\xE2\xE5\xF2" });
    list.AddItem("333");
    // Five entries stand here. Index 1 is "222", and removing entry 0 afterwards moves each
    // remaining entry up by one, leaving four.
    list.SetItemIndex(1);
    list.RemoveItem(0);
    CHECK(clicks == 0);
    CHECK(list.Items() == std::vector<std::string> { "222", "", "\xCF\xF0\xE8\xE2\xE5\xF2", "333" });
    // Asks the control itself, so the entries Items() returns and those on screen are shown to
    // agree.
    CHECK(SendMessageW(list.Handle(), LB_GETCOUNT, 0, 0) == 4);
    wchar_t text[16] = {};
    // LB_GETTEXT takes no buffer size, so the buffer must be big enough: six letters and the null
    // fit in 16.
    SendMessageW(list.Handle(), LB_GETTEXT, 2, reinterpret_cast<LPARAM>(text));
    CHECK(std::wstring(text) == L"Привет");

    SUBCASE("a click on an entry, also on the one already selected")
    {
        ShowWindow(parent.hwnd, SW_SHOWNA);
        const int itemHeight = int(SendMessageW(list.Handle(), LB_GETITEMHEIGHT, 0, 0));
        // Client coordinates: 5 from the left and half a row down, which hits the first entry
        // whatever the font's row height.
        const LPARAM onFirst = MAKELPARAM(5, itemHeight / 2);
        // The first pass selects the entry and the second hits it while selected; both must count
        // as clicks.
        for (int i = 0; i < 2; ++i) {
            SendMessageW(list.Handle(), WM_LBUTTONDOWN, MK_LBUTTON, onFirst);
            SendMessageW(list.Handle(), WM_LBUTTONUP, 0, onFirst);
        }
        CHECK(list.ItemIndex() == 0);
        CHECK(clicks == 2);
    }
}

TEST_CASE("the memo adds a line at its end and clears")
{
    win32test::Parent parent;
    win32::TMemo memo(parent.hwnd, 100, { 10, 10, 280, 150 });
    memo.AddLine("SMS to 89123456789 with text \"Hi\" has been sent successfully");
    memo.AddLine("second");
    // Two added lines read back as exactly two, with no empty entry before or after them.
    CHECK(memo.Lines()
        == std::vector<std::string> { "SMS to 89123456789 with text \"Hi\" has been sent successfully", "second" });
    memo.Clear();
    CHECK(memo.Lines().empty());
}

TEST_CASE("a button clicks only while enabled")
{
    win32::TEventLoop loop;
    win32test::Parent parent;
    win32::TButton button(parent.hwnd, 100, { 10, 10, 100, 35 });
    int clicks = 0;
    button.OnClick = [&] { ++clicks; };
    SendMessageW(button.Handle(), BM_CLICK, 0, 0);
    button.SetEnabled(false);
    button.Click();
    // The one click is the BM_CLICK sent while enabled; Click() on the disabled button adds none.
    CHECK(clicks == 1);
}
