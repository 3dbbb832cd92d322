/*
 * Runs one non-blocking TCP connection whose events arrive as window messages. Open starts the
 * attempt and returns; WindowProc passes each later event to OnSelect, which drops stale ones and
 * marks the connection up, serves arrived bytes or sends waiting ones. Text the system will not
 * take at once waits in m_pending until a write event. Every failure goes through Drop before it
 * is reported, so handlers find the socket inactive. The thread that created the object must run a
 * message loop, or no event is served.
 */
#include "platform/win32/clientsocket.h"

#include "platform/win32/eventloop.h"
#include "platform/win32/wintext.h"

#include <ws2tcpip.h>

namespace {

// WM_APP + 16 onwards, one message per connection, cycling within the range
// applications own.
constexpr UINT kFirstMessage = WM_APP + 16;
// 0xBFFF - 0x8010 gives 16367 numbers, 0x8010 to 0xBFFE; the 16368th connection starts again at
// 0x8010.
constexpr unsigned kMessages = 0xBFFF - kFirstMessage;

void StartWinsock()
{
    // The static's initializer runs once per process, however many sockets are made. A failed
    // start surfaces later, when socket() fails in Open.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

} // namespace

TWinSocket::TWinSocket()
{
    StartWinsock();
    m_hwnd = win32::CreateMessageWindow(L"TarvingoClientSocket", WindowProc, this);
}

// The flag turns false first: a handler may destroy the socket while Arrived is still on the
// stack, and Arrived checks the flag before it touches a member again.
TWinSocket::~TWinSocket()
{
    *m_alive = false;
    Drop();
    // With the pointer cleared, messages sent during DestroyWindow go to the default procedure,
    // not to a half-destroyed object.
    SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
    DestroyWindow(m_hwnd);
}

std::string TWinSocket::ErrorText(int code) const { return win32::SystemErrorText(unsigned(code)); }

void TWinSocket::Open()
{
    // Active is already true while a connection attempt is under way, so a second Open does not
    // disturb it.
    if (Active())
        return;

    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(Port());
    // Numeric addresses only: no name lookup ever takes place.
    if (inet_pton(AF_INET, Address().c_str(), &peer.sin_addr) != 1)
        ThrowCallerError("connect", WSAEINVAL);

    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        ThrowCallerError("connect", WSAGetLastError());
    if (m_sendBufferSize > 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&m_sendBufferSize), sizeof m_sendBufferSize);

    const UINT message = kFirstMessage + (m_generation++ % kMessages);
    // Makes the socket non-blocking; every outcome comes as a message.
    if (WSAAsyncSelect(s, m_hwnd, message, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        const int e = WSAGetLastError();
        closesocket(s);
        ThrowCallerError("connect", e);
    }
    // A non-blocking connect normally fails with WSAEWOULDBLOCK, which only means the result will
    // come as FD_CONNECT.
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        const int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK) {
            closesocket(s);
            ThrowCallerError("connect", e);
        }
    }
    // Stored only once the attempt is under way, so an error thrown above leaves the object
    // inactive.
    m_socket = s;
    m_message = message;
    m_connected = false;
    m_pending.clear();
}

void TWinSocket::Close() { Drop(); }

void TWinSocket::Drop()
{
    if (m_socket == INVALID_SOCKET)
        return;
    // Stops further notifications, but messages already queued still arrive; OnSelect discards
    // them because m_message is then 0 or a newer number.
    WSAAsyncSelect(m_socket, m_hwnd, 0, 0);
    closesocket(m_socket);
    m_socket = INVALID_SOCKET;
    m_message = 0;
    m_connected = false;
    m_pending.clear();
}

