#include "boxrecorder.h"
#include "fakeview.h"
#include "recordinglink.h"
#include "rulesrig.h"

#include "messaging/recipientrules.h"
#include "messaging/runstate.h"
#include "messaging/sendcommands.h"
#include "platform/core/errors.h"

#include <QTest>

namespace {

using ByteList = QList<QByteArray>;

struct Rig : RulesRig {
    void Type(QByteArrayView keys)
    {
        for (char key : keys)
            view.TypeEdit2(key);
    }
};

} // namespace

class tst_Recipient : public QObject {
    Q_OBJECT

private slots:
    void keyFilter_data();
    void keyFilter();
    void verdictWhileTyping();
    void backspaceToEmpty();
    void rejectedKeysChangeNothing();
    void setTextCountsEveryCharacter();
    void beforeFirstChange();
};

void tst_Recipient::keyFilter_data()
{
    QTest::addColumn<char>("key");
    QTest::addColumn<bool>("passes");

    QTest::newRow("digit 0") << '0' << true;
    QTest::newRow("digit 5") << '5' << true;
    QTest::newRow("digit 9") << '9' << true;
    QTest::newRow("backspace") << '\b' << true;
    QTest::newRow("slash, just below 0") << '/' << false;
    QTest::newRow("colon, just above 9") << ':' << false;
    QTest::newRow("letter") << 'a' << false;
    QTest::newRow("space") << ' ' << false;
    QTest::newRow("plus") << '+' << false;
    QTest::newRow("enter") << '\r' << false;
    QTest::newRow("line feed") << '\n' << false;
    QTest::newRow("ctrl+v") << '\x16' << false;
    QTest::newRow("Cyrillic letter") << '\xE0' << false;
}

void tst_Recipient::keyFilter()
{
    QFETCH(char, key);
    QFETCH(bool, passes);
    Rig r;
    char typed = key;
    r.rules.Edit2KeyPress(typed);
    QCOMPARE(typed, passes ? key : '\0');
}

void tst_Recipient::verdictWhileTyping()
{
    Rig r;

    r.Type("91234");
    QCOMPARE(r.view.label9, QByteArray("incorrect number"));
    QVERIFY(!r.view.button1Enabled);

    r.Type("5678");
    QCOMPARE(r.state.DigitCountText, QByteArray("9"));
    QCOMPARE(r.view.label9, QByteArray("correct number"));
    QVERIFY(r.view.button1Enabled);

    r.Type("0");
    QCOMPARE(r.state.DigitCountText, QByteArray("10"));
    QCOMPARE(r.view.label9, QByteArray("incorrect number"));
    QVERIFY(!r.view.button1Enabled);

    // Each change shows the count for a moment, then the verdict.
    ByteList expected;
    for (int count = 1; count <= 10; ++count)
        expected << QByteArray::number(count) << (count == 9 ? "correct number" : "incorrect number");
    QCOMPARE(r.view.label9History, expected);
}

void tst_Recipient::backspaceToEmpty()
{
    Rig r;
    r.Type("912345678");
    QVERIFY(r.view.button1Enabled);

    r.Type(QByteArray(9, '\b'));

    QCOMPARE(r.view.edit2, QByteArray());
    QCOMPARE(r.state.DigitCountText, QByteArray("0"));
    QCOMPARE(r.view.label9, QByteArray("incorrect number"));
    QVERIFY(!r.view.button1Enabled);
}

void tst_Recipient::rejectedKeysChangeNothing()
{
    Rig r;
    r.Type("1234");
    const ByteList history = r.view.label9History;

    r.Type(QByteArrayView("a +\r\x16"));

    QCOMPARE(r.view.edit2, QByteArray("1234"));
    QCOMPARE(r.view.label9History, history);
    QCOMPARE(r.state.DigitCountText, QByteArray("4"));
}

void tst_Recipient::setTextCountsEveryCharacter()
{
    Rig r;
    r.view.SetEdit2Text("12345678a");

    QCOMPARE(r.state.DigitCountText, QByteArray("9"));
    QCOMPARE(r.view.label9, QByteArray("correct number"));
    QVERIFY(r.view.button1Enabled);

    r.view.edit1 = "Hi";
    r.view.limitText = "5";
    r.send.Button1Click();
    QCOMPARE(r.state.FullNumber, QByteArray("8912345678a"));
    QCOMPARE(r.link.requests, ByteList { "8912345678a Hi (\xCC\xEE\xE9 \xED\xEE\xEC\xE5\xF0 - 89)" });
}

void tst_Recipient::beforeFirstChange()
{
    Rig r;
    r.view.edit1 = "Hi";
    r.view.limitText = "5";
    QVERIFY(r.view.label9.isEmpty());
    QVERIFY(r.state.DigitCountText.isEmpty());

    try {
        r.send.Button1Click();
        QFAIL("no conversion error");
    } catch (const EConvertError& e) {
        QCOMPARE(e.Message(), QStringLiteral("'' is not a valid integer value"));
    }
    QVERIFY(r.link.requests.isEmpty());
    QCOMPARE(r.boxes.Texts(), QStringList());
}

QTEST_GUILESS_MAIN(tst_Recipient)
#include "tst_recipient.moc"
