// Files on Win32: nomer.txt's bytes, the atomic replace, a read-only or locked file left intact, the open and create
// errors.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include "platform/core/errors.h"
#include "platform/core/stringlist.h"
#include "platform/win32/files.h"
#include "platform/win32/wintext.h"
#include "win32fixtures.h"

#include <cstdio>

namespace {

// Binary mode keeps CR LF as two bytes, so tests compare exactly what is on disk. A file that
// cannot be opened ends the test, and an empty one gives an empty string.
std::string Read(const std::wstring& path)
{
    std::string bytes;
    FILE* f = _wfopen(path.c_str(), L"rb");
    REQUIRE(f);
    char buffer[4096];
    // Reads until nothing more comes: 5000 bytes arrive as 4096, then 904, then 0.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
}

// Creates or truncates the file without going through the code under test, so the starting content
// does not depend on it.
void Write(const std::wstring& path, const std::string& bytes)
{
    FILE* f = _wfopen(path.c_str(), L"wb");
    REQUIRE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The order of members matters: file is built from dir.path, and name from file. The wide path
// serves direct Windows calls, the UTF-8 name the calls under test.
struct Rig {
    win32test::TempDir dir;
    win32::TFileSystem files;
    std::wstring file = dir.path + L"\\nomer.txt";
    std::string name = win32::Utf8FromWide(file);
};

} // namespace

TEST_CASE("a save writes every entry with CR LF, in Windows-1251, and loads back")
{
    Rig rig;
    const std::vector<std::string> entries { "111", "", "\xCF\xF0\xE8\xE2\xE5\xF2" };
    stringlist::SaveToFile(rig.files, rig.name, entries);
    // The empty entry is a bare CR LF: 5 + 2 + 8 bytes make 15.
    CHECK(Read(rig.file) == "111\r\n\r\n\xCF\xF0\xE8\xE2\xE5\xF2\r\n");
    // The final CR LF ends the last entry and does not start a fourth, empty one.
    CHECK(stringlist::LoadFromFile(rig.files, rig.name) == entries);

    SUBCASE("an empty list is an empty file")
    {
        stringlist::SaveToFile(rig.files, rig.name, {});
        CHECK(Read(rig.file).empty());
    }
}

TEST_CASE("a save replaces the old file whole and leaves no temporary file")
{
    Rig rig;
    // 27 bytes against the new content's 5, so a save that wrote over the start without truncating
    // would leave a visible tail.
    Write(rig.file, "a much longer old content\r\n");
    stringlist::SaveToFile(rig.files, rig.name, { "222" });
    CHECK(Read(rig.file) == "222\r\n");
    CHECK(rig.dir.Names() == std::vector<std::wstring> { L"nomer.txt" });
}

TEST_CASE("a file that cannot be replaced is left byte for byte, with the create error")
{
    Rig rig;
    const std::string old = "111\r\n222\r\n";
    Write(rig.file, old);
    // Each subcase sets the obstacle and the reason, then the shared steps below run once for it.
    std::string reason;

    SUBCASE("read-only")
    {
        // Wine running as root would write it: the attribute itself is checked.
        REQUIRE(SetFileAttributesW(rig.file.c_str(), FILE_ATTRIBUTE_READONLY));
        reason = "read-only";
    }
    SUBCASE("held open by another program that shares no writing") { reason = "held open"; }
    // This value means no handle was taken, so the read-only run has nothing to close.
    HANDLE held = INVALID_HANDLE_VALUE;
    if (reason == "held open")
        held = CreateFileW(rig.file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    CAPTURE(reason);
    try {
        stringlist::SaveToFile(rig.files, rig.name, { "333" });
        FAIL("the save did not fail");
    } catch (const EFCreateError& e) {
        const std::string expected = "Cannot create file \"" + rig.name + "\". ";
        // Only the fixed start is compared, since the system's text varies with its language.
        CHECK(e.Message().starts_with(expected));
        CHECK(e.Message().size() > expected.size()); // the system's text follows
    }
    // The handle does not share deletion, so it must be closed before the folder's cleanup can
    // delete the file.
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
    CHECK(Read(rig.file) == old);
    CHECK(rig.dir.Names() == std::vector<std::wstring> { L"nomer.txt" });
}

TEST_CASE("loading: a missing file is told apart from one that cannot be read")
{
    Rig rig;
    try {
        stringlist::LoadFromFile(rig.files, rig.name);
        FAIL("a missing file loaded");
    } catch (const EFOpenError& e) {
        // Missing() is what lets a caller tell an absent file from one that exists but will not
        // open.
        CHECK(e.Missing());
        CHECK(e.Message().starts_with("Cannot open file \"" + rig.name + "\". "));
    }
    // A folder of that name exists but is no file to read.
    REQUIRE(CreateDirectoryW(rig.file.c_str(), nullptr));
    try {
        stringlist::LoadFromFile(rig.files, rig.name);
        FAIL("a folder loaded");
    } catch (const EFOpenError& e) {
        CHECK_FALSE(e.Missing());
    }
    // TempDir's cleanup deletes files only; a subfolder left here would keep the temporary folder
    // from being removed.
    RemoveDirectoryW(rig.file.c_str());
}

TEST_CASE("a name without a folder is resolved against the current directory")
{
    Rig rig;
    // The current directory belongs to the whole process, so it is remembered here and put back
    // for the tests that follow.
    wchar_t before[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    REQUIRE(SetCurrentDirectoryW(rig.dir.path.c_str()));
    CHECK(rig.files.FullPath("nomer.txt") == rig.name);
    stringlist::SaveToFile(rig.files, "nomer.txt", { "1" });
    // Also needed for cleanup: Windows does not remove a folder that is a process's current
    // directory. The check below then uses the full path.
    SetCurrentDirectoryW(before);
    CHECK(Read(rig.file) == "1\r\n");
}
