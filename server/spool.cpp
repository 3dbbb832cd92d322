/*
 * Formats accepted requests as lines and appends them to a file. SpoolLine decodes the
 * Windows-1251 fields, escapes each and joins them as UTF-8; Spool writes the finished bytes as
 * they are. Open must succeed before Append, and `error` is written only on failure.
 */
#include "spool.h"

#include "windows1251.h"

#include <QStringList>

namespace relay_server {

QString EscapeField(const QString& field)
{
    QString out;
    out.reserve(field.size());
    for (QChar c : field) {
        // One pass over the input keeps added backslashes from being escaped again: a tab becomes
        // \t, a backslash followed by t becomes \\t.
        switch (c.unicode()) {
        case '\t': out += u"\\t"; break;
        case '\r': out += u"\\r"; break;
        case '\n': out += u"\\n"; break;
        case '\\': out += u"\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

QByteArray SpoolLine(const QDateTime& time, const QHostAddress& peer, const Request& request)
{
    QStringList fields{
        time.toUTC().toString(Qt::ISODate),
        peer.toString(),
        DecodeWindows1251(request.recipient),
        request.form == relay_request::Form::Button ? QStringLiteral("button") : QStringLiteral("enter"),
        DecodeWindows1251(request.sender),
        DecodeWindows1251(request.message),
    };
    // Escaping comes before the join, so the only raw tabs and LF are the separators.
    for (QString& field : fields)
        field = EscapeField(field);
    return (fields.join(u'\t') + u'\n').toUtf8();
}

bool Spool::Open(const QString& path, QString* error)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = m_file.errorString();
        return false;
    }
    return true;
}

bool Spool::Append(const QByteArray& line, QString* error)
{
    if (m_file.write(line) != line.size() || !m_file.flush()) {
        *error = m_file.errorString();
        return false;
    }
    return true;
}

void Spool::Close()
{
    if (m_file.isOpen()) {
        m_file.flush();
        m_file.close();
    }
}

} // namespace relay_server
