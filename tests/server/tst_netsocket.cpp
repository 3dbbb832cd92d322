// The relay's epoll sockets keep what the sessions rely on of Qt's: a bounded
// read buffer, bytes readable after a close, bytesWritten from the loop, and
// a close that writes what waits first.

#include "net/netsocket.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <sys/socket.h>

using relay_server::NetServer;
using relay_server::NetSocket;

class tst_NetSocket : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void boundedReadWaitsUntilTaken();
    void bytesStayReadableAfterThePeerCloses();
    void bytesWrittenComesFromTheLoop();
    void closeWritesWhatWaitsFirst();
    void bytesLeftInReadyReadStayInOrder_data();
    void bytesLeftInReadyReadStayInOrder();
    void socketDeletedInReadyRead();

private:
    // A loopback client and the server's end of its connection.
    NetSocket* Connect();

    std::unique_ptr<NetServer> m_server;
    std::unique_ptr<QTcpSocket> m_client;
};

void tst_NetSocket::init()
{
    m_server = std::make_unique<NetServer>();
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    m_client = std::make_unique<QTcpSocket>();
}

void tst_NetSocket::cleanup()
{
    m_client.reset();
    m_server.reset();
}

NetSocket* tst_NetSocket::Connect()
{
    QSignalSpy accepted(m_server.get(), &NetServer::newConnection);
    m_client->connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    if (!m_client->waitForConnected(5000) || !accepted.wait(5000))
        return nullptr;
    return m_server->nextPendingConnection();
}

// Nothing more is read while the buffer is full; taking bytes lets the rest
// in, in order.
void tst_NetSocket::boundedReadWaitsUntilTaken()
{
    NetSocket* socket = Connect();
    QVERIFY(socket);
    socket->setReadBufferSize(10);
    QByteArray sent;
    for (int i = 0; i < 100; ++i)
        sent += char('a' + i % 26);
    m_client->write(sent);
    QVERIFY(m_client->waitForBytesWritten(5000));
    QTRY_COMPARE(socket->bytesAvailable(), 10);
    QTest::qWait(50);
    QCOMPARE(socket->bytesAvailable(), 10);
    QByteArray got;
    while (got.size() < sent.size()) {
        QTRY_VERIFY(socket->bytesAvailable() > 0);
        QVERIFY(socket->bytesAvailable() <= 10);
        got += socket->read(4);
    }
    QCOMPARE(got, sent);
}

void tst_NetSocket::bytesStayReadableAfterThePeerCloses()
{
    NetSocket* socket = Connect();
    QVERIFY(socket);
    QSignalSpy disconnected(socket, &NetSocket::disconnected);
    m_client->write("abc");
    m_client->disconnectFromHost();
    QTRY_COMPARE(disconnected.size(), 1);
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(socket->error(), QAbstractSocket::RemoteHostClosedError);
    QCOMPARE(socket->read(100), QByteArray("abc"));
    QCOMPARE(socket->write("late"), -1);
}

// A slot on bytesWritten may write again: it must not run inside write().
void tst_NetSocket::bytesWrittenComesFromTheLoop()
{
    NetSocket* socket = Connect();
    QVERIFY(socket);
    QSignalSpy written(socket, &NetSocket::bytesWritten);
    QCOMPARE(socket->write("12"), 2);
    QCOMPARE(socket->write("345"), 3);
    QCOMPARE(written.size(), 0);
    QTRY_COMPARE(written.size(), 1);
    QCOMPARE(written.at(0).at(0).toLongLong(), 5);
    QTRY_COMPARE(m_client->bytesAvailable(), 5);
    QCOMPARE(m_client->readAll(), QByteArray("12345"));
}

