// The Win32 message loop as the rules see it: tasks posted to a message-only window.
#pragma once

#include "platform/core/eventloop.h"

#include <deque>
#include <functional>

#include <windows.h>

namespace win32 {

// Posted tasks run from the thread's message loop, the one GetMessage runs
// and the one a message box's own loop runs alike, in the order posted.
class TEventLoop final : public platform::EventLoop {
public:
    TEventLoop();
    ~TEventLoop() override;
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;

    void Post(std::function<void()> task) override;

    // Runs the thread's loop until WM_QUIT; `preTranslate` sees every
    // message first and returns true for one it has handled. Returns the
    // quit code.
    static int Run(const std::function<bool(MSG&)>& preTranslate = {});

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void RunOne();

    HWND m_hwnd = nullptr;
    std::deque<std::function<void()>> m_tasks;
};

// A message-only window of the given class name whose messages go to `proc`
// with GWLP_USERDATA set to `owner`; the class is registered once.
HWND CreateMessageWindow(const wchar_t* className, WNDPROC proc, void* owner);

} // namespace win32
