// A message's text as SMS parts: the coding chosen, the text cut into parts with a concatenation header.
#pragma once

// data_coding 0 is the GSM 03.38 default alphabet, one septet per octet (unpacked, as SMPP carries it); a
// character of its extension table is ESC (0x1B) and a second septet. Any other text goes as UCS-2
// big-endian, data_coding 8. One SMS holds 140 octets: 160 septets or 70 UCS-2 units. A longer text is sent
// as parts that each start with a user data header (esm_class UDHI), 05 00 03 ref total seq: six octets,
// which leave 153 septets or 67 units per part.

#include "result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

namespace smpp {

namespace coding {
inline constexpr quint8 kGsm = 0x00;
inline constexpr quint8 kUcs2 = 0x08;
} // namespace coding

inline constexpr int kSingleGsmSeptets = 160;
inline constexpr int kSingleUcs2Units = 70;
inline constexpr int kPartGsmSeptets = 153;
inline constexpr int kPartUcs2Units = 67;
// The header counts parts in one octet.
inline constexpr int kMaxParts = 255;
inline constexpr int kUdhLength = 6;

// Septets the text takes in the GSM alphabet, extension characters counting two; -1 when a character has no
// GSM code, so the text needs UCS-2.
int GsmSeptets(QStringView text);
quint8 ChooseCoding(QStringView text);

// Unpacked septets; a character without a GSM code becomes '?'.
QByteArray ToGsm(QStringView text);
// Septets back to text; an unknown extension code reads as its base character, as the standard asks.
QString FromGsm(QByteArrayView septets);

struct Part {
    quint8 dataCoding = coding::kGsm;
    quint8 esmClass = 0; // kEsmUdhi when the text has more than one part
    QByteArray shortMessage; // the header, when there is one, and the coded text
    int number = 1; // from 1
    int total = 1;
};

// The text as parts, all under one reference. An extension character or a surrogate pair never straddles
// two parts. Refused only when it would take more than 255 parts.
Result<QList<Part>> SplitText(QStringView text, quint8 reference);
// How many parts SplitText cuts the text into, without coding them (a relay counts every request it takes);
// 0 when SplitText refuses it.
int PartCount(QStringView text);

// The text of a short_message, its user data header skipped when esm_class has UDHI. Codings other than GSM
// and UCS-2 are read as Latin-1, which is what data_coding 3 is and the best guess for the rest.
Result<QString> DecodeText(quint8 dataCoding, quint8 esmClass, QByteArrayView shortMessage);

} // namespace smpp
