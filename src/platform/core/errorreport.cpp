#include "platform/core/errorreport.h"

#include "platform/core/errors.h"
#include "platform/core/messagebox.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace platform {

QString WithFullStop(const QString& message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void QueueErrorReport(const QString& message, std::function<void()> closed)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [text = WithFullStop(message), closed = std::move(closed)] {
            ShowBox(text, BoxIcon::Stop);
            if (closed)
                closed();
        },
        Qt::QueuedConnection);
}

bool RunHandler(const std::function<void()>& handler, Report when)
{
    QString message;
    try {
        handler();
        return true;
    } catch (const Exception& e) {
        message = e.Message();
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    }
    if (when == Report::Now)
        ShowBox(WithFullStop(message), BoxIcon::Stop);
    else
        QueueErrorReport(message);
    return false;
}

} // namespace platform
