// The one thing the rules need of a backend's message loop: run a task later.
#pragma once

#include <functional>

namespace platform {

// The backend's message loop. Post runs `task` from the loop once the
// handler that posted it has returned (never inside Post); tasks run in the
// order they were posted.
class EventLoop {
public:
    virtual ~EventLoop() = default;
    virtual void Post(std::function<void()> task) = 0;
};

// The backend sets its loop at start-up (a test sets its own); nullptr
// clears it. Without a loop a posted task is dropped, with a warning.
void SetEventLoop(EventLoop* loop);
void Post(std::function<void()> task);

} // namespace platform
