// relay-bench: requests per second through the built relay with its store on.
//
// Starts RELAYS copies of RELAY on loopback ports, all on STORE (default: a
// temporary SQLite file; a postgresql:// URI lets several share one
// database), runs CLIENTS loopback clients spread over them that each send
// their next request as soon as the reply to the last one came, for
// SECONDS, and prints the replies per second. Each client comes from an
// address of its own (127.0.x.y), so each has a count of its own, as real
// clients do.
// Usage: relay-bench RELAY [CLIENTS=100] [SECONDS=5] [RELAYS=1] [STORE]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// One relay and the start of its log, where its port is.
struct Relay {
    QProcess process;
    QByteArray log;
    quint16 port = 0;
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fputs("usage: relay-bench RELAY [CLIENTS] [SECONDS] [RELAYS] [STORE]\n", stderr);
        return 2;
    }
    const int clients = args.size() > 2 ? args[2].toInt() : 100;
    const int seconds = args.size() > 3 ? args[3].toInt() : 5;
    const int relayCount = args.size() > 4 ? std::max(1, args[4].toInt()) : 1;
    QTemporaryDir dir;
    const QString store = args.size() > 5 ? args[5] : dir.filePath("bench.db");
    std::vector<std::unique_ptr<Relay>> relays;
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    for (int r = 0; r < relayCount; ++r) {
        auto relay = std::make_unique<Relay>();
        Relay* each = relay.get();
        each->process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        // Its per-request log lines are part of its cost, so they are read, not dropped.
        QObject::connect(&each->process, &QProcess::readyReadStandardError, [each] {
            const QByteArray bytes = each->process.readAllStandardError();
            if (each->log.size() < 4096)
                each->log += bytes;
        });
        each->process.start(
            args[1], { "--port", "0", "--limit", "1000000000", "--max-per-address", "100000", "--store", store });
        QElapsedTimer waited;
        waited.start();
        while (each->port == 0 && waited.elapsed() < 5000 && each->process.state() != QProcess::NotRunning) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            const QRegularExpressionMatch match = listening.match(QString::fromLocal8Bit(each->log));
            if (match.hasMatch())
                each->port = quint16(match.captured(1).toUInt());
        }
        if (each->port == 0) {
            std::fprintf(stderr, "relay-bench: the relay did not start: %s\n", each->log.constData());
            return 1;
        }
        relays.push_back(std::move(relay));
    }

    const QByteArray request = "89123456789 bench message (My number 9001234567)";
    qint64 replies = 0;
    bool counting = false;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < clients; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->setProxy(QNetworkProxy::NoProxy);
        QTcpSocket* s = socket.get();
        QObject::connect(s, &QTcpSocket::readyRead, [s, &replies, &counting, &request] {
            s->readAll();
            if (counting)
                ++replies;
            s->write(request);
        });
        s->bind(QHostAddress(quint32(0x7f000000 + 0x100 * (1 + i / 250) + 1 + i % 250)));
        s->connectToHost(QHostAddress::LocalHost, relays[size_t(i) % relays.size()]->port);
        sockets.push_back(std::move(socket));
    }
    // A second to warm up, then the measured seconds.
    QElapsedTimer measured;
    QTimer::singleShot(1000, [&] {
        counting = true;
        measured.start();
        QTimer::singleShot(seconds * 1000, [&] { QCoreApplication::quit(); });
    });
    app.exec();
    const double rate = double(replies) * 1000.0 / double(measured.elapsed());
    std::printf(
        "%d clients, %d relays, %d s: %lld replies, %.0f requests/s\n", clients, relayCount, seconds, replies, rate);
    sockets.clear();
    for (const auto& relay : relays) {
        relay->process.terminate();
        relay->process.waitForFinished(5000);
    }
    return 0;
}
