// The one Windows-1251 table against Qt's ICU-backed codec, through the Qt backend's edge.
#include "platform/qt/qttext.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <QTest>

// One pass checks decoding of the 256 byte values, the other checks which characters each side can
// encode.
class tst_Icu1251 : public QObject {
    Q_OBJECT

private slots:
    void everyByteDecodesAsIcuDoes();
    void encodableExactlyWhereIcuEncodes();
};

void tst_Icu1251::everyByteDecodesAsIcuDoes()
{
    // Each position holds its own value, so the index of a mismatch is also the byte that went
    // wrong.
    std::string all(256, '\0');
    for (int b = 0; b < 256; ++b)
        all[std::size_t(b)] = char(b);
    QStringDecoder icu("windows-1251");
    QVERIFY(icu.isValid());
    const QString expected = icu.decode(QByteArrayView(all.data(), qsizetype(all.size())));
    QVERIFY(!icu.hasError());
    QCOMPARE(qtext::Decode(all), expected);
    QVERIFY(qtext::Encode(expected) == all); // 0x98 included
}

void tst_Icu1251::encodableExactlyWhereIcuEncodes()
{
    int disagreements = 0;
    for (char32_t u = 1; u < 0x10000; ++u) {
        const QChar c { char16_t(u) };
        if (c.isSurrogate())
            continue;
        // A new encoder for each character, because hasError stays set after a failure and would
        // spoil the later answers.
        QStringEncoder icu("windows-1251");
        const QByteArray bytes = icu.encode(QStringView(&c, 1));
        Q_UNUSED(bytes);
        const bool icuCan = !icu.hasError();
        // The increment runs only on a mismatch, so the count covers them all while the warnings
        // stop after five.
        if (qtext::CanEncode(c) != icuCan && disagreements++ < 5)
            qWarning("U+%04X: table %d, ICU %d", unsigned(u), qtext::CanEncode(c), icuCan);
    }
    QCOMPARE(disagreements, 0);
}

QTEST_GUILESS_MAIN(tst_Icu1251)
#include "tst_icu1251.moc"
