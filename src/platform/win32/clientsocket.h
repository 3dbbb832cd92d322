// TWinSocket: the client socket component on WinSock 2, its events through WSAAsyncSelect.
#pragma once

#include "platform/core/clientsocket.h"

#include <memory>
#include <string>

#include <winsock2.h>

#include <windows.h>

// The client socket on WinSock 2: connect, read and close come as
// WSAAsyncSelect messages to a message-only window of its own, so they are
// served by whatever loop runs (the program's or a message box's). Codes and
// texts are the system's own.
class TWinSocket final : public TClientSocket {
public:
    TWinSocket();
    ~TWinSocket() override;

    void Open() override;
    void Close() override;
    bool Active() const override { return m_socket != INVALID_SOCKET; }
    bool Connected() const override { return Active() && m_connected; }
    void SendText(std::string_view bytes) override;
    int ReceiveLength() const override;
    std::string ReceiveText() override;

    // Bytes taken by the socket's write events later; for tests.
    std::size_t PendingBytes() const { return m_pending.size(); }
    // Test seam: the system's send buffer for the next sockets (0: default).
    void SetSendBufferSize(int bytes) { m_sendBufferSize = bytes; }

protected:
    std::string ErrorText(int code) const override;

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void OnSelect(UINT msg, SOCKET s, int event, int error);
    void Arrived();
    void Writable();
    void Drop();

    HWND m_hwnd = nullptr;
    SOCKET m_socket = INVALID_SOCKET;
    // Each connection's events come as a message of their own, so one that
    // was queued for a closed socket is never taken for its successor,
    // which may get the same handle.
    UINT m_message = 0;
    unsigned m_generation = 0;
    bool m_connected = false;
    bool m_inRead = false;
    bool m_readAgain = false;
    std::string m_pending;
    int m_sendBufferSize = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
