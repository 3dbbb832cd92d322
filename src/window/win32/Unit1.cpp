/*
 * Builds the Win32 main window from the layout table and carries its messages to the shared rules.
 * SetUpForm creates the window and has to run before the constructor's body, which uses m_hwnd to
 * gather the tab order and start the timer, and which runs the start-up rules last. Key presses
 * can be taken by PreTranslate before they are dispatched; window messages reach Message through
 * WindowProc, which finds the object in the window's user data. Closing destroys the window while
 * the object lives on, so the destructor and PreTranslate check that it still exists.
 */
#include "Unit1.h"

#include "controlids.h"
#include "faces.h"
#include "platform/core/errorreport.h"
#include "platform/win32/messageboxes.h"
#include "platform/win32/wintext.h"

#include <algorithm>

namespace {

constexpr wchar_t kClassName[] = L"TForm1";

// The table writes colours as 0xRRGGBB, while a COLORREF has red in the lowest byte: 0xFF8000
// becomes 0x0080FF.
COLORREF FromRgb(std::uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// The high bit means held down; the low bit is the toggle state and must not count.
bool KeyDown(int key) { return (GetKeyState(key) & 0x8000) != 0; }

} // namespace

TForm1::TForm1()
    : TForm1(Settings {})
{
}

TForm1::TForm1(Settings settings)
    : ClientSocket1(std::make_unique<TWinSocket>())
    , m_rules(*this, *this, *ClientSocket1, m_files, std::move(settings.numberFile))
{
    // Set before FormCreate, so that a box shown during start-up already has its owner.
    win32::SetBoxOwner(m_hwnd);
    ClientSocket1->SetAddress(settings.relay.address);
    ClientSocket1->SetPort(settings.relay.port);

    ArrangeZOrder();
    for (const layout::Element* row : layout::TabStops())
        m_tabOrder.push_back(win32::TControl::FromHandle(GetDlgItem(m_hwnd, ControlId(row->name))));
    m_rules.BindEvents(*this);

    SetTimer(m_hwnd, Timer1, UINT(settings.relay.tickInterval.count()), nullptr);
    m_rules.FormCreate(*this);
}

TForm1::~TForm1()
{
    // After WM_CLOSE the window is already gone and this is skipped. Otherwise the cleared user
    // data makes WindowProc pass the remaining messages to the system, so none reaches this object
    // while its elements are being destroyed.
    if (IsWindow(m_hwnd)) {
        KillTimer(m_hwnd, Timer1);
        SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
    }
    m_elements.clear();
    if (IsWindow(m_hwnd))
        DestroyWindow(m_hwnd);
    win32::SetBoxOwner(nullptr);
    // Fonts go after the elements that draw with them. m_formFont is in this list too, so it needs
    // no delete of its own.
    for (HFONT font : m_fonts)
        DeleteObject(font);
    if (m_background)
        DeleteObject(m_background);
}

int TForm1::ControlId(std::string_view name) { return ControlIdOf(name); }

// The table holds sizes, a RECT holds edges: left 10, top 20, width 100, height 30 give 10, 20,
// 110, 50.
RECT TForm1::Place(const char* name)
{
    const layout::Rect& p = layout::Find(name).place;
    return { p.left, p.top, p.left + p.width, p.top + p.height };
}

bool TForm1::SetUpForm()
{
    const layout::Window& form = layout::Form();
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    m_background = CreateSolidBrush(FromRgb(form.background));
    WNDCLASSEXW wc {};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kProgramIcon));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kProgramIcon), IMAGE_ICON, 16, 16, 0));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    wc.hbrBackground = m_background;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);

    // The window's own font; the elements' fonts carry the Russian charset.
    m_formFont = CreateFontW(-form.font.pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
        win32::WideFromUtf8(form.font.family).c_str());
    m_fonts.push_back(m_formFont);

    const std::wstring title = win32::WideFromUtf8(form.title);
    // The last argument comes back in WM_NCCREATE, where WindowProc stores it and sets m_hwnd
    // before this call returns.
    m_hwnd = CreateWindowExW(0, kClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, form.place.left,
        form.place.top, form.place.width, form.place.height, nullptr, nullptr, instance, this);
    SendMessageW(m_hwnd, WM_SETFONT, WPARAM(m_formFont), FALSE);
    return true;
}

