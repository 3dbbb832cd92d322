// UTF-8 and UTF-16 for texts that are not Windows-1251: box texts, error
// messages and file names, which may hold any character.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Ill-formed input becomes U+FFFD, never an error: these texts are shown,
// not stored.
std::u16string Utf16FromUtf8(std::string_view utf8);
std::string Utf8FromUtf16(std::u16string_view utf16);

// Windows-1251 bytes as UTF-8, for quoting a value in a message.
std::string Utf8FromWindows1251(std::string_view bytes);

} // namespace platform
