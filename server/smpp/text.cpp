#include "text.h"

#include "pdu.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace smpp {

namespace {

constexpr char kEscape = 0x1B;
constexpr char16_t kNone = 0xFFFF; // the ESC slot, which no character maps to

// GSM 03.38 default alphabet, by septet.
constexpr std::array<char16_t, 128> kBasic {
    u'@', u'£', u'$', u'¥', u'è', u'é', u'ù', u'ì', u'ò', u'Ç', u'\n', u'Ø', u'ø', u'\r', u'Å', u'å', //
    u'Δ', u'_', u'Φ', u'Γ', u'Λ', u'Ω', u'Π', u'Ψ', u'Σ', u'Θ', u'Ξ', kNone, u'Æ', u'æ', u'ß', u'É', //
    u' ', u'!', u'"', u'#', u'¤', u'%', u'&', u'\'', u'(', u')', u'*', u'+', u',', u'-', u'.', u'/', //
    u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7', u'8', u'9', u':', u';', u'<', u'=', u'>', u'?', //
    u'¡', u'A', u'B', u'C', u'D', u'E', u'F', u'G', u'H', u'I', u'J', u'K', u'L', u'M', u'N', u'O', //
    u'P', u'Q', u'R', u'S', u'T', u'U', u'V', u'W', u'X', u'Y', u'Z', u'Ä', u'Ö', u'Ñ', u'Ü', u'§', //
    u'¿', u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h', u'i', u'j', u'k', u'l', u'm', u'n', u'o', //
    u'p', u'q', u'r', u's', u't', u'u', u'v', u'w', u'x', u'y', u'z', u'ä', u'ö', u'ñ', u'ü', u'à', //
};

// The extension table: the septet after ESC, and its character.
constexpr std::array<std::pair<char, char16_t>, 10> kExtension { {
    { 0x0A, u'\f' },
    { 0x14, u'^' },
    { 0x28, u'{' },
    { 0x29, u'}' },
    { 0x2F, u'\\' },
    { 0x3C, u'[' },
    { 0x3D, u'~' },
    { 0x3E, u']' },
    { 0x40, u'|' },
    { 0x65, u'€' },
} };

// Each UTF-16 unit's GSM code, built once from the two tables: 0 for none,
// else 1 + the septet, with kInExtension set for an ESC pair. Searching the
// tables for every character, with a byte array each, was a tenth of the
// relay's time taking requests while it delivered.
constexpr quint16 kInExtension = 0x100;
const std::array<quint16, 0x10000>& GsmCodes()
{
    static const auto codes = [] {
        auto table = std::make_unique<std::array<quint16, 0x10000>>();
        table->fill(0);
        for (const auto& [code, ch] : kExtension)
            (*table)[ch] = quint16(kInExtension | (1 + code));
        for (int i = 0; i < int(kBasic.size()); ++i) {
            if (kBasic[i] != kNone)
                (*table)[kBasic[i]] = quint16(1 + i);
        }
        return table;
    }();
    return *codes;
}

// The septets of one character into `out`: one, ESC and one, or none (0)
// when it has no GSM code.
int GsmCode(char16_t c, char out[2])
{
    const quint16 code = GsmCodes()[c];
    if (code == 0)
        return 0;
    if (!(code & kInExtension)) {
        out[0] = char(code - 1);
        return 1;
    }
    out[0] = kEscape;
    out[1] = char((code & 0xFF) - 1);
    return 2;
}

// One character coded: its bytes and what it takes of a part (septets or UTF-16 units).
struct Token {
    char bytes[4] {};
    int size = 0;
    int cost = 0;
};

QList<Token> GsmTokens(QStringView text)
{
    QList<Token> tokens(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        Token& t = tokens[i];
        t.size = t.cost = GsmCode(text[i].unicode(), t.bytes);
    }
    return tokens;
}

QList<Token> Ucs2Tokens(QStringView text)
{
    QList<Token> tokens;
    tokens.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        Token t;
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        for (qsizetype j = i; j <= i + (pair ? 1 : 0); ++j) {
            const char16_t u = text[j].unicode();
            t.bytes[t.size++] = char(u >> 8);
            t.bytes[t.size++] = char(u & 0xFF);
            ++t.cost;
        }
        i += pair ? 1 : 0;
        tokens.append(t);
    }
    return tokens;
}

} // namespace

int GsmSeptets(QStringView text)
{
    int septets = 0;
    char code[2];
    for (QChar c : text) {
        const int n = GsmCode(c.unicode(), code);
        if (n == 0)
            return -1;
        septets += int(n);
    }
    return septets;
}

quint8 ChooseCoding(QStringView text) { return GsmSeptets(text) < 0 ? coding::kUcs2 : coding::kGsm; }

