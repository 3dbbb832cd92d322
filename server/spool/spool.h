// The spool: one UTF-8 line per accepted request, appended to a file.
#pragma once

#include "core/privatefile.h"
#include "core/request.h"
#include "core/textescape.h"

#include <QDateTime>
#include <QHostAddress>
#include <QString>

namespace relay_server {

// time, peer, recipient, form, sender, message; tab-separated, ends in LF.
QByteArray SpoolLine(const QDateTime& time, const QHostAddress& peer, const Request& request);

class Spool {
public:
    Spool() = default;
    ~Spool() { Close(); }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Opens the file for appending, created private to the relay (and
    // `group`); false with `error` set when it cannot.
    bool Open(const QString& path, QString* error, const FileGroup& group = {});
    bool IsOpen() const { return m_fd >= 0; }
    // Hands the line to the operating system whole before returning, so a
    // reply sent afterwards never gets ahead of its line; on failure no byte
    // of it stays in the file or anywhere else.
    bool Append(const QByteArray& line, QString* error);
    void Close();

private:
    int m_fd = -1;
};

} // namespace relay_server
