#include "core/privatefile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace relay_server {

std::optional<FileGroup> LookUpGroup(const QString& nameOrNumber, QString* error)
{
    const QByteArray name = nameOrNumber.toLocal8Bit();
    std::vector<char> buffer(16384);
    group entry {};
    group* found = nullptr;
    int result = 0;
    while ((result = ::getgrnam_r(name.constData(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (result == 0 && found)
        return FileGroup { true, found->gr_gid, nameOrNumber };
    bool number = false;
    const uint id = nameOrNumber.toUInt(&number);
    if (number && ::getgrgid_r(gid_t(id), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return FileGroup { true, found->gr_gid, QString::fromLocal8Bit(found->gr_name) };
    *error = QStringLiteral("no group '%1'").arg(nameOrNumber);
    return std::nullopt;
}

mode_t PrivateMode(const FileGroup& group) { return group.set ? 0640 : 0600; }

int OpenPrivateFile(const QString& path, int flags, const FileGroup& group, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = -1;
    bool created = false;
    do {
        // Tried without O_CREAT first, so a file made here is known to be ours to set up.
        fd = ::open(name.constData(), flags | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(name.constData(), flags | O_CREAT | O_EXCL | O_CLOEXEC, PrivateMode(group));
            created = fd >= 0;
            if (fd < 0 && errno == EEXIST)
                errno = EINTR; // made by someone else in between: open it as it is
        }
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = qt_error_string(errno);
        return -1;
    }
    // The group first, then the mode, so the file is never readable by a group it does not belong to; fchmod
    // also undoes a umask that took the group's bit.
    if (created && ((group.set && ::fchown(fd, uid_t(-1), group.id) != 0) || ::fchmod(fd, PrivateMode(group)) != 0)) {
        *error = group.set ? QStringLiteral("cannot give it to group %1: %2").arg(group.name, qt_error_string(errno))
                           : qt_error_string(errno);
        ::close(fd);
        ::unlink(name.constData());
        return -1;
    }
    return fd;
}

bool CreatePrivateFile(const QString& path, const FileGroup& group, QString* error)
{
    const int fd = OpenPrivateFile(path, O_RDONLY, group, error);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

QString ExposureWarning(const QString& path, const QString& what, const FileGroup& group)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    const mode_t allowed = group.set && info.st_gid == group.id ? S_IRWXU | S_IRGRP : S_IRWXU;
    if ((info.st_mode & 0777 & ~allowed) == 0)
        return {};
    return QStringLiteral("%1 %2 can be read or written by others than its owner (mode %3); chmod it to %4")
        .arg(what, path, QString::number(info.st_mode & 0777, 8), QString::number(PrivateMode(group), 8));
}

} // namespace relay_server
