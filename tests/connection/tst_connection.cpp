// The window's connection to the relay, against an in-process loopback
// server, with a short tick.
#include "Unit1.h"
#include "boxrecorder.h"
#include "relayserver.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace std::chrono_literals;

namespace {

// Tests compare both box texts whole and in this order, so a changed wording in the program has to
// be repeated here.
const QString kBox1 = QStringLiteral(
    "Ошибка соединения. Возможно, наш сервер отправки недоступен, или Ваш антивирус заблокировал соединение! "
    "Проверьте интернет-соединение и попробуйте отключить антивирус или брандмауэр на время");
const QString kBox2 = QStringLiteral("Как только связь восстановится - сообщения об ошибке перестанут появляться!");

quint16 UnusedPort()
{
    // Port 0 lets the system choose a free port; its number is read before the probe is destroyed
    // at the end of the function.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed on return: connecting there is refused
}

// rgb() returns the colour with its alpha byte, so opaque lime is 0xFF00FF00; the mask leaves
// 0x00FF00, which can be compared with a plain RGB number.
QRgb Background(const QWidget* w) { return w->palette().color(QPalette::Window).rgb() & 0xFFFFFF; }

} // namespace

// Qt Test runs init() before and cleanup() after each test slot, so each test has its own server
// and box recorder, while m_dir lasts as long as the test object. In most tests the form connects
// to m_server and the test plays the relay on the socket from NextPeer(). Form and peer share one
// thread: what one does reaches the other only while the event loop runs, as in the QTRY macros,
// so the places where a test waits or merely sleeps are part of what it checks.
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
    void closedWithTheWindow();
    void sendsThroughOurRelay();

private:
    // The short default tick lets several ticks pass within a QTRY wait; tests that must not see a
    // tick pass 10s instead.
    std::unique_ptr<TForm1> MakeForm(quint16 port, std::chrono::milliseconds tick = 100ms);
    QTcpSocket* NextPeer();
    void PrepareSend(TForm1& form, const QByteArray& message);

    QTemporaryDir m_dir;
    std::unique_ptr<QTcpServer> m_server;
    std::unique_ptr<BoxRecorder> m_boxes;
};

void tst_Connection::init()
{
    m_boxes = std::make_unique<BoxRecorder>();
    m_server = std::make_unique<QTcpServer>();
    // A failed check in init() makes Qt Test skip the test function, so no test runs without a
    // listening server.
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
}

void tst_Connection::cleanup()
{
    // Forms are locals of the test functions and are gone by now. The recorder is made first and
    // dropped last, so it outlasts the server.
    m_server.reset();
    m_boxes.reset();
}

std::unique_ptr<TForm1> tst_Connection::MakeForm(quint16 port, std::chrono::milliseconds tick)
{
    TForm1::Options options;
    options.relay.address = QStringLiteral("127.0.0.1");
    options.relay.port = port;
    options.relay.tickInterval = tick;
    // The path is the same for all tests of this class, as m_dir is not renewed between them.
    options.numberFile = m_dir.filePath(QStringLiteral("nomer.txt"));
    return std::make_unique<TForm1>(options);
}

QTcpSocket* tst_Connection::NextPeer()
{
    // The event loop may already have accepted the connection, and waitForNewConnection() would
    // then wait for another one, so the queue is looked at first. After 5 seconds without a
    // connection the result is null, which callers must check.
    if (!m_server->hasPendingConnections() && !m_server->waitForNewConnection(5000))
        return nullptr;
    // The socket is a child of the server: tests don't delete it, and it goes with m_server in
    // cleanup().
    return m_server->nextPendingConnection();
}

// Fills in recipient, signature and message but sends nothing; the caller clicks Button1. The
// limit is set by hand because the plain server sends no greeting, and a test that needs another
// limit sets it after this call.
void tst_Connection::PrepareSend(TForm1& form, const QByteArray& message)
{
    form.Edit2->SetText("123456789");
    form.Edit3->SetText("9001234567");
    form.Button4->click();
    form.SetLimitText("5");
    form.Edit1->SetText(message);
}

