// Files on Win32: whole reads, and saves that replace a file atomically with MoveFileExW.
#pragma once

#include "platform/core/files.h"

namespace win32 {

// Names are resolved against the current directory. A save writes a
// temporary file beside the target, flushes it and moves it over the target
// with MoveFileExW; a file with the read-only attribute is never replaced
// (checked here: Wine running as root would write it anyway).
class TFileSystem final : public platform::FileSystem {
public:
    std::string FullPath(std::string_view name) const override;
    std::optional<std::string> ReadAll(std::string_view name, platform::FileFailure& failure) const override;
    bool WriteAtomically(std::string_view name, std::string_view bytes, platform::FileFailure& failure) override;
    std::string ErrorText(int code) const override;
};

} // namespace win32
