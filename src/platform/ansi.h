#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// Windows-1251, the program's one code page: texts are bytes in it, the
// widgets hold QString. Every byte value round-trips (0x98 included).
namespace ansi {

QString Decode(QByteArrayView bytes);
// Characters the code page cannot hold become '?'; callers keep them out of
// fields first (CanEncode), so this never happens for what a window shows.
QByteArray Encode(QStringView text);
bool CanEncode(QChar c);

} // namespace ansi
