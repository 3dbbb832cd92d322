#include "textescape.h"

#include <algorithm>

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
    // Most text needs nothing escaped (a recipient is digits): shared, not copied.
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return c == u'\\' || IsControl(c.unicode()); }))
        return text;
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
