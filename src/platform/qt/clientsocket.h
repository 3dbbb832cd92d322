// TClientSocket: the non-blocking TCP client component on the event loop.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

// The client socket component: a non-blocking TCP client on the event loop.
//
// Open starts a background connect to a numeric IPv4 address and returns at
// once; success makes the socket connected, failure comes as an error event.
// Events (read, error) are delivered on the loop; handlers run through the
// standard error report, so an error escaping one is reported, not fatal.
// Error codes are Windows Sockets numbers (10061 refused, ...), mapped from
// errno; anything unmapped keeps its errno value.
enum class TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

class TClientSocket : public QObject {
    Q_OBJECT
public:
    explicit TClientSocket(QObject* parent = nullptr);
    ~TClientSocket() override; // closes an open connection

    void SetAddress(const QString& address) { m_address = address; }
    void SetPort(quint16 port) { m_port = port; }
    QString Address() const { return m_address; }
    quint16 Port() const { return m_port; }

    // Does nothing while an attempt is pending or the socket is connected.
    // Throws ESocketError "Windows socket error: %s (%d), on API 'connect'"
    // when the system refuses to start the connect.
    void Open();
    void Close();

    bool Active() const; // connecting or connected
    bool Connected() const; // a connect has succeeded and nothing dropped it

    // When not connected: writes nothing, raises nothing. What the kernel does
    // not take at once is kept and sent in order when the socket is writable;
    // it is dropped with the connection. A failing send raises the error
    // event (eeSend), drops the connection and, when the handler left the code
    // non-zero, throws "Windows socket error: %s (%d), on API 'send'".
    void SendText(const QByteArray& bytes);

    // For the read handler: how many bytes wait, and exactly those in one
    // receive. A failing receive raises the error event (eeReceive), drops the
    // connection and throws "... on API 'recv'".
    int ReceiveLength() const;
    QByteArray ReceiveText();

    std::function<void(TClientSocket&)> OnRead;
    std::function<void(TClientSocket&, TErrorEvent, int& code)> OnError;
    // After the "Asynchronous socket error %d" report of a background error
    // has been closed by the user.
    std::function<void()> OnAsyncErrorReportClosed;

    // Test seam: the kernel's send buffer for the next sockets (0 = default).
    void SetSendBufferSize(int bytes) { m_sendBufferSize = bytes; }
    qsizetype PendingBytes() const;

    static int WinsockCode(int errnoValue);

private:
    struct Connection;
    void OnReadable(Connection* c);
    void OnWritable(Connection* c);
    void Drop();
    void BackgroundError(TErrorEvent kind, int errnoValue);
    // Drops, runs the error handler at once and returns the code it left.
    int CallerErrorCode(TErrorEvent kind, int errnoValue);
    [[noreturn]] void RaiseCallerError(const char* api, int errnoValue);

    QString m_address = QStringLiteral("127.0.0.1");
    quint16 m_port = 30000;
    int m_sendBufferSize = 0;
    // Shared so a notifier slot keeps its connection alive while a handler
    // it calls drops or reopens the socket.
    std::shared_ptr<Connection> m_conn;
};
