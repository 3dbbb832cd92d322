// An event loop for plain tests: posted tasks wait until the test runs them.
#pragma once

#include "platform/core/eventloop.h"

#include <deque>
#include <functional>

// Set as the rules' loop for its lifetime. RunPending() runs what was posted,
// and what those tasks post in turn, as the real loop would.
class TestLoop final : public platform::EventLoop {
public:
    TestLoop() { platform::SetEventLoop(this); }
    ~TestLoop() override { platform::SetEventLoop(nullptr); }
    TestLoop(const TestLoop&) = delete;
    TestLoop& operator=(const TestLoop&) = delete;

    void Post(std::function<void()> task) override { m_tasks.push_back(std::move(task)); }

    void RunPending()
    {
        while (!m_tasks.empty()) {
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            task();
        }
    }
    std::size_t PendingCount() const { return m_tasks.size(); }

private:
    std::deque<std::function<void()>> m_tasks;
};
