#include "core/textescape.h"

#include <algorithm>

namespace relay_server {

namespace {

enum class Escapes {
    Log, // a backslash and controls as \xHH
    Field, // also tab, CR and LF by name, as a spool reader expects them
};

QString Escape(const QString& text, Escapes style)
{
    // Most text needs nothing escaped (a recipient is digits): shared, not copied.
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return c == u'\\' || IsControl(c.unicode()); }))
        return text;
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\\')
            out += u"\\\\";
        else if (style == Escapes::Field && u == u'\t')
            out += u"\\t";
        else if (style == Escapes::Field && u == u'\r')
            out += u"\\r";
        else if (style == Escapes::Field && u == u'\n')
            out += u"\\n";
        else if (IsControl(u))
            AppendHexEscape(out, u);
        else
            out += c;
    }
    return out;
}

} // namespace

void AppendHexEscape(QString& out, char16_t c)
{
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    out += u"\\x";
    out += QChar(kDigits[(c >> 4) & 0xf]);
    out += QChar(kDigits[c & 0xf]);
}

QString EscapeLogText(const QString& text) { return Escape(text, Escapes::Log); }

QString EscapeField(const QString& field) { return Escape(field, Escapes::Field); }

} // namespace relay_server