void tst_Connection::connectedAtFirstTick()
{
    // The longer tick leaves time to see the window before its first status, when both faces and
    // the label are still hidden.
    auto form = MakeForm(m_server->serverPort(), 300ms);
    QVERIFY(form->Image1->isHidden() && form->Image2->isHidden() && form->Label19->isHidden());
    QTRY_COMPARE(form->Label19->Caption(), QByteArray("Connected..."));
    QVERIFY(!form->Image1->isHidden());
    QVERIFY(form->Image2->isHidden());
    QVERIFY(!form->Label19->isHidden());
    QCOMPARE(Background(form->Label19), 0x00FF00u);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void tst_Connection::serverCloseShowsAndReconnects()
{
    auto form = MakeForm(m_server->serverPort());
    QTcpSocket* peer = NextPeer();
    QVERIFY(peer);
    QTRY_COMPARE(form->Label19->Caption(), QByteArray("Connected..."));
    // An orderly close, unlike abort(): the window changes its status and reconnects, but no error
    // box may come up.
    peer->close();
    QTRY_COMPARE(form->Label19->Caption(), QByteArray("Disconnected..."));
    QCOMPARE(Background(form->Label19), 0xFFFF00u);
    QVERIFY(!form->Image2->isHidden()); // the sad face lies on top
    // The first connection was already taken from the queue, so a socket here can only be a new
    // attempt.
    QVERIFY(NextPeer()); // the tick's new attempt
    QTRY_COMPARE(form->Label19->Caption(), QByteArray("Connected..."));
    QVERIFY(form->Image2->isHidden());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void tst_Connection::repliesReplaceLimitText_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("limit");
    QTest::newRow("one reply") << QByteArray("19") << QByteArray("19");
    // Nothing on the wire divides one reply from the next, so 12 and 11 arriving together become
    // the limit text 1211.
    QTest::newRow("two replies together") << QByteArray("1211") << QByteArray("1211");
    // The length 5 counts the digit, the NUL and xyz. Without it the array would end before the
    // NUL, and the row would repeat the plain case.
    QTest::newRow("nul ends the text") << QByteArray("5\0xyz", 5) << QByteArray("5");
}

void tst_Connection::repliesReplaceLimitText()
{
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, limit);
    auto form = MakeForm(m_server->serverPort());
    QTcpSocket* peer = NextPeer();
    QVERIFY(peer);
    // The server can have the connection before the window has noticed it, so the window's own
    // state is waited for.
    QTRY_VERIFY(form->ClientSocket1->Connected());
    peer->write(wire);
    peer->flush();
    QTRY_COMPARE(form->LimitText(), limit);
    QCOMPARE(form->Label16->Caption(), limit);

    // A dropped connection keeps the last limit.
    peer->close();
    QTRY_VERIFY(!form->ClientSocket1->Connected());
    QCOMPARE(form->LimitText(), limit);
}

void tst_Connection::replyArrivesWhileBoxIsOpen()
{
    auto form = MakeForm(m_server->serverPort());
    QTcpSocket* peer = NextPeer();
    QVERIFY(peer);
    QTRY_VERIFY(form->ClientSocket1->Connected());
    PrepareSend(*form, "Hi");
    form->SetLimitText("1"); // Send brings the limit box
    // The next box stays open until Answer(), so click() below does not return until the poll has
    // answered it.
    m_boxes->HoldNext();
    QByteArray limitWhileOpen;
    // Queued before the click, because the click blocks; it runs once the open box serves events.
    QTimer::singleShot(0, this, [&] {
        peer->write("7");
        peer->flush();
        QTimer* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [&, poll] {
            // The second condition ends the polling when no box is open. The noted limit then
            // stays empty and the comparison after the click fails, instead of the timer running
            // on.
            if (form->LimitText() == "7" || !m_boxes->OpenCount()) {
                limitWhileOpen = m_boxes->OpenCount() == 1 ? form->LimitText() : QByteArray();
                poll->deleteLater();
                m_boxes->Answer();
            }
        });
        poll->start(10);
    });
    form->Button1->click();
    QCOMPARE(m_boxes->Texts(), QStringList{QStringLiteral("Limit messages ended , it is updated every hour")});
    QCOMPARE(limitWhileOpen, QByteArray("7"));
    QCOMPARE(form->Label16->Caption(), QByteArray("7"));
}

