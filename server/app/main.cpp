// tarvingo-relay: the relay server the Tarvingo program sends through.

#include "app/options.h"
#include "app/relayserver.h"
#include "app/statusreport.h"
#include "core/stopsignals.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <utility>

namespace {

void Print(FILE* stream, const QString& text) { std::fputs(text.toLocal8Bit().constData(), stream); }

// Each client costs a file descriptor; the usual soft limit of 1024 would
// cap the relay below its listen backlog.
void RaiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    // Before anything of Qt can speak, so none of its messages is a bare line.
    relay_server::RouteQtMessages(relay_server::StderrLog());
    // Qt's own loop, not GLib's: the relay watches a few descriptors (its
    // epoll set, the SMSC's and the store's sockets) and a few timers, and
    // GLib's prepare, check and dispatch of every source cost about 1.5 %
    // of what a request takes under load. Only the environment chooses it.
    const bool hadNoGlib = qEnvironmentVariableIsSet("QT_NO_GLIB");
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (!hadNoGlib)
        qunsetenv("QT_NO_GLIB");
    QCoreApplication::setApplicationName(QStringLiteral("tarvingo-relay"));
    QCoreApplication::setApplicationVersion(relay_server::Version());

    const relay_server::ParsedOptions parsed = relay_server::ParseOptions(QCoreApplication::arguments());
    switch (parsed.outcome) {
    case relay_server::ParsedOptions::Outcome::Help:
    case relay_server::ParsedOptions::Outcome::Version:
        Print(stdout, parsed.text);
        return 0;
    case relay_server::ParsedOptions::Outcome::Error:
        Print(stderr,
            QStringLiteral("tarvingo-relay: %1\nTry 'tarvingo-relay --help' for the options.\n").arg(parsed.text));
        return 2;
    case relay_server::ParsedOptions::Outcome::Status: {
        QString text;
        const bool ok = relay_server::StatusReport(
            parsed.options.storePath, parsed.options.storePassword, QDateTime::currentDateTimeUtc(), &text);
        Print(ok ? stdout : stderr, ok ? text : QStringLiteral("error: %1\n").arg(text));
        return ok ? 0 : 1;
    }
    case relay_server::ParsedOptions::Outcome::Run:
        break;
    }

    RaiseDescriptorLimit();
    relay_server::StopSignals stopSignals;
    if (!stopSignals.Install()) {
        Print(stderr, QStringLiteral("error: cannot set up signal handling\n"));
        return 1;
    }
    relay_server::SystemClock clock;
    relay_server::RelayServer server(parsed.options, clock);
    bool stopping = false;
    QObject::connect(&stopSignals, &relay_server::StopSignals::Received, &app, [&server, &stopping](int signalNumber) {
        // A second signal while the SMSC is given its moment: stop at once.
        if (std::exchange(stopping, true)) {
            server.Stop();
            QCoreApplication::quit();
            return;
        }
        relay_server::StderrLog()(
            QStringLiteral("info: stopping on %1")
                .arg(signalNumber == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM")));
        server.Stop([] { QCoreApplication::quit(); });
    });
    // Queued: it is raised from within the store that Stop() closes.
    QObject::connect(
        &server, &relay_server::RelayServer::Failed, &app,
        [&server] {
            server.Stop();
            QCoreApplication::exit(1);
        },
        Qt::QueuedConnection);
    if (!server.Start())
        return server.Misconfigured() ? 2 : 1;
    return app.exec();
}
