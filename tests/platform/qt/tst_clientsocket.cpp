/*
 * Drives QtClientSocket against a real QTcpServer on the loopback address, with client and peer
 * living in the same thread. Peer signals and socket handlers therefore run while a test waits
 * through the Qt event loop, and stand still between waits; the tests for short writes and
 * vanished peers depend on that. A typical test installs handlers that note what they see,
 * connects through ConnectTo, lets the peer write or close, then waits for the expected record.
 * Short extra waits afterwards leave time for a surplus event to show up. QtBoxRecorder catches
 * the message boxes that error reports would open.
 */
#include "platform/qt/clientsocket.h"

#include "platform/core/errors.h"
#include "qtboxrecorder.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <unistd.h>

Q_DECLARE_METATYPE(TErrorEvent)

namespace {

constexpr int kWaitMs = 5000;

QString KindName(TErrorEvent kind)
{
    switch (kind) {
    case TErrorEvent::eeGeneral:
        return QStringLiteral("eeGeneral");
    case TErrorEvent::eeSend:
        return QStringLiteral("eeSend");
    case TErrorEvent::eeReceive:
        return QStringLiteral("eeReceive");
    case TErrorEvent::eeConnect:
        return QStringLiteral("eeConnect");
    case TErrorEvent::eeDisconnect:
        return QStringLiteral("eeDisconnect");
    case TErrorEvent::eeAccept:
        return QStringLiteral("eeAccept");
    case TErrorEvent::eeLookup:
        return QStringLiteral("eeLookup");
    }
    return QStringLiteral("?");
}

// Nothing listens on a port a server has just let go.
quint16 UnusedPort()
{
    // Port 0 lets the system pick a free port. The return value is read before the destructor
    // closes the server, so the caller gets a number that was in use a moment ago and now refuses
    // connections.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Opens `socket` on `server`; returns the server's end, or nullptr.
QTcpSocket* ConnectTo(TClientSocket& socket, QTcpServer& server)
{
    socket.SetAddress("127.0.0.1");
    socket.SetPort(server.serverPort());
    socket.Open();
    // Both ends must be ready: the client can count as connected while the server has not yet
    // picked up the connection, and nextPendingConnection() would then return nullptr for a
    // healthy link.
    if (!QTest::qWaitFor([&] { return socket.Connected() && server.hasPendingConnections(); }, kWaitMs))
        return nullptr;
    return server.nextPendingConnection();
}

// Bytes whose order shows: a chunk out of place or repeated cannot match.
QByteArray Pattern(qsizetype size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    // The i / 253 term breaks the 256-byte cycle that i * 31 alone would have: with seed 1, index
    // 0 gives 101 and index 256 gives 7936 + 1 + 101, which is 102 in the low byte. The seed
    // shifts whole chunks against each other.
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 31 + i / 253 + seed * 101) & 0xff);
    return out;
}

// Collects what the peer receives.
QByteArray* Collect(QTcpSocket* peer)
{
    // The buffer lives on the heap because the lambdas use it after this function returns. It is
    // freed with the peer, so the pointer must not be read once the peer or its server is gone.
    auto* got = new QByteArray;
    QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer, got] { *got += peer->readAll(); });
    QObject::connect(peer, &QObject::destroyed, [got] { delete got; });
    return got;
}

} // namespace

class tst_ClientSocket : public QObject {
    Q_OBJECT

private slots:
    // A fresh server per test: no connection of one test is pending in the next.
    void init()
    {
        m_server = std::make_unique<QTcpServer>();
        QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    }
    // Runs after the test function has returned, so a client on its stack is already destroyed.
    // Dropping the server also deletes the accepted peers, which are its children, and with them
    // the buffers from Collect.
    void cleanup() { m_server.reset(); }

    void winsockCode_data();
    void winsockCode();
    void openWhilePendingOrConnectedStartsNoSecondAttempt();
    void refusedConnect_data();
    void refusedConnect();
    void openFailingAtOnceThrows_data();
    void openFailingAtOnceThrows();
    void sendWhileNotConnectedWritesNothing();
    void readTakesAllWaitingBytes();
    void readHandlerIsNotReenteredByItsBox();
    void peerCloseDropsSilently_data();
    void peerCloseDropsSilently();
    void readHandlerMayCloseReopenOrDestroy_data();
    void readHandlerMayCloseReopenOrDestroy();
    void shortWriteCompletesInOrder();
    void pendingBytesDieWithTheirConnection_data();
    void pendingBytesDieWithTheirConnection();
    void sendToVanishedPeer_data();
    void sendToVanishedPeer();

private:
    std::unique_ptr<QTcpServer> m_server;
};

