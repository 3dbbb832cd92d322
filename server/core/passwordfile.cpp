#include "core/passwordfile.h"

#include <QFile>

namespace relay_server {

QByteArray ReadPasswordFile(
    const QString& path, const QString& whose, int maxLength, PasswordLines lines, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the %1 password file %2: %3").arg(whose, path, file.errorString());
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
