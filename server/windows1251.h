#pragma once

#include <QByteArrayView>
#include <QString>

namespace relay_server {

// Windows-1251 to Unicode by a fixed table, so the spool does not depend on
// which converters the Qt build carries. 0x98, unassigned, maps to U+0098
// as ICU does.
QString DecodeWindows1251(QByteArrayView bytes);

} // namespace relay_server
