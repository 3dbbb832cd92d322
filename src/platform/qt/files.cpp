#include "platform/qt/files.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Qt reports failures in its own words; the messages need the system's text,
// so every failure is carried by its errno. A call that failed without one
// still has to report something true.
int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// Ends a save with this errno; caught in WriteAtomically.
struct Failed {
    int code;
};

QString FullPathOf(std::string_view name)
{
    return QFileInfo(QString::fromUtf8(name.data(), qsizetype(name.size()))).absoluteFilePath();
}

// Reads the whole file; on failure returns the errno of the failing call.
// A directory opens fine and fails on read() with EISDIR, which is the cause
// to report.
std::optional<std::string> ReadFile(const QByteArray& path, int* errorNumber)
{
    int fd;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *errorNumber = ErrnoOr(EIO);
        return std::nullopt;
    }
    std::string bytes;
    struct stat st { };
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        bytes.reserve(std::size_t(st.st_size));
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *errorNumber = ErrnoOr(EIO);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(chunk, std::size_t(n));
    }
    ::close(fd);
    return bytes;
}

void WriteAll(QIODevice* device, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        errno = 0;
        const qint64 n = device->write(bytes.data() + done, qint64(bytes.size() - done));
        if (n <= 0)
            throw Failed { ErrnoOr(EIO) };
        done += std::size_t(n);
    }
}

// The direct-write fallback cuts the old file before writing, and
// cancelWriting() cannot undo that: put the old bytes back so a failed save
// still loses nothing. After a failed temporary-file save nothing differs.
void RestoreInPlace(const QByteArray& path, const std::string& oldBytes)
{
    int ignored = 0;
    const std::optional<std::string> now = ReadFile(path, &ignored);
    if (now && *now == oldBytes)
        return;
    const int fd = ::open(path.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return;
    std::size_t done = 0;
    while (done < oldBytes.size()) {
        const ssize_t n = ::write(fd, oldBytes.data() + done, oldBytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    ::fsync(fd);
    ::close(fd);
}

// The file a save replaces, as it was before.
struct OldFile {
    struct stat st { };
    std::optional<std::string> bytes; // to put back if writing in place fails
};

// QSaveFile would only say "not writable" in its own words, and as root it
// would replace a read-only file; judge the target here. Gives the old file,
// or nothing when there is none yet.
std::optional<OldFile> RefuseReadOnly(const QByteArray& path)
{
    OldFile old;
    if (::stat(path.constData(), &old.st) != 0) {
        if (errno != ENOENT)
            throw Failed { ErrnoOr(EIO) };
        return std::nullopt;
    }
    if (S_ISDIR(old.st.st_mode))
        throw Failed { EISDIR };
    if (!(old.st.st_mode & S_IWUSR))
        throw Failed { EACCES };
    if (::access(path.constData(), W_OK) != 0)
        throw Failed { ErrnoOr(EACCES) };
    int ignored = 0;
    old.bytes = ReadFile(path, &ignored);
    return old;
}

// QSaveFile copies the bits through QFileInfo, which reports what the current
// user may do rather than the mode, so root would turn 0200 into 0600; the
// owner matters when root saves a user's book.
void KeepOwnerAndMode(QSaveFile& file, const struct stat& old)
{
    const int fd = file.handle();
    struct stat now { };
    if (fd < 0 || ::fstat(fd, &now) != 0)
        return;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid)
        (void)::fchown(fd, old.st_uid, old.st_gid);
    if ((now.st_mode & 07777) != (old.st_mode & 07777) && ::fchmod(fd, old.st_mode & 07777) != 0)
        throw Failed { ErrnoOr(EIO) };
}

// Writes the bytes through the device, wrapped by a test's fault device
// when one is given.
void WriteBytes(QSaveFile& file, std::string_view bytes, const PosixFiles::DeviceWrapper& wrap)
{
    QIODevice* device = &file;
    std::unique_ptr<QIODevice> wrapped;
    if (wrap) {
        device = wrap(&file);
        if (device != &file)
            wrapped.reset(device);
        if (!device->isOpen())
            device->open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    WriteAll(device, bytes);
    // QSaveFile ignores a failed fsync, yet that is where some file systems
    // report a full disk.
    errno = 0;
    if (file.handle() >= 0 && ::fsync(file.handle()) != 0 && errno != EINVAL && errno != EROFS)
        throw Failed { ErrnoOr(EIO) };
}

} // namespace

std::string PosixFiles::FullPath(std::string_view name) const { return FullPathOf(name).toStdString(); }

std::optional<std::string> PosixFiles::ReadAll(std::string_view name, FileFailure& failure) const
{
    int errorNumber = 0;
    std::optional<std::string> bytes = ReadFile(QFile::encodeName(FullPathOf(name)), &errorNumber);
    if (!bytes)
        failure = { errorNumber, errorNumber == ENOENT };
    return bytes;
}

bool PosixFiles::WriteAtomically(std::string_view name, std::string_view bytes, FileFailure& failure)
{
    const QString fullPath = FullPathOf(name);
    const QByteArray path = QFile::encodeName(fullPath);
    std::optional<OldFile> old;
    try {
        old = RefuseReadOnly(path);
    } catch (const Failed& f) {
        failure = { f.code, f.code == ENOENT };
        return false;
    }

    QSaveFile file(fullPath);
    file.setDirectWriteFallback(true);
    int code = 0;
    errno = 0;
    // Unbuffered, so a failing write() is seen with its errno at once.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        failure = { ErrnoOr(EIO), errno == ENOENT };
        return false;
    }
    try {
        if (old)
            KeepOwnerAndMode(file, old->st);
        WriteBytes(file, bytes, m_wrap);
    } catch (const Failed& f) {
        code = f.code;
    }

    // Renames the new file over the old one; after any failure the old file
    // is left as it was and no temporary file remains.
    if (code != 0) {
        file.cancelWriting();
        file.commit(); // with writing cancelled this removes the temporary file
    } else {
        errno = 0;
        if (file.commit())
            return true;
        code = ErrnoOr(EIO);
    }
    if (old && old->bytes)
        RestoreInPlace(path, *old->bytes);
    failure = { code, code == ENOENT };
    return false;
}

std::string PosixFiles::ErrorText(int code) const { return QString::fromLocal8Bit(std::strerror(code)).toStdString(); }

} // namespace platform