LRESULT CALLBACK TWinSocket::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<TWinSocket*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg >= kFirstMessage && msg <= 0xBFFF) {
        try {
            self->OnSelect(msg, SOCKET(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
        } catch (...) {
            // Handlers run through the error report; nothing may cross the system's code.
        }
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void TWinSocket::OnSelect(UINT msg, SOCKET s, int event, int error)
{
    if (msg != m_message || s != m_socket)
        return; // queued for a connection that is gone
    switch (event) {
    case FD_CONNECT:
        if (error != 0) {
            Drop();
            BackgroundError(TErrorEvent::eeConnect, error);
            return;
        }
        m_connected = true;
        return;
    case FD_READ:
        if (error != 0) {
            Drop();
            BackgroundError(TErrorEvent::eeReceive, error);
            return;
        }
        Arrived();
        return;
    case FD_WRITE:
        if (error != 0) {
            Drop();
            BackgroundError(TErrorEvent::eeSend, error);
            return;
        }
        Writable();
        return;
    case FD_CLOSE:
        Drop(); // an orderly close: no handler hears of it
        if (error != 0)
            BackgroundError(TErrorEvent::eeDisconnect, error);
        return;
    default:
        return;
    }
}

void TWinSocket::Arrived()
{
    // A box the handler opens runs a loop that may bring the next arrival:
    // it is served once this one is done, not inside it.
    if (m_inRead) {
        m_readAgain = true;
        return;
    }
    // The handler may delete this object, so its life is watched through a local weak pointer.
    const std::weak_ptr<bool> alive = m_alive;
    const SOCKET s = m_socket;
    do {
        m_readAgain = false;
        // The bytes behind this message may already have been read by an earlier handler call; the
        // handler is not run for nothing.
        if (ReceiveLength() == 0)
            return;
        m_inRead = true;
        ReadEvent();
        if (alive.expired() || !*alive.lock())
            return;
        // Several arrivals during one handler call set the same flag and cost one more round, not
        // one each.
        m_inRead = false;
    } while (m_readAgain && m_socket == s);
}

// Sends until nothing waits or the system's buffer is full. If 10000 bytes wait and send takes
// 4096, the remaining 5904 are tried at once.
void TWinSocket::Writable()
{
    while (!m_pending.empty()) {
        const int n = send(m_socket, m_pending.data(), int(m_pending.size()), 0);
        if (n >= 0) {
            m_pending.erase(0, std::size_t(n));
            continue;
        }
        const int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK)
            return; // the next FD_WRITE says when there is room
        Drop();
        BackgroundError(TErrorEvent::eeSend, e);
        return;
    }
}

// Text given while not connected, including during the attempt, is dropped without an error.
void TWinSocket::SendText(std::string_view bytes)
{
    if (!Connected() || bytes.empty())
        return;
    if (!m_pending.empty()) {
        m_pending.append(bytes); // behind what waits, never before it
        return;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = send(m_socket, bytes.data() + sent, int(bytes.size() - sent), 0);
        if (n >= 0) {
            sent += std::size_t(n);
            continue;
        }
        const int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK)
            break;
        // Down before the handler: ticks inside its boxes must not see it connected.
        Drop();
        // A nonzero code is thrown to the caller; zero ends the call quietly, with the connection
        // already down.
        const int code = CallerErrorCode(TErrorEvent::eeSend, e);
        if (code != 0)
            ThrowCallerError("send", code);
        return;
    }
    if (sent < bytes.size())
        m_pending.assign(bytes.substr(sent));
}

// Zero stands for not connected, a failed query and nothing waiting alike.
int TWinSocket::ReceiveLength() const
{
    if (!Connected())
        return 0;
    u_long waiting = 0;
    if (ioctlsocket(m_socket, FIONREAD, &waiting) != 0)
        return 0;
    return int(waiting);
}

std::string TWinSocket::ReceiveText()
{
    const int waiting = ReceiveLength();
    if (waiting <= 0)
        return {};
    std::string bytes(std::size_t(waiting), '\0');
    const int n = recv(m_socket, bytes.data(), waiting, 0);
    if (n < 0) {
        const int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK)
            return {};
        Drop();
        const int code = CallerErrorCode(TErrorEvent::eeReceive, e);
        if (code != 0)
            ThrowCallerError("recv", code);
        return {};
    }
    // recv may give fewer bytes than were asked for; the unused tail is cut off.
    bytes.resize(std::size_t(n));
    return bytes;
}