// What the kernel did not take yet goes out before the close, and the peer
// sees all of it.
void tst_NetSocket::closeWritesWhatWaitsFirst()
{
    NetSocket* socket = Connect();
    QVERIFY(socket);
    const int small = 4096;
    QCOMPARE(::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    m_client->setReadBufferSize(1); // the client takes nothing until told
    const QByteArray big(4 << 20, 'x');
    QCOMPARE(socket->write(big), big.size());
    QVERIFY(socket->bytesToWrite() > 0);
    QSignalSpy disconnected(socket, &NetSocket::disconnected);
    socket->disconnectFromHost();
    QCOMPARE(socket->state(), QAbstractSocket::ClosingState);
    QCOMPARE(disconnected.size(), 0);

    m_client->setReadBufferSize(0);
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT(
        (got += m_client->readAll(), m_client->state() == QAbstractSocket::UnconnectedState), 10000);
    got += m_client->readAll();
    QCOMPARE(got.size(), big.size());
    QCOMPARE(disconnected.size(), 1);
    QCOMPARE(socket->bytesToWrite(), 0);
}

QTEST_GUILESS_MAIN(tst_NetSocket)
#include "tst_netsocket.moc"

// Sockets read into room they share while readyRead is emitted: what a slot
// takes there is gone, what it leaves stays readable, in order before the
// next bytes, whichever other socket reads in the same turn.
void tst_NetSocket::bytesLeftInReadyReadStayInOrder_data()
{
    QTest::addColumn<int>("take");
    QTest::newRow("nothing") << 0;
    QTest::newRow("a part") << 2;
    QTest::newRow("everything") << 100;
}

void tst_NetSocket::bytesLeftInReadyReadStayInOrder()
{
    QFETCH(int, take);
    NetSocket* first = Connect();
    QVERIFY(first);
    QTcpSocket otherClient;
    QSignalSpy accepted(m_server.get(), &NetServer::newConnection);
    otherClient.connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    QVERIFY(otherClient.waitForConnected(5000));
    QVERIFY(accepted.wait(5000));
    NetSocket* second = m_server->nextPendingConnection();
    QVERIFY(second);

    QByteArray taken[2];
    int reads[2] = { 0, 0 };
    const auto takeOnce = [&](NetSocket* socket, int i) {
        connect(socket, &NetSocket::readyRead, this, [&, socket, i] {
            if (reads[i]++ > 0)
                return;
            const QByteArrayView unread = socket->Unread();
            const qsizetype n = std::min<qsizetype>(take, unread.size());
            taken[i] = unread.first(n).toByteArray();
            socket->Skip(n);
        });
    };
    takeOnce(first, 0);
    takeOnce(second, 1);
    m_client->write("abcdef");
    otherClient.write("uvwxyz");
    QVERIFY(m_client->waitForBytesWritten(5000));
    QVERIFY(otherClient.waitForBytesWritten(5000));
    QTRY_VERIFY(reads[0] > 0 && reads[1] > 0);
    m_client->write("ghi");
    otherClient.write("rst");
    QVERIFY(m_client->waitForBytesWritten(5000));
    QVERIFY(otherClient.waitForBytesWritten(5000));
    QTRY_COMPARE(taken[0] + first->peek(100), QByteArray("abcdefghi"));
    QTRY_COMPARE(taken[1] + second->peek(100), QByteArray("uvwxyzrst"));
    QCOMPARE(first->read(100), QByteArray("abcdefghi").sliced(taken[0].size()));
    QCOMPARE(first->bytesAvailable(), 0);
}

// A reader may delete its socket as it reads; the room is free for the next.
void tst_NetSocket::socketDeletedInReadyRead()
{
    NetSocket* socket = Connect();
    QVERIFY(socket);
    QSignalSpy read(socket, &NetSocket::readyRead);
    connect(socket, &NetSocket::readyRead, this, [socket] { delete socket; });
    m_client->write("gone");
    QVERIFY(read.wait(5000));

    m_client = std::make_unique<QTcpSocket>();
    NetSocket* next = Connect();
    QVERIFY(next);
    m_client->write("next");
    QTRY_COMPARE(next->bytesAvailable(), 4);
    QCOMPARE(next->read(100), QByteArray("next"));
}
