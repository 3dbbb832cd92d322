#include "platform/core/stringlist.h"

#include "platform/core/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace stringlist {
namespace {

// Qt reports failures in its own words; the messages need the system's text,
// so every failure is carried by its errno. A call that failed without one
// still has to report something true.
int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

[[noreturn]] void ThrowOpen(const QString& fullPath, int errorNumber)
{
    throw EFOpenError(QString("Cannot open file \"%1\". %2").arg(fullPath, SystemErrorText(errorNumber)), errorNumber);
}

[[noreturn]] void ThrowCreate(const QString& fullPath, int errorNumber)
{
    throw EFCreateError(
        QString("Cannot create file \"%1\". %2").arg(fullPath, SystemErrorText(errorNumber)), errorNumber);
}

// Reads the whole file; on failure returns the errno of the failing call.
// A directory opens fine and fails on read() with EISDIR, which is the cause
// to report.
std::optional<QByteArray> ReadAll(const QByteArray& path, int* errorNumber)
{
    int fd;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *errorNumber = ErrnoOr(EIO);
        return std::nullopt;
    }
    QByteArray bytes;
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
        bytes.append(chunk, n);
    }
    ::close(fd);
    return bytes;
}

bool WriteAll(QIODevice* device, const QByteArray& bytes, int* errorNumber)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        errno = 0;
        const qint64 n = device->write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0) {
            *errorNumber = ErrnoOr(EIO);
            return false;
        }
        done += n;
    }
    return true;
}

// The direct-write fallback cuts the old file before writing, and
// cancelWriting() cannot undo that: put the old bytes back so a failed save
// still loses nothing. After a failed temporary-file save nothing differs.
void RestoreInPlace(const QByteArray& path, const QByteArray& oldBytes)
{
    int ignored = 0;
    const std::optional<QByteArray> now = ReadAll(path, &ignored);
    if (now && *now == oldBytes)
        return;
    const int fd = ::open(path.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return;
    qint64 done = 0;
    while (done < oldBytes.size()) {
        const ssize_t n = ::write(fd, oldBytes.constData() + done, oldBytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    ::fsync(fd);
    ::close(fd);
}

} // namespace

QList<QByteArray> Parse(const QByteArray& bytes)
{
    const qsizetype nul = bytes.indexOf('\0');
    const qsizetype end = nul < 0 ? bytes.size() : nul;
    QList<QByteArray> entries;
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < end) {
        const char c = bytes.at(i);
        if (c == '\r' || c == '\n') {
            entries.append(bytes.mid(start, i - start));
            // Only CR LF is one line end; LF CR is two.
            i += (c == '\r' && i + 1 < end && bytes.at(i + 1) == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < end)
        entries.append(bytes.mid(start, end - start));
    return entries;
}

QByteArray Serialize(const QList<QByteArray>& entries)
{
    QByteArray bytes;
    for (const QByteArray& entry : entries) {
        bytes.append(entry);
        bytes.append("\r\n", 2);
    }
    return bytes;
}

QList<QByteArray> LoadFromFile(const QString& fileName)
{
    const QString fullPath = QFileInfo(fileName).absoluteFilePath();
    int errorNumber = 0;
    const std::optional<QByteArray> bytes = ReadAll(QFile::encodeName(fullPath), &errorNumber);
    if (!bytes)
        ThrowOpen(fullPath, errorNumber);
    return Parse(*bytes);
}

namespace {

// The file a save replaces, as it was before.
struct OldFile {
    struct stat st { };
    std::optional<QByteArray> bytes; // to put back if writing in place fails
};

// QSaveFile would only say "not writable" in its own words, and as root it
// would replace a read-only file; judge the target here. Gives the old file,
// or nothing when there is none yet.
std::optional<OldFile> RefuseReadOnly(const QString& fullPath, const QByteArray& path)
{
    OldFile old;
    if (::stat(path.constData(), &old.st) != 0) {
        if (errno != ENOENT)
            ThrowCreate(fullPath, ErrnoOr(EIO));
        return std::nullopt;
    }
    if (S_ISDIR(old.st.st_mode))
        ThrowCreate(fullPath, EISDIR);
    if (!(old.st.st_mode & S_IWUSR))
        ThrowCreate(fullPath, EACCES);
    if (::access(path.constData(), W_OK) != 0)
        ThrowCreate(fullPath, ErrnoOr(EACCES));
    int ignored = 0;
    old.bytes = ReadAll(path, &ignored);
    return old;
}

// QSaveFile copies the bits through QFileInfo, which reports what the current
// user may do rather than the mode, so root would turn 0200 into 0600; the
// owner matters when root saves a user's book. Gives the errno of a failure.
int KeepOwnerAndMode(QSaveFile& file, const struct stat& old)
{
    const int fd = file.handle();
    struct stat now { };
    if (fd < 0 || ::fstat(fd, &now) != 0)
        return 0;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid)
        (void)::fchown(fd, old.st_uid, old.st_gid);
    if ((now.st_mode & 07777) != (old.st_mode & 07777) && ::fchmod(fd, old.st_mode & 07777) != 0)
        return ErrnoOr(EIO);
    return 0;
}

// Writes every entry through the device, wrapped by a test's fault device
// when one is given. Gives the errno of a failure.
int WriteEntries(QSaveFile& file, const QList<QByteArray>& entries, const detail::DeviceWrapper& wrap)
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
    int errorNumber = 0;
    if (!WriteAll(device, Serialize(entries), &errorNumber))
        return errorNumber;
    // QSaveFile ignores a failed fsync, yet that is where some file systems
    // report a full disk.
    errno = 0;
    if (file.handle() >= 0 && ::fsync(file.handle()) != 0 && errno != EINVAL && errno != EROFS)
        return ErrnoOr(EIO);
    return 0;
}

// Renames the new file over the old one; after any failure the old file is
// left as it was and no temporary file remains.
void CommitOrRestore(
    QSaveFile& file, int failure, const QString& fullPath, const QByteArray& path, const std::optional<OldFile>& old)
{
    if (failure != 0) {
        file.cancelWriting();
        file.commit(); // with writing cancelled this removes the temporary file
    } else {
        errno = 0;
        if (file.commit())
            return;
        failure = ErrnoOr(EIO);
    }
    if (old && old->bytes)
        RestoreInPlace(path, *old->bytes);
    ThrowCreate(fullPath, failure);
}

} // namespace

void SaveToFile(const QString& fileName, const QList<QByteArray>& entries)
{
    detail::SaveToFile(fileName, entries, {});
}

namespace detail {

void SaveToFile(const QString& fileName, const QList<QByteArray>& entries, const DeviceWrapper& wrap)
{
    const QString fullPath = QFileInfo(fileName).absoluteFilePath();
    const QByteArray path = QFile::encodeName(fullPath);
    const std::optional<OldFile> old = RefuseReadOnly(fullPath, path);

    QSaveFile file(fullPath);
    file.setDirectWriteFallback(true);
    errno = 0;
    // Unbuffered, so a failing write() is seen with its errno at once.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        ThrowCreate(fullPath, ErrnoOr(EIO));

    int failure = old ? KeepOwnerAndMode(file, old->st) : 0;
    if (failure == 0)
        failure = WriteEntries(file, entries, wrap);
    CommitOrRestore(file, failure, fullPath, path, old);
}

} // namespace detail

} // namespace stringlist
