// The saved numbers: loading, saving, deleting and choosing entries, and the window's creation steps, on a file system
// in memory.
#include "fakefiles.h"
#include "rulesrig.h"

#include "messaging/numberbook.h"
#include "messaging/startup.h"
#include "platform/core/errors.h"

#include <doctest/doctest.h>

namespace {

using ByteList = std::vector<std::string>;

// The fake file system is keyed by the bare name, while the expected error texts carry the full
// path, so the two constants must end in the same file name.
const std::string kName = "nomer.txt";
const std::string kPath = "/home/user/nomer.txt";

// The book as the window holds it; choosing an entry runs the recipient verdict.
struct Rig : RulesRig {
    FakeFiles files;
    // Members are constructed in declaration order, so files has to stay above book, which
    // receives it; state and view come from the base and exist before both.
    NumberBook book { state, view, files };
    int edit2Changes = 0;

    Rig()
    {
        // The handler captures this, so a Rig must stay where it was built: a copy's handler would
        // count and judge in the original.
        view.onEdit2Change = [this] {
            ++edit2Changes;
            rules.Edit2Change();
        };
    }
};

// Puts the separator between entries and none after the last: { "111", "222" } with '\n' gives
// "111\n222", and an empty list gives an empty string.
std::string Joined(const ByteList& entries, char separator)
{
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i)
        out += (i ? std::string(1, separator) : std::string()) + entries[i];
    return out;
}

} // namespace

// A file that does not exist is no error for Load: it empties the list and creates nothing. The
// first save afterwards makes the file.
TEST_CASE("missingFileIsAFirstStart")
{
    Rig r;
    r.view.items = { "left over" };

    r.book.Load();

    CHECK(r.view.items.empty());
    // Checked before files[kName] is read below, because indexing a map inserts a missing key.
    CHECK(r.files.files.empty());

    r.view.edit2 = "912345678";
    r.book.Button2Click();
    CHECK(r.files.files[kName] == "912345678\r\n");
}

TEST_CASE("loadThenSave")
{
    Rig r;
    // Mixes a bare LF, CRLFs, a blank line and a last line with no line end. The bytes E0 98 are
    // not valid UTF-8, so they come back intact only if the text is handled as raw bytes.
    r.files.files[kName] = "111\n\xE0\x98\r\n\r\n333";

    r.book.Load();
    CHECK(r.view.items == ByteList { "111", "\xE0\x98", "", "333" });

    r.view.edit2 = "444";
    r.book.Button2Click();
    // Saving rewrites the whole file, not just the new entry: each of the five entries now ends in
    // CRLF, including "111", which was read with a bare LF, and the blank one.
    CHECK(r.files.files[kName] == "111\r\n\xE0\x98\r\n\r\n333\r\n444\r\n");
}

// Button2Click appends the field's text to the list and then writes the list out. Load runs first
// because a book whose load failed refuses to save, as unloadedFileIsLeftAsItIs shows.
TEST_CASE("saveNumber")
{
    Rig r;
    r.book.Load();

    // Whatever the field holds is saved, an empty field included.
    r.book.Button2Click();
    CHECK(r.view.items == ByteList { "" });
    // One empty entry is still a line, so the file holds a single CRLF and is not empty.
    CHECK(r.files.files[kName] == "\r\n");

    r.view.edit2 = "12a";
    r.book.Button2Click();
    CHECK(r.view.items == ByteList { "", "12a" });
    CHECK(r.files.files[kName] == "\r\n12a\r\n");
    CHECK(r.files.files.size() == 1);
}

TEST_CASE("deleteNumber")
{
    // selected is a zero-based list index, with -1 for no selection; file is the exact content
    // expected after the delete.
    struct Row {
        const char* name;
        ByteList entries;
        int selected;
        ByteList after;
        std::string file;
    };
    // Deleting must go by index, not by text. With 111, 222, 111 and index 2, a search for "111"
    // would remove the first entry and leave 222, 111.
    const Row rows[] = {
        { "the selected one among repeats", { "111", "222", "111" }, 2, { "111", "222" }, "111\r\n222\r\n" },
        { "the selected one, not the second", { "111", "222", "333" }, 2, { "111", "222" }, "111\r\n222\r\n" },
        { "the first", { "111", "222", "333" }, 0, { "222", "333" }, "222\r\n333\r\n" },
        { "the only one", { "111" }, 0, {}, "" },
        { "none selected still saves", { "111", "222" }, -1, { "111", "222" }, "111\r\n222\r\n" },
    };
    for (const Row& row : rows) {
        // doctest runs the test case again for each subcase. These share one source line and are
        // told apart by name, so row names must be unique.
        SUBCASE(row.name)
        {
            Rig r;
            // Written with bare LFs, so a rewrite shows in the bytes.
            r.files.files[kName] = Joined(row.entries, '\n');
            r.book.Load();
            CHECK(r.view.items == row.entries);
            // Marker values, different from every entry, which show that a delete leaves both the
            // chosen number and the recipient field alone.
            r.state.SelectedNumber = "chosen before";
            r.view.edit2 = "555";
            r.view.itemIndex = row.selected;

            r.book.Button3Click();

            CHECK(r.view.items == row.after);
            // The selection is dropped even though other entries may remain, so a second click on
            // delete does not remove the entry that moved into the gap.
            CHECK(r.view.itemIndex == -1);
            CHECK(r.state.SelectedNumber == "chosen before");
            CHECK(r.view.edit2 == "555");
            // No change event may fire, since one would run the recipient verdict on a field the
            // user did not touch.
            CHECK(r.edit2Changes == 0);
            CHECK(r.files.files[kName] == row.file);
            CHECK(r.files.files.size() == 1);
        }
    }
}

