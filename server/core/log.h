// The relay's log: one levelled line per event, client text escaped.
#pragma once

// Lines a client, or the SMSC, can repeat at will are written at most once
// a second.

#include <QByteArrayView>
#include <QString>
#include <functional>
#include <memory>
#include <type_traits>

namespace relay_server {

// Takes one finished log line ("info: ...") per event. The lines requests
// write are made in UTF-8, a batch's together; a sink that can take such
// lines as they are saves the round trip through QString and a call per
// line, any other gets them as text, one line at a time.
class LogSink {
public:
    using Text = std::function<void(const QString& line)>;
    // Whole lines, each ending in '\n'.
    using Utf8 = std::function<void(QByteArrayView lines)>;

    LogSink() = default;
    template <typename F,
        typename
        = std::enable_if_t<!std::is_same_v<std::decay_t<F>, LogSink> && std::is_invocable_v<F&, const QString&>>>
    LogSink(F text) // NOLINT: any text sink is a LogSink
        : m_text(std::move(text))
    {
    }
    LogSink(Text text, Utf8 utf8)
        : m_text(std::move(text))
        , m_utf8(std::move(utf8))
    {
    }

    explicit operator bool() const { return bool(m_text); }
    void operator()(const QString& line) const { m_text(line); }
    void WriteUtf8(QByteArrayView lines) const
    {
        if (m_utf8) {
            m_utf8(lines);
            return;
        }
        for (qsizetype start = 0; start < lines.size();) {
            qsizetype end = lines.indexOf('\n', start);
            if (end < 0)
                end = lines.size();
            m_text(QString::fromUtf8(lines.sliced(start, end - start)));
            start = end + 1;
        }
    }

private:
    Text m_text;
    Utf8 m_utf8;
};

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
    // Whole info or warning lines, their levels and all, in UTF-8, each
    // ending in '\n'.
    void WriteUtf8(QByteArrayView lines) const { m_sink.WriteUtf8(lines); }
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
