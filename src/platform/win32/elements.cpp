/*
 * Wraps Win32 child controls in objects and carries messages both ways between them. An object
 * registers itself under its window handle; the parent's window procedure hands notifications and
 * colour requests to RouteToElement, which finds the object and calls its Command or Colours.
 * Edits and list boxes also replace their control's window procedure, so messages sent to the
 * control itself reach Subclassed first and go on to the original procedure through Default. Byte
 * strings are converted to UTF-16 on the way into a control and back on the way out.
 */
#include "platform/win32/elements.h"

#include "platform/core/errorreport.h"
#include "platform/win32/wintext.h"

#include <algorithm>
#include <unordered_map>

namespace win32 {
namespace {

// Every element by its control. A window property would do, but under Wine
// each lookup is a call to the server, and every message a subclassed
// control gets looks its element up: 100,000 entries into the list took
// seconds that way.
std::unordered_map<HWND, TControl*>& Registry()
{
    static std::unordered_map<HWND, TControl*> registry;
    return registry;
}

// COLORREF keeps red in the lowest byte, so the bytes change places: 0x112233 becomes 0x332211.
COLORREF FromRgb(std::uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// The window's own background, which labels and pictures show through.
HBRUSH ParentBrush(HWND control)
{
    // Read from the parent's window class, so the class keeps the brush and callers must not
    // delete it. Null when the class has none.
    return reinterpret_cast<HBRUSH>(GetClassLongPtrW(GetParent(control), GCLP_HBRBACKGROUND));
}

std::wstring WindowText(HWND hwnd)
{
    // The length leaves out the closing NUL that GetWindowTextW writes, hence the extra place; the
    // resize then cuts to what was really copied. "abc" takes a buffer of 4 and ends at 3.
    std::wstring text(std::size_t(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(std::size_t(GetWindowTextW(hwnd, text.data(), int(text.size()))));
    return text;
}

bool IsLineBreak(wchar_t c) { return c == L'\r' || c == L'\n'; }

} // namespace

TControl::TControl(HWND parent, int id, const wchar_t* className, DWORD style, DWORD exStyle, const RECT& place)
    : m_hwnd(CreateWindowExW(exStyle, className, L"", WS_CHILD | WS_CLIPSIBLINGS | style, place.left, place.top,
        place.right - place.left, place.bottom - place.top, parent, reinterpret_cast<HMENU>(INT_PTR(id)),
        GetModuleHandleW(nullptr), nullptr))
{
    Registry()[m_hwnd] = this;
}

TControl::~TControl()
{
    // The original procedure must be back before the entry goes and the window is destroyed.
    // Otherwise the last messages, WM_DESTROY and WM_NCDESTROY among them, would find no element
    // in SubclassProc and end in DefWindowProcW, and the control class could not clean up after
    // itself.
    if (m_original)
        SetWindowLongPtrW(m_hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_original));
    Registry().erase(m_hwnd);
    DestroyWindow(m_hwnd);
}

TControl* TControl::FromHandle(HWND hwnd)
{
    const auto it = Registry().find(hwnd);
    return it == Registry().end() ? nullptr : it->second;
}

// Changes no sizes: a label has to be given AutoSize afterwards to fit the new font.
void TControl::SetFont(HFONT font)
{
    m_font = font;
    SendMessageW(m_hwnd, WM_SETFONT, WPARAM(font), TRUE);
}

HBRUSH TControl::Colours(HDC dc)
{
    SetTextColor(dc, m_textColour);
    SetBkMode(dc, TRANSPARENT);
    return ParentBrush(m_hwnd);
}

// Called from the constructors of derived classes, when the base has already registered the handle
// that SubclassProc looks up. Default relies on m_original, so it is of use only after this.
void TControl::Subclass()
{
    m_original = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(m_hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TControl::SubclassProc)));
}

LRESULT TControl::Default(UINT msg, WPARAM wParam, LPARAM lParam)
{
    return CallWindowProcW(m_original, m_hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK TControl::SubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    TControl* self = FromHandle(hwnd);
    if (!self)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    return self->Subclassed(msg, wParam, lParam);
}

// Goes by the control's handle in lParam, not by its id. Menus and accelerators send WM_COMMAND
// with a zero lParam, and these, like controls that are not elements, are left to the window.
bool RouteToElement(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    switch (msg) {
    case WM_COMMAND:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
        break;
    default:
        return false;
    }
    TControl* control = lParam ? TControl::FromHandle(reinterpret_cast<HWND>(lParam)) : nullptr;
    if (!control)
        return false;
    if (msg == WM_COMMAND) {
        control->Command(HIWORD(wParam));
        result = 0;
        return true;
    }
    HBRUSH brush = control->Colours(reinterpret_cast<HDC>(wParam));
    result = reinterpret_cast<LRESULT>(brush);
    // Without a brush the window must handle the message itself, so that DefWindowProcW can supply
    // the default one.
    return brush != nullptr;
}

TLabel::TLabel(HWND parent, int id, const RECT& place)
    : TControl(parent, id, L"STATIC", SS_LEFT | SS_NOPREFIX, 0, place)
{
}

std::string TLabel::Caption() const { return Windows1251FromWide(m_text); }

void TLabel::SetCaption(const std::string& text) { SetCaptionWide(WideFromWindows1251(text)); }

void TLabel::SetCaptionWide(const std::wstring& text)
{
    // Also true of an empty caption on a new label, which therefore keeps the size it was created
    // with.
    if (text == m_text)
        return;
    m_text = text;
    SetWindowTextW(m_hwnd, m_text.c_str());
    AutoSize();
}

void TLabel::SetBackground(std::uint32_t rgb)
{
    // The label owns this brush, unlike the parent's, so the one it replaces is deleted here.
    if (m_background)
        DeleteObject(m_background);
    m_backgroundColour = FromRgb(rgb);
    m_background = CreateSolidBrush(m_backgroundColour);
    InvalidateRect(m_hwnd, nullptr, TRUE);
}

HBRUSH TLabel::Colours(HDC dc)
{
    SetTextColor(dc, m_textColour);
    if (!m_background) {
        SetBkMode(dc, TRANSPARENT);
        return ParentBrush(m_hwnd);
    }
    // The background colour fills the cells behind the letters and the brush fills the rest of the
    // label; both have to be the same colour or the text would stand in a box of its own.
    SetBkMode(dc, OPAQUE);
    SetBkColor(dc, m_backgroundColour);
    return m_background;
}

// DT_CALCRECT only works out the rectangle and draws nothing. DT_SINGLELINE keeps the height at
// one line even when the text has line breaks, and DT_NOPREFIX matches the control's SS_NOPREFIX,
// so that '&' counts in the width.
SIZE TLabel::Measure() const
{
    HDC dc = GetDC(m_hwnd);
    HGDIOBJ old = SelectObject(dc, m_font ? m_font : GetStockObject(DEFAULT_GUI_FONT));
    const std::wstring text = m_text.empty() ? std::wstring(L" ") : m_text;
    RECT r { 0, 0, 0, 0 };
    DrawTextW(dc, text.c_str(), int(text.size()), &r, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX | DT_LEFT);
    // The old font goes back before the release, so the DC does not keep hold of the label's font.
    SelectObject(dc, old);
    ReleaseDC(m_hwnd, dc);
    return { r.right - r.left, r.bottom - r.top };
}

void TLabel::AutoSize()
{
    const SIZE size = Measure();
    // The top left corner stays: SWP_NOMOVE makes the two zeros count for nothing.
    SetWindowPos(m_hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(m_hwnd, nullptr, TRUE);
}

TEdit::TEdit(HWND parent, int id, const RECT& place, bool multiLine)
    : TControl(parent, id, L"EDIT",
        WS_TABSTOP | (multiLine ? ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL : ES_AUTOHSCROLL), WS_EX_CLIENTEDGE,
        place)
    , m_multiLine(multiLine)
{
    Subclass();
}

std::wstring TEdit::WideText() const { return WindowText(m_hwnd); }

std::string TEdit::Text() const { return Windows1251FromWide(WideText()); }

void TEdit::SetText(const std::string& text) { SetWideText(WideFromWindows1251(text)); }

void TEdit::SetWideText(const std::wstring& text)
{
    // The control tells of every setting, even of the text it shows.
    if (text == WideText())
        return;
    // A single-line control sends EN_CHANGE from inside SetWindowTextW, so the notice comes back
    // through RouteToElement and Command to m_change.Raise while Setting is still running.
    m_change.Setting([&] { SetWindowTextW(m_hwnd, text.c_str()); });
}

// A disabled or read-only edit asks with WM_CTLCOLORSTATIC instead of WM_CTLCOLOREDIT;
// RouteToElement sends both here. The colours come from the system, and m_textColour is not used.
HBRUSH TEdit::Colours(HDC dc)
{
    SetTextColor(dc, GetSysColor(Enabled() ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    SetBkColor(dc, GetSysColor(COLOR_WINDOW));
    return GetSysColorBrush(COLOR_WINDOW);
}

void TEdit::SetMaxLength(int characters) { SendMessageW(m_hwnd, EM_LIMITTEXT, WPARAM(characters), 0); }

void TEdit::Command(WORD code)
{
    if (code == EN_CHANGE)
        m_change.Raise(OnChange);
}

// Takes over typed characters, and pasting in single-line fields. A multi-line edit pastes by its
// own procedure, which keeps the line breaks that Paste would cut at.
LRESULT TEdit::Subclassed(UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_CHAR:
        return TypedChar(wParam, lParam);
    case WM_PASTE:
        if (!m_multiLine) {
            Paste();
            return 0;
        }
        break;
    default:
        break;
    }
    return Default(msg, wParam, lParam);
}

// Offers the character to OnKeyPress as one Windows-1251 byte, then passes on the original, passes
// on a replacement or drops it. A handler that turns 'a' (0x61) into 'A' (0x41) makes the control
// receive WM_CHAR with 0x41. Backspace and Enter arrive as WM_CHAR too, so handlers see them as
// 0x08 and 0x0D.
LRESULT TEdit::TypedChar(WPARAM wParam, LPARAM lParam)
{
    const wchar_t c = wchar_t(wParam);
    // Ctrl+Backspace types DEL: like Delete, a key that types no character.
    if (c == 0x7F || !OnKeyPress)
        return Default(WM_CHAR, wParam, lParam);
    // What the code page cannot carry never enters the field.
    if (!CanEncode(c) || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    char key = Windows1251FromWide(std::wstring_view(&c, 1)).front();
    // The handler gets key by reference, so the byte as typed is kept to tell whether it was
    // changed.
    const char typed = key;
    const bool ok = platform::RunHandler([&] { OnKeyPress(key); });
    // An error in the handler, or a NUL, swallows the character.
    if (!ok || key == '\0')
        return 0;
    if (key == typed)
        return Default(WM_CHAR, wParam, lParam);
    const std::wstring replaced = WideFromWindows1251(std::string_view(&key, 1));
    return Default(WM_CHAR, WPARAM(replaced.front()), lParam);
}

// Inserts the text with EM_REPLACESEL, which sends no WM_CHAR, so pasted characters do not pass
// through OnKeyPress.
void TEdit::Paste()
{
    // EM_REPLACESEL writes into a read-only field as well, so the style has to be tested here.
    if (GetWindowLongPtrW(m_hwnd, GWL_STYLE) & ES_READONLY)
        return;
    if (!OpenClipboard(m_hwnd))
        return;
    std::wstring text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
            // Copied while the memory is locked. The handle still belongs to the clipboard and is
            // not freed.
            text = p;
            GlobalUnlock(data);
        }
    }
    // Closed before the text goes in, because the insertion raises EN_CHANGE and its handler
    // should not run with the clipboard held open.
    CloseClipboard();
    // One line, and only what the code page can carry.
    const auto br = std::find_if(text.begin(), text.end(), IsLineBreak);
    text.erase(br, text.end());
    std::erase_if(text, [](wchar_t c) { return !CanEncode(c) || (c >= 0xD800 && c <= 0xDFFF); });
    SendMessageW(m_hwnd, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
}

TMemo::TMemo(HWND parent, int id, const RECT& place)
    : TEdit(parent, id, place, true)
{
}

// Rewrites the whole text with the line at its end: "a" followed by "b" gives "a\r\nb". The break
// goes before the new line, so the log does not end in an empty one.
void TMemo::AddLine(const std::string& line)
{
    std::wstring text = WideText();
    if (!text.empty() && !text.ends_with(L"\r\n"))
        text += L"\r\n";
    text += WideFromWindows1251(line);
    SetWindowTextW(m_hwnd, text.c_str());
    // An empty selection at the very end puts the caret there, and EM_SCROLLCARET then brings the
    // newest line into view.
    const int end = GetWindowTextLengthW(m_hwnd);
    SendMessageW(m_hwnd, EM_SETSEL, end, end);
    SendMessageW(m_hwnd, EM_SCROLLCARET, 0, 0);
}

void TMemo::Clear() { SetWindowTextW(m_hwnd, L""); }

// Splits at each CR LF and keeps empty pieces: "a\r\nb\r\n" gives "a", "b" and "". In the last
// round start is 6, the text's length, which substr still accepts. An empty text gives no lines at
// all.
std::vector<std::string> TMemo::Lines() const
{
    std::vector<std::string> out;
    const std::wstring text = WideText();
    if (text.empty())
        return out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(L"\r\n", start);
        out.push_back(Windows1251FromWide(std::wstring_view(text).substr(start, end - start)));
        if (end == std::wstring::npos)
            return out;
        start = end + 2;
    }
}

TButton::TButton(HWND parent, int id, const RECT& place)
    : TControl(parent, id, L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, 0, place)
{
}

void TButton::Click()
{
    // Windows sends no BN_CLICKED for a disabled button, but program code can call Click directly,
    // hence the test.
    if (OnClick && Enabled())
        platform::RunHandler(OnClick);
}

void TButton::Command(WORD code)
{
    if (code == BN_CLICKED)
        Click();
}

TListBox::TListBox(HWND parent, int id, const RECT& place)
    : TControl(
        parent, id, L"LISTBOX", WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, WS_EX_CLIENTEDGE, place)
{
    Subclass();
}

// Fills the control and m_items alike. The list has no LBS_SORT style, so LB_ADDSTRING appends,
// and a row number means the same entry in both; the other methods rely on that.
void TListBox::SetItems(const std::vector<std::string>& items)
{
    // Painting is off while the list fills, or it could repaint for every entry; the closing
    // InvalidateRect draws the result once.
    SendMessageW(m_hwnd, WM_SETREDRAW, FALSE, 0);
    SendMessageW(m_hwnd, LB_RESETCONTENT, 0, 0);
    std::size_t bytes = 0;
    // One byte of Windows-1251 becomes one wchar_t, plus a NUL: "ab" and "c" need 6 + 4 = 10
    // bytes.
    for (const std::string& item : items)
        bytes += (item.size() + 1) * sizeof(wchar_t);
    // Room for the whole book at once, not grown entry by entry.
    SendMessageW(m_hwnd, LB_INITSTORAGE, items.size(), bytes);
    for (const std::string& item : items)
        SendMessageW(m_hwnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WideFromWindows1251(item).c_str()));
    m_items = items;
    SendMessageW(m_hwnd, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(m_hwnd, nullptr, TRUE);
}

void TListBox::AddItem(const std::string& item)
{
    SendMessageW(m_hwnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WideFromWindows1251(item).c_str()));
    m_items.push_back(item);
}

void TListBox::RemoveItem(int row)
{
    // A row outside the list changes neither copy; erase would have undefined behaviour with it.
    if (row < 0 || std::size_t(row) >= m_items.size())
        return;
    SendMessageW(m_hwnd, LB_DELETESTRING, WPARAM(row), 0);
    m_items.erase(m_items.begin() + row);
}

int TListBox::ItemIndex() const
{
    const LRESULT row = SendMessageW(m_hwnd, LB_GETCURSEL, 0, 0);
    return row == LB_ERR ? -1 : int(row);
}

// -1 clears the selection. LB_SETCURSEL sends no LBN_SELCHANGE, so OnClick does not run.
void TListBox::SetItemIndex(int row) { SendMessageW(m_hwnd, LB_SETCURSEL, WPARAM(row), 0); }

void TListBox::SetItemHeight(int pixels) { SendMessageW(m_hwnd, LB_SETITEMHEIGHT, 0, pixels); }

void TListBox::Command(WORD code)
{
    if (code != LBN_SELCHANGE)
        return;
    // Noted before the handler runs and even without one, so that the button-up code in Subclassed
    // does not report the same click again.
    m_chosen = true;
    if (OnClick && ItemIndex() >= 0)
        platform::RunHandler(OnClick);
}

LRESULT TListBox::Subclassed(UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_LBUTTONDOWN)
        m_chosen = false;
    // The control goes first: if it sends LBN_SELCHANGE for this message, Command has set m_chosen
    // by the time it is tested below.
    const LRESULT result = Default(msg, wParam, lParam);
    // A click chooses the entry under the mouse even when it is already
    // selected, which the list does not tell of.
    if (msg == WM_LBUTTONUP && !m_chosen) {
        m_chosen = true;
        // WM_LBUTTONUP packs its client coordinates just as LB_ITEMFROMPOINT expects them. A
        // nonzero high word means the button was released outside the list's client area, which
        // chooses nothing.
        const LRESULT hit = SendMessageW(m_hwnd, LB_ITEMFROMPOINT, 0, lParam);
        if (HIWORD(hit) == 0 && OnClick && ItemIndex() >= 0)
            platform::RunHandler(OnClick);
    }
    return result;
}

TImage::TImage(HWND parent, int id, const RECT& place)
    : TControl(parent, id, L"STATIC", SS_ICON | SS_REALSIZEIMAGE, 0, place)
{
}

void TImage::SetIcon(HICON icon)
{
    // Taken before STM_SETICON, which may resize the control. These are screen coordinates, but
    // only their differences are used.
    RECT r;
    GetWindowRect(m_hwnd, &r);
    SendMessageW(m_hwnd, STM_SETICON, WPARAM(icon), 0);
    // The control takes the icon's size; the picture keeps its own.
    SetWindowPos(m_hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace win32
