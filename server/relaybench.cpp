// relay-bench: requests per second through the built relay with its store on.
//
// Starts RELAY on a loopback port with a temporary store, runs CLIENTS
// loopback clients that each send their next request as soon as the reply
// to the last one came, for SECONDS, and prints the replies per second.
// Usage: relay-bench RELAY [CLIENTS=100] [SECONDS=5]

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

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fputs("usage: relay-bench RELAY [CLIENTS] [SECONDS]\n", stderr);
        return 2;
    }
    const int clients = args.size() > 2 ? args[2].toInt() : 100;
    const int seconds = args.size() > 3 ? args[3].toInt() : 5;
    QTemporaryDir dir;
    QProcess relay;
    relay.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    QByteArray log;
    // Its per-request log lines are part of its cost, so they are read, not dropped.
    QObject::connect(&relay, &QProcess::readyReadStandardError, [&] {
        const QByteArray bytes = relay.readAllStandardError();
        if (log.size() < 4096)
            log += bytes;
    });
    relay.start(args[1],
        { "--port", "0", "--limit", "1000000000", "--max-per-address", "100000", "--store", dir.filePath("bench.db") });
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QElapsedTimer waited;
    waited.start();
    quint16 port = 0;
    while (port == 0 && waited.elapsed() < 5000 && relay.state() != QProcess::NotRunning) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const QRegularExpressionMatch match = listening.match(QString::fromLocal8Bit(log));
        if (match.hasMatch())
            port = quint16(match.captured(1).toUInt());
    }
    if (port == 0) {
        std::fprintf(stderr, "relay-bench: the relay did not start: %s\n", log.constData());
        return 1;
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
        s->connectToHost(QHostAddress::LocalHost, port);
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
    std::printf("%d clients, %d s: %lld replies, %.0f requests/s\n", clients, seconds, replies, rate);
    sockets.clear();
    relay.terminate();
    relay.waitForFinished(5000);
    return 0;
}
