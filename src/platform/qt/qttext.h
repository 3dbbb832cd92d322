// The Qt backend's edge: Windows-1251 bytes and UTF-8 texts to and from QString, and the Qt loop behind the rules.
#pragma once

#include <QString>
#include <QStringView>
#include <string>
#include <string_view>
#include <vector>

namespace qtext {

// Windows-1251 bytes, through the one codec.
QString Decode(std::string_view bytes);
std::string Encode(QStringView text);
bool CanEncode(QChar c);

// Box texts and messages.
inline QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Makes the Qt event loop the one the rules post to, and the application's
// file the one box titles come from. Every element, the boxes and the socket
// call it, so no Qt program can forget it; it does its work once, once the
// application object exists.
void UseQtEventLoop();

} // namespace qtext
