// Files that hold numbers and message texts: created for the relay's user alone, or also for one named group.
#pragma once

#include <QString>

#include <optional>
#include <sys/types.h>

namespace relay_server {

// The group that may read what the relay creates (--file-group); unset: nobody but the relay's user.
struct FileGroup {
    bool set = false;
    gid_t id = 0;
    QString name;
};

// A group name or number, looked up once at start; nullopt with `error` set when there is none such.
std::optional<FileGroup> LookUpGroup(const QString& nameOrNumber, QString* error);

// The mode a new file gets: 0600, or 0640 with a group.
mode_t PrivateMode(const FileGroup& group);

// open(2) with O_CREAT and O_CLOEXEC added: a file it creates has PrivateMode() whatever the umask, and
// belongs to `group` when set. -1 with `error` set when it fails.
int OpenPrivateFile(const QString& path, int flags, const FileGroup& group, QString* error);

// Makes `path` an empty file as OpenPrivateFile() would, unless it exists; for a library that creates its files
// with a mode of its own (SQLite: 0644, and its log files copy the database's). False with `error` set.
bool CreatePrivateFile(const QString& path, const FileGroup& group, QString* error);

// For a file that already exists: a warning naming who else may read or write it, empty when nobody may
// (besides `group`, when set).
QString ExposureWarning(const QString& path, const QString& what, const FileGroup& group);

} // namespace relay_server
