// UTF-16 at the Win32 edge: conversions for the W functions and the system's texts for error codes.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

// The window works in UTF-16; the rules take Windows-1251 bytes and UTF-8
// messages. MinGW's wchar_t is 16 bits, as Windows' is.
std::wstring WideFromWindows1251(std::string_view bytes);
std::string Windows1251FromWide(std::wstring_view text);
bool CanEncode(wchar_t c);
std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view text);

// The system's text for an error code (GetLastError() or a Windows Sockets
// code), UTF-8, without the trailing full stop and line end FormatMessage
// gives. Where the system has no text for a Windows Sockets code (Wine has
// none for some), the English text Windows gives.
std::string SystemErrorText(unsigned long code);
// The English text Windows gives for a Windows Sockets code; empty for others.
std::string_view WinsockEnglishText(int code);

} // namespace win32
