#include "core/passwordfile.h"

#include <QFile>

#include <sys/stat.h>

namespace relay_server {

QByteArray ReadPasswordFile(
    const QString& path, const QString& whose, int maxLength, PasswordLines lines, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the %1 password file %2: %3").arg(whose, path, file.errorString());
        return {};
    }
    // As libpq does with its own password file: a secret others can read is
    // no longer one, and a file others can write could name a password of
    // theirs. The group may read it, for a service's group of operators.
    struct stat info { };
    if (::fstat(file.handle(), &info) == 0 && (info.st_mode & (S_IRWXO | S_IWGRP)) != 0) {
        *error = QStringLiteral("the %1 password file %2 can be read or written by others (mode %3); permissions "
                                "should be u=rw (0600) or less")
                     .arg(whose, path, QString::number(info.st_mode & 0777, 8));
        return {};
    }
    // Enough to tell a password one byte too long from one that fits with its line end.
    QByteArray password = file.read(maxLength + 2);
    if (lines == PasswordLines::First && password.contains('\n'))
        password.truncate(password.indexOf('\n') + 1);
    if (password.endsWith('\n'))
        password.chop(1);
    if (password.endsWith('\r'))
        password.chop(1);
    if (password.isEmpty() || password.size() > maxLength || password.contains('\n') || password.contains('\0')) {
        *error = lines == PasswordLines::One
            ? QStringLiteral("the %1 password in %2 must be one line of 1 to %3 characters")
                  .arg(whose, path)
                  .arg(maxLength)
            : QStringLiteral("the password in %1 must be a first line of 1 to %2 characters").arg(path).arg(maxLength);
        return {};
    }
    return password;
}

} // namespace relay_server
