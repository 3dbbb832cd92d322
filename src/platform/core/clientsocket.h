// TClientSocket: what the connection needs of a client socket component; each backend implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

enum class TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

// A non-blocking TCP client on the backend's message loop.
//
// Open starts a background connect to a numeric IPv4 address and returns at
// once; success makes the socket connected, failure comes as an error event.
// Events (read, error) are delivered on the loop; the backend runs handlers
// through the standard error report, so an error escaping one is reported,
// not fatal. Error codes are Windows Sockets numbers (10061 refused, 10060
// timed out, 10054 reset, 10051 unreachable, ...). Texts are Windows-1251
// bytes, passed through untouched.
class TClientSocket {
public:
    TClientSocket() = default;
    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;
    virtual ~TClientSocket() = default; // a backend closes an open connection

    void SetAddress(std::string address) { m_address = std::move(address); }
    void SetPort(std::uint16_t port) { m_port = port; }
    const std::string& Address() const { return m_address; }
    std::uint16_t Port() const { return m_port; }

    // Does nothing while an attempt is pending or the socket is connected.
    // Throws ESocketError "Windows socket error: %s (%d), on API 'connect'"
    // when the system refuses to start the connect (no error event then).
    virtual void Open() = 0;
    virtual void Close() = 0;

    virtual bool Active() const = 0; // connecting or connected
    virtual bool Connected() const = 0; // a connect has succeeded and nothing dropped it

    // One call per request. When not connected: writes nothing, raises
    // nothing. What the network does not take at once is kept and sent in
    // order on the same connection, never on a later one. A failing send
    // drops the connection, raises the error event (eeSend) and, when the
    // handler left the code non-zero, throws "... on API 'send'" (CallerError).
    virtual void SendText(std::string_view bytes) = 0;

    // For the read handler: how many bytes wait, and exactly those in one
    // receive. A failing receive drops the connection, raises the error event
    // (eeReceive) and throws "... on API 'recv'".
    virtual int ReceiveLength() const = 0;
    virtual std::string ReceiveText() = 0;

    // An orderly close by the peer drops the connection and calls none of these.
    std::function<void(TClientSocket&)> OnRead;
    std::function<void(TClientSocket&, TErrorEvent, int& code)> OnError;
    // After the "Asynchronous socket error %d" report of a background error
    // has been closed by the user.
    std::function<void()> OnAsyncErrorReportClosed;

protected:
    // The system's text for a Windows Sockets code, UTF-8, with no trailing
    // full stop or line end.
    virtual std::string ErrorText(int code) const = 0;

    // The backend's half of the events, the same on every platform:

    // Bytes have arrived: runs OnRead through the standard error report.
    void ReadEvent();
    // A failure nobody called for (a connect, a kept send, a receive the loop
    // saw), after the backend dropped the connection: runs OnError through the
    // standard error report, then, when the handler left the code non-zero,
    // queues the report "Asynchronous socket error %d". The handler may
    // destroy the component.
    void BackgroundError(TErrorEvent kind, int code);
    // A failure inside a caller's SendText or ReceiveText, after the backend
    // dropped the connection: runs OnError at once and returns the code it
    // left; ThrowCallerError when that is non-zero.
    int CallerErrorCode(TErrorEvent kind, int code);
    // "Windows socket error: %s (%d), on API '%s'", the text of `code`.
    [[noreturn]] void ThrowCallerError(const char* api, int code) const;

private:
    std::string m_address = "127.0.0.1";
    std::uint16_t m_port = 30000;
    // Tells a queued report's callback whether the component still exists.
    std::shared_ptr<TClientSocket*> m_self = std::make_shared<TClientSocket*>(this);
};

// The two socket error texts, for the component and its tests.
std::string SocketErrorMessage(std::string_view systemText, int code, std::string_view api);
std::string AsyncSocketErrorMessage(int code);
