// Control characters in outside text, written so that they can neither break a line nor reach a terminal raw.
#pragma once

#include <QString>

namespace relay_server {

// U+0000 to U+001F, U+007F and U+0080 to U+009F: what C, terminals and line
// splitters of any language (Python's splitlines splits on VT, FF and U+0085)
// may take for a command or a line end.
constexpr bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Appends `c` as \xHH, two lower-case hex digits.
void AppendHexEscape(QString& out, char16_t c);

// Client text for a log line, decoded first: a backslash as \\ and every
// control character as \xHH, so a line shows what was sent and nothing else.
QString EscapeLogText(const QString& text);

// A spool field: as for the log, and tab, CR and LF as \t, \r and \n, so a
// field can never break its line or its column, whoever splits the lines.
QString EscapeField(const QString& field);

} // namespace relay_server
