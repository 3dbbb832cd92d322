// The relay's network loop on plain epoll: a listening socket and its connections, as Qt's TCP classes behave.
#pragma once

// Every client socket of a listener shares one epoll set, watched by a
// single notifier in Qt's loop: a turn of the loop costs what is ready, not
// what is open, and a read or a write is one system call. The classes keep
// the parts of QTcpServer's and QTcpSocket's behaviour the relay relies on:
// readyRead once new bytes are in, a bounded read buffer that stops reading
// (back-pressure), bytesWritten from the loop once written, disconnected
// from disconnectFromHost() and abort() as well as from the peer, bytes
// still readable after a close, and accepting paused by an accept error.

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <algorithm>
#include <chrono>
#include <memory>

namespace relay_server {

class Poller;

class NetSocket : public QObject {
    Q_OBJECT
public:
    ~NetSocket() override; // closes without a signal

    qintptr socketDescriptor() const { return m_fd; }
    QHostAddress peerAddress() const { return m_peer; }
    quint16 peerPort() const { return m_peerPort; }
    QAbstractSocket::SocketState state() const { return m_state; }
    QAbstractSocket::SocketError error() const { return m_error; }
    QString errorString() const;

    // 0: unbounded. Past it nothing more is read from the kernel until
    // bytes are taken.
    void setReadBufferSize(qint64 size);
    qint64 bytesAvailable() const { return Unread().size(); }
    QByteArray read(qint64 max);
    QByteArray peek(qint64 max) const { return Unread().first(std::min<qint64>(max, Unread().size())).toByteArray(); }
    // What read() would give, without a copy: valid until the next read(),
    // skip() or return to the loop.
    QByteArrayView Unread() const { return m_read.isEmpty() ? m_fresh : QByteArrayView(m_read); }
    // Takes `count` bytes from the front, as read() does.
    void Skip(qint64 count);

    // Sends at once what the kernel takes and keeps the rest; -1 unless
    // connected.
    qint64 write(QByteArrayView bytes);
    qint64 bytesToWrite() const { return m_write.size(); }

    // Closes once what waits is written; at once, with disconnected(), when
    // nothing does.
    void disconnectFromHost();
    // Closes at once, dropping what waits; disconnected() if it was open.
    void abort();

signals:
    void readyRead();
    // Only while something is connected to it: bytes written before that
    // are not reported.
    void bytesWritten(qint64 bytes);
    void disconnected();

private:
    friend class NetServer;
    friend class Poller;

    NetSocket(std::shared_ptr<Poller> poller, int fd, const QHostAddress& peer, quint16 peerPort, QObject* parent);
    void OnEvents(std::uint32_t events);
    void ReadFromKernel();
    void ReadIntoRoom(char* into, qint64 room);
    void WriteToKernel();
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;
    void Fail(int errorNumber);
    void CloseNow(bool announce);
    void UpdateInterest();

    std::shared_ptr<Poller> m_poller;
    int m_fd;
    QHostAddress m_peer;
    quint16 m_peerPort;
    QAbstractSocket::SocketState m_state = QAbstractSocket::ConnectedState;
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
    int m_errno = 0;
    QByteArray m_read;
    // Bytes read into the poller's room as readyRead is emitted; what the
    // reader leaves moves into m_read after it. At most one of the two holds bytes.
    QByteArrayView m_fresh;
    QByteArray m_write;
    qint64 m_readLimit = 0;
    qint64 m_unreported = 0; // written, bytesWritten still to come from the loop
    std::uint32_t m_interest = 0;
    bool m_reportsWritten = false; // something is connected to bytesWritten
};

class NetServer : public QObject {
    Q_OBJECT
public:
    explicit NetServer(QObject* parent = nullptr);
    ~NetServer() override;

    void setListenBacklogSize(int size) { m_backlog = size; }
    bool listen(const QHostAddress& address, quint16 port);
    void close();
    bool isListening() const { return m_fd >= 0; }
    QHostAddress serverAddress() const { return m_address; }
    quint16 serverPort() const { return m_port; }
    QString errorString() const { return m_errorString; }

    // The next accepted connection, a child of the server, or nullptr.
    NetSocket* nextPendingConnection();
    void pauseAccepting();
    void resumeAccepting();

signals:
    void newConnection();
    // Every connection ready in one pass of the loop has been read: what
    // that read asked for can be answered now, before the loop waits again.
    void readPassEnded();
    // Accepting is paused until resumeAccepting().
    void acceptError(QAbstractSocket::SocketError socketError);

private:
    friend class Poller;
    void OnEvents(std::uint32_t events);

    std::shared_ptr<Poller> m_poller;
    int m_fd = -1;
    int m_backlog = 50;
    bool m_paused = false;
    QHostAddress m_address;
    quint16 m_port = 0;
    QString m_errorString;
    QList<NetSocket*> m_pending;
};

// A client that vanished behind a NAT or with its machine sends nothing, not
// even a close, and would hold one of its address's slots for ever. Probes
// after a minute of silence, 10 s apart, drop it after two minutes; a live
// client answers them, however long it stays idle.
inline constexpr std::chrono::seconds kKeepAliveIdle { 60 };
inline constexpr std::chrono::seconds kKeepAliveInterval { 10 };
inline constexpr int kKeepAliveProbes = 6;

// Turns on those probes on an accepted client's socket; false, with `error` set, when it cannot.
bool SetKeepAlive(qintptr fd, QString* error);

} // namespace relay_server
