/*
 * Reads whole files and replaces them whole, taking UTF-8 names and turning Win32 error codes into
 * a FileFailure. A save runs in a fixed order: test the target, create a temporary file under an
 * unused name, write, flush, close, copy the attributes, move. A failure after the temporary file
 * exists goes through giveUp, which removes it, and the target is not touched before the move.
 */
#include "platform/win32/files.h"

#include "platform/win32/wintext.h"

#include <algorithm>

#include <windows.h>

namespace win32 {
namespace {

bool IsMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Keeps the system's code for ErrorText, and marks apart the case that there is no such file or
// folder.
platform::FileFailure Failure(DWORD code) { return { int(code), IsMissing(code) }; }

// The first call returns the size with the closing NUL, the second the length without it: for
// C:\d\a.txt, 11 and then 10. If the system cannot resolve the name, it comes back unchanged.
std::wstring FullWidePath(const std::wstring& name)
{
    const DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return name;
    std::wstring out(n, L'\0');
    const DWORD m = GetFullPathNameW(name.c_str(), n, out.data(), nullptr);
    out.resize(m);
    return out;
}

// Owns one file handle and closes it once; a copy would close it a second time. Close can be
// called early to learn its result, after which the destructor finds nothing to do.
class Handle {
public:
    explicit Handle(HANDLE h)
        : m_h(h)
    {
    }
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool Valid() const { return m_h != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return m_h; }
    bool Close()
    {
        if (!Valid())
            return true;
        const bool ok = CloseHandle(m_h);
        m_h = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE m_h;
};

} // namespace

std::string TFileSystem::FullPath(std::string_view name) const
{
    return Utf8FromWide(FullWidePath(WideFromUtf8(name)));
}

// An empty file gives an empty string; nullopt means failure, with the reason in `failure`. The
// error code is taken before the return, since closing the handle could change it.
std::optional<std::string> TFileSystem::ReadAll(std::string_view name, platform::FileFailure& failure) const
{
    const std::wstring path = WideFromUtf8(name);
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
        failure = Failure(GetLastError());
        return std::nullopt;
    }
    LARGE_INTEGER size {};
    if (!GetFileSizeEx(file.Get(), &size)) {
        failure = Failure(GetLastError());
        return std::nullopt;
    }
    std::string bytes;
    // The size only saves regrowing the string. The loop reads until ReadFile gives 0 bytes, so a
    // file whose length changes meanwhile is still read to its end.
    bytes.reserve(std::size_t(size.QuadPart));
    char buffer[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.Get(), buffer, sizeof buffer, &n, nullptr)) {
            failure = Failure(GetLastError());
            return std::nullopt;
        }
        if (n == 0)
            return bytes;
        bytes.append(buffer, n);
    }
}

bool TFileSystem::WriteAtomically(std::string_view name, std::string_view bytes, platform::FileFailure& failure)
{
    const std::wstring target = FullWidePath(WideFromUtf8(name));
    const DWORD attributes = GetFileAttributesW(target.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so it must be ruled out before the bits are
    // tested. It is the usual answer for a new file, and the save goes on.
    if (attributes != INVALID_FILE_ATTRIBUTES
        && (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        failure = Failure(ERROR_ACCESS_DENIED);
        return false;
    }

    // Beside the target, so the move never crosses volumes.
    std::wstring temporary;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = target + L".~" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
        // CREATE_NEW refuses a name already in use, so no existing file is overwritten; that error
        // alone leads to the next number. Process 1234 saving book.txt tries book.txt.~1234-0,
        // then book.txt.~1234-1.
        h = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            failure = Failure(GetLastError());
            return false;
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        failure = Failure(ERROR_FILE_EXISTS);
        return false;
    }
    Handle file(h);
    const auto giveUp = [&](DWORD code) {
        // Closed first, because a file opened without sharing cannot be deleted while its handle
        // is open. `code` was fetched by the caller before these calls could replace the last
        // error.
        file.Close();
        DeleteFileW(temporary.c_str());
        failure = Failure(code);
        return false;
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        // At most 1 MiB a call, which also keeps the size within a DWORD: 2.5 MiB goes out as 1, 1
        // and 0.5. The loop advances by what was really written.
        const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - written, 1 << 20));
        DWORD n = 0;
        if (!WriteFile(file.Get(), bytes.data() + written, chunk, &n, nullptr))
            return giveUp(GetLastError());
        written += n;
    }
    // On disk before the move, so the target's name does not come to stand for data still in the
    // cache.
    if (!FlushFileBuffers(file.Get()))
        return giveUp(GetLastError());
    if (!file.Close())
        return giveUp(GetLastError());
    // The move puts a new file in the old one's place, so attributes such as hidden are carried
    // over. A failure here does not stop the save.
    if (attributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(temporary.c_str(), attributes);
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return giveUp(GetLastError());
    return true;
}

std::string TFileSystem::ErrorText(int code) const { return SystemErrorText(unsigned(code)); }

} // namespace win32
