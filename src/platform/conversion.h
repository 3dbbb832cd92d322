#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>

// Whole-number conversion: leading spaces, optional sign, decimal digits or
// hexadecimal after "$", "x", "X", "0x", "0X"; nothing may follow.
// Throws EConvertError "'%s' is not a valid integer value".
std::int32_t StrToInt(QByteArrayView text);

// Decimal text of a non-negative count.
QByteArray IntToStr(qint64 value);
