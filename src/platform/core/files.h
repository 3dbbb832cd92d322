// The small file interface the string-list files use; each backend implements it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Why a file call failed, in the system's own terms.
struct FileFailure {
    int code = 0; // errno, or GetLastError() on Windows
    bool missing = false; // the file, or a folder on its path, does not exist
};

// Names are UTF-8, resolved against the current directory.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The absolute path of a name, as messages quote it.
    virtual std::string FullPath(std::string_view name) const = 0;

    // The whole file, or nothing with the failure filled in. A folder of that
    // name is a failure (EISDIR on POSIX), not an empty file.
    virtual std::optional<std::string> ReadAll(std::string_view name, FileFailure& failure) const = 0;

    // Replaces the file with `bytes` atomically (a temporary file in the same
    // folder, flushed, renamed over the old one, which keeps its permission
    // bits); creates it when missing. A file the owner may not write is never
    // replaced. On failure returns false with the failure filled in; the old
    // file is left byte for byte and no temporary file remains.
    virtual bool WriteAtomically(std::string_view name, std::string_view bytes, FileFailure& failure) = 0;

    // The system's text for a failure's code ("Permission denied"), UTF-8,
    // without a trailing full stop or line end.
    virtual std::string ErrorText(int code) const = 0;
};

} // namespace platform
