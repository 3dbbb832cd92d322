// Windows-1251, the one code page of the program and the relay: texts on the
// wire and in files are bytes in it.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// A fixed table rather than Qt's ICU-backed codec, so the result never
// depends on which converters a Qt build carries; the tests check it
// against ICU on all 256 bytes. Every byte value round-trips (0x98, which
// has no letter, maps to U+0098 as ICU does).
namespace windows1251 {

QString Decode(QByteArrayView bytes);
// Characters the code page cannot hold become '?'; callers keep them out of
// fields first (CanEncode), so this never happens for what a window shows.
QByteArray Encode(QStringView text);
bool CanEncode(QChar c);

} // namespace windows1251
