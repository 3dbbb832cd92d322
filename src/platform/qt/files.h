// PosixFiles: the file interface on POSIX calls and Qt's atomic save.
#pragma once

#include "platform/core/files.h"

#include <functional>

class QIODevice;

namespace platform {

// Names resolve against the current directory. A save writes a temporary
// file beside the target and renames it over; it writes in place only when
// no temporary file can be made but the file itself is writable, and then
// puts the old bytes back if writing fails. The owner and permission bits of
// the old file are kept. As root, a file with no owner write bit is still
// never replaced.
class PosixFiles final : public FileSystem {
public:
    // Test seam: wraps the device the bytes are written to, so a test can
    // make the write fail half-way. The returned device is deleted after
    // writing (unless it is the target) and opened for writing if it is not
    // open yet.
    using DeviceWrapper = std::function<QIODevice*(QIODevice* target)>;

    PosixFiles() = default;
    explicit PosixFiles(DeviceWrapper wrap)
        : m_wrap(std::move(wrap))
    {
    }

    std::string FullPath(std::string_view name) const override;
    std::optional<std::string> ReadAll(std::string_view name, FileFailure& failure) const override;
    bool WriteAtomically(std::string_view name, std::string_view bytes, FileFailure& failure) override;
    std::string ErrorText(int code) const override;

private:
    DeviceWrapper m_wrap;
};

} // namespace platform
