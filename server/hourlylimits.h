// The hourly limit: requests counted per client and clock hour.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>

namespace relay_server {

// The start of the clock hour (UTC) after the one `now` falls in.
QDateTime NextHourStart(const QDateTime& now);

// Requests accepted per client in the current clock hour (UTC).
class HourlyLimits {
public:
    explicit HourlyLimits(int limit)
        : m_limit(limit)
    {
    }

    // Free messages left for the client at `now`.
    int Remaining(const QString& client, const QDateTime& now);
    // Counts one request when the client has one left; false when it has none.
    bool Take(const QString& client, const QDateTime& now);

private:
    void TurnTo(const QDateTime& now);

    int m_limit;
    qint64 m_hour = -1;
    QHash<QString, int> m_counts;
};

} // namespace relay_server