void tst_ClientSocket::winsockCode_data()
{
    QTest::addColumn<int>("errnoValue");
    QTest::addColumn<int>("code");
    QTest::newRow("refused") << ECONNREFUSED << 10061;
    QTest::newRow("timed out") << ETIMEDOUT << 10060;
    QTest::newRow("host unreachable") << EHOSTUNREACH << 10065;
    QTest::newRow("network unreachable") << ENETUNREACH << 10051;
    QTest::newRow("reset") << ECONNRESET << 10054;
    QTest::newRow("aborted") << ECONNABORTED << 10053;
    QTest::newRow("address not available") << EADDRNOTAVAIL << 10049;
    QTest::newRow("access denied") << EACCES << 10013;
    // A code without a counterpart passes through as it is, and zero stays zero, which matters
    // because handlers use zero to mean that the error is dealt with.
    QTest::newRow("unmapped keeps its number") << EPIPE << EPIPE;
    QTest::newRow("no error") << 0 << 0;
}

void tst_ClientSocket::winsockCode()
{
    QFETCH(int, errnoValue);
    QFETCH(int, code);
    QCOMPARE(QtClientSocket::WinsockCode(errnoValue), code);
}

void tst_ClientSocket::openWhilePendingOrConnectedStartsNoSecondAttempt()
{
    QtClientSocket socket;
    socket.SetPort(m_server->serverPort());
    socket.Open();
    // The loop has not run since Open(), so the attempt is still pending: Active() already holds
    // while Connected() does not. A second Open() in this state must change nothing, and neither
    // must a third once connected.
    QVERIFY(socket.Active());
    QVERIFY(!socket.Connected());
    socket.Open();
    QTRY_VERIFY_WITH_TIMEOUT(socket.Connected(), kWaitMs);
    socket.Open();
    QVERIFY(socket.Connected());

    QTest::qWait(50); // room for a wrongly started second connect to arrive
    int accepted = 0;
    while (m_server->hasPendingConnections()) {
        delete m_server->nextPendingConnection();
        ++accepted;
    }
    QCOMPARE(accepted, 1);
}

void tst_ClientSocket::refusedConnect_data()
{
    QTest::addColumn<bool>("clearCode");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("boxes");
    // The words record order and state: the socket is already inactive when OnError runs, and the
    // closing callback comes after one box was recorded. A handler that sets the code to zero gets
    // neither box nor callback.
    QTest::newRow("handler leaves the code")
        << false << QStringList { "eeConnect 10061 inactive", "report closed after 1 box" }
        << QStringList { "Asynchronous socket error 10061." };
    QTest::newRow("handler clears the code") << true << QStringList { "eeConnect 10061 inactive" } << QStringList {};
}

void tst_ClientSocket::refusedConnect()
{
    QFETCH(bool, clearCode);
    QFETCH(QStringList, events);
    QFETCH(QStringList, boxes);

    QtBoxRecorder recorder;
    QStringList seen;
    QtClientSocket socket;
    socket.OnError = [&](TClientSocket& s, TErrorEvent kind, int& code) {
        seen << QStringLiteral("%1 %2 %3").arg(KindName(kind)).arg(code).arg(s.Active() ? "active" : "inactive");
        if (clearCode)
            code = 0;
    };
    socket.OnAsyncErrorReportClosed
        = [&] { seen << QStringLiteral("report closed after %1 box").arg(recorder.boxes.size()); };
    socket.SetPort(UnusedPort());
    socket.Open();
    socket.Open(); // pending: must not become a second attempt with its own error

    QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty(), kWaitMs);
    QTest::qWait(50); // room for the queued report, or a wrong second event
    QCOMPARE(seen, events);
    QCOMPARE(recorder.Texts(), boxes);
    for (const auto& box : recorder.boxes)
        QCOMPARE(box.icon, platform::BoxIcon::Stop);
    QVERIFY(!socket.Active());
}

void tst_ClientSocket::openFailingAtOnceThrows_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("host name") << QStringLiteral("localhost");
    QTest::newRow("empty") << QString();
    QTest::newRow("octet out of range") << QStringLiteral("127.0.0.256");
}

