// A count key's counts as the store last gave them, for the hours requests are counted in.
#pragma once

#include <QtGlobal>

namespace relay_server {

// What requests are counted against while the store cannot answer: the
// counts of this hour and the one before, by HourOf().
class KnownCount {
public:
    // 0 when none is known.
    int In(qint64 hour) const { return m_hours[0] == hour ? m_counts[0] : m_hours[1] == hour ? m_counts[1] : 0; }

    // Requests are counted in this hour, or the one before just as it
    // turned: a later hour takes the place of the older of the two, and an
    // hour older than both (a journal's entry from long ago written into
    // the store) is no use to any request to come.
    void Set(qint64 hour, int count)
    {
        int slot = m_hours[0] == hour ? 0 : m_hours[1] == hour ? 1 : -1;
        if (slot < 0) {
            slot = m_hours[0] < m_hours[1] ? 0 : 1;
            if (m_hours[slot] > hour)
                return;
        }
        m_hours[slot] = hour;
        m_counts[slot] = count;
    }

    // Whether both hours are before `hour`.
    bool Before(qint64 hour) const { return m_hours[0] < hour && m_hours[1] < hour; }

private:
    qint64 m_hours[2] = { -1, -1 };
    int m_counts[2] = {};
};

} // namespace relay_server
