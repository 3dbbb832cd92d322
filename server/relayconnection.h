#pragma once

// One client's connection: buffers its bytes, finds requests in them and
// writes the replies. What a request does is the server's business.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

class QTcpSocket;

namespace relay_server {

class Log;
struct Request;

class RelayConnection : public QObject {
    Q_OBJECT
public:
    // Takes one complete request; gives the reply, the free messages left.
    using Handler = std::function<int(const Request& request)>;

    RelayConnection(QTcpSocket* socket, const QHostAddress& client, std::chrono::milliseconds fragmentTimeout,
                    const Log& log, Handler handler, QObject* parent);
    ~RelayConnection() override;

    const QHostAddress& Client() const { return m_client; }
    void Send(int remaining);

signals:
    // The connection is over; the server may delete it.
    void Closed();

private:
    void ProcessInput();
    void Close(const QString& why);
    void OnDisconnected();

    QTcpSocket* m_socket;
    QHostAddress m_client;
    QString m_name; // address:port, for log lines
    const Log& m_log;
    Handler m_handler;
    QByteArray m_buffer;
    QTimer m_fragmentTimer;
    QTimer m_abortTimer;
    std::chrono::milliseconds m_fragmentTimeout;
    bool m_closing = false;
    bool m_gone = false;
};

} // namespace relay_server
