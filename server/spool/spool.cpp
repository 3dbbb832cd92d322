#include "spool/spool.h"

#include "core/qtprotocol.h"
#include "core/textescape.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relay_server {

QByteArray SpoolLine(const QDateTime& time, const QHostAddress& peer, const Request& request)
{
    QStringList fields {
        time.toUTC().toString(Qt::ISODate),
        peer.toString(),
        qtprotocol::Decode(request.recipient),
        QString::fromLatin1(FormName(request.form)),
        qtprotocol::Decode(request.sender),
        qtprotocol::Decode(request.message),
    };
    for (QString& field : fields)
        field = EscapeField(field);
    return (fields.join(u'\t') + u'\n').toUtf8();
}

bool Spool::Open(const QString& path, QString* error, const FileGroup& group)
{
    Close();
    m_fd = OpenPrivateFile(path, O_WRONLY | O_APPEND, group, error);
    return m_fd >= 0;
}

// One write and no buffer of our own: a buffer such as QFile's keeps the
// bytes of a failed write and writes them with the next line once space
// returns, so a request logged as not spooled would reach the spool after all.
bool Spool::Append(const QByteArray& line, QString* error)
{
    ssize_t written = 0;
    do
        written = ::write(m_fd, line.constData(), size_t(line.size()));
    while (written < 0 && errno == EINTR);
    if (written == line.size())
        return true;
    const int writeError = written < 0 ? errno : ENOSPC;
    // A short write left the start of the line: cut the file back by what it
    // took, so the spool holds whole lines only. Measured after the write
    // rather than remembered, as the file is appended to and may be truncated
    // by whoever picks the lines up.
    struct stat info { };
    if (written > 0 && ::fstat(m_fd, &info) == 0)
        ::ftruncate(m_fd, info.st_size - written);
    *error = qt_error_string(writeError);
    return false;
}

void Spool::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace relay_server
