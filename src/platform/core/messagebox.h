// Message boxes behind one seam, and the application title they carry.
#pragma once

#include <QString>

// Every message box goes through one seam, so tests can record boxes and hold
// them open while the event loop goes on.
namespace platform {

enum class BoxIcon { None, Stop };

struct BoxRequest {
    QString text;
    QString title;
    BoxIcon icon = BoxIcon::None;
};

class MessageBoxSeam {
public:
    virtual ~MessageBoxSeam() = default;
    // Returns once the user has pressed OK. Timers and sockets go on being
    // served meanwhile (a nested event loop).
    virtual void Show(const BoxRequest& box) = 0;
};

// A test's stand-in for every box; nullptr restores the default.
void SetMessageBoxSeam(MessageBoxSeam* seam);
// The boxes a program shows when no test stands in: the real ones, set by
// the widget part (UseRealMessageBoxes).
void SetDefaultMessageBoxSeam(MessageBoxSeam* seam);

// A box with one OK button and the application title.
void ShowMessage(const QString& text);
void ShowBox(const QString& text, BoxIcon icon);

// The executable's name without its directory, cut before its first ".",
// every letter after the first in lower case.
QString ApplicationTitle();
QString ApplicationTitleFor(const QString& executablePath);

} // namespace platform
