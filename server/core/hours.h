// Clock hours (UTC): the unit an address's count is kept in.
#pragma once

#include <QDateTime>

namespace relay_server {

// The clock hour a moment falls in, as whole hours since 1970.
qint64 HourOf(const QDateTime& time);

// The start of the clock hour (UTC) after the one `now` falls in.
QDateTime NextHourStart(const QDateTime& now);

} // namespace relay_server