void tst_ClientSocket::openFailingAtOnceThrows()
{
    QFETCH(QString, address);
    QtBoxRecorder recorder;
    int errorEvents = 0;
    QtClientSocket socket;
    socket.OnError = [&](TClientSocket&, TErrorEvent, int&) { ++errorEvents; };
    socket.SetAddress(address.toStdString());
    socket.SetPort(m_server->serverPort());

    for (int attempt = 0; attempt < 2; ++attempt) { // a failed Open leaves nothing behind
        QString message;
        try {
            socket.Open();
        } catch (const ESocketError& e) {
            message = QString::fromStdString(e.Message());
        }
        // The system's own text for EINVAL is put into the expected message, so wording and locale
        // do not matter. If Open() did not throw, message stays empty and the comparison fails.
        QCOMPARE(message,
            QStringLiteral("Windows socket error: %1 (%2), on API 'connect'")
                .arg(QString::fromLocal8Bit(std::strerror(EINVAL)))
                .arg(EINVAL));
        QVERIFY(!socket.Active());
    }
    QTest::qWait(20);
    QCOMPARE(errorEvents, 0);
    QVERIFY(recorder.boxes.empty());
}

void tst_ClientSocket::sendWhileNotConnectedWritesNothing()
{
    QtClientSocket socket;
    socket.SendText("before open");
    socket.SetPort(m_server->serverPort());
    socket.Open();
    socket.SendText("while connecting");
    // Neither early send throws or is stored for later. If one were queued it would reach the peer
    // ahead of "ok" and spoil the exact comparison below.
    QCOMPARE(socket.PendingBytes(), 0u);
    QTRY_VERIFY_WITH_TIMEOUT(socket.Connected() && m_server->hasPendingConnections(), kWaitMs);
    QTcpSocket* peer = m_server->nextPendingConnection();
    QByteArray* got = Collect(peer);

    socket.SendText(std::string_view("ok\0\xff", 4));
    QTRY_COMPARE_WITH_TIMEOUT(*got, QByteArray("ok\0\xff", 4), kWaitMs);
}

void tst_ClientSocket::readTakesAllWaitingBytes()
{
    QtClientSocket socket;
    QList<int> lengths;
    QList<QByteArray> reads;
    socket.OnRead = [&](TClientSocket& s) {
        lengths << s.ReceiveLength();
        reads << Bytes(s.ReceiveText());
        reads << Bytes(s.ReceiveText()); // nothing is left over for a second take
    };
    QTcpSocket* peer = ConnectTo(socket, *m_server);
    QVERIFY(peer);

    // Two writes before our loop runs: they wait together.
    peer->write("12");
    // flush() hands the bytes to the kernel without the event loop, so both writes wait at the
    // client before its first read notification: 2 + 3 bytes make the expected length of 5, in a
    // single OnRead call.
    QVERIFY(peer->flush());
    peer->write(QByteArray("1\0"
                           "9",
        3));
    QVERIFY(peer->flush());

    const QByteArray both("121\0"
                          "9",
        5);
    QTRY_COMPARE_WITH_TIMEOUT(reads, (QList<QByteArray> { both, QByteArray() }), kWaitMs);
    QCOMPARE(lengths, QList<int> { 5 });
}

void tst_ClientSocket::readHandlerIsNotReenteredByItsBox()
{
    QtBoxRecorder recorder;
    QtClientSocket socket;
    QTcpSocket* peer = ConnectTo(socket, *m_server);
    QVERIFY(peer);

    int depth = 0;
    int maxDepth = 0;
    QByteArray got;
    socket.OnRead = [&](TClientSocket& s) {
        maxDepth = qMax(maxDepth, ++depth);
        got += Bytes(s.ReceiveText());
        // Holds on the first call alone, since got is "AB" by the second. The timers are set
        // before ShowMessage because that call does not return until the box is answered; its
        // inner loop delivers B at 0 ms and the answer at 100 ms.
        if (got == "A") {
            // More bytes arrive while the box is open; closing it comes later.
            QTimer::singleShot(0, peer, [peer] {
                peer->write("B");
                peer->flush();
            });
            QTimer::singleShot(100, peer, [&recorder] { recorder.Answer(); });
            recorder.HoldNext();
            platform::ShowMessage("held");
        }
        --depth;
    };
    peer->write("A");
    peer->flush();

    QTRY_COMPARE_WITH_TIMEOUT(got, QByteArray("AB"), kWaitMs);
    QCOMPARE(maxDepth, 1);
    QCOMPARE(recorder.OpenCount(), 0);
}

