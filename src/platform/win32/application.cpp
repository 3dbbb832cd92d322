/*
 * Hands the executable's path, converted from wide characters to UTF-8, to the platform layer
 * before the real boxes become the default.
 */
#include "platform/win32/application.h"

#include "platform/core/messagebox.h"
#include "platform/win32/messageboxes.h"
#include "platform/win32/wintext.h"

#include <iterator>

namespace win32 {

TApplication::TApplication()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
    platform::SetApplicationPath(Utf8FromWide(std::wstring_view(path, n)));
    UseRealMessageBoxes();
}

} // namespace win32
