#include "platform/core/messagebox.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>

namespace platform {
namespace {

MessageBoxSeam* g_default = nullptr; // the real boxes, once a window program has them
MessageBoxSeam* g_seam = nullptr; // a test's stand-in

} // namespace

void SetMessageBoxSeam(MessageBoxSeam* seam) { g_seam = seam; }
void SetDefaultMessageBoxSeam(MessageBoxSeam* seam) { g_default = seam; }

void ShowBox(const QString& text, BoxIcon icon)
{
    MessageBoxSeam* seam = g_seam ? g_seam : g_default;
    // Without a window there is nobody to press OK: the box is not shown,
    // but its text is never lost.
    if (!seam) {
        qWarning().noquote() << "message box without a window:" << text;
        return;
    }
    seam->Show({ text, ApplicationTitle(), icon });
}

void ShowMessage(const QString& text) { ShowBox(text, BoxIcon::None); }

QString ApplicationTitleFor(const QString& executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    if (name.isEmpty())
        return name;
    return name.left(1) + name.mid(1).toLower();
}

QString ApplicationTitle()
{
    // Not Qt's display name: on X11 that would be appended to the window title.
    static const QString title = ApplicationTitleFor(QCoreApplication::applicationFilePath());
    return title;
}

} // namespace platform
