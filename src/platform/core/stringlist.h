// String lists kept in a text file: reading, writing and the atomic save.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {
class FileSystem;
}

// String lists kept in a text file: Windows-1251 bytes, every entry followed
// by CR LF, an empty list a 0-byte file.
namespace stringlist {

// Line ends are CR LF, a lone CR or a lone LF (LF CR is two); a NUL ends the
// text; no entry after the final line end; a last line without one is kept.
std::vector<std::string> Parse(std::string_view bytes);
std::string Serialize(const std::vector<std::string>& entries);

// Throws EFOpenError "Cannot open file \"%s\". %s" (full path, system text;
// Missing() tells a missing file from the rest).
std::vector<std::string> LoadFromFile(const platform::FileSystem& files, std::string_view fileName);

// Replaces the file atomically (FileSystem::WriteAtomically). On failure the
// old file is left byte for byte and EFCreateError
// "Cannot create file \"%s\". %s" is thrown.
void SaveToFile(platform::FileSystem& files, std::string_view fileName, const std::vector<std::string>& entries);

} // namespace stringlist
