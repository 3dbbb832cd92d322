/*
 * Shows message boxes through a replaceable seam that starts as the Qt boxes, and titles them
 * after the executable's file name. ShowBox uses the seam unchecked, so the setter turns null into
 * the real boxes.
 */
#include "platform/messagebox.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace platform {
namespace {

class RealBoxes final : public MessageBoxSeam {
public:
    void Show(const BoxRequest& box) override
    {
        QMessageBox mb(box.icon == BoxIcon::Stop ? QMessageBox::Critical : QMessageBox::NoIcon, box.title,
                       box.text, QMessageBox::Ok);
        // Runs a nested event loop, so Show returns only once the box is closed.
        mb.exec();
    }
};

RealBoxes g_realBoxes;
MessageBoxSeam* g_seam = &g_realBoxes;

} // namespace

void SetMessageBoxSeam(MessageBoxSeam* seam) { g_seam = seam ? seam : &g_realBoxes; }

void ShowBox(const QString& text, BoxIcon icon) { g_seam->Show({text, ApplicationTitle(), icon}); }

void ShowMessage(const QString& text) { ShowBox(text, BoxIcon::None); }

QString ApplicationTitleFor(const QString& executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    if (name.isEmpty())
        return name;
    // Only the first character keeps its case: "/opt/MYAPP.bin" becomes "Myapp".
    return name.left(1) + name.mid(1).toLower();
}

// Worked out on the first call and kept, so the application object must exist before the first
// box.
QString ApplicationTitle()
{
    // Not Qt's display name: on X11 that would be appended to the window title.
    static const QString title = ApplicationTitleFor(QCoreApplication::applicationFilePath());
    return title;
}

} // namespace platform
