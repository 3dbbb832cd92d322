#include "boxrecorder.h"
#include "fakeview.h"
#include "recordinglink.h"
#include "rulesrig.h"

#include "messaging/limit.h"
#include "messaging/runstate.h"
#include "messaging/sendcommands.h"
#include "platform/core/errors.h"

#include <QTest>
#include <QTimer>

namespace {

// Rows name a key typed into Edit1, or this for a click on Send.
constexpr char kClickSend = '\0';

const QString kBadRecipient = QStringLiteral("recipients phone number is not valid , it must contain 9 digits!");
const QString kLimitButton = QStringLiteral("Limit messages ended , it is updated every hour");
const QString kLimitKey = QStringLiteral("Limit messages ended , it is updated every hour.");
const QString kDonate = QStringLiteral(
    "Понравилась программа? Переведите 20 рублей на WebMoney-кошелек для пожертвований - и лимиты станут больше!");
const QByteArray kTitle = "Tarvingov0.5";

// Everything a send reads, set up so that both forms go through.
struct Rig : RulesRig {
    Rig()
    {
        state.DigitCountText = "9";
        state.OwnNumber = "9001234567";
        view.edit2 = "123456789";
        view.edit1 = "Hi";
        view.edit1Enabled = true;
        view.limitText = "5";
        view.caption = kTitle;
    }

    void Act(char key)
    {
        if (key == kClickSend)
            send.Button1Click();
        else
            view.TypeEdit1(key);
    }

    // Nothing went out and nothing of a send shows.
    void VerifyNothingSent(const QByteArray& message) const
    {
        QVERIFY(link.requests.isEmpty());
        QVERIFY(view.memo.isEmpty());
        QCOMPARE(view.edit1, message);
        QCOMPARE(view.caption, kTitle);
        QCOMPARE(state.SentCount, 0);
    }
};

template <typename E, typename F> QString ErrorOf(F&& action)
{
    try {
        action();
    } catch (const E& e) {
        return e.Message();
    }
    return QStringLiteral("<no error>");
}

} // namespace

class tst_Send : public QObject {
    Q_OBJECT

private slots:
    void sends_data();
    void sends();
    void orderOfChecks_data();
    void orderOfChecks();
    void keyLimitRefusal_data();
    void keyLimitRefusal();
    void conversionError_data();
    void conversionError();
    void refusedWhileDisconnected_data();
    void refusedWhileDisconnected();
    void sendFailure_data();
    void sendFailure();
    void emptyMessageThenTyping();
    void donationReminder_data();
    void donationReminder();
    void reminderFollowsTheSend();
    void replyTakenWhileBoxOpen();
    void okButton();
};

void tst_Send::sends_data()
{
    QTest::addColumn<char>("key");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("logLine");

    QTest::newRow("send button") << kClickSend
                                 << QByteArray("89123456789 Hi (\xCC\xEE\xE9 \xED\xEE\xEC\xE5\xF0 - 899001234567)")
                                 << QByteArray("SMS to 89123456789 with text \"Hi\" has been sent successfully");
    QTest::newRow("enter key") << '\r' << QByteArray("89123456789 Hi (My number 9001234567)")
                               << QByteArray("SMS to number 89123456789 with text \"Hi\" has been send succesfully");
}

void tst_Send::sends()
{
    QFETCH(char, key);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, logLine);
    Rig r;

    r.Act(key);

    QCOMPARE(r.link.requests, QList<QByteArray> { request });
    QCOMPARE(r.view.memo, QList<QByteArray> { logLine });
    QCOMPARE(r.state.FullNumber, QByteArray("89123456789"));
    QCOMPARE(r.view.caption, QByteArray("Hi"));
    QCOMPARE(r.view.edit1, QByteArray());
    QCOMPARE(r.view.label8, QByteArray("0"));
    QCOMPARE(r.state.MessageLengthText, QByteArray("0"));
    QVERIFY(r.view.button1Enabled);
    QCOMPARE(r.state.SentCount, 1);
    QCOMPARE(r.boxes.Texts(), QStringList());
}

void tst_Send::orderOfChecks_data()
{
    QTest::addColumn<char>("key");
    QTest::addColumn<QByteArray>("digitCount");
    QTest::addColumn<QByteArray>("limit");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("button1Enabled");

    QTest::newRow("button: recipient before limit and message")
        << kClickSend << QByteArray("10") << QByteArray("0") << QByteArray() << kBadRecipient << true;
    QTest::newRow("button: limit of 1, no full stop")
        << kClickSend << QByteArray("9") << QByteArray("1") << QByteArray("Hi") << kLimitButton << true;
    QTest::newRow("button: empty message disables Send")
        << kClickSend << QByteArray("9") << QByteArray("5") << QByteArray()
        << QStringLiteral("Вы не ввели сообщение в поле") << false;
    QTest::newRow("enter: limit before recipient, with full stop")
        << '\r' << QByteArray("10") << QByteArray("0") << QByteArray() << kLimitKey << true;
    QTest::newRow("enter: recipient before message")
        << '\r' << QByteArray("10") << QByteArray("5") << QByteArray() << kBadRecipient << true;
    QTest::newRow("enter: empty message leaves Send alone")
        << '\r' << QByteArray("9") << QByteArray("5") << QByteArray() << QStringLiteral("do not enter a message")
        << true;
}

