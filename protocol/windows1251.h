// Windows-1251, the one code page of the program and the relay: texts on the
// wire and in files are bytes in it; each toolkit converts at its edge.
#pragma once

#include <string>
#include <string_view>

// A fixed table rather than a toolkit's codec, so the result never depends on
// which converters a build carries; the tests check it against ICU on all 256
// bytes. Every byte value round-trips (0x98, which has no letter, maps to
// U+0098 as ICU does).
namespace windows1251 {

std::u16string Decode(std::string_view bytes);
// Characters the code page cannot hold become '?'; callers keep them out of
// fields first (CanEncode), so this never happens for what a window shows.
std::string Encode(std::u16string_view text);
bool CanEncode(char16_t c);

// The same without an allocation, for a toolkit string made to size:
// `out` holds exactly bytes.size() (text.size()) units.
void DecodeInto(std::string_view bytes, char16_t* out);
void EncodeInto(std::u16string_view text, char* out);

} // namespace windows1251
