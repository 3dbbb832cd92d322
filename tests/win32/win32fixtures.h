// What the Win32 backend's tests share: pumping the message loop until something holds, a box recorder, a parent
// window.
#pragma once

#include "platform/core/messagebox.h"
#include "platform/win32/elements.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

namespace win32test {

// Serves the thread's messages until `done` holds or `ms` pass; false on time-out.
inline bool PumpUntil(const std::function<bool()>& done, int ms = 10000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

// Stands in for every box and records it; the box "closes" at once.
class BoxRecorder final : public platform::MessageBoxSeam {
public:
    BoxRecorder() { platform::SetMessageBoxSeam(this); }
    ~BoxRecorder() override { platform::SetMessageBoxSeam(nullptr); }
    void Show(const platform::BoxRequest& box) override { boxes.push_back(box); }
    std::vector<platform::BoxRequest> boxes;
};

// A hidden top-level window that routes its elements' notifications, as the
// main window does.
class Parent {
public:
    Parent()
    {
        WNDCLASSW wc {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"Win32TestParent";
        wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        RegisterClassW(&wc);
        hwnd = CreateWindowExW(0, L"Win32TestParent", L"test", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
            wc.hInstance, nullptr);
    }
    ~Parent() { DestroyWindow(hwnd); }
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;
    HWND hwnd;

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
    {
        if (LRESULT result = 0; win32::RouteToElement(msg, wParam, lParam, result))
            return result;
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
};

// A fresh empty folder under the system's temporary folder, removed with
// what it holds.
class TempDir {
public:
    TempDir()
    {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        for (int i = 0;; ++i) {
            path = std::wstring(base) + L"tarvingo-test-" + std::to_wstring(GetCurrentProcessId()) + L"-"
                + std::to_wstring(i);
            if (CreateDirectoryW(path.c_str(), nullptr))
                break;
        }
    }
    ~TempDir()
    {
        for (const std::wstring& name : Names()) {
            const std::wstring file = path + L"\\" + name;
            SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(file.c_str());
        }
        RemoveDirectoryW(path.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::vector<std::wstring> Names() const
    {
        std::vector<std::wstring> out;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &data);
        if (h == INVALID_HANDLE_VALUE)
            return out;
        do {
            const std::wstring name = data.cFileName;
            if (name != L"." && name != L"..")
                out.push_back(name);
        } while (FindNextFileW(h, &data));
        FindClose(h);
        return out;
    }

    std::wstring path;
};

} // namespace win32test
