// One client's session on its own: replies in order however the requests
// arrive, and reading that stops and goes on under a client that reads late.

#include "core/log.h"
#include "core/request.h"
#include "net/netsocket.h"
#include "relay/clientsession.h"
#include "requests.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

using relay_server::ClientSession;
using relay_server::Log;
using relay_server::NetServer;
using relay_server::NetSocket;
using relay_server::Request;

namespace {

constexpr int kStart = 1000000; // the first count answered; each later one less

} // namespace

class tst_ClientSession : public QObject {
    Q_OBJECT

private slots:
    void repliesKeepTheirOrder_data();
    void repliesKeepTheirOrder();

private:
    QStringList m_lines;
};

// Requests of one read, of many reads and of a client pouring them without
// reading its replies: each is handed on once, its reply written in order.
// The replies come later, a turn's at once, as the store gives them.
void tst_ClientSession::repliesKeepTheirOrder_data()
{
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("perWrite");
    QTest::addColumn<bool>("readLate");
    QTest::newRow("one a write") << 20 << 1 << false;
    QTest::newRow("many in one write") << 40 << 40 << false;
    // Replies outgrow what the kernel takes: the session stops reading and
    // goes on once they are written.
    QTest::newRow("a client that reads late") << 3000 << 500 << true;
}

void tst_ClientSession::repliesKeepTheirOrder()
{
    QFETCH(int, requests);
    QFETCH(int, perWrite);
    QFETCH(bool, readLate);
    NetServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    const int small = 4096;
    QSignalSpy accepted(&server, &NetServer::newConnection);
    if (readLate) {
        // A small window from the start, or the kernel takes every reply.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        QCOMPARE(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.serverPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        QVERIFY(client.setSocketDescriptor(fd));
        client.setReadBufferSize(1); // takes nothing until told
    } else {
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(5000));
    }
    QVERIFY(accepted.wait(5000));
    NetSocket* socket = server.nextPendingConnection();
    QVERIFY(socket);
    if (readLate)
        QCOMPARE(::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    Log log([this](const QString& line) { m_lines << line; });
    QList<QByteArray> messages;
    QList<ClientSession::Reply> owed;
    int next = kStart;
    QTimer answer;
    answer.setSingleShot(true);
    answer.setInterval(0);
    connect(&answer, &QTimer::timeout, this, [&] {
        for (const ClientSession::Reply& reply : std::exchange(owed, {}))
            reply(next--);
    });
    ClientSession session(
        socket, QHostAddress::LocalHost, QStringLiteral("127.0.0.1"), 1, std::chrono::milliseconds(5000), log,
        [&](const Request& request, ClientSession::Reply reply) {
            messages << request.message;
            owed << std::move(reply);
            answer.start();
        },
        [](ClientSession::CountReply) {}, nullptr);

    QByteArray sent;
    QList<QByteArray> expected;
    for (int i = 0; i < requests; ++i) {
        expected << Apart(QByteArray::number(i));
        sent += Req(expected.last());
    }
    const qsizetype writeSize = readLate ? sent.size() : sent.size() / requests * perWrite;
    for (qsizetype at = 0; at < sent.size(); at += writeSize) {
        client.write(sent.mid(at, writeSize));
        if (!readLate) // each write a read of its own
            QTRY_COMPARE(messages.size(), std::min<qsizetype>(requests, (at + writeSize) / (sent.size() / requests)));
    }
    if (readLate) {
        // The session stops reading once its replies wait: not all were taken.
        QTRY_VERIFY(socket->bytesToWrite() > 0);
        QTRY_VERIFY(!answer.isActive() && owed.isEmpty());
        QVERIFY2(messages.size() < requests, qPrintable(QString::number(messages.size())));
        client.setReadBufferSize(0);
    }
    QByteArray replies;
    for (int i = 0; i < requests; ++i)
        replies += QByteArray::number(kStart - i);
    QByteArray received;
    QVERIFY(QTest::qWaitFor(
        [&] {
            received += client.readAll();
            return received.size() >= replies.size();
        },
        20000));
    QCOMPARE(received, replies);
    QCOMPARE(messages, expected);
    QVERIFY2(m_lines.isEmpty(), qPrintable(m_lines.join(u'\n')));
}

QTEST_GUILESS_MAIN(tst_ClientSession)
#include "tst_clientsession.moc"
