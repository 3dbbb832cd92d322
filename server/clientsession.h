// One client's session: its bytes, the requests found in them, the replies.
#pragma once

// What a request does is the server's business; the session only frames
// requests and writes the counts it is given.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

class QTcpSocket;

namespace relay_server {

class Log;
enum class Repeated;
struct Request;

class ClientSession : public QObject {
    Q_OBJECT
public:
    // Takes one complete request; gives the reply, the free messages left.
    using Handler = std::function<int(const Request& request)>;
    // Gives the free messages left now, unasked for by any request.
    using Counter = std::function<int()>;

    ClientSession(QTcpSocket* socket, const QHostAddress& client, std::chrono::milliseconds fragmentTimeout, Log& log,
        Handler handler, Counter counter, QObject* parent);
    ~ClientSession() override;

    const QHostAddress& Client() const { return m_client; }
    void Send(int remaining);
    // The count written last, -1 before the first.
    int LastSent() const { return m_lastSent; }
    // Writes the counter's count once the client has sent nothing for a
    // while, unless a reply has carried a count by then.
    void PushWhenQuiet();

signals:
    // The connection is over; the server may delete it.
    void Closed();

private:
    void OnReadyRead();
    void ProcessInput();
    void Close(Repeated kind, const QString& why);
    void OnDisconnected();

    QTcpSocket* m_socket;
    QHostAddress m_client;
    QString m_name; // address:port, for log lines
    Log& m_log;
    Handler m_handler;
    Counter m_counter;
    QByteArray m_buffer;
    QTimer m_fragmentTimer;
    QTimer m_abortTimer;
    QTimer m_pushTimer;
    QElapsedTimer m_sinceInput; // invalid until the client sends
    int m_lastSent = -1;
    bool m_pushPending = false;
    std::chrono::milliseconds m_fragmentTimeout;
    bool m_closing = false;
    bool m_gone = false;
};

} // namespace relay_server
