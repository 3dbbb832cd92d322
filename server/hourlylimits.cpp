#include "hourlylimits.h"

#include <algorithm>

namespace relay_server {

namespace {

constexpr qint64 kSecondsPerHour = 3600;

qint64 HourOf(const QDateTime& time)
{
    const qint64 secs = time.toSecsSinceEpoch();
    // Floor division, so times before 1970 still fall into whole hours.
    return secs >= 0 ? secs / kSecondsPerHour : (secs - (kSecondsPerHour - 1)) / kSecondsPerHour;
}

} // namespace

QDateTime NextHourStart(const QDateTime& now)
{
    return QDateTime::fromSecsSinceEpoch((HourOf(now) + 1) * kSecondsPerHour, Qt::UTC);
}

void HourlyLimits::TurnTo(const QDateTime& now)
{
    const qint64 hour = HourOf(now);
    if (hour != m_hour) {
        // Every count belongs to the hour just gone; dropping them all also
        // keeps the table from growing with clients seen long ago.
        m_counts.clear();
        m_hour = hour;
    }
}

int HourlyLimits::Remaining(const QString& client, const QDateTime& now)
{
    TurnTo(now);
    return std::max(0, m_limit - m_counts.value(client, 0));
}

bool HourlyLimits::Take(const QString& client, const QDateTime& now)
{
    if (Remaining(client, now) == 0)
        return false;
    ++m_counts[client];
    return true;
}

} // namespace relay_server
