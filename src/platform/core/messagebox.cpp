#include "platform/core/messagebox.h"

#include "platform/core/text.h"

#include <cstdio>

namespace platform {
namespace {

MessageBoxSeam* g_default = nullptr; // the real boxes, once a window program has them
MessageBoxSeam* g_seam = nullptr; // a test's stand-in

std::string& Title()
{
    static std::string title;
    return title;
}

char16_t Lower(char16_t c)
{
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x0410 && c <= 0x042F))
        return char16_t(c + 0x20);
    if (c >= 0x0400 && c <= 0x040F) // Ѐ..Џ, Ё among them
        return char16_t(c + 0x50);
    return c;
}

} // namespace

void SetMessageBoxSeam(MessageBoxSeam* seam) { g_seam = seam; }
void SetDefaultMessageBoxSeam(MessageBoxSeam* seam) { g_default = seam; }

void ShowBox(const std::string& text, BoxIcon icon)
{
    MessageBoxSeam* seam = g_seam ? g_seam : g_default;
    // Without a window there is nobody to press OK: the box is not shown,
    // but its text is never lost.
    if (!seam) {
        std::fprintf(stderr, "message box without a window: %s\n", text.c_str());
        return;
    }
    seam->Show({ text, ApplicationTitle(), icon });
}

void ShowMessage(const std::string& text) { ShowBox(text, BoxIcon::None); }

std::string ApplicationTitleFor(std::string_view executablePath)
{
    const std::size_t slash = executablePath.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? executablePath : executablePath.substr(slash + 1);
    name = name.substr(0, name.find('.'));
    std::u16string title = Utf16FromUtf8(name);
    for (std::size_t i = 1; i < title.size(); ++i)
        title[i] = Lower(title[i]);
    return Utf8FromUtf16(title);
}

std::string ApplicationTitle() { return Title(); }

void SetApplicationPath(std::string_view executablePath) { Title() = ApplicationTitleFor(executablePath); }

} // namespace platform
