/*
 * Holds the event half shared by the socket backends and builds their error texts. Background
 * failures go through the error report and may queue a message, while failures inside a caller's
 * send or receive hand the remaining code back, to be thrown by ThrowCallerError.
 */
#include "platform/core/clientsocket.h"

#include "platform/core/errorreport.h"
#include "platform/core/errors.h"

std::string SocketErrorMessage(std::string_view systemText, int code, std::string_view api)
{
    std::string out = "Windows socket error: ";
    out.append(systemText).append(" (").append(std::to_string(code)).append("), on API '").append(api).append("'");
    return out;
}

std::string AsyncSocketErrorMessage(int code) { return "Asynchronous socket error " + std::to_string(code); }

void TClientSocket::ReadEvent()
{
    // A copy: the handler may replace itself or destroy the component.
    const auto handler = OnRead;
    platform::RunHandler([&] {
        if (handler)
            handler(*this);
    });
}

void TClientSocket::BackgroundError(TErrorEvent kind, int code)
{
    // The handler may destroy the component, so from here on only locals are used. The weak
    // pointer expires with the component, and the queued callback then does nothing.
    const std::weak_ptr<TClientSocket*> self = m_self;
    const auto handler = OnError;
    const bool handled = platform::RunHandler([&] {
        // The handler gets this function's own code by reference; setting it to 0 suppresses the
        // report.
        if (handler)
            handler(*this, kind, code);
    });
    // A handler that raised has its own report instead.
    if (!handled || code == 0)
        return;
    platform::QueueErrorReport(AsyncSocketErrorMessage(code), [self] {
        if (const auto alive = self.lock(); alive && (*alive)->OnAsyncErrorReportClosed)
            (*alive)->OnAsyncErrorReportClosed();
    });
}

int TClientSocket::CallerErrorCode(TErrorEvent kind, int code)
{
    const auto handler = OnError;
    // Runs without the error report, so an error the handler raises reaches the caller of the send
    // or receive.
    if (handler)
        handler(*this, kind, code);
    return code;
}

void TClientSocket::ThrowCallerError(const char* api, int code) const
{
    throw ESocketError(SocketErrorMessage(ErrorText(code), code, api));
}
