/*
 * Converts between UTF-8 and UTF-16 by decoding one code point at a time and appending it in the
 * other encoding. Ill-formed sequences and lone surrogates are replaced by U+FFFD and the scan
 * goes on. Windows-1251 text goes through UTF-16 on its way to UTF-8.
 */
#include "platform/core/text.h"

#include "protocol/windows1251.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out += char16_t(c);
    } else {
        // Twenty bits remain, split ten and ten: U+1F600 leaves 0xF600, which gives 0xD83D and
        // 0xDE00.
        c -= 0x10000;
        out += char16_t(0xD800 + (c >> 10));
        out += char16_t(0xDC00 + (c & 0x3FF));
    }
}

} // namespace

std::u16string Utf16FromUtf8(std::string_view utf8)
{
    std::u16string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        int more = 0;
        char32_t c = 0;
        char32_t least = 0; // the smallest value this length may carry
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            more = 1, c = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2, c = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3, c = lead & 0x07, least = 0x10000;
        } else {
            out += char16_t(kReplacement);
            ++i;
            continue;
        }
        // j stops at the first byte that is not a continuation and the scan resumes there, so a
        // sequence cut short does not swallow the character after it: E2 82 41 gives U+FFFD and
        // "A".
        std::size_t j = i + 1;
        for (; more > 0 && j < utf8.size(); --more, ++j) {
            const auto b = static_cast<unsigned char>(utf8[j]);
            if ((b & 0xC0) != 0x80)
                break;
            c = (c << 6) | (b & 0x3F);
        }
        // Rejects a sequence cut short, an overlong form, a value past the Unicode range and an
        // encoded surrogate. C0 80, for one, decodes to 0, below the least value 0x80 for two
        // bytes.
        const bool bad = more > 0 || c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
        AppendUtf16(out, bad ? kReplacement : c);
        i = j;
    }
    return out;
}

std::string Utf8FromUtf16(std::u16string_view utf16)
{
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string Utf8FromWindows1251(std::string_view bytes) { return Utf8FromUtf16(windows1251::Decode(bytes)); }

} // namespace platform
