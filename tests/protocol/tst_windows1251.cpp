// The one Windows-1251 table against Qt's ICU-backed codec.
#include "protocol/windows1251.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <QTest>

class tst_Windows1251 : public QObject {
    Q_OBJECT

private slots:
    void everyByteDecodesAsIcuDoes();
    void encodableExactlyWhereIcuEncodes();
};

void tst_Windows1251::everyByteDecodesAsIcuDoes()
{
    QByteArray all(256, Qt::Uninitialized);
    for (int b = 0; b < 256; ++b)
        all[b] = char(b);
    QStringDecoder icu("windows-1251");
    QVERIFY(icu.isValid());
    const QString expected = icu.decode(all);
    QVERIFY(!icu.hasError());
    QCOMPARE(windows1251::Decode(all), expected);
    QCOMPARE(windows1251::Encode(expected), all); // 0x98 included
}

void tst_Windows1251::encodableExactlyWhereIcuEncodes()
{
    int disagreements = 0;
    for (char32_t u = 1; u < 0x10000; ++u) {
        const QChar c { char16_t(u) };
        if (c.isSurrogate())
            continue;
        QStringEncoder icu("windows-1251");
        const QByteArray bytes = icu.encode(QStringView(&c, 1));
        Q_UNUSED(bytes);
        const bool icuCan = !icu.hasError();
        if (windows1251::CanEncode(c) != icuCan && disagreements++ < 5)
            qWarning("U+%04X: table %d, ICU %d", unsigned(u), windows1251::CanEncode(c), icuCan);
    }
    QCOMPARE(disagreements, 0);
}

QTEST_GUILESS_MAIN(tst_Windows1251)
#include "tst_windows1251.moc"