void tst_ClientSocket::peerCloseDropsSilently_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("handlerReads");
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::newRow("nothing sent") << QByteArray() << true << QList<QByteArray> {};
    QTest::newRow("reply then close") << QByteArray("7") << true << QList<QByteArray> { "7" };
    QTest::newRow("close behind bytes the handler leaves") << QByteArray("7") << false << QList<QByteArray> {};
}

void tst_ClientSocket::peerCloseDropsSilently()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, handlerReads);
    QFETCH(QList<QByteArray>, reads);

    QtBoxRecorder recorder;
    int errorEvents = 0;
    QList<QByteArray> got;
    QtClientSocket socket;
    socket.OnRead = [&](TClientSocket& s) {
        if (handlerReads)
            got << Bytes(s.ReceiveText());
    };
    socket.OnError = [&](TClientSocket&, TErrorEvent, int&) { ++errorEvents; };
    QTcpSocket* peer = ConnectTo(socket, *m_server);
    QVERIFY(peer);

    if (!reply.isEmpty()) {
        peer->write(reply);
        QVERIFY(peer->flush());
    }
    peer->close();

    // An orderly close by the peer is no error: the socket just turns inactive, with no OnError
    // call and no box. Bytes sent ahead of the close are still offered to OnRead.
    QTRY_VERIFY_WITH_TIMEOUT(!socket.Active(), kWaitMs);
    QTest::qWait(20);
    QCOMPARE(got, reads);
    QCOMPARE(errorEvents, 0);
    QVERIFY(recorder.boxes.empty());
}

void tst_ClientSocket::readHandlerMayCloseReopenOrDestroy_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("close") << QStringLiteral("close");
    QTest::newRow("close and reopen") << QStringLiteral("reopen");
    QTest::newRow("destroy the component") << QStringLiteral("destroy");
}

void tst_ClientSocket::readHandlerMayCloseReopenOrDestroy()
{
    QFETCH(QString, action);
    QtBoxRecorder recorder;
    QPointer<QtClientSocket> socket = new QtClientSocket;
    int calls = 0;
    socket->OnRead = [&calls, action](TClientSocket& s) {
        ++calls;
        if (action == QLatin1String("destroy")) {
            // The deletion can take this lambda and its captures with it, so nothing may be
            // touched afterwards. The socket, for its part, must not use its own members once the
            // handler returns.
            delete &s;
            return;
        }
        s.Close();
        if (action == QLatin1String("reopen"))
            s.Open();
    };
    QTcpSocket* peer = ConnectTo(*socket, *m_server);
    QVERIFY(peer);
    peer->write("x");
    QVERIFY(peer->flush());

    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kWaitMs);
    if (action == QLatin1String("destroy")) {
        QVERIFY(socket.isNull());
    } else if (action == QLatin1String("reopen")) {
        QTRY_VERIFY_WITH_TIMEOUT(socket->Connected() && m_server->hasPendingConnections(), kWaitMs);
    } else {
        QVERIFY(!socket->Active());
    }
    QTest::qWait(20);
    QCOMPARE(calls, 1);
    QVERIFY(recorder.boxes.empty());
    delete socket;
}

void tst_ClientSocket::shortWriteCompletesInOrder()
{
    QtClientSocket socket;
    // A small send buffer against 8 chunks of 128 KiB, 1 MiB in all, leaves a remainder that
    // SendText has to keep. Later chunks must queue behind that remainder, or the bytes arrive out
    // of order.
    socket.SetSendBufferSize(4096);
    QTcpSocket* peer = ConnectTo(socket, *m_server);
    QVERIFY(peer);

    // The peer reads nothing until our loop runs again, so the kernel must
    // refuse part of this.
    QByteArray all;
    for (int i = 0; i < 8; ++i) {
        const QByteArray chunk = Pattern(128 * 1024, i);
        all += chunk;
        socket.SendText(chunk.toStdString());
    }
    QVERIFY(socket.PendingBytes() > 0);

    QByteArray* got = Collect(peer);
    QTRY_COMPARE_WITH_TIMEOUT(got->size(), all.size(), 20000);
    QVERIFY(*got == all);
    QCOMPARE(socket.PendingBytes(), 0u);
    QVERIFY(socket.Connected());
}

