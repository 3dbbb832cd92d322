// The relay's log: one levelled line per event, client text escaped.
#pragma once

// Lines a client, or the SMSC, can repeat at will are written at most once
// a second.

#include <QString>
#include <functional>
#include <memory>

namespace relay_server {

// Takes one finished log line ("info: ...") per event.
using LogSink = std::function<void(const QString& line)>;

// Writes each line to standard error.
LogSink StderrLog();

// Sends Qt's own messages to `sink` as levelled lines.
void RouteQtMessages(LogSink sink);

// Warnings that a client, or many, can cause as fast as they can send.
enum class Repeated {
    OverLimit,
    OverPerAddress,
    OverConnections,
    CannotAccept,
    IncompleteRequest,
    NeverARequest,
    SmscSlowDown, // the SMSC throttles or its queue is full
    NotANumber, // a recipient delivery can never take
    BadProxyHeader,
    NotAllowed,
    Connected, // info: a client that connects and hangs up in a loop
    Disconnected,
    IdleClosed, // the connection idle longest closed to let a new one in
    CutMessage, // the rest of a message cut right after signature-like text
    SlowScrape, // a scrape connection closed to let another in
    NotAReceipt, // info: the SMSC sent a message that is no receipt
    UnreadableReceipt,
    UnmatchedReceipt, // info: a receipt for no part waiting for one
    JournalFull, // a request answered 0: the outage journal has no room left
};

class Log {
public:
    explicit Log(LogSink sink);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void Info(const QString& text) const { m_sink(QStringLiteral("info: ") + text); }
    void Warning(const QString& text) const { m_sink(QStringLiteral("warning: ") + text); }
    void Error(const QString& text) const { m_sink(QStringLiteral("error: ") + text); }
    // At most one line a second for each kind and address (empty for the
    // relay as a whole); the next line written says how many were left out.
    void Warning(Repeated kind, const QString& address, const QString& text);
    void Info(Repeated kind, const QString& address, const QString& text);

private:
    class Repeats;

    LogSink m_sink;
    std::unique_ptr<Repeats> m_repeats;
};

} // namespace relay_server
