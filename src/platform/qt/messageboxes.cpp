/*
 * Turns a box request into a QMessageBox whose exec() runs a nested event loop, so Show returns
 * only once the box is closed, while queued tasks can still run meanwhile.
 */
#include "platform/qt/messageboxes.h"

#include "platform/core/messagebox.h"
#include "platform/qt/qttext.h"

#include <QMessageBox>

namespace platform {
namespace {

class RealBoxes final : public MessageBoxSeam {
public:
    void Show(const BoxRequest& box) override
    {
        QMessageBox mb(box.icon == BoxIcon::Stop ? QMessageBox::Critical : QMessageBox::NoIcon,
            qtext::FromUtf8(box.title), qtext::FromUtf8(box.text), QMessageBox::Ok);
        mb.exec();
    }
};

} // namespace

void UseRealMessageBoxes()
{
    qtext::UseQtEventLoop();
    static RealBoxes boxes;
    SetDefaultMessageBoxSeam(&boxes);
}

} // namespace platform
