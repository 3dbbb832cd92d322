#include "platform/core/conversion.h"
#include "platform/core/errorreport.h"
#include "platform/core/errors.h"

#include <QTest>

#include <climits>

class tst_Conversion : public QObject {
    Q_OBJECT

private slots:
    void accepts_data();
    void accepts();
    void rejects_data();
    void rejects();
    void fullStop_data();
    void fullStop();
};

void tst_Conversion::accepts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("value");

    QTest::newRow("plain") << QByteArray("42") << 42;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("leading spaces") << QByteArray("  42") << 42;
    QTest::newRow("plus") << QByteArray("+7") << 7;
    QTest::newRow("minus") << QByteArray("-7") << -7;
    QTest::newRow("spaces then sign") << QByteArray("  -5") << -5;
    QTest::newRow("leading zeros") << QByteArray("007") << 7;
    QTest::newRow("dollar hex") << QByteArray("$ff") << 255;
    QTest::newRow("x hex") << QByteArray("x1A") << 26;
    QTest::newRow("X hex") << QByteArray("X1a") << 26;
    QTest::newRow("0x hex") << QByteArray("0x10") << 16;
    QTest::newRow("0X hex") << QByteArray("0X10") << 16;
    QTest::newRow("signed hex") << QByteArray("-$10") << -16;
    QTest::newRow("largest positive hex") << QByteArray("$7FFFFFFF") << INT_MAX;
    QTest::newRow("top bit hex") << QByteArray("$80000000") << INT_MIN;
    QTest::newRow("all bits hex") << QByteArray("0xFFFFFFFF") << -1;
    QTest::newRow("smallest decimal") << QByteArray("-2147483648") << INT_MIN;
    QTest::newRow("largest decimal") << QByteArray("2147483647") << INT_MAX;
}

void tst_Conversion::accepts()
{
    QFETCH(QByteArray, text);
    QFETCH(int, value);
    QCOMPARE(StrToInt(text), value);
}

void tst_Conversion::rejects_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");

    const auto row = [](const char* name, const QByteArray& text) {
        QTest::newRow(name) << text << QStringLiteral("'%1' is not a valid integer value").arg(QLatin1String(text));
    };
    row("empty", "");
    row("spaces only", "   ");
    row("sign only", "-");
    row("above the range", "2147483648");
    row("below the range", "-2147483649");
    row("hex wider than 32 bits", "$100000000");
    row("0x without digits", "0x");
    row("dollar without digits", "$");
    row("trailing line end", "7\r\n");
    row("trailing space", "7 ");
    row("space inside", "1 2");
    row("two signs", "--1");
    row("leading tab", "\t5");
    row("hex digit in decimal", "12a");
    row("non-hex after dollar", "$fg");
    QTest::newRow("Cyrillic text, shown as such")
        << QByteArray("\xE0\xE1") << QStringLiteral("'аб' is not a valid integer value");
    // A long value is quoted as its first 32 characters and "…", so a
    // broken server's megabyte neither stalls nor widens the report.
    const QByteArray digits32(32, '7');
    row("32 characters stay whole", digits32);
    QTest::newRow("33 characters are cut")
        << digits32 + "8" << QStringLiteral("'%1…' is not a valid integer value").arg(QLatin1String(digits32));
    QTest::newRow("a megabyte is cut") << QByteArray(
        1 << 20, '9') << QStringLiteral("'%1…' is not a valid integer value").arg(QString(32, QLatin1Char('9')));
}

void tst_Conversion::rejects()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    try {
        const int value = StrToInt(text);
        QFAIL(qPrintable(QStringLiteral("converted to %1").arg(value)));
    } catch (const EConvertError& e) {
        QCOMPARE(e.Message(), message);
    }
}

void tst_Conversion::fullStop_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");

    QTest::newRow("letter gets one") << QStringLiteral("x") << QStringLiteral("x.");
    QTest::newRow("full stop kept") << QStringLiteral("x.") << QStringLiteral("x.");
    QTest::newRow("exclamation sorts below") << QStringLiteral("x!") << QStringLiteral("x!");
    QTest::newRow("closing bracket sorts below") << QStringLiteral("(x)") << QStringLiteral("(x)");
    QTest::newRow("quote sorts below") << QStringLiteral("Windows socket error: x (1), on API 'connect'")
                                       << QStringLiteral("Windows socket error: x (1), on API 'connect'");
    QTest::newRow("digit sorts above") << QStringLiteral("Asynchronous socket error 10061")
                                       << QStringLiteral("Asynchronous socket error 10061.");
    QTest::newRow("slash sorts above") << QStringLiteral("a/") << QStringLiteral("a/.");
    QTest::newRow("Cyrillic letter") << QStringLiteral("ошибка") << QStringLiteral("ошибка.");
    QTest::newRow("empty stays empty") << QString() << QString();
}

void tst_Conversion::fullStop()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(platform::WithFullStop(message), shown);
}

QTEST_GUILESS_MAIN(tst_Conversion)
#include "tst_conversion.moc"
