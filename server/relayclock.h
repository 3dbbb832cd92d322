#pragma once

#include <QDateTime>

namespace relay_server {

// Where the relay learns the time; tests put in a clock they can turn.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime NowUtc() const = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime NowUtc() const override { return QDateTime::currentDateTimeUtc(); }
};

} // namespace relay_server
