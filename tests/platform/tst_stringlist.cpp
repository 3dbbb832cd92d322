// String-list files: line ends, the bytes a save writes, and the errors' texts, on a file system in memory.
#include "fakefiles.h"

#include "platform/core/errors.h"
#include "platform/core/stringlist.h"

#include <doctest/doctest.h>

using ByteList = std::vector<std::string>;

namespace {

// Keeps embedded NULs, which std::string(const char*) would cut.
template <std::size_t N> std::string Bytes(const char (&text)[N]) { return std::string(text, N - 1); }

// Relative on purpose: the expected messages show it under /home/user.
const std::string kName = "nomer.txt";
const std::string kOld = "111\r\n222\r\n";

} // namespace

TEST_CASE("parse")
{
    struct Row {
        const char* name;
        std::string bytes;
        ByteList entries;
    };
    // CR LF counts as one line end, while a lone CR or LF is one by itself. In "a\r\r\nb" the
    // first CR ends "a", the CR LF ends an empty entry, and "b" follows. A line end closes an
    // entry and does not open another, so "\r\n" gives one empty entry and an empty file none. The
    // literals with a NUL are split because "\0" followed by "22" would be read as one octal
    // escape.
    const Row rows[] = {
        { "CR LF", Bytes("111\r\n222\r\n"), { "111", "222" } },
        { "LF only", Bytes("111\n222\n"), { "111", "222" } },
        { "lone CR", Bytes("111\r222\r"), { "111", "222" } },
        { "LF CR is two line ends", Bytes("a\n\rb"), { "a", "", "b" } },
        { "LF LF is two line ends", Bytes("a\n\nb"), { "a", "", "b" } },
        { "LF CR at the end", Bytes("a\n\r"), { "a", "" } },
        { "CR before CR LF", Bytes("a\r\r\nb"), { "a", "", "b" } },
        { "NUL ends the text",
            Bytes("111\r\n2\0"
                  "22\r\n333\r\n"),
            { "111", "2" } },
        { "NUL after a line end",
            Bytes("111\r\n\0"
                  "222\r\n"),
            { "111" } },
        { "no final line end", Bytes("111\r\n222"), { "111", "222" } },
        { "CR LF alone is one empty entry", Bytes("\r\n"), { "" } },
        { "empty lines kept", Bytes("\r\n\n111\r\n"), { "", "", "111" } },
        { "empty file", "", {} },
        { "Cyrillic and 0x98 kept", Bytes("\xcc\xee\xe9\r\n\x98\xff\r\n"), { "\xcc\xee\xe9", "\x98\xff" } },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name) { CHECK(stringlist::Parse(row.bytes) == row.entries); }
    }
}

TEST_CASE("loadThenSave")
{
    struct Row {
        const char* name;
        std::string file;
        ByteList entries;
        std::string saved;
    };
    // Loading accepts several line ends but saving writes CR LF after each entry, the last one
    // included. So "111\n222" comes back as the 10 bytes of kOld.
    const Row rows[] = {
        { "CR LF round trip", kOld, { "111", "222" }, kOld },
        { "LF only saved back with CR LF", "111\n222", { "111", "222" }, kOld },
        { "one empty entry is a bare CR LF", "\r\n", { "" }, "\r\n" },
        { "empty list is 0 bytes", "", {}, "" },
        { "Cyrillic and 0x98 kept", "\xcc\xee\xe9\n\x98", { "\xcc\xee\xe9", "\x98" }, "\xcc\xee\xe9\r\n\x98\r\n" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            FakeFiles files;
            files.files[kName] = row.file;
            const ByteList loaded = stringlist::LoadFromFile(files, kName);
            CHECK(loaded == row.entries);
            // Saves what was loaded, not the row's entries, so the two calls are checked as a
            // pair.
            stringlist::SaveToFile(files, kName, loaded);
            CHECK(files.files[kName] == row.saved);
        }
    }
}

TEST_CASE("saveCreatesMissingFile")
{
    FakeFiles files;
    // No file is put in place first; the save has to create it, and the empty entry has to survive
    // as a second CR LF.
    stringlist::SaveToFile(files, kName, { "912345678", "" });
    CHECK(files.files[kName] == "912345678\r\n\r\n");
}

TEST_CASE("loadFailure")
{
    struct Row {
        const char* name;
        bool folder;
        bool unreadable;
        int errorNumber;
        bool missing;
        std::string reason;
    };
    // Only an absent file counts as missing. A directory or an unreadable file is there but cannot
    // be opened, and Missing() has to keep these apart.
    const Row rows[] = {
        { "missing file", false, false, FakeFiles::kNoEntry, true, "No such file or directory" },
        { "directory of that name", true, false, FakeFiles::kIsFolder, false, "Is a directory" },
        { "unreadable file", false, true, FakeFiles::kDenied, false, "Permission denied" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            FakeFiles files;
            if (row.folder)
                files.folders.insert(kName);
            // The file has to exist as well as be unreadable, so that the denial is tested and not
            // its absence.
            if (row.unreadable) {
                files.files[kName] = kOld;
                files.unreadable.insert(kName);
            }
            try {
                stringlist::LoadFromFile(files, kName);
                // Reached if the load succeeds; the catch takes only EFOpenError, so another error
                // type fails the test too.
                FAIL("no error");
            } catch (const EFOpenError& e) {
                CHECK(e.ErrorNumber() == row.errorNumber);
                CHECK(e.Missing() == row.missing);
                CHECK(e.Message() == "Cannot open file \"/home/user/nomer.txt\". " + row.reason);
            }
        }
    }
}

TEST_CASE("saveFailure")
{
    struct Row {
        const char* name;
        bool folder;
        // The error number a write is to fail with; 0 in the directory row, where the directory
        // itself is the obstacle.
        int failWrites;
        std::string reason;
    };
    const Row rows[] = {
        { "directory named nomer.txt", true, 0, "Is a directory" },
        { "writer fails half-way", false, FakeFiles::kNoSpace, "No space left on device" },
        { "read-only file", false, FakeFiles::kDenied, "Permission denied" },
    };
    for (const Row& row : rows) {
        SUBCASE(row.name)
        {
            FakeFiles files;
            // A folder and a file of the same name are not set up together, so each row has one
            // cause of failure.
            if (row.folder)
                files.folders.insert(kName);
            else
                files.files[kName] = kOld;
            files.failWrites = row.failWrites;
            try {
                stringlist::SaveToFile(files, kName, { "912345678", "333" });
                FAIL("no error");
            } catch (const EFCreateError& e) {
                CHECK(e.Message() == "Cannot create file \"/home/user/nomer.txt\". " + row.reason);
            }
            // No write may count as done after a failure, and the old bytes must still be there.
            // The directory row has no file to compare.
            CHECK(files.writes == 0);
            if (!row.folder)
                CHECK(files.files[kName] == kOld);
        }
    }
}
