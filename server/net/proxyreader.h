// Takes the PROXY header off a connection from a trusted balancer.
#pragma once

// The relay greets a connection with its client's count, so the client must
// be known before the session starts: the header is read first, and the
// session starts on the bytes after it, still unread in the socket (it reads
// them once its greeting is written).

#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <chrono>

namespace relay_server {

class NetSocket;

class ProxyReader : public QObject {
    Q_OBJECT
public:
    // Owns the socket until Release(); a header not read by `timeout` fails.
    ProxyReader(NetSocket* socket, std::chrono::milliseconds timeout, QObject* parent);

    NetSocket* Socket() const { return m_socket; }
    // Gives the socket up, with no parent and nothing connected to it.
    NetSocket* Release();

signals:
    // The header is read: its client, or the peer's address and port for
    // LOCAL and UNKNOWN.
    void Read(const QHostAddress& client, quint16 port);
    // The socket is closed: an invalid header, none in time, or the peer
    // gone first (`byPeer`, as a balancer's health check does).
    void Failed(const QString& why, bool byPeer);

private:
    void OnReadyRead();
    void Fail(const QString& why, bool byPeer);

    NetSocket* m_socket;
    QTimer m_timer;
    bool m_done = false;
};

} // namespace relay_server