// Rows with the same family, size and weight share one font. m_fonts owns it, so callers must not
// delete it.
HFONT TForm1::FontFor(const layout::Font& font)
{
    if (!font.family)
        return m_formFont;
    const std::wstring family = win32::WideFromUtf8(font.family);
    // Character heights as negative heights: pixels of the letters, not the cell.
    const int height = -font.pixels;
    const LONG weight = font.bold ? FW_BOLD : FW_NORMAL;
    for (HFONT f : m_fonts) {
        LOGFONTW lf;
        GetObjectW(f, sizeof lf, &lf);
        // The charset test also keeps the form's font, made with DEFAULT_CHARSET, from being taken
        // for an element's.
        if (lf.lfHeight == height && lf.lfWeight == weight && lf.lfCharSet == RUSSIAN_CHARSET
            && family == lf.lfFaceName)
            return f;
    }
    HFONT f = CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, RUSSIAN_CHARSET, OUT_DEFAULT_PRECIS,
        CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, family.c_str());
    m_fonts.push_back(f);
    return f;
}

void TForm1::SetUp(win32::TControl& element, const layout::Element& row)
{
    // The font must be set before AutoSize, which fits the label to its text.
    element.SetFont(FontFor(row.font));
    element.SetTextColour(FromRgb(row.font.colour));
    const std::wstring text = win32::WideFromUtf8(row.text);
    if (auto* label = dynamic_cast<win32::TLabel*>(&element)) {
        if (row.background)
            label->SetBackground(row.background);
        label->SetCaptionWide(text);
        label->AutoSize(); // labels size themselves to their text
    } else if (auto* button = dynamic_cast<win32::TButton*>(&element)) {
        button->SetCaption(text);
    } else if (auto* edit = dynamic_cast<win32::TEdit*>(&element)) {
        if (row.maxLength > 0)
            edit->SetMaxLength(row.maxLength);
        edit->SetWideText(text);
        edit->SetReadOnly(row.readOnly);
    } else if (auto* list = dynamic_cast<win32::TListBox*>(&element)) {
        list->SetItemHeight(row.itemHeight);
    } else if (auto* picture = dynamic_cast<win32::TImage*>(&element)) {
        picture->SetIcon(FaceIcon(row.face));
    }
    element.SetEnabled(!row.disabled);
    element.SetVisible(!row.hidden);
}

