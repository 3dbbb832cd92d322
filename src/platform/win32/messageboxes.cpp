/*
 * Shows the program's box requests with MessageBoxW, converting their UTF-8 texts. Show returns
 * only when the user has closed the box.
 */
#include "platform/win32/messageboxes.h"

#include "platform/core/messagebox.h"
#include "platform/win32/wintext.h"

namespace win32 {
namespace {

HWND g_owner = nullptr;

class RealBoxes final : public platform::MessageBoxSeam {
public:
    void Show(const platform::BoxRequest& box) override
    {
        const std::wstring text = WideFromUtf8(box.text);
        const std::wstring title = WideFromUtf8(box.title);
        const UINT icon = box.icon == platform::BoxIcon::Stop ? MB_ICONSTOP : 0;
        // The owner may have been destroyed since it was set; the box then opens without one.
        HWND owner = g_owner && IsWindow(g_owner) ? g_owner : nullptr;
        MessageBoxW(owner, text.c_str(), title.c_str(), MB_OK | icon | MB_APPLMODAL);
    }
};

} // namespace

void UseRealMessageBoxes()
{
    // Static, because the seam keeps being used through this pointer after the function returns.
    static RealBoxes boxes;
    platform::SetDefaultMessageBoxSeam(&boxes);
}

void SetBoxOwner(HWND owner) { g_owner = owner; }

} // namespace win32