void tst_Connection::refusedConnectTellsOnce()
{
    // With a 10 second tick only the attempt made at start can fail during the test, so the count
    // stays at three boxes.
    auto form = MakeForm(UnusedPort(), 10s);
    QTRY_COMPARE(m_boxes->boxes.size(), 3);
    QCOMPARE(m_boxes->Texts(), (QStringList{kBox1, kBox2, QStringLiteral("Asynchronous socket error 10061.")}));
    QCOMPARE(m_boxes->boxes[0].icon, platform::BoxIcon::None);
    QCOMPARE(m_boxes->boxes[2].icon, platform::BoxIcon::Stop);
    QVERIFY(form->Label19->isHidden()); // the status waits for the tick
}

void tst_Connection::failuresDoNotPileUpWhileBoxesOpen()
{
    auto form = MakeForm(UnusedPort(), 50ms);
    // The first box of the first failure stays open while ticks go on, each
    // starting an attempt that fails too.
    m_boxes->HoldNext();
    int ticksWhileOpen = 0;
    QStringList textsWhileOpen;
    QByteArray statusWhileOpen;
    connect(form->Timer1, &QTimer::timeout, this, [&] {
        // A tick is counted only while exactly one box is open, since the first condition skips
        // the increment. The fourth one notes what has been shown so far and then answers the box.
        if (m_boxes->OpenCount() != 1 || ++ticksWhileOpen < 4)
            return;
        textsWhileOpen = m_boxes->Texts();
        statusWhileOpen = form->Label19->Caption();
        m_boxes->Answer();
    });
    // At least three, not exactly: the timer is still running, and another failure may be told
    // before this check sees the list.
    QTRY_VERIFY(m_boxes->boxes.size() >= 3);
    // Stops new attempts while the recorded texts are compared.
    form->Timer1->stop();
    QCOMPARE(textsWhileOpen, QStringList{kBox1});
    QCOMPARE(statusWhileOpen, QByteArray("Disconnected..."));
    QCOMPARE(m_boxes->Texts().mid(0, 3), (QStringList{kBox1, kBox2, QStringLiteral("Asynchronous socket error 10061.")}));

    // Once that failure has been told, the next one is told again.
    form->Timer1->start();
    // The first group took places 0 to 2, so the next failure's boxes are looked for at 3 to 5.
    QTRY_VERIFY(m_boxes->boxes.size() >= 6);
    QCOMPARE(m_boxes->Texts().mid(3, 3), (QStringList{kBox1, kBox2, QStringLiteral("Asynchronous socket error 10061.")}));
    form->Timer1->stop();
}

void tst_Connection::sendsExactRequestWhenConnected()
{
    auto form = MakeForm(m_server->serverPort());
    QTcpSocket* peer = NextPeer();
    QVERIFY(peer);
    QTRY_VERIFY(form->ClientSocket1->Connected());
    PrepareSend(*form, "Hi");
    form->Button1->click();
    // The literal is split after \x39 because a hex escape takes in all hex digits that follow it,
    // and the number's digits would become part of it. Both numbers go out with 89 in front:
    // 123456789 becomes 89123456789.
    const QByteArray expected = "89123456789 Hi \x28\xCC\xEE\xE9\x20\xED\xEE\xEC\xE5\xF0\x20\x2D\x20\x38\x39"
                                "9001234567)";
    // The request may arrive in pieces, and readAll() takes only what is there, so the full length
    // is awaited first.
    QTRY_COMPARE(peer->bytesAvailable(), qint64(expected.size()));
    QCOMPARE(peer->readAll(), expected);
    QCOMPARE(form->Memo1->Lines().last(), QByteArray("SMS to 89123456789 with text \"Hi\" has been sent successfully"));
    QVERIFY(m_boxes->boxes.isEmpty());
}