// Each element in turn goes to the top, so A, B, C end up as C, B, A counted from the top.
void TForm1::ArrangeZOrder()
{
    // Win32 keeps a new child below the ones before it; the table wants the
    // later element on top where two overlap (the sad face over the smiling).
    for (const auto& element : m_elements)
        SetWindowPos(element->Handle(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TForm1::Show()
{
    ShowWindow(m_hwnd, SW_SHOWNORMAL);
    UpdateWindow(m_hwnd);
    // The first element in tab order has the focus, as the old library gave it.
    MoveFocus(true);
}

std::string TForm1::Caption() const
{
    // One more than the length, for the terminating zero; the second resize cuts the text to the
    // characters really copied, so a failed read gives an empty string.
    std::wstring text(std::size_t(GetWindowTextLengthW(m_hwnd)) + 1, L'\0');
    text.resize(std::size_t(GetWindowTextW(m_hwnd, text.data(), int(text.size()))));
    return win32::Windows1251FromWide(text);
}

void TForm1::SetCaption(const std::string& text)
{
    // The rules' texts are Windows-1251 bytes, unlike those of the layout table, which are UTF-8.
    const std::wstring title = win32::WideFromWindows1251(text);
    SetWindowTextW(m_hwnd, title.c_str());
}

void TForm1::ShowLabel19(const std::string& text, std::uint32_t background)
{
    // The last colour is remembered, so showing the label again in the same colour leaves its
    // background alone.
    if (background != m_label19Background) {
        Label19->SetBackground(background);
        m_label19Background = background;
    }
    Label19->SetCaption(text);
    Label19->SetVisible(true);
}

// Goes round the tab order once, skipping disabled and hidden elements. If none can take the
// focus, it stays where it is.
void TForm1::MoveFocus(bool forward)
{
    if (m_tabOrder.empty())
        return;
    const HWND focus = GetFocus();
    const auto n = std::ptrdiff_t(m_tabOrder.size());
    std::ptrdiff_t at = -1;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (m_tabOrder[std::size_t(i)]->Handle() == focus)
            at = i;
    for (std::ptrdiff_t step = 1; step <= n; ++step) {
        // With the focus outside the list, the search starts at the first element, or at the last
        // when going back. Adding n keeps the remainder from going negative: of 4 elements, one
        // step back from 0 is (0 - 1 + 4) % 4 = 3. Step n comes back to the starting element
        // itself.
        std::ptrdiff_t i = at < 0 ? (forward ? step - 1 : n - step) : (at + (forward ? step : -step) + n) % n;
        win32::TControl* next = m_tabOrder[std::size_t(i)];
        if (next->Enabled() && next->Visible()) {
            SetFocus(next->Handle());
            // An edit reached by Tab has its whole text selected, so typing replaces it; a memo
            // keeps its own selection.
            if (dynamic_cast<win32::TEdit*>(next) && !dynamic_cast<win32::TMemo*>(next))
                SendMessageW(next->Handle(), EM_SETSEL, 0, -1);
            return;
        }
    }
}

// True means the key is used up and must not be dispatched. Keys meant for windows outside this
// form, such as a message box, are left alone.
bool TForm1::PreTranslate(const MSG& msg)
{
    if (msg.message != WM_KEYDOWN || !IsWindow(m_hwnd) || (msg.hwnd != m_hwnd && !IsChild(m_hwnd, msg.hwnd)))
        return false;
    const bool shift = KeyDown(VK_SHIFT);
    const bool ctrl = KeyDown(VK_CONTROL);
    const bool alt = KeyDown(VK_MENU);
    if (msg.wParam == VK_TAB && !ctrl && !alt) {
        MoveFocus(!shift);
        return true;
    }
    // Enter presses the focused button; in an edit or the list it is a key
    // like any other, typed as 13.
    if (msg.wParam == VK_RETURN && !shift && !ctrl && !alt) {
        if (auto* button = dynamic_cast<win32::TButton*>(win32::TControl::FromHandle(GetFocus()))) {
            button->Click();
            return true;
        }
    }
    return false;
}

LRESULT CALLBACK TForm1::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Messages sent before WM_NCCREATE find no object and get the default handling. m_hwnd is set
    // here because Message already uses it while CreateWindowExW is still running.
    if (msg == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        static_cast<TForm1*>(create->lpCreateParams)->m_hwnd = hwnd;
    }
    auto* self = reinterpret_cast<TForm1*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    try {
        return self->Message(msg, wParam, lParam);
    } catch (...) {
        // Handlers run through the error report; nothing may cross the system's code.
        return 0;
    }
}

LRESULT TForm1::Message(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Elements get the first chance at a message; if one takes it, its result is the answer.
    if (LRESULT result = 0; win32::RouteToElement(msg, wParam, lParam, result))
        return result;
    switch (msg) {
    case WM_TIMER:
        if (wParam == Timer1) {
            platform::RunHandler([this] { m_rules.Timer1Timer(); });
            return 0;
        }
        break;
    case WM_ACTIVATE:
        // The focus goes back where it was when a box closes or the window
        // comes to the front again.
        if (LOWORD(wParam) == WA_INACTIVE) {
            const HWND focus = GetFocus();
            // Focus on the form itself or nowhere is not recorded, so the last element's handle
            // stays.
            if (focus && IsChild(m_hwnd, focus))
                m_lastFocus = focus;
        } else if (m_lastFocus && IsWindow(m_lastFocus)) {
            SetFocus(m_lastFocus);
            // The default handling would give the focus to the form itself, undoing the line
            // above.
            return 0;
        }
        break;
    case WM_CLOSE:
        // The farewell box, then the window closes: a close cannot be refused.
        if (!m_closing) {
            // Set before FormClose, because a box runs its own message loop: a second WM_CLOSE
            // arriving there must not start the farewell again.
            m_closing = true;
            m_rules.FormClose();
            DestroyWindow(m_hwnd);
        }
        return 0;
    case WM_DESTROY:
        // DestroyWindow sends this message before it returns, so it is handled inside WM_CLOSE.
        // PostQuitMessage then ends the message loop.
        KillTimer(m_hwnd, Timer1);
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(m_hwnd, msg, wParam, lParam);
}
