// The connection to the relay: the real socket component against a loopback
// server, with a short tick, through fake status and messaging views.
#include "fakestatusview.h"
#include "fakeview.h"
#include "qtboxrecorder.h"
#include "relayprocess.h"

#include "connection/relayconnection.h"
#include "messaging/runstate.h"
#include "messaging/sendcommands.h"
#include "platform/core/errorreport.h"
#include "platform/qt/clientsocket.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

using namespace std::chrono_literals;

namespace {

const QString kBox1 = QStringLiteral(
    "Ошибка соединения. Возможно, наш сервер отправки недоступен, или Ваш антивирус заблокировал соединение! "
    "Проверьте интернет-соединение и попробуйте отключить антивирус или брандмауэр на время");
const QString kBox2 = QStringLiteral("Как только связь восстановится - сообщения об ошибке перестанут появляться!");

quint16 UnusedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed on return: connecting there is refused
}

// The connection wired as the window wires it: the socket component's events
// and the tick go to their handlers, the send commands write through it.
struct ConnectionRig {
    FakeStatusView status;
    FakeView view;
    RunState state;
    QtClientSocket socket;
    RelayConnection relay { status, socket };
    SendCommands send { state, view, relay };
    QTimer tick;

    ConnectionRig(quint16 port, std::chrono::milliseconds interval)
    {
        status.limitText = &view.limitText;
        socket.SetAddress("127.0.0.1");
        socket.SetPort(port);
        socket.OnRead = [this](TClientSocket& s) { relay.ClientSocket1Read(s); };
        socket.OnError
            = [this](TClientSocket& s, TErrorEvent kind, int& code) { relay.ClientSocket1Error(s, kind, code); };
        view.onEdit1Change = [this] { send.Edit1Change(); };
        view.onEdit1KeyPress = [this](char& key) { send.Edit1KeyPress(key); };
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(interval);
        QObject::connect(&tick, &QTimer::timeout, [this] { platform::RunHandler([this] { relay.Timer1Timer(); }); });
        tick.start();
        platform::RunHandler([this] { relay.Start(); }, platform::Report::Now);
    }

    // A recipient, a signature and a message, ready to send.
    void Prepare(const QByteArray& message)
    {
        state.DigitCountText = "9";
        view.edit2 = "123456789";
        view.edit3 = "9001234567";
        send.Button4Click();
        view.limitText = "5";
        view.SetEdit1Text(message.toStdString());
    }
    void ClickSend()
    {
        platform::RunHandler([this] { send.Button1Click(); });
    }
    void PressEnter()
    {
        platform::RunHandler([this] { view.TypeEdit1('\r'); });
    }
};

} // namespace

class tst_Connection : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectedAtFirstTick();
    void serverCloseShowsAndReconnects();
    void repliesReplaceLimitText_data();
    void repliesReplaceLimitText();
    void replyArrivesWhileBoxIsOpen();
    void refusedConnectTellsOnce();
    void failuresDoNotPileUpWhileBoxesOpen();
    void sendsExactRequestWhenConnected();
    void refusesWhenDisconnected();
    void peerGoneDuringSendReportsSendError();
    void sendFailureBoxesHoldOffLaterFailures();
    void closedWithTheSocketComponent();
    void relayKilledAndRestarted();
    void relayClosingAfterItsGreeting();
    void sendsThroughOurRelay();

private:
    QTcpSocket* NextPeer();
    // A rig connected to the loopback server; the peer is its other end.
    std::unique_ptr<ConnectionRig> Connected(QTcpSocket** peer, std::chrono::milliseconds tick = 100ms);

    QTemporaryDir m_dir;
    std::unique_ptr<QTcpServer> m_server;
    std::unique_ptr<QtBoxRecorder> m_boxes;
};

void tst_Connection::init()
{
    m_boxes = std::make_unique<QtBoxRecorder>();
    m_server = std::make_unique<QTcpServer>();
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
}

void tst_Connection::cleanup()
{
    m_server.reset();
    m_boxes.reset();
}

QTcpSocket* tst_Connection::NextPeer()
{
    if (!m_server->hasPendingConnections() && !m_server->waitForNewConnection(5000))
        return nullptr;
    return m_server->nextPendingConnection();
}

std::unique_ptr<ConnectionRig> tst_Connection::Connected(QTcpSocket** peer, std::chrono::milliseconds tick)
{
    auto rig = std::make_unique<ConnectionRig>(m_server->serverPort(), tick);
    *peer = NextPeer();
    if (*peer && !QTest::qWaitFor([&] { return rig->socket.Connected(); }, 5000))
        *peer = nullptr;
    return rig;
}

