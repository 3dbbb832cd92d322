#include "core/clock.h"

#include <QTimer>
#include <algorithm>
#include <chrono>

namespace relay_server {

namespace {

// Qt's timers run on the monotonic clock, which stands still while the
// machine sleeps and ignores a change of the system time. Looking at the
// wall clock again at least this often keeps a call within this much of its
// moment either way.
constexpr std::chrono::milliseconds kLookAgain { 60000 };

} // namespace

void SystemClock::CallAt(const QDateTime& when, QObject* context, std::function<void()> due) const
{
    const std::chrono::milliseconds left { NowUtc().msecsTo(when) };
    if (left <= std::chrono::milliseconds::zero()) {
        QTimer::singleShot(0, context, std::move(due));
        return;
    }
    QTimer::singleShot(std::min(left, kLookAgain), Qt::PreciseTimer, context,
        [this, when, context, due = std::move(due)]() mutable { CallAt(when, context, std::move(due)); });
}

} // namespace relay_server
