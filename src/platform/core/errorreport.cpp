/*
 * Turns an exception thrown by an event handler into a stop box. RunHandler catches it and either
 * shows the text at once or passes it to QueueErrorReport, which posts the box to the event loop.
 */
#include "platform/core/errorreport.h"

#include "platform/core/errors.h"
#include "platform/core/eventloop.h"
#include "platform/core/messagebox.h"

namespace platform {

std::string WithFullStop(const std::string& message)
{
    // A UTF-8 lead or continuation byte sorts above "." as the character it
    // belongs to does.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + '.';
    return message;
}

void QueueErrorReport(const std::string& message, std::function<void()> closed)
{
    Post([text = WithFullStop(message), closed = std::move(closed)] {
        ShowBox(text, BoxIcon::Stop);
        if (closed)
            closed();
    });
}

bool RunHandler(const std::function<void()>& handler, Report when)
{
    // Copied out of the catch block, since what() points into an exception that is gone by the
    // time the box opens.
    std::string message;
    try {
        handler();
        return true;
    } catch (const std::exception& e) {
        message = e.what();
    }
    if (when == Report::Now)
        ShowBox(WithFullStop(message), BoxIcon::Stop);
    else
        QueueErrorReport(message);
    return false;
}

} // namespace platform
