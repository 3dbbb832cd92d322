// Reading a password from a file of its own: the only way the relay takes one, never from its command line.
#pragma once

#include <QByteArray>
#include <QString>

namespace relay_server {

enum class PasswordLines {
    One, // the file holds the password and nothing else
    First, // the password is the first line; what follows is left alone
};

// The password in the file at `path`; one trailing line end is how files end,
// not part of the password. `whose` names it in messages ("SMSC", "store").
// Empty with `error` set when it cannot be read, others may read or write it,
// it is empty, holds a NUL or is longer than `maxLength`.
QByteArray ReadPasswordFile(
    const QString& path, const QString& whose, int maxLength, PasswordLines lines, QString* error);

} // namespace relay_server