void tst_Send::orderOfChecks()
{
    QFETCH(char, key);
    QFETCH(QByteArray, digitCount);
    QFETCH(QByteArray, limit);
    QFETCH(QByteArray, message);
    QFETCH(QString, box);
    QFETCH(bool, button1Enabled);
    Rig r;
    r.state.DigitCountText = digitCount;
    r.view.limitText = limit;
    r.view.edit1 = message;

    r.Act(key);

    QCOMPARE(r.boxes.Texts(), QStringList { box });
    QCOMPARE(r.view.button1Enabled, button1Enabled);
    QVERIFY(r.state.FullNumber.isEmpty());
    r.VerifyNothingSent(message);
}

void tst_Send::keyLimitRefusal_data()
{
    QTest::addColumn<char>("key");
    QTest::addColumn<QByteArray>("edit1");

    QTest::newRow("letter") << 'a' << QByteArray("Hia");
    QTest::newRow("space") << ' ' << QByteArray("Hi ");
    QTest::newRow("backspace") << '\b' << QByteArray("H");
    QTest::newRow("enter") << '\r' << QByteArray("Hi");
}

void tst_Send::keyLimitRefusal()
{
    QFETCH(char, key);
    QFETCH(QByteArray, edit1);
    Rig r;
    r.view.limitText = "1";

    r.view.TypeEdit1(key);

    QCOMPARE(r.boxes.Texts(), QStringList { kLimitKey });
    // The refusal does not swallow the key.
    QCOMPARE(r.view.edit1, edit1);
    QVERIFY(r.link.requests.isEmpty());
    QVERIFY(r.view.memo.isEmpty());
    QCOMPARE(r.state.SentCount, 0);
}

void tst_Send::conversionError_data()
{
    QTest::addColumn<char>("key");
    QTest::addColumn<QByteArray>("digitCount");
    QTest::addColumn<QByteArray>("limit");
    QTest::addColumn<QString>("error");

    const QString empty = QStringLiteral("'' is not a valid integer value");
    QTest::newRow("button: recipient never changed") << kClickSend << QByteArray() << QByteArray("5") << empty;
    QTest::newRow("button: no reply yet") << kClickSend << QByteArray("9") << QByteArray() << empty;
    QTest::newRow("button: reply with a line end") << kClickSend << QByteArray("9") << QByteArray("7\r\n")
                                                   << QStringLiteral("'7\r\n' is not a valid integer value");
    QTest::newRow("letter with no reply yet") << 'a' << QByteArray("9") << QByteArray() << empty;
    QTest::newRow("backspace with no reply yet") << '\b' << QByteArray("9") << QByteArray() << empty;
    QTest::newRow("enter: recipient never changed") << '\r' << QByteArray() << QByteArray("5") << empty;
}

void tst_Send::conversionError()
{
    QFETCH(char, key);
    QFETCH(QByteArray, digitCount);
    QFETCH(QByteArray, limit);
    QFETCH(QString, error);
    Rig r;
    r.state.DigitCountText = digitCount;
    r.view.limitText = limit;
    // The conversion error comes before the connection is looked at.
    r.link.connected = false;

    QCOMPARE(ErrorOf<EConvertError>([&] { r.Act(key); }), error);

    QCOMPARE(r.boxes.Texts(), QStringList());
    // A key whose handler raised is not entered.
    r.VerifyNothingSent("Hi");
}

void tst_Send::refusedWhileDisconnected_data()
{
    QTest::addColumn<char>("key");
    QTest::newRow("send button") << kClickSend;
    QTest::newRow("enter key") << '\r';
}

void tst_Send::refusedWhileDisconnected()
{
    QFETCH(char, key);
    Rig r;
    r.link.connected = false;

    r.Act(key);

    QCOMPARE(r.boxes.Texts(), QStringList { QStringLiteral("Нет соединения с сервером, сообщение не отправлено") });
    QVERIFY(r.state.FullNumber.isEmpty());
    r.VerifyNothingSent("Hi");
}

void tst_Send::sendFailure_data()
{
    QTest::addColumn<char>("key");
    QTest::newRow("send button") << kClickSend;
    QTest::newRow("enter key") << '\r';
}

