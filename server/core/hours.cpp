#include "core/hours.h"

namespace relay_server {

namespace {

constexpr qint64 kSecondsPerHour = 3600;

} // namespace

qint64 HourOf(const QDateTime& time)
{
    const qint64 secs = time.toSecsSinceEpoch();
    // Floor division, so times before 1970 still fall into whole hours.
    return secs >= 0 ? secs / kSecondsPerHour : (secs - (kSecondsPerHour - 1)) / kSecondsPerHour;
}

QDateTime NextHourStart(const QDateTime& now)
{
    return QDateTime::fromSecsSinceEpoch((HourOf(now) + 1) * kSecondsPerHour, Qt::UTC);
}

} // namespace relay_server
