// Where the relay learns the time and waits for a moment.
#pragma once

// An interface so that tests put in a clock they turn by hand.

#include <QDateTime>
#include <functional>

class QObject;

namespace relay_server {

class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime NowUtc() const = 0;
    // Calls `due` once, in the event loop, when NowUtc() has reached `when`;
    // not at all once `context` is gone.
    virtual void CallAt(const QDateTime& when, QObject* context, std::function<void()> due) const = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime NowUtc() const override { return QDateTime::currentDateTimeUtc(); }
    void CallAt(const QDateTime& when, QObject* context, std::function<void()> due) const override;
};

} // namespace relay_server