void tst_ClientSocket::pendingBytesDieWithTheirConnection_data()
{
    QTest::addColumn<bool>("peerResets");
    QTest::newRow("closed here") << false;
    QTest::newRow("reset by the peer") << true;
}

void tst_ClientSocket::pendingBytesDieWithTheirConnection()
{
    QFETCH(bool, peerResets);
    QtBoxRecorder recorder;
    QtClientSocket socket;
    socket.SetSendBufferSize(4096);
    QTcpSocket* first = ConnectTo(socket, *m_server);
    QVERIFY(first);
    socket.SendText(Pattern(1024 * 1024, 1).toStdString());
    QVERIFY(socket.PendingBytes() > 0);

    if (peerResets) {
        first->abort(); // unread bytes make the close a reset
        QTRY_VERIFY_WITH_TIMEOUT(!socket.Active(), kWaitMs);
    } else {
        socket.Close();
    }
    // Either way of losing the connection discards the remainder at once. Left in place, it would
    // go out in front of "fresh" on the second connection.
    QCOMPARE(socket.PendingBytes(), 0u);

    QTcpSocket* second = ConnectTo(socket, *m_server);
    QVERIFY(second);
    QByteArray* got = Collect(second);
    socket.SendText("fresh");
    QTRY_VERIFY_WITH_TIMEOUT(got->size() >= 5, kWaitMs);
    QTest::qWait(20);
    QCOMPARE(*got, QByteArray("fresh"));
}

void tst_ClientSocket::sendToVanishedPeer_data()
{
    QTest::addColumn<bool>("peerResets");
    QTest::addColumn<bool>("clearCode");
    QTest::newRow("peer closes") << false << false;
    QTest::newRow("peer resets") << true << false;
    QTest::newRow("peer resets, handler clears the code") << true << true;
}

void tst_ClientSocket::sendToVanishedPeer()
{
    QFETCH(bool, peerResets);
    QFETCH(bool, clearCode);

    QStringList events;
    int code = 0;
    QtClientSocket socket;
    socket.OnError = [&](TClientSocket& s, TErrorEvent kind, int& c) {
        events << QStringLiteral("%1 %2").arg(KindName(kind), s.Connected() ? "connected" : "dropped");
        code = c;
        if (clearCode)
            c = 0;
    };
    QTcpSocket* peer = ConnectTo(socket, *m_server);
    QVERIFY(peer);
    if (peerResets) {
        socket.SendText("unread"); // left in the peer's kernel: its close is a reset
        peer->abort();
    } else {
        peer->close();
    }

    // Qt Network ignores SIGPIPE for the whole process; the program has no
    // such shield, so the default action must be back while we send.
    struct SigpipeDefault {
        void (*before)(int) = std::signal(SIGPIPE, SIG_DFL);
        ~SigpipeDefault() { std::signal(SIGPIPE, before); }
    } sigpipe;

    // Our loop does not run here: only a send can find the peer gone.
    QString thrown;
    // The first send after a plain close can still succeed; the peer's answer to it makes a later
    // one fail. The 2 ms pauses give that answer time to arrive, and 500 rounds bound the loop to
    // about a second.
    for (int i = 0; i < 500 && socket.Connected(); ++i) {
        try {
            socket.SendText(std::string(1000, 'x'));
        } catch (const ESocketError& e) {
            thrown = QString::fromStdString(e.Message());
        }
        ::usleep(2000);
    }
    QVERIFY(!socket.Active());
    QCOMPARE(events, QStringList { "eeSend dropped" });
    // The number depends on how the peer left and on timing, so the test asks for any nonzero code
    // and then requires the message to carry the same one: 10054 would need the ending " (10054),
    // on API 'send'".
    QVERIFY(code != 0);
    // Zeroing the code in OnError also stops the exception, so SendText returns normally even
    // though the connection is gone.
    if (clearCode) {
        QVERIFY(thrown.isEmpty());
    } else {
        QVERIFY2(thrown.startsWith("Windows socket error: ")
                && thrown.endsWith(QStringLiteral(" (%1), on API 'send'").arg(code)),
            qPrintable(thrown));
    }
}

QTEST_GUILESS_MAIN(tst_ClientSocket)
#include "tst_clientsocket.moc"
