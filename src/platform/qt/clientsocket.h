// QtClientSocket: the client socket component on POSIX sockets and the Qt event loop.
#pragma once

#include "platform/core/clientsocket.h"

#include <QObject>
#include <memory>

// The socket interface on a non-blocking POSIX socket watched by Qt's
// notifiers. Error codes are Windows Sockets numbers mapped from errno;
// anything unmapped keeps its errno value.
class QtClientSocket final : public QObject, public TClientSocket {
    Q_OBJECT
public:
    explicit QtClientSocket(QObject* parent = nullptr);
    ~QtClientSocket() override; // closes an open connection

    void Open() override;
    void Close() override;
    bool Active() const override;
    bool Connected() const override;
    void SendText(std::string_view bytes) override;
    int ReceiveLength() const override;
    std::string ReceiveText() override;

    // Test seam: the kernel's send buffer for the next sockets (0 = default).
    void SetSendBufferSize(int bytes) { m_sendBufferSize = bytes; }
    std::size_t PendingBytes() const;

    static int WinsockCode(int errnoValue);

protected:
    std::string ErrorText(int code) const override;

private:
    struct Connection;
    void OnReadable(Connection* c);
    void OnWritable(Connection* c);
    void Drop();
    // Drops, runs the error handler at once and throws when it left the code.
    void CallerError(TErrorEvent kind, int errnoValue, const char* api);
    [[noreturn]] void RaiseOpenError(int errnoValue);

    int m_sendBufferSize = 0;
    // Shared so a notifier slot keeps its connection alive while a handler
    // it calls drops or reopens the socket.
    std::shared_ptr<Connection> m_conn;
};
