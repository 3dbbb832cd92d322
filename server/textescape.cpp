#include "textescape.h"

namespace relay_server {

void AppendHexEscape(QString& out, char16_t c)
{
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    out += u"\\x";
    out += QChar(kDigits[(c >> 4) & 0xf]);
    out += QChar(kDigits[c & 0xf]);
}

QString EscapeLogText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == u'\\')
            out += u"\\\\";
        else if (IsControl(c.unicode()))
            AppendHexEscape(out, c.unicode());
        else
            out += c;
    }
    return out;
}

} // namespace relay_server