void tst_Connection::refusesWhenDisconnected()
{
    auto form = MakeForm(UnusedPort(), 10s);
    QTRY_COMPARE(m_boxes->boxes.size(), 3);
    // The boxes of the refused start are dropped, so that the refusal of the send is compared
    // alone.
    m_boxes->boxes.clear();
    PrepareSend(*form, "Hi");
    form->ClearMemo1();
    form->Button1->click();
    QCOMPARE(m_boxes->Texts(), QStringList{QStringLiteral("Нет соединения с сервером, сообщение не отправлено")});
    QCOMPARE(form->Edit1Text(), QByteArray("Hi"));
    QVERIFY(form->Memo1->Lines().isEmpty());
    QCOMPARE(form->State().SentCount, 0);
}

void tst_Connection::peerGoneDuringSendReportsSendError()
{
    auto form = MakeForm(m_server->serverPort(), 10s);
    QTcpSocket* peer = NextPeer();
    QVERIFY(peer);
    QTRY_VERIFY(form->ClientSocket1->Connected());
    form->ClearMemo1();
    peer->abort();
    // No event is served in between, so the window still counts itself
    // connected: the first request draws a reset, a later one fails.
    QThread::msleep(50);
    PrepareSend(*form, "one");
    form->Button1->click();
    // An empty Edit1 means the last send was accepted, so the loop tries again, at most five
    // times, until a message stays. Had the very first send failed, "one" would remain and the
    // check below would fail.
    for (int i = 0; i < 5 && form->Edit1Text().isEmpty(); ++i) {
        QThread::msleep(50);
        form->Edit1->SetText("two");
        form->Button1->click();
    }
    QCOMPARE(form->Edit1Text(), QByteArray("two")); // the failed message is kept
    QTRY_COMPARE(m_boxes->boxes.size(), 3);
    QCOMPARE(m_boxes->Texts().mid(0, 2), (QStringList{kBox1, kBox2}));
    const QString report = m_boxes->boxes[2].text;
    // Only the two ends are compared, as the system's error in the middle depends on how the write
    // fails.
    QVERIFY2(report.startsWith(QStringLiteral("Windows socket error: ")) &&
                 report.endsWith(QStringLiteral("on API 'send'")),
             qPrintable(report));
    QVERIFY(!form->ClientSocket1->Connected());
    for (const QByteArray& line : form->Memo1->Lines())
        QVERIFY(!line.contains("\"two\""));
}

