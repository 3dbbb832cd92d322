// Window elements as the old class library had them, on Win32 controls.
//
// The change rule: setting the text an element already shows does nothing;
// any other new text, typed or set, runs its change handler before the
// setter returns. Typed characters run the key-press handler first; it may
// turn the character into NUL, which swallows it. Texts cross this boundary
// as Windows-1251 bytes; the controls hold UTF-16.
#pragma once

#include "platform/core/changeevent.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

namespace win32 {

// What every element shares: its control, found again from the handle, so
// the window routes notifications and colour requests to it.
class TControl {
public:
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;
    virtual ~TControl();

    HWND Handle() const { return m_hwnd; }
    static TControl* FromHandle(HWND hwnd);

    void SetEnabled(bool enabled) { EnableWindow(m_hwnd, enabled); }
    bool Enabled() const { return IsWindowEnabled(m_hwnd); }
    void SetVisible(bool visible) { ShowWindow(m_hwnd, visible ? SW_SHOWNA : SW_HIDE); }
    bool Visible() const { return IsWindowVisible(m_hwnd); }
    // The element keeps the font; the window owns it.
    void SetFont(HFONT font);
    HFONT Font() const { return m_font; }
    void SetTextColour(COLORREF colour) { m_textColour = colour; }

    // From the window's WM_COMMAND for this control.
    virtual void Command(WORD) { }
    // From the window's WM_CTLCOLOR*: the brush to paint with, or nullptr
    // for the window's default.
    virtual HBRUSH Colours(HDC dc);

protected:
    TControl(HWND parent, int id, const wchar_t* className, DWORD style, DWORD exStyle, const RECT& place);
    // Routes the control's own messages through Subclassed.
    void Subclass();
    virtual LRESULT Subclassed(UINT msg, WPARAM wParam, LPARAM lParam) { return Default(msg, wParam, lParam); }
    LRESULT Default(UINT msg, WPARAM wParam, LPARAM lParam);

    HWND m_hwnd;
    HFONT m_font = nullptr;
    COLORREF m_textColour = RGB(0, 0, 0);

private:
    static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    WNDPROC m_original = nullptr;
};

// A parent window's WM_COMMAND and WM_CTLCOLOR* for its elements: routes
// them to the element and gives the result. False for other messages.
bool RouteToElement(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);

class TLabel final : public TControl {
public:
    TLabel(HWND parent, int id, const RECT& place);
    std::string Caption() const;
    // Sizes itself to the new text; shows '&' as is.
    void SetCaption(const std::string& text);
    void SetCaptionWide(const std::wstring& text);
    // Its own background colour (0xRRGGBB); without one it shows the window's.
    void SetBackground(std::uint32_t rgb);
    HBRUSH Colours(HDC dc) override;
    // Width and height of the text as drawn in the label's font; an empty
    // text measures as one space, as the old library measured it.
    SIZE Measure() const;
    void AutoSize();

private:
    std::wstring m_text;
    HBRUSH m_background = nullptr;
    COLORREF m_backgroundColour = 0;
};

class TEdit : public TControl {
public:
    TEdit(HWND parent, int id, const RECT& place, bool multiLine = false);

    std::string Text() const;
    std::wstring WideText() const;
    // An error raised by the change handler reaches the caller, as it would
    // have from the old setter.
    void SetText(const std::string& text);
    void SetWideText(const std::wstring& text);
    void SetMaxLength(int characters);
    void SetReadOnly(bool readOnly) { SendMessageW(m_hwnd, EM_SETREADONLY, readOnly, 0); }

    std::function<void()> OnChange;
    std::function<void(char& key)> OnKeyPress;

    void Command(WORD code) override;
    // White as a field is, also while disabled or read-only.
    HBRUSH Colours(HDC dc) override;

protected:
    LRESULT Subclassed(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    LRESULT TypedChar(WPARAM wParam, LPARAM lParam);
    void Paste();

    bool m_multiLine;
    platform::ChangeEvent m_change;
};

// The delivery log: a multi-line edit in which Enter makes a new line; no
// scroll bars, lines wrap.
class TMemo final : public TEdit {
public:
    TMemo(HWND parent, int id, const RECT& place);
    void AddLine(const std::string& line);
    void Clear();
    std::vector<std::string> Lines() const;
};

class TButton final : public TControl {
public:
    TButton(HWND parent, int id, const RECT& place);
    void SetCaption(const std::wstring& text) { SetWindowTextW(m_hwnd, text.c_str()); }
    std::function<void()> OnClick;
    // A click as the mouse, Space or Enter gives it.
    void Click();
    void Command(WORD code) override;
};

class TListBox final : public TControl {
public:
    TListBox(HWND parent, int id, const RECT& place);

    const std::vector<std::string>& Items() const { return m_items; }
    void SetItems(const std::vector<std::string>& items);
    void AddItem(const std::string& item);
    void RemoveItem(int row);
    int ItemIndex() const; // -1 when none is selected
    void SetItemIndex(int row);
    void SetItemHeight(int pixels);

    // Runs for the user's choices (each mouse click on an entry, arrow keys),
    // never for the program's own changes to the list.
    std::function<void()> OnClick;

    void Command(WORD code) override;

protected:
    LRESULT Subclassed(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    std::vector<std::string> m_items; // the entries' bytes, as the list holds them
    bool m_chosen = false; // a selection change came since the button went down
};

class TImage final : public TControl {
public:
    TImage(HWND parent, int id, const RECT& place);
    void SetIcon(HICON icon);
};

} // namespace win32
