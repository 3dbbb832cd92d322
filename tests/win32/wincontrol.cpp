// The end-to-end test's eyes and hands inside Wine: reads the program's controls and presses its message boxes.
//
//   wincontrol state     one JSON line: the window's title and client origin,
//                        every element's text, enabled and visible state,
//                        ListBox1's entries, and the open message boxes
//   wincontrol press     presses OK on the newest message box; prints its text
//   wincontrol close     asks the window to close, as its close button does
//   wincontrol keep N    stays up N seconds, so the prefix's own processes do
//                        not stop and start again between the tests' programs
//   wincontrol desktop   makes a window, which starts the prefix's desktop
#include "controlids.h"
#include "layout.h"
#include "platform/win32/wintext.h"

#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

namespace {

std::string Json(const std::wstring& text)
{
    const std::string utf8 = win32::Utf8FromWide(text);
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::wstring TextOf(HWND hwnd)
{
    // WM_GETTEXT crosses processes; a time-out keeps a hung program from hanging the test.
    wchar_t buffer[4096] = {};
    DWORD_PTR n = 0;
    SendMessageTimeoutW(
        hwnd, WM_GETTEXT, std::size(buffer), reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 2000, &n);
    return std::wstring(buffer, std::size_t(n));
}

DWORD ProcessOf(HWND hwnd)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    return pid;
}

// The program's open boxes, the newest first (the order of the z-order).
std::vector<HWND> Boxes(HWND form)
{
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search { ProcessOf(form), {} };
    EnumWindows(
        [](HWND hwnd, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            wchar_t cls[32] = {};
            GetClassNameW(hwnd, cls, int(std::size(cls)));
            if (std::wstring(cls) == L"#32770" && IsWindowVisible(hwnd) && ProcessOf(hwnd) == s->pid)
                s->found.push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// MessageBox's text and icon controls, as Windows and Wine number them.
constexpr int kBoxText = 0xFFFF;
constexpr int kBoxIcon = 0x0440;

int State(HWND form)
{
    std::string out = "{\"title\":" + Json(TextOf(form));
    POINT origin { 0, 0 };
    ClientToScreen(form, &origin);
    out += ",\"origin\":[" + std::to_string(origin.x) + "," + std::to_string(origin.y) + "]";
    out += ",\"elements\":{";
    bool first = true;
    for (const layout::Element& row : layout::Elements()) {
        HWND e = GetDlgItem(form, ControlIdOf(row.name));
        if (!e)
            continue;
        RECT r;
        GetWindowRect(e, &r);
        MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&r), 2);
        out += std::string(first ? "" : ",") + "\"" + row.name + "\":{\"text\":" + Json(TextOf(e)) + ",\"enabled\":"
            + (IsWindowEnabled(e) ? "true" : "false") + ",\"visible\":" + (IsWindowVisible(e) ? "true" : "false")
            + ",\"rect\":[" + std::to_string(r.left) + "," + std::to_string(r.top) + ","
            + std::to_string(r.right - r.left) + "," + std::to_string(r.bottom - r.top) + "]}";
        first = false;
    }
    out += "},\"items\":[";
    HWND list = GetDlgItem(form, ControlIdOf("ListBox1"));
    const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        wchar_t item[1024] = {};
        SendMessageW(list, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(item));
        out += std::string(i ? "," : "") + Json(item);
    }
    out += "],\"selected\":" + std::to_string(int(SendMessageW(list, LB_GETCURSEL, 0, 0)));
    out += ",\"boxes\":[";
    first = true;
    for (HWND box : Boxes(form)) {
        out += std::string(first ? "" : ",") + "{\"title\":" + Json(TextOf(box))
            + ",\"text\":" + Json(TextOf(GetDlgItem(box, kBoxText))) + ",\"icon\":"
            + (GetDlgItem(box, kBoxIcon) && IsWindowVisible(GetDlgItem(box, kBoxIcon)) ? "true" : "false") + "}";
        first = false;
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
    return 0;
}

int Press(HWND form)
{
    const std::vector<HWND> boxes = Boxes(form);
    if (boxes.empty()) {
        std::fprintf(stderr, "wincontrol: no box is open\n");
        return 1;
    }
    HWND box = boxes.front();
    std::printf("%s\n", Json(TextOf(GetDlgItem(box, kBoxText))).c_str());
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "desktop") {
        DestroyWindow(CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr));
        return 0;
    }
    if (command == "keep") {
        Sleep(DWORD(argc > 2 ? std::atoi(argv[2]) : 60) * 1000);
        return 0;
    }
    HWND form = FindWindowW(L"TForm1", nullptr);
    if (!form) {
        std::fprintf(stderr, "wincontrol: the window is not there\n");
        return 2;
    }
    if (command == "state")
        return State(form);
    if (command == "press")
        return Press(form);
    if (command == "close") {
        PostMessageW(form, WM_CLOSE, 0, 0);
        return 0;
    }
    std::fprintf(stderr, "usage: wincontrol state|press|close|keep N|desktop\n");
    return 2;
}