// A click on an entry copies it to SelectedNumber and to the recipient field. The field's change
// event then gives the verdict: nine characters are correct, three are not, and Send follows the
// verdict.
TEST_CASE("chooseEntry")
{
    Rig r;
    r.view.items = { "912345678", "123" };

    r.view.itemIndex = 0;
    r.book.ListBox1Click();
    CHECK(r.state.SelectedNumber == "912345678");
    CHECK(r.view.edit2 == "912345678");
    CHECK(r.view.label9 == "correct number");
    CHECK(r.view.button1Enabled);

    r.view.itemIndex = 1;
    r.book.ListBox1Click();
    CHECK(r.state.SelectedNumber == "123");
    CHECK(r.view.edit2 == "123");
    CHECK(r.view.label9 == "incorrect number");
    CHECK_FALSE(r.view.button1Enabled);
    // One change per click; a second write to the field in the same click would show here.
    CHECK(r.edit2Changes == 2);
}

// Choosing an entry whose text the field already holds raises no change event, so the verdict is
// not worked out again and the old one stays on show.
TEST_CASE("chooseEntryEqualToField")
{
    Rig r;
    r.view.items = { "912345678" };
    // The field already shows the entry, and the verdict is stale.
    r.view.edit2 = "912345678";
    r.view.label9 = "incorrect number";
    r.view.button1Enabled = false;

    r.view.itemIndex = 0;
    r.book.ListBox1Click();

    CHECK(r.state.SelectedNumber == "912345678");
    CHECK(r.edit2Changes == 0);
    CHECK(r.view.label9 == "incorrect number");
    CHECK_FALSE(r.view.button1Enabled);
}

// After a failed Load the book refuses every write, so numbers it could not read are not replaced
// by a shorter list. Save and delete still change the list in the window, then raise
// EFCreateError.
TEST_CASE("unloadedFileIsLeftAsItIs")
{
    struct Row {
        const char* name;
        bool folder;
        std::string cause;
    };
    const Row rows[] = {
        { "directory in its place", true, "Is a directory" },
        { "no read permission", false, "Permission denied" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            const std::string old = "111\r\n222\r\n";
            Rig r;
            if (row.folder) {
                r.files.folders.insert(kName);
            } else {
                // Write-only: a save could replace it, so only the book can keep it.
                r.files.files[kName] = old;
                r.files.unreadable.insert(kName);
            }

            // Stays empty if Load does not throw, so the comparison below fails in that case too.
            std::string loadError;
            try {
                r.book.Load();
            } catch (const EFOpenError& e) {
                loadError = e.Message();
            }
            CHECK(loadError == "Cannot open file \"" + kPath + "\". " + row.cause);
            CHECK(r.view.items.empty());

            const std::string refused
                = "Cannot create file \"" + kPath + "\". The file was not loaded and is left as it is";
            r.view.edit2 = "912345678";
            try {
                r.book.Button2Click();
                // FAIL throws doctest's own exception, which the EFCreateError handler does not
                // catch, so it ends the test instead of passing for a refusal.
                FAIL("Save number replaced a file that was never loaded");
            } catch (const EFCreateError& e) {
                CHECK(e.Message() == refused);
            }
            // The window keeps the change.
            CHECK(r.view.items == ByteList { "912345678" });
            // Selects the entry that the refused save left in the list. The delete must be refused
            // as well, so one refusal does not lift the block.
            r.view.itemIndex = 0;
            try {
                r.book.Button3Click();
                FAIL("Delete Number replaced a file that was never loaded");
            } catch (const EFCreateError& e) {
                CHECK(e.Message() == refused);
            }

            CHECK(r.files.writes == 0);
            // The folder row has no file content to compare, so the write count alone covers it.
            if (!row.folder)
                CHECK(r.files.files[kName] == old);
        }
    }
}

// RunFormCreate loads the book, resets the designed texts and runs the callback it is given. A
// load error becomes a message box, and the callback still runs.
TEST_CASE("formCreate")
{
    struct Row {
        const char* name;
        bool fileExists;
        bool directory;
        ByteList entries;
        ByteList boxes;
    };
    // The box text is the exception's message plus a full stop; the message itself, checked in
    // unloadedFileIsLeftAsItIs, has none.
    const Row rows[] = {
        { "missing file", false, false, {}, {} },
        { "saved numbers", true, false, { "111", "222" }, {} },
        { "file that cannot be read", false, true, {}, { "Cannot open file \"" + kPath + "\". Is a directory." } },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            Rig r;
            if (row.fileExists)
                r.files.files[kName] = "111\r\n222\r\n";
            if (row.directory)
                r.files.folders.insert(kName);
            // The texts the window is designed with.
            r.view.label8 = "Label8";
            r.view.memo = { "Memo1" };
            r.view.edit1 = "Edit1";

            // The marker makes a callback that is not called fail even in the rows that expect an
            // empty list. The copy taken inside the callback proves that loading came first.
            ByteList atStart = { "<not started>" };
            RunFormCreate(r.book, r.view, [&] { atStart = r.view.items; });

            // The report is shown during creation, not queued for later.
            CHECK(r.boxes.Texts() == row.boxes);
            for (const platform::BoxRequest& box : r.boxes.boxes)
                CHECK(box.icon == platform::BoxIcon::Stop);
            CHECK(r.view.items == row.entries);
            CHECK(atStart == row.entries);
            CHECK(r.view.label8 == "0");
            CHECK(r.view.memo.empty());
            CHECK(r.view.edit1 == "");
            CHECK(r.files.writes == 0);
        }
    }
}