QByteArray ToGsm(QStringView text)
{
    QByteArray out;
    out.reserve(text.size());
    char code[2];
    for (QChar c : text) {
        const int n = GsmCode(c.unicode(), code);
        if (n == 0)
            out.append('?');
        else
            out.append(code, n);
    }
    return out;
}

QString FromGsm(QByteArrayView septets)
{
    QString out;
    for (qsizetype i = 0; i < septets.size(); ++i) {
        const quint8 s = quint8(septets[i]);
        if (s >= 0x80) {
            out.append(QChar(u'?'));
            continue;
        }
        if (s != quint8(kEscape)) {
            out.append(QChar(kBasic[s]));
            continue;
        }
        if (++i == septets.size())
            break;
        const quint8 e = quint8(septets[i]) & 0x7F;
        char16_t c = e == quint8(kEscape) ? u' ' : kBasic[e];
        for (const auto& [code, ch] : kExtension) {
            if (quint8(code) == e)
                c = ch;
        }
        out.append(QChar(c));
    }
    return out;
}

Result<QList<Part>> SplitText(QStringView text, quint8 reference)
{
    const bool gsm = GsmSeptets(text) >= 0;
    const QList<Token> tokens = gsm ? GsmTokens(text) : Ucs2Tokens(text);
    int cost = 0;
    for (const Token& t : tokens)
        cost += t.cost;

    const quint8 dataCoding = gsm ? coding::kGsm : coding::kUcs2;
    if (cost <= (gsm ? kSingleGsmSeptets : kSingleUcs2Units)) {
        // A token's bytes are its cost in septets, or two a UCS-2 unit.
        Part single { dataCoding, 0, QByteArray(cost * (gsm ? 1 : 2), Qt::Uninitialized), 1, 1 };
        char* out = single.shortMessage.data();
        for (const Token& t : tokens)
            out = std::copy_n(t.bytes, t.size, out);
        return QList { single };
    }

    const int capacity = gsm ? kPartGsmSeptets : kPartUcs2Units;
    QList<QByteArray> bodies { QByteArray() };
    int used = 0;
    for (const Token& t : tokens) {
        if (used + t.cost > capacity) {
            bodies.append(QByteArray());
            used = 0;
        }
        bodies.back().append(t.bytes, t.size);
        used += t.cost;
    }
    if (bodies.size() > kMaxParts)
        return Error { Fault::TooLong, "short_message" };

    QList<Part> parts;
    const int total = int(bodies.size());
    for (int i = 0; i < total; ++i) {
        // IEI 00: concatenated message, 8-bit reference; its data is ref, total, this part's number.
        const char udh[kUdhLength] { 0x05, 0x00, 0x03, char(reference), char(total), char(i + 1) };
        parts.append(Part { dataCoding, kEsmUdhi, QByteArray(udh, kUdhLength) + bodies[i], i + 1, total });
    }
    return parts;
}

int PartCount(QStringView text)
{
    const int septets = GsmSeptets(text);
    const bool gsm = septets >= 0;
    // A UCS-2 text takes as many units as it has UTF-16 units.
    if ((gsm ? septets : int(text.size())) <= (gsm ? kSingleGsmSeptets : kSingleUcs2Units))
        return 1;
    const auto& codes = GsmCodes();
    const int capacity = gsm ? kPartGsmSeptets : kPartUcs2Units;
    int parts = 1;
    int used = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        int cost = 1;
        if (gsm) {
            cost = codes[text[i].unicode()] & kInExtension ? 2 : 1;
        } else if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            cost = 2; // the pair stays whole, as in SplitText
            ++i;
        }
        if (used + cost > capacity) {
            ++parts;
            used = 0;
        }
        used += cost;
    }
    return parts > kMaxParts ? 0 : parts;
}

Result<QString> DecodeText(quint8 dataCoding, quint8 esmClass, QByteArrayView shortMessage)
{
    QByteArrayView data = shortMessage;
    if (esmClass & kEsmUdhi) {
        if (data.isEmpty() || qsizetype(quint8(data[0])) + 1 > data.size())
            return Error { Fault::TooShort, "user data header" };
        data = data.sliced(qsizetype(quint8(data[0])) + 1);
    }
    switch (dataCoding) {
    case coding::kGsm:
        return FromGsm(data);
    case coding::kUcs2: {
        if (data.size() % 2 != 0)
            return Error { Fault::BadValue, "short_message" };
        QString out(data.size() / 2, Qt::Uninitialized);
        for (qsizetype i = 0; i < out.size(); ++i)
            out[i] = QChar(char16_t((quint8(data[2 * i]) << 8) | quint8(data[2 * i + 1])));
        return out;
    }
    }
    return QString::fromLatin1(data);
}

} // namespace smpp
