/*
 * Converts text between Windows-1251 bytes and QString through the shared codec, and carries
 * posted tasks into Qt's event queue. Both conversions size the result first, one byte to one
 * UTF-16 unit, and let the codec fill it in place.
 */
#include "platform/qt/qttext.h"

#include "platform/core/eventloop.h"
#include "platform/core/messagebox.h"
#include "protocol/windows1251.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace qtext {

QString Decode(std::string_view bytes)
{
    QString out(qsizetype(bytes.size()), Qt::Uninitialized);
    windows1251::DecodeInto(bytes, reinterpret_cast<char16_t*>(out.data()));
    return out;
}

std::string Encode(QStringView text)
{
    std::string out(std::size_t(text.size()), '\0');
    windows1251::EncodeInto(std::u16string_view(text.utf16(), std::size_t(text.size())), out.data());
    return out;
}

bool CanEncode(QChar c) { return windows1251::CanEncode(c.unicode()); }

namespace {

class QtLoop final : public platform::EventLoop {
public:
    void Post(std::function<void()> task) override
    {
        // Queued even when posted from the main thread, so the task never runs inside Post.
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
    }
};

} // namespace

void UseQtEventLoop()
{
    static bool done = false;
    // Without an application object nothing is marked done, so a later call can still install the
    // loop.
    if (done || !QCoreApplication::instance())
        return;
    done = true;
    static QtLoop loop;
    platform::SetEventLoop(&loop);
    platform::SetApplicationPath(QCoreApplication::applicationFilePath().toStdString());
}

} // namespace qtext
