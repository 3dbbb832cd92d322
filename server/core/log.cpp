#include "core/log.h"

#include "core/textescape.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QHash>
#include <QStringEncoder>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace relay_server {

namespace {

// Qt's handler is a plain function, so the sink it writes to is global.
LogSink& QtSink()
{
    static LogSink sink;
    return sink;
}

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QString line;
    switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
        line = QStringLiteral("info: ");
        break;
    case QtWarningMsg:
        line = QStringLiteral("warning: ");
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        line = QStringLiteral("error: ");
        break;
    }
    if (context.category && std::strcmp(context.category, "default") != 0)
        line += QLatin1StringView(context.category) + QStringLiteral(": ");
    // Qt may quote outside text, and a message of several lines would leave
    // bare lines behind.
    QtSink()(line + EscapeLogText(message));
}

// A client pouring over-limit requests without reading made 1.5 million
// lines in 6 s; one line a second per kind and address tells the operator
// as much.
constexpr std::chrono::milliseconds kRepeatInterval { 1000 };

QString WithLeftOut(const QString& text, int leftOut)
{
    return leftOut == 0 ? text : text + QStringLiteral(" (%1 more in the last second)").arg(leftOut);
}

} // namespace

// For each kind and address warned of within the last interval: when its
// interval began with a written line, and the warnings held back since.
class Log::Repeats {
public:
    explicit Repeats(const LogSink& sink)
        : m_sink(sink)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Sweep(); });
    }

    void Add(QStringView level, Repeated kind, const QString& address, const QString& text)
    {
        const auto now = Clock::now();
        const Key key { int(kind), address };
        auto it = m_held.find(key);
        if (it == m_held.end()) {
            Write(level, text);
            m_held.insert(key, Held { now, 0, {}, level });
            Arm(now);
        } else if (now - it->since >= kRepeatInterval) {
            Write(level, WithLeftOut(text, it->leftOut));
            *it = Held { now, 0, {}, level };
        } else {
            ++it->leftOut;
            it->last = text;
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<int, QString>;
    struct Held {
        Clock::time_point since;
        int leftOut = 0;
        QString last; // the latest held back
        QStringView level; // "info: " or "warning: "
    };

    void Write(QStringView level, const QString& text) { m_sink(level.toString() + text); }

    // An interval that ended with warnings held back ends in a line of the
    // latest of them; one that ended quiet is forgotten.
    void Sweep()
    {
        const auto now = Clock::now();
        for (auto it = m_held.begin(); it != m_held.end();) {
            if (now - it->since < kRepeatInterval) {
                ++it;
            } else if (it->leftOut > 0) {
                Write(it->level, WithLeftOut(it->last, it->leftOut - 1));
                *it = Held { now, 0, {}, it->level };
                ++it;
            } else {
                it = m_held.erase(it);
            }
        }
        Arm(now);
    }

    void Arm(Clock::time_point now)
    {
        if (m_timer.isActive() || m_held.isEmpty())
            return;
        auto next = Clock::time_point::max();
        for (const Held& held : std::as_const(m_held))
            next = std::min(next, held.since + kRepeatInterval);
        m_timer.start(std::max(std::chrono::ceil<std::chrono::milliseconds>(next - now), std::chrono::milliseconds(1)));
    }

    const LogSink& m_sink;
    QHash<Key, Held> m_held;
    QTimer m_timer;
};

Log::Log(LogSink sink)
    : m_sink(std::move(sink))
    , m_repeats(std::make_unique<Repeats>(m_sink))
{
}

Log::~Log() = default;

void Log::Warning(Repeated kind, const QString& address, const QString& text)
{
    m_repeats->Add(u"warning: ", kind, address, text);
}

void Log::Info(Repeated kind, const QString& address, const QString& text)
{
    m_repeats->Add(u"info: ", kind, address, text);
}

namespace {

// A write per line was a system call per request. Lines of one turn of the
// main loop go out together, before it waits; error lines, lines from other
// threads or from outside a loop, and what is left at exit go at once.
class StderrLines {
public:
    static StderrLines& Instance()
    {
        static StderrLines lines;
        return lines;
    }

    ~StderrLines() { Flush(); }

    // Qt takes the system's encoding to be UTF-8 on Unix, so such lines go
    // as they are. They are info and warning lines, never an error's.
    void AddUtf8(QByteArrayView lines)
    {
        const std::lock_guard lock(m_mutex);
        m_bytes.append(lines);
        if (!InMainLoop() || m_bytes.size() >= kFlushAt)
            FlushLocked();
    }

    void Add(const QString& line)
    {
        const std::lock_guard lock(m_mutex);
        // Encoded straight into the buffer, which keeps its room between flushes.
        const qsizetype before = m_bytes.size();
        m_bytes.resize(before + m_encoder.requiredSpace(line.size()) + 1);
        char* end = m_encoder.appendToBuffer(m_bytes.data() + before, line);
        *end++ = '\n';
        m_bytes.truncate(end - m_bytes.constData());
        if (!InMainLoop() || line.startsWith(u"error:") || m_bytes.size() >= kFlushAt)
            FlushLocked();
    }

    void Flush()
    {
        const std::lock_guard lock(m_mutex);
        FlushLocked();
    }

private:
    static constexpr qsizetype kFlushAt = 64 * 1024;

    // Whether a flush before the main loop next waits is arranged.
    bool InMainLoop()
    {
        const QCoreApplication* app = QCoreApplication::instance();
        // The answer for the thread and loop hooked last, without asking Qt.
        if (app && app == m_hookedApp && m_hooked && std::this_thread::get_id() == m_hookedThread)
            return true;
        if (!app || QThread::currentThread() != app->thread())
            return false;
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        if (!dispatcher)
            return false;
        m_hookedApp = app;
        m_hookedThread = std::this_thread::get_id();
        if (dispatcher != m_hooked) {
            m_hooked = dispatcher;
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] { Flush(); });
            QObject::connect(dispatcher, &QObject::destroyed, [this] {
                const std::lock_guard lock(m_mutex);
                m_hooked = nullptr;
                FlushLocked();
            });
        }
        return true;
    }

    void FlushLocked()
    {
        if (m_bytes.isEmpty())
            return;
        std::fwrite(m_bytes.constData(), 1, size_t(m_bytes.size()), stderr);
        std::fflush(stderr);
        m_bytes.truncate(0);
    }

    std::recursive_mutex m_mutex;
    QStringEncoder m_encoder { QStringConverter::System };
    QByteArray m_bytes;
    QAbstractEventDispatcher* m_hooked = nullptr;
    const QCoreApplication* m_hookedApp = nullptr;
    std::thread::id m_hookedThread;
};

} // namespace

LogSink StderrLog()
{
    return LogSink([](const QString& line) { StderrLines::Instance().Add(line); },
        [](QByteArrayView lines) { StderrLines::Instance().AddUtf8(lines); });
}

void RouteQtMessages(LogSink sink)
{
    QtSink() = std::move(sink);
    qInstallMessageHandler(OnQtMessage);
}

} // namespace relay_server