void tst_Connection::connectedAtFirstTick()
{
    ConnectionRig rig(m_server->serverPort(), 300ms);
    QVERIFY(!rig.status.image1Visible && !rig.status.image2Visible && !rig.status.label19Shown);
    QTRY_COMPARE(rig.status.label19, std::string("Connected..."));
    QVERIFY(rig.status.SmilingFaceShows());
    QCOMPARE(rig.status.label19Background, StatusView::clLime);
    QVERIFY(m_boxes->boxes.empty());
}

void tst_Connection::serverCloseShowsAndReconnects()
{
    QTcpSocket* peer = nullptr;
    auto rig = Connected(&peer);
    QVERIFY(peer);
    QTRY_COMPARE(rig->status.label19, std::string("Connected..."));
    peer->close();
    QTRY_COMPARE(rig->status.label19, std::string("Disconnected..."));
    QCOMPARE(rig->status.label19Background, StatusView::clYellow);
    QVERIFY(rig->status.image1Visible && rig->status.image2Visible); // the sad face lies on top
    QVERIFY(NextPeer()); // the tick's new attempt
    QTRY_COMPARE(rig->status.label19, std::string("Connected..."));
    QVERIFY(rig->status.SmilingFaceShows());
    QVERIFY(m_boxes->boxes.empty());
}

void tst_Connection::repliesReplaceLimitText_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("limit");
    QTest::newRow("one reply") << QByteArray("19") << QByteArray("19");
    QTest::newRow("two replies together") << QByteArray("1211") << QByteArray("1211");
    QTest::newRow("nul ends the text") << QByteArray("5\0xyz", 5) << QByteArray("5");
    QTest::newRow("bytes over 0x7f kept") << QByteArray("\xff\x85\x98") << QByteArray("\xff\x85\x98");
}

void tst_Connection::repliesReplaceLimitText()
{
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, limit);
    QTcpSocket* peer = nullptr;
    auto rig = Connected(&peer);
    QVERIFY(peer);
    peer->write(wire);
    peer->flush();
    QTRY_COMPARE(rig->view.limitText, limit.toStdString());

    // A dropped connection keeps the last limit.
    peer->close();
    QTRY_VERIFY(!rig->socket.Connected());
    QCOMPARE(rig->view.limitText, limit);
}

void tst_Connection::replyArrivesWhileBoxIsOpen()
{
    QTcpSocket* peer = nullptr;
    auto rig = Connected(&peer);
    QVERIFY(peer);
    rig->Prepare("Hi");
    rig->view.limitText = "1"; // Send brings the limit box
    m_boxes->HoldNext();
    QByteArray limitWhileOpen;
    QTimer::singleShot(0, this, [&] {
        peer->write("7");
        peer->flush();
        QTimer* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [&, poll] {
            if (rig->view.limitText == "7" || !m_boxes->OpenCount()) {
                limitWhileOpen = m_boxes->OpenCount() == 1 ? Bytes(rig->view.limitText) : QByteArray();
                poll->deleteLater();
                m_boxes->Answer();
            }
        });
        poll->start(10);
    });
    rig->ClickSend();
    QCOMPARE(m_boxes->Texts(), QStringList { QStringLiteral("Limit messages ended , it is updated every hour") });
    QCOMPARE(limitWhileOpen, QByteArray("7"));
}

void tst_Connection::refusedConnectTellsOnce()
{
    ConnectionRig rig(UnusedPort(), 10s);
    QTRY_COMPARE(m_boxes->boxes.size(), 3);
    QCOMPARE(m_boxes->Texts(), (QStringList { kBox1, kBox2, QStringLiteral("Asynchronous socket error 10061.") }));
    QCOMPARE(m_boxes->boxes[0].icon, platform::BoxIcon::None);
    QCOMPARE(m_boxes->boxes[2].icon, platform::BoxIcon::Stop);
    QVERIFY(!rig.status.label19Shown); // the status waits for the tick
}

void tst_Connection::failuresDoNotPileUpWhileBoxesOpen()
{
    ConnectionRig rig(UnusedPort(), 50ms);
    // The first box of the first failure stays open while ticks go on, each
    // starting an attempt that fails too.
    m_boxes->HoldNext();
    int ticksWhileOpen = 0;
    QStringList textsWhileOpen;
    QByteArray statusWhileOpen;
    connect(&rig.tick, &QTimer::timeout, this, [&] {
        if (m_boxes->OpenCount() != 1 || ++ticksWhileOpen < 4)
            return;
        textsWhileOpen = m_boxes->Texts();
        statusWhileOpen = Bytes(rig.status.label19);
        m_boxes->Answer();
    });
    QTRY_VERIFY(m_boxes->boxes.size() >= 3);
    rig.tick.stop();
    QCOMPARE(textsWhileOpen, QStringList { kBox1 });
    QCOMPARE(statusWhileOpen, QByteArray("Disconnected..."));
    QCOMPARE(
        m_boxes->Texts().mid(0, 3), (QStringList { kBox1, kBox2, QStringLiteral("Asynchronous socket error 10061.") }));

    // Once that failure has been told, the next one is told again.
    rig.tick.start();
    QTRY_VERIFY(m_boxes->boxes.size() >= 6);
    QCOMPARE(
        m_boxes->Texts().mid(3, 3), (QStringList { kBox1, kBox2, QStringLiteral("Asynchronous socket error 10061.") }));
    rig.tick.stop();
}

