#pragma once

#include <QString>
#include <functional>

namespace relay_server {

// Takes one finished log line ("info: ...") per event.
using LogSink = std::function<void(const QString& line)>;

// Writes each line to standard error.
LogSink StderrLog();

class Log {
public:
    explicit Log(LogSink sink) : m_sink(std::move(sink)) {}
    void Info(const QString& text) const { m_sink(QStringLiteral("info: ") + text); }
    void Warning(const QString& text) const { m_sink(QStringLiteral("warning: ") + text); }
    void Error(const QString& text) const { m_sink(QStringLiteral("error: ") + text); }

private:
    LogSink m_sink;
};

} // namespace relay_server
