#include "messaging/limit.h"
#include "platform/core/errors.h"
#include "protocol/request.h"

#include <QTest>

using relay_request::Form;

Q_DECLARE_METATYPE(relay_request::Form)

class tst_Request : public QObject {
    Q_OBJECT

private slots:
    void build_data();
    void build();
    void longestRequest();
    void allows_data();
    void allows();
    void allowsFails_data();
    void allowsFails();
    void takeReply_data();
    void takeReply();
    void shown_data();
    void shown();
};

void tst_Request::build_data()
{
    QTest::addColumn<Form>("form");
    QTest::addColumn<QByteArray>("sender");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("request");

    // " (Мой номер - 89" spelled out in Windows-1251.
    QTest::newRow("button form") << Form::Button << QByteArray("9001234567") << QByteArray("Hi")
                                 << QByteArray("89123456789 Hi (\xCC\xEE\xE9 \xED\xEE\xEC\xE5\xF0 - 899001234567)");
    QTest::newRow("enter form") << Form::Enter << QByteArray("9001234567") << QByteArray("Hi")
                                << QByteArray("89123456789 Hi (My number 9001234567)");
    QTest::newRow("enter form, no sender")
        << Form::Enter << QByteArray() << QByteArray("Hi") << QByteArray("89123456789 Hi (My number )");
    QTest::newRow("button form, no sender") << Form::Button << QByteArray() << QByteArray("Hi")
                                            << QByteArray("89123456789 Hi (\xCC\xEE\xE9 \xED\xEE\xEC\xE5\xF0 - 89)");
    QTest::newRow("message with quotes and brackets kept as is")
        << Form::Enter << QByteArray("1") << QByteArray("a \"b\" (c) \xE0")
        << QByteArray("89123456789 a \"b\" (c) \xE0 (My number 1)");
}

void tst_Request::build()
{
    QFETCH(Form, form);
    QFETCH(QByteArray, sender);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, request);
    QCOMPARE(relay_request::Build("89123456789", message, sender, form), request);
}

void tst_Request::longestRequest()
{
    const QByteArray message(120, 'm');
    const QByteArray sender(12, '9');
    QCOMPARE(relay_request::Build("89123456789", message, sender, Form::Button).size(), 161);
    QCOMPARE(relay_request::Build("89123456789", message, sender, Form::Enter).size(), 157);
    QCOMPARE(relay_request::kMaxRequest, 161);
}

void tst_Request::allows_data()
{
    QTest::addColumn<QByteArray>("limit");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("five") << QByteArray("5") << true;
    QTest::newRow("two, the threshold") << QByteArray("2") << true;
    QTest::newRow("one refuses like zero") << QByteArray("1") << false;
    QTest::newRow("zero") << QByteArray("0") << false;
    QTest::newRow("negative") << QByteArray("-3") << false;
    QTest::newRow("leading space") << QByteArray(" 7") << true;
}

void tst_Request::allows()
{
    QFETCH(QByteArray, limit);
    QFETCH(bool, allowed);
    QCOMPARE(limit::Allows(limit), allowed);
}

void tst_Request::allowsFails_data()
{
    QTest::addColumn<QByteArray>("limit");
    QTest::addColumn<QString>("message");

    QTest::newRow("trailing line end") << QByteArray("7\r\n") << QStringLiteral("'7\r\n' is not a valid integer value");
    QTest::newRow("no reply yet") << QByteArray() << QStringLiteral("'' is not a valid integer value");
    QTest::newRow("letters") << QByteArray("abc") << QStringLiteral("'abc' is not a valid integer value");
}

void tst_Request::allowsFails()
{
    QFETCH(QByteArray, limit);
    QFETCH(QString, message);
    try {
        limit::Allows(limit);
        QFAIL("no conversion error");
    } catch (const EConvertError& e) {
        QCOMPARE(e.Message(), message);
    }
}

void tst_Request::takeReply_data()
{
    QTest::addColumn<QByteArray>("arrival");
    QTest::addColumn<QByteArray>("limitText");

    QTest::newRow("two replies run together") << QByteArray("1211") << QByteArray("1211");
    QTest::newRow("kept whole, line end included") << QByteArray("7\r\n") << QByteArray("7\r\n");
    QTest::newRow("a NUL cuts the rest") << QByteArray("12") + '\0' + "99" << QByteArray("12");
    QTest::newRow("NUL first") << QByteArray(1, '\0') + "5" << QByteArray();
    QTest::newRow("nothing available") << QByteArray() << QByteArray();
}

void tst_Request::takeReply()
{
    QFETCH(QByteArray, arrival);
    QFETCH(QByteArray, limitText);
    QCOMPARE(limit::TakeReply(arrival), limitText);
}

void tst_Request::shown_data()
{
    QTest::addColumn<QByteArray>("limitText");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("short reply") << QByteArray("19") << QByteArray("19");
    QTest::newRow("32 characters fit") << QByteArray(32, '7') << QByteArray(32, '7');
    QTest::newRow("33 characters are cut with an ellipsis") << QByteArray(33, '7') << QByteArray(32, '7') + "\x85";
    QTest::newRow("a megabyte") << QByteArray(1 << 20, '1') << QByteArray(32, '1') + "\x85";
}

void tst_Request::shown()
{
    QFETCH(QByteArray, limitText);
    QFETCH(QByteArray, shown);
    QCOMPARE(limit::Shown(limitText), shown);
}

QTEST_GUILESS_MAIN(tst_Request)
#include "tst_request.moc"
