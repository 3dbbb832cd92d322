// Whole-number conversion (StrToInt), decimal text, and how long values are quoted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Whole-number conversion: leading spaces, optional sign, decimal digits or
// hexadecimal after "$", "x", "X", "0x", "0X"; nothing may follow.
// Throws EConvertError "'%s' is not a valid integer value", the value cut
// as Elided() does.
std::int32_t StrToInt(std::string_view text);

// A value as a label or an error quotes it: whole up to 32 characters,
// otherwise its first 32 and "…", so a huge value cannot stall or widen
// what shows it. Windows-1251 bytes in and out.
std::string Elided(std::string_view text);

// Decimal text of a non-negative count.
std::string IntToStr(std::int64_t value);
