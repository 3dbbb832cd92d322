// Message boxes behind one seam, and the application title they carry.
#pragma once

#include <string>
#include <string_view>

// Every message box goes through one seam, so tests can record boxes and hold
// them open while the event loop goes on. Texts are UTF-8.
namespace platform {

enum class BoxIcon { None, Stop };

struct BoxRequest {
    std::string text;
    std::string title;
    BoxIcon icon = BoxIcon::None;
};

class MessageBoxSeam {
public:
    virtual ~MessageBoxSeam() = default;
    // Returns once the user has pressed OK. Timers and sockets go on being
    // served meanwhile (the box's own loop dispatches them).
    virtual void Show(const BoxRequest& box) = 0;
};

// A test's stand-in for every box; nullptr restores the default.
void SetMessageBoxSeam(MessageBoxSeam* seam);
// The boxes a program shows when no test stands in: the real ones, set by
// the backend.
void SetDefaultMessageBoxSeam(MessageBoxSeam* seam);

// A box with one OK button and the application title.
void ShowMessage(const std::string& text);
void ShowBox(const std::string& text, BoxIcon icon);

// The title every box carries. The backend sets it at start-up from the
// executable's path (SetApplicationPath); empty until then.
std::string ApplicationTitle();
void SetApplicationPath(std::string_view executablePath);
// The executable's name without its directory ("/" or "\"), cut before its
// first ".", every letter after the first in lower case.
std::string ApplicationTitleFor(std::string_view executablePath);

} // namespace platform