void tst_Connection::sendsExactRequestWhenConnected()
{
    QTcpSocket* peer = nullptr;
    auto rig = Connected(&peer);
    QVERIFY(peer);
    rig->Prepare("Hi");
    rig->ClickSend();
    const QByteArray expected = "89123456789 Hi \x28\xCC\xEE\xE9\x20\xED\xEE\xEC\xE5\xF0\x20\x2D\x20\x38\x39"
                                "9001234567)";
    QTRY_COMPARE(peer->bytesAvailable(), qint64(expected.size()));
    QCOMPARE(peer->readAll(), expected);
    QCOMPARE(rig->view.memo, QList<QByteArray> { "SMS to 89123456789 with text \"Hi\" has been sent successfully" });
    QVERIFY(m_boxes->boxes.empty());
}

void tst_Connection::refusesWhenDisconnected()
{
    ConnectionRig rig(UnusedPort(), 10s);
    QTRY_COMPARE(m_boxes->boxes.size(), 3);
    m_boxes->boxes.clear();
    rig.Prepare("Hi");
    rig.ClickSend();
    QCOMPARE(m_boxes->Texts(), QStringList { QStringLiteral("Нет соединения с сервером, сообщение не отправлено") });
    QCOMPARE(rig.view.edit1, QByteArray("Hi"));
    QVERIFY(rig.view.memo.empty());
    QCOMPARE(rig.state.SentCount, 0);
}

void tst_Connection::peerGoneDuringSendReportsSendError()
{
    QTcpSocket* peer = nullptr;
    auto rig = Connected(&peer, 10s);
    QVERIFY(peer);
    peer->abort();
    // No event is served in between, so the component still counts itself
    // connected: the first request draws a reset, a later one fails.
    QThread::msleep(50);
    rig->Prepare("one");
    rig->ClickSend();
    for (int i = 0; i < 5 && rig->view.edit1.empty(); ++i) {
        QThread::msleep(50);
        rig->view.SetEdit1Text("two");
        rig->ClickSend();
    }
    QCOMPARE(rig->view.edit1, QByteArray("two")); // the failed message is kept
    QTRY_COMPARE(m_boxes->boxes.size(), 3);
    QCOMPARE(m_boxes->Texts().mid(0, 2), (QStringList { kBox1, kBox2 }));
    const QString report = QString::fromStdString(m_boxes->boxes[2].text);
    QVERIFY2(
        report.startsWith(QStringLiteral("Windows socket error: ")) && report.endsWith(QStringLiteral("on API 'send'")),
        qPrintable(report));
    QVERIFY(!rig->socket.Connected());
    for (const std::string& line : rig->view.memo)
        QVERIFY(line.find("\"two\"") == std::string::npos);
}

// The boxes of a failed write form one group like a background failure's:
// refused reconnections at the ticks while they are open show nothing.
void tst_Connection::sendFailureBoxesHoldOffLaterFailures()
{
    QTcpSocket* peer = nullptr;
    auto rig = Connected(&peer, 10s);
    QVERIFY(peer);
    m_server->close(); // every reconnection is refused from now on
    peer->abort();
    QThread::msleep(50);

    rig->tick.setInterval(50);
    m_boxes->HoldNext();
    int ticksWhileOpen = 0;
    QStringList textsWhileOpen;
    connect(&rig->tick, &QTimer::timeout, this, [&] {
        if (m_boxes->OpenCount() != 1 || ++ticksWhileOpen < 4)
            return;
        textsWhileOpen = m_boxes->Texts();
        rig->tick.stop();
        m_boxes->Answer();
    });
    rig->Prepare("one");
    for (int i = 0; i < 5 && m_boxes->boxes.empty(); ++i) {
        QThread::msleep(50);
        rig->view.SetEdit1Text("two");
        rig->ClickSend();
    }
    QCOMPARE(ticksWhileOpen, 4);
    QCOMPARE(textsWhileOpen, QStringList { kBox1 });
    QCOMPARE(m_boxes->Texts().mid(0, 2), (QStringList { kBox1, kBox2 }));
    // The send's own report still comes: a failed send is never taken for done.
    QTRY_VERIFY(m_boxes->Texts().filter(QStringLiteral("on API 'send'")).size() == 1);
    QCOMPARE(rig->view.edit1, QByteArray("two"));
}

