// A loopback client of an in-process relay, for the relay's tests.
#pragma once

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

// A client that keeps every byte the relay sent it.
struct Client {
    explicit Client(quint16 port, const QHostAddress& from = QHostAddress::LocalHost,
        const QHostAddress& to = QHostAddress::LocalHost)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        // Asking for the system's proxy would cost descriptors and threads.
        socket.setProxy(QNetworkProxy::NoProxy);
        socket.bind(from);
        socket.connectToHost(to, port);
    }
    bool Open() const { return socket.state() == QAbstractSocket::ConnectedState; }
    QTcpSocket socket;
    QByteArray received;
};
