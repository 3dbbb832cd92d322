#pragma once

// The spool: one UTF-8 line per accepted request, appended to a file.

#include "requestsplit.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QString>

namespace relay_server {

// Tab, CR, LF and backslash written as \t, \r, \n and \\ so a field can
// never break its line or its column.
QString EscapeField(const QString& field);

// time, peer, recipient, form, sender, message; tab-separated, ends in LF.
QByteArray SpoolLine(const QDateTime& time, const QHostAddress& peer, const Request& request);

class Spool {
public:
    // Opens the file for appending; false with `error` set when it cannot.
    bool Open(const QString& path, QString* error);
    bool IsOpen() const { return m_file.isOpen(); }
    // Writes the line and hands it to the operating system before returning,
    // so a reply sent afterwards never gets ahead of its line.
    bool Append(const QByteArray& line, QString* error);
    void Close();

private:
    QFile m_file;
};

} // namespace relay_server
