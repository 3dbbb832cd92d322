// Whole-number conversion (StrToInt), decimal text, and how long values are quoted.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>

// Whole-number conversion: leading spaces, optional sign, decimal digits or
// hexadecimal after "$", "x", "X", "0x", "0X"; nothing may follow.
// Throws EConvertError "'%s' is not a valid integer value", the value cut
// as Elided() does.
std::int32_t StrToInt(QByteArrayView text);

// A value as a label or an error quotes it: whole up to 32 characters,
// otherwise its first 32 and "…", so a huge value cannot stall or widen
// what shows it.
QByteArray Elided(QByteArrayView text);

// Decimal text of a non-negative count.
QByteArray IntToStr(qint64 value);