void tst_Connection::closedWithTheSocketComponent()
{
    QTcpSocket* peer = nullptr;
    auto rig = Connected(&peer);
    QVERIFY(peer);
    rig.reset();
    QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
}

// The relay gone at once and back on the same port: sends are refused while
// it is down, its failure is told once, and the status is back by the second
// tick after it returns.
void tst_Connection::relayKilledAndRestarted()
{
    QTcpSocket* peer = nullptr;
    auto rig = Connected(&peer, 200ms);
    QVERIFY(peer);
    const quint16 port = m_server->serverPort();
    m_server->close();
    peer->abort();
    QTRY_COMPARE(rig->status.label19, std::string("Disconnected..."));
    QTest::qWait(1000); // five ticks of refused attempts
    // Each refused attempt is told whole, one after another, never nested.
    const QStringList told = m_boxes->Texts();
    QVERIFY(!told.isEmpty() && told.size() % 3 == 0);
    for (qsizetype i = 0; i < told.size(); i += 3)
        QCOMPARE(told.mid(i, 3), (QStringList { kBox1, kBox2, QStringLiteral("Asynchronous socket error 10061.") }));
    m_boxes->boxes.clear();
    rig->Prepare("while down");
    rig->ClickSend();
    QCOMPARE(m_boxes->Texts(), QStringList { QStringLiteral("Нет соединения с сервером, сообщение не отправлено") });
    QVERIFY(rig->view.memo.empty());

    QVERIFY(m_server->listen(QHostAddress::LocalHost, port));
    int ticksSinceBack = 0;
    connect(&rig->tick, &QTimer::timeout, this, [&] { ++ticksSinceBack; });
    QTRY_VERIFY(m_server->hasPendingConnections());
    QTRY_COMPARE(rig->status.label19, std::string("Connected..."));
    QVERIFY2(ticksSinceBack <= 2, qPrintable(QString::number(ticksSinceBack)));
    QCOMPARE(m_boxes->boxes.size(), 1); // only the refusal above
}

// A relay that greets and hangs up, again and again: the greeting is the
// limit, and orderly closes are no errors.
void tst_Connection::relayClosingAfterItsGreeting()
{
    connect(m_server.get(), &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* peer = m_server->nextPendingConnection()) {
            peer->write("20");
            peer->disconnectFromHost();
        }
    });
    ConnectionRig rig(m_server->serverPort(), 50ms);
    QTRY_COMPARE(rig.view.limitText, std::string("20"));
    QTRY_COMPARE(rig.status.label19, std::string("Disconnected..."));
    QTest::qWait(300); // reconnected and hung up on a few times more
    QVERIFY(m_boxes->boxes.empty());
    QCOMPARE(rig.view.limitText, QByteArray("20"));
}

// Both ways of sending through the real relay, which answers each request
// with the limit left and spools what it accepts.
void tst_Connection::sendsThroughOurRelay()
{
    const QString spoolPath = m_dir.filePath(QStringLiteral("spool.txt"));
    RelayProcess relay({ QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
        QStringLiteral("0"), QStringLiteral("--limit"), QStringLiteral("3"), QStringLiteral("--spool"), spoolPath });
    QVERIFY2(relay.Listening(), qPrintable(relay.Log()));

    ConnectionRig rig(relay.Port(), 100ms);
    QTRY_COMPARE(rig.view.limitText, std::string("3")); // the greeting
    rig.Prepare("Hi");
    rig.view.limitText = "3";
    rig.PressEnter();
    QTRY_COMPARE(rig.view.limitText, std::string("2"));
    rig.view.SetEdit1Text("\xcf\xf0\xe8\xe2\xe5\xf2 (My number 1)"); // "Привет" and a signature-like text
    rig.ClickSend();
    QTRY_COMPARE(rig.view.limitText, std::string("1"));
    // The limit is used up as far as the program is concerned.
    rig.view.SetEdit1Text("more");
    rig.ClickSend();
    QCOMPARE(m_boxes->Texts(), QStringList { QStringLiteral("Limit messages ended , it is updated every hour") });

    QCOMPARE(relay.Terminate(), 0);
    QFile spool(spoolPath);
    QVERIFY(spool.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = spool.readAll().split('\n');
    QCOMPARE(lines.size(), 3); // two lines and the empty rest after the last LF
    QCOMPARE(lines[0].mid(lines[0].indexOf('\t')), QByteArray("\t127.0.0.1\t89123456789\tenter\t9001234567\tHi"));
    QCOMPARE(lines[1].mid(lines[1].indexOf('\t')),
        QByteArray("\t127.0.0.1\t89123456789\tbutton\t9001234567\t") + QStringLiteral("Привет (My number 1)").toUtf8());
}

QTEST_MAIN(tst_Connection)
#include "tst_connection.moc"
