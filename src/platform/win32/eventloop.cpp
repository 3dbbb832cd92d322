#include "platform/win32/eventloop.h"

#include <cstdio>

namespace win32 {
namespace {

constexpr UINT kRunTask = WM_APP + 1;

} // namespace

HWND CreateMessageWindow(const wchar_t* className, WNDPROC proc, void* owner)
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc {};
    if (!GetClassInfoExW(instance, className, &wc)) {
        wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = proc;
        wc.hInstance = instance;
        wc.lpszClassName = className;
        RegisterClassExW(&wc);
    }
    HWND hwnd = CreateWindowExW(0, className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
    return hwnd;
}

TEventLoop::TEventLoop()
    : m_hwnd(CreateMessageWindow(L"TarvingoEventLoop", WindowProc, this))
{
    platform::SetEventLoop(this);
}

TEventLoop::~TEventLoop()
{
    platform::SetEventLoop(nullptr);
    SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
    DestroyWindow(m_hwnd);
}

void TEventLoop::Post(std::function<void()> task)
{
    m_tasks.push_back(std::move(task));
    // One message per task: a task that opens a box runs the next one from
    // the box's loop, as a queued event would have been.
    PostMessageW(m_hwnd, kRunTask, 0, 0);
}

void TEventLoop::RunOne()
{
    if (m_tasks.empty())
        return;
    std::function<void()> task = std::move(m_tasks.front());
    m_tasks.pop_front();
    try {
        task();
    } catch (...) {
        // A task runs handlers through the error report; nothing may cross
        // the system's code.
        std::fputs("a posted task raised\n", stderr);
    }
}

LRESULT CALLBACK TEventLoop::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<TEventLoop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == kRunTask && self) {
        self->RunOne();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

int TEventLoop::Run(const std::function<bool(MSG&)>& preTranslate)
{
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (preTranslate && preTranslate(msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return int(msg.wParam);
}

} // namespace win32