// The boxes of a failed write form one group like a background failure's:
// refused reconnections at the ticks while they are open show nothing.
void tst_Connection::sendFailureBoxesHoldOffLaterFailures()
{
    // The long tick keeps the window from reconnecting before the scene is set; it is shortened
    // only after the peer is gone.
    auto form = MakeForm(m_server->serverPort(), 10s);
    QTcpSocket* peer = NextPeer();
    QVERIFY(peer);
    QTRY_VERIFY(form->ClientSocket1->Connected());
    // Closing the server stops the listening only; the connection already taken stays up until
    // abort().
    m_server->close(); // every reconnection is refused from now on
    peer->abort();
    QThread::msleep(50);

    form->Timer1->setInterval(50);
    m_boxes->HoldNext();
    int ticksWhileOpen = 0;
    QStringList textsWhileOpen;
    connect(form->Timer1, &QTimer::timeout, this, [&] {
        if (m_boxes->OpenCount() != 1 || ++ticksWhileOpen < 4)
            return;
        textsWhileOpen = m_boxes->Texts();
        // Stopping the timer here keeps the count at exactly 4, which is checked below.
        form->Timer1->stop();
        m_boxes->Answer();
    });
    // This only readies the form: "one" is replaced by "two" before the first click.
    PrepareSend(*form, "one");
    for (int i = 0; i < 5 && m_boxes->boxes.isEmpty(); ++i) {
        QThread::msleep(50);
        form->Edit1->SetText("two");
        form->Button1->click();
    }
    QCOMPARE(ticksWhileOpen, 4);
    QCOMPARE(textsWhileOpen, QStringList{kBox1});
    QCOMPARE(m_boxes->Texts().mid(0, 2), (QStringList{kBox1, kBox2}));
    // The send's own report still comes: a failed send is never taken for done.
    QTRY_VERIFY(m_boxes->Texts().filter(QStringLiteral("on API 'send'")).size() == 1);
    QCOMPARE(form->Edit1Text(), QByteArray("two"));
}

void tst_Connection::closedWithTheWindow()
{
    auto form = MakeForm(m_server->serverPort());
    QTcpSocket* peer = NextPeer();
    QVERIFY(peer);
    QTRY_VERIFY(form->ClientSocket1->Connected());
    // Destroying the form has to end the connection, which the peer sees as its own socket
    // becoming unconnected.
    form.reset();
    QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
}

void tst_Connection::sendsThroughOurRelay()
{
    relay_server::SystemClock clock;
    relay_server::Options options;
    options.port = 0;
    options.limit = 3;
    options.spoolPath = m_dir.filePath(QStringLiteral("spool.txt"));
    // The relay chooses its port in Start(), so Port() is read only after that. The clock is
    // declared first and so outlives the relay that uses it.
    relay_server::RelayServer relay(options, clock, [](const QString&) {});
    QVERIFY(relay.Start());

    auto form = MakeForm(relay.Port());
    QTRY_COMPARE(form->LimitText(), QByteArray("3")); // the greeting
    form->Edit2->SetText("123456789");
    form->Edit3->SetText("9001234567");
    form->Button4->click();
    QTest::keyClicks(form->Edit1, "Hi");
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    // The limit of 3 is counted down by each accepted message: 3 as greeting, 2 after the first, 1
    // after the second. At 1 the window itself refuses the next send with the limit box.
    QTRY_COMPARE(form->LimitText(), QByteArray("2"));
    form->Edit1->SetText("\xcf\xf0\xe8\xe2\xe5\xf2 (My number 1)"); // "Привет" and a signature-like text
    form->Button1->click();
    QTRY_COMPARE(form->LimitText(), QByteArray("1"));
    // The limit is used up as far as the program is concerned.
    form->Edit1->SetText("more");
    form->Button1->click();
    QCOMPARE(m_boxes->Texts(), QStringList{QStringLiteral("Limit messages ended , it is updated every hour")});

    QFile spool(options.spoolPath);
    QVERIFY(spool.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = spool.readAll().split('\n');
    // The refused third message must not reach the spool.
    QCOMPARE(lines.size(), 3); // two lines and the empty rest after the last LF
    // The comparison starts at the first tab, leaving out the field before it. The fourth field
    // tells how the message was sent: "enter" for Return in Edit1, "button" for Button1.
    QCOMPARE(lines[0].mid(lines[0].indexOf('\t')), QByteArray("\t127.0.0.1\t89123456789\tenter\t9001234567\tHi"));
    QCOMPARE(lines[1].mid(lines[1].indexOf('\t')),
             QByteArray("\t127.0.0.1\t89123456789\tbutton\t9001234567\t") +
                 QStringLiteral("Привет (My number 1)").toUtf8());
}

QTEST_MAIN(tst_Connection)
#include "tst_connection.moc"