void tst_Send::sendFailure()
{
    QFETCH(char, key);
    Rig r;
    r.link.failOnSend = true;

    QCOMPARE(ErrorOf<ESocketError>([&] { r.Act(key); }),
        QStringLiteral("Windows socket error: Broken pipe (32), on API 'send'"));

    QVERIFY(r.view.memo.isEmpty());
    QCOMPARE(r.view.edit1, QByteArray("Hi"));
    QCOMPARE(r.state.SentCount, 0);
    // The title is set before the request is written.
    QCOMPARE(r.view.caption, QByteArray("Hi"));
    QCOMPARE(r.boxes.Texts(), QStringList());
}

void tst_Send::emptyMessageThenTyping()
{
    Rig r;
    r.view.edit1.clear();

    r.send.Button1Click();
    QVERIFY(!r.view.button1Enabled);

    r.view.TypeEdit1('x');
    QVERIFY(r.view.button1Enabled);
    QCOMPARE(r.view.label8, QByteArray("1"));

    // Emptying the field again shows the length but leaves Send enabled.
    r.view.TypeEdit1('\b');
    QCOMPARE(r.view.label8, QByteArray("0"));
    QVERIFY(r.view.button1Enabled);
}

void tst_Send::donationReminder_data()
{
    QTest::addColumn<int>("startCount");
    // 'B' a send by the button, 'E' one by the Enter key.
    QTest::addColumn<QByteArray>("sends");
    // Which sends of the row are followed by the reminder, counted from 1.
    QTest::addColumn<QList<int>>("remindedAfter");

    QTest::newRow("button sends only") << 0 << QByteArray(20, 'B') << QList<int> { 4, 7, 10, 13, 16 };
    QTest::newRow("enter sends count towards it") << 0 << QByteArray("EEEBEEB") << QList<int> { 4, 7 };
    QTest::newRow("an enter send at a due count shows none") << 0 << QByteArray("BBBEBB") << QList<int> {};
    QTest::newRow("last due count") << 15 << QByteArray("B") << QList<int> { 1 };
    QTest::newRow("count 18") << 18 << QByteArray("B") << QList<int> {};
}

void tst_Send::donationReminder()
{
    QFETCH(int, startCount);
    QFETCH(QByteArray, sends);
    QFETCH(QList<int>, remindedAfter);
    Rig r;
    r.state.SentCount = startCount;

    QList<int> reminded;
    for (qsizetype i = 0; i < sends.size(); ++i) {
        r.view.SetEdit1Text("Hi");
        const qsizetype before = r.boxes.boxes.size();
        r.Act(sends.at(i) == 'B' ? kClickSend : '\r');
        if (r.boxes.boxes.size() > before)
            reminded.append(int(i + 1));
    }

    QCOMPARE(reminded, remindedAfter);
    for (const QString& text : r.boxes.Texts())
        QCOMPARE(text, kDonate);
    QCOMPARE(r.link.requests.size(), sends.size());
    QCOMPARE(r.state.SentCount, startCount + int(sends.size()));
}

void tst_Send::reminderFollowsTheSend()
{
    Rig r;
    r.state.SentCount = 3;
    r.boxes.HoldNext();

    bool seen = false;
    QTimer::singleShot(0, [&] {
        // Answered first, so a failed check cannot leave the box open.
        r.boxes.Answer();
        seen = true;
        QCOMPARE(r.boxes.Texts(), QStringList { kDonate });
        QCOMPARE(r.link.requests.size(), 1);
        QCOMPARE(r.view.memo.size(), 1);
        QCOMPARE(r.view.edit1, QByteArray());
        QCOMPARE(r.state.SentCount, 3);
    });
    r.send.Button1Click();

    QVERIFY(seen);
    QCOMPARE(r.state.SentCount, 4);
}

void tst_Send::replyTakenWhileBoxOpen()
{
    Rig r;
    r.state.SentCount = 3;
    r.boxes.HoldNext();

    bool answered = false;
    QTimer::singleShot(0, [&] {
        // A reply arrives while the reminder is open.
        r.view.limitText = limit::TakeReply("1");
        answered = true;
        r.boxes.Answer();
    });
    r.send.Button1Click();
    QVERIFY(answered);

    r.view.SetEdit1Text("Hi");
    r.send.Button1Click();

    QCOMPARE(r.boxes.Texts(), (QStringList { kDonate, kLimitButton }));
    QCOMPARE(r.link.requests.size(), 1);
    QCOMPARE(r.view.edit1, QByteArray("Hi"));
}

void tst_Send::okButton()
{
    Rig r;
    r.view.edit1Enabled = false;
    r.view.edit3 = "+7 90";

    r.send.Button4Click();
    QVERIFY(r.view.edit1Enabled);
    QCOMPARE(r.state.OwnNumber, QByteArray("+7 90"));

    r.view.edit3.clear();
    r.send.Button4Click();
    QVERIFY(r.view.edit1Enabled);
    QCOMPARE(r.state.OwnNumber, QByteArray());

    r.view.TypeEdit1('\r');
    QCOMPARE(r.link.requests, QList<QByteArray> { "89123456789 Hi (My number )" });
}

QTEST_GUILESS_MAIN(tst_Send)
#include "tst_send.moc"
