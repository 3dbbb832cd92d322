#include "platform/gui/messageboxes.h"

#include "platform/core/messagebox.h"

#include <QMessageBox>

namespace platform {
namespace {

class RealBoxes final : public MessageBoxSeam {
public:
    void Show(const BoxRequest& box) override
    {
        QMessageBox mb(box.icon == BoxIcon::Stop ? QMessageBox::Critical : QMessageBox::NoIcon, box.title, box.text,
            QMessageBox::Ok);
        mb.exec();
    }
};

} // namespace

void UseRealMessageBoxes()
{
    static RealBoxes boxes;
    SetDefaultMessageBoxSeam(&boxes);
}

} // namespace platform
