#include "net/netsocket.h"

#include <QMetaMethod>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace relay_server {

namespace {

// Events taken from the kernel in one turn; more wait for the next.
constexpr int kEventsPerTurn = 256;
// Connections taken in one turn; the rest wait in the backlog for the next.
constexpr int kAcceptsPerTurn = 128;
// A read with no bound of the socket's own takes at most this much at once.
constexpr qint64 kUnboundedRead = 64 * 1024;

// What an epoll entry points at: a socket, or a listener (low bit set).
std::uint64_t Tag(NetSocket* socket) { return reinterpret_cast<std::uintptr_t>(socket); }
std::uint64_t Tag(NetServer* server) { return reinterpret_cast<std::uintptr_t>(server) | 1u; }

quint16 PortOf(const sockaddr_storage& address)
{
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// Qt's words where the relay's log used to show them, the system's otherwise.
QString ListenErrorText(int errorNumber)
{
    switch (errorNumber) {
    case EADDRINUSE:
        return QStringLiteral("The bound address is already in use");
    case EADDRNOTAVAIL:
        return QStringLiteral("The address is not available");
    case EACCES:
        return QStringLiteral("The address is protected");
    default:
        return qt_error_string(errorNumber);
    }
}

} // namespace

// One epoll set and its notifier in Qt's loop, shared by a listener and the
// connections it accepted; it lives while any of them does.
class Poller : public QObject {
public:
    Poller()
        : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (m_epoll < 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(m_epoll, QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { Dispatch(); });
        m_report.setSingleShot(true);
        m_report.setInterval(0);
        connect(&m_report, &QTimer::timeout, this, [this] { ReportWritten(); });
    }

    ~Poller() override
    {
        m_notifier.reset();
        if (m_epoll >= 0)
            ::close(m_epoll);
    }

    bool Valid() const { return m_epoll >= 0; }
    // The server told of each pass; its connections may outlive it.
    void SetServer(NetServer* server) { m_server = server; }

    bool Add(int fd, std::uint32_t events, std::uint64_t tag)
    {
        epoll_event event {};
        event.events = events;
        event.data.u64 = tag;
        return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    void Modify(int fd, std::uint32_t events, std::uint64_t tag)
    {
        epoll_event event {};
        event.events = events;
        event.data.u64 = tag;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
    }

    // Also drops what the turn under way still holds for it.
    void Remove(int fd, std::uint64_t tag)
    {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        DropFromTurn(tag);
    }

    // Its bytesWritten comes at the end of this turn, or in the next.
    void DeferWritten(NetSocket* socket)
    {
        m_written.push_back(socket);
        if (m_batchSize == 0 && !m_report.isActive())
            m_report.start();
    }

    // Room a socket reads into while it tells its reader, so the usual read
    // is neither allocated nor copied; nullptr while another uses it.
    char* TakeRoom(NetSocket* socket)
    {
        if (m_roomUser)
            return nullptr;
        m_roomUser = socket;
        return m_room.data();
    }
    // Whether `socket` still held the room (it may be gone meanwhile).
    bool GiveBackRoom(NetSocket* socket) { return std::exchange(m_roomUser, nullptr) == socket; }

    void Forget(NetSocket* socket)
    {
        if (m_roomUser == socket)
            m_roomUser = nullptr;
        std::replace(m_written.begin(), m_written.end(), socket, static_cast<NetSocket*>(nullptr));
        if (m_reporting)
            std::replace(m_reporting->begin(), m_reporting->end(), socket, static_cast<NetSocket*>(nullptr));
        DropFromTurn(Tag(socket));
    }

private:
    void DropFromTurn(std::uint64_t tag)
    {
        for (int i = 0; i < m_batchSize; ++i)
            if (m_batch[i].data.u64 == tag)
                m_batch[i].data.u64 = 0;
    }

    void Dispatch()
    {
        epoll_event events[kEventsPerTurn];
        int n;
        do
            n = ::epoll_wait(m_epoll, events, kEventsPerTurn, 0);
        while (n < 0 && errno == EINTR);
        m_batch = events;
        m_batchSize = std::max(n, 0);
        for (int i = 0; i < m_batchSize; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == 0)
                continue; // gone during this turn
            if (tag & 1u)
                reinterpret_cast<NetServer*>(tag & ~std::uint64_t(1))->OnEvents(events[i].events);
            else
                reinterpret_cast<NetSocket*>(tag)->OnEvents(events[i].events);
        }
        m_batch = nullptr;
        m_batchSize = 0;
        ReportWritten();
        if (m_server && n > 0)
            emit m_server->readPassEnded();
    }

    void ReportWritten()
    {
        m_report.stop();
        std::vector<NetSocket*> now;
        now.swap(m_written);
        m_reporting = &now;
        for (NetSocket* socket : now) {
            if (!socket)
                continue;
            const qint64 bytes = std::exchange(socket->m_unreported, 0);
            if (bytes > 0)
                emit socket->bytesWritten(bytes);
        }
        m_reporting = nullptr;
    }

    int m_epoll;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_report;
    std::vector<NetSocket*> m_written;
    std::vector<NetSocket*>* m_reporting = nullptr;
    epoll_event* m_batch = nullptr;
    int m_batchSize = 0;
    std::vector<char> m_room = std::vector<char>(std::size_t(kUnboundedRead));
    NetSocket* m_roomUser = nullptr;
    NetServer* m_server = nullptr;
};

NetSocket::NetSocket(
    std::shared_ptr<Poller> poller, int fd, const QHostAddress& peer, quint16 peerPort, QObject* parent)
    : QObject(parent)
    , m_poller(std::move(poller))
    , m_fd(fd)
    , m_peer(peer)
    , m_peerPort(peerPort)
    , m_interest(EPOLLIN)
{
    if (!m_poller->Add(m_fd, m_interest, Tag(this)))
        Fail(errno);
}

NetSocket::~NetSocket()
{
    CloseNow(false);
    m_poller->Forget(this);
}

QString NetSocket::errorString() const
{
    if (m_error == QAbstractSocket::RemoteHostClosedError)
        return QStringLiteral("The remote host closed the connection");
    return m_errno != 0 ? qt_error_string(m_errno) : QStringLiteral("Unknown error");
}

void NetSocket::setReadBufferSize(qint64 size)
{
    m_readLimit = std::max<qint64>(size, 0);
    UpdateInterest();
}

QByteArray NetSocket::read(qint64 max)
{
    QByteArray out;
    if (!m_fresh.isEmpty()) {
        const qint64 n = std::clamp<qint64>(max, 0, m_fresh.size());
        out = m_fresh.first(n).toByteArray();
        m_fresh = m_fresh.sliced(n);
        return out;
    }
    if (max >= m_read.size()) {
        out = std::exchange(m_read, {});
    } else if (max > 0) {
        out = m_read.left(max);
        m_read.remove(0, max);
    }
    UpdateInterest();
    return out;
}

// A write that nobody waits to hear of costs no bookkeeping and no signal.
// Whether anybody does is kept as connections come and go: asking Qt on
// every write costs more than the report saves.
void NetSocket::connectNotify(const QMetaMethod& signal)
{
    if (signal == QMetaMethod::fromSignal(&NetSocket::bytesWritten))
        m_reportsWritten = true;
}

void NetSocket::disconnectNotify(const QMetaMethod& signal)
{
    // An invalid method: every connection of some receiver went.
    if (!signal.isValid() || signal == QMetaMethod::fromSignal(&NetSocket::bytesWritten))
        m_reportsWritten = isSignalConnected(QMetaMethod::fromSignal(&NetSocket::bytesWritten));
}

void NetSocket::Skip(qint64 count)
{
    if (!m_fresh.isEmpty()) {
        m_fresh = m_fresh.sliced(std::clamp<qint64>(count, 0, m_fresh.size()));
        return;
    }
    if (count >= m_read.size())
        m_read.clear();
    else if (count > 0)
        m_read.remove(0, count);
    UpdateInterest();
}

qint64 NetSocket::write(QByteArrayView bytes)
{
    if (m_state != QAbstractSocket::ConnectedState)
        return -1;
    if (bytes.isEmpty())
        return 0;
    if (!m_write.isEmpty()) {
        m_write += bytes; // behind what waits
        return bytes.size();
    }
    ssize_t n;
    do
        n = ::send(m_fd, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // A failure is the loop's to report, as a write Qt queues fails there:
    // the bytes wait, and the socket's next turn finds the error.
    if (n < 0)
        n = 0;
    if (n > 0 && m_reportsWritten) {
        if (m_unreported == 0)
            m_poller->DeferWritten(this);
        m_unreported += n;
    }
    if (n < bytes.size()) {
        m_write = bytes.sliced(n).toByteArray();
        UpdateInterest();
    }
    return bytes.size();
}

void NetSocket::disconnectFromHost()
{
    if (m_state == QAbstractSocket::UnconnectedState)
        return;
    if (!m_write.isEmpty()) {
        m_state = QAbstractSocket::ClosingState;
        UpdateInterest();
        return;
    }
    CloseNow(true);
}

void NetSocket::abort()
{
    m_write.clear();
    CloseNow(true);
}

void NetSocket::OnEvents(std::uint32_t events)
{
    if ((events & EPOLLOUT) || ((events & (EPOLLERR | EPOLLHUP)) && !m_write.isEmpty()))
        WriteToKernel();
    if (m_fd >= 0 && m_state == QAbstractSocket::ConnectedState && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
        ReadFromKernel();
}

void NetSocket::ReadFromKernel()
{
    const qint64 room = m_readLimit > 0 ? m_readLimit - m_read.size() : kUnboundedRead;
    if (room <= 0) {
        // A full buffer reads nothing more; a connection that broke meanwhile
        // is reported now, with what was read still there to be taken.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0)
            Fail(error);
        else
            UpdateInterest();
        return;
    }
    if (m_read.isEmpty() && room <= kUnboundedRead) {
        if (char* into = m_poller->TakeRoom(this)) {
            ReadIntoRoom(into, room);
            return;
        }
    }
    const qsizetype before = m_read.size();
    m_read.resize(before + room);
    ssize_t n;
    do
        n = ::recv(m_fd, m_read.data() + before, size_t(room), 0);
    while (n < 0 && errno == EINTR);
    const int error = errno;
    m_read.resize(before + std::max<ssize_t>(n, 0));
    if (n > 0) {
        UpdateInterest();
        emit readyRead();
        return;
    }
    if (n == 0) {
        m_error = QAbstractSocket::RemoteHostClosedError;
        CloseNow(true);
        return;
    }
    if (error != EAGAIN && error != EWOULDBLOCK)
        Fail(error);
}

// Bytes the reader takes in readyRead are never copied; the rest stay.
void NetSocket::ReadIntoRoom(char* into, qint64 room)
{
    ssize_t n;
    do
        n = ::recv(m_fd, into, size_t(room), 0);
    while (n < 0 && errno == EINTR);
    const int error = errno;
    if (n <= 0) {
        m_poller->GiveBackRoom(this);
        if (n == 0) {
            m_error = QAbstractSocket::RemoteHostClosedError;
            CloseNow(true);
        } else if (error != EAGAIN && error != EWOULDBLOCK) {
            Fail(error);
        }
        return;
    }
    m_fresh = QByteArrayView(into, n);
    Poller* poller = m_poller.get();
    emit readyRead();
    if (!poller->GiveBackRoom(this))
        return; // deleted by its reader
    if (!m_fresh.isEmpty())
        m_read = m_fresh.toByteArray();
    m_fresh = {};
    UpdateInterest();
}

void NetSocket::WriteToKernel()
{
    qint64 written = 0;
    while (!m_write.isEmpty()) {
        const ssize_t n = ::send(m_fd, m_write.constData(), size_t(m_write.size()), MSG_NOSIGNAL);
        if (n > 0) {
            m_write.remove(0, n);
            written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail(errno);
            return;
        }
        break;
    }
    if (written > 0 && m_reportsWritten) {
        if (m_unreported == 0)
            m_poller->DeferWritten(this);
        m_unreported += written;
    }
    if (m_write.isEmpty() && m_state == QAbstractSocket::ClosingState) {
        CloseNow(true);
        return;
    }
    UpdateInterest();
}

void NetSocket::Fail(int errorNumber)
{
    m_errno = errorNumber;
    switch (errorNumber) {
    case ECONNRESET:
    case EPIPE:
        m_error = QAbstractSocket::RemoteHostClosedError;
        break;
    case ETIMEDOUT:
        m_error = QAbstractSocket::SocketTimeoutError;
        break;
    default:
        m_error = QAbstractSocket::NetworkError;
        break;
    }
    m_write.clear();
    CloseNow(true);
}

void NetSocket::CloseNow(bool announce)
{
    if (m_fd >= 0) {
        m_poller->Remove(m_fd, Tag(this));
        ::close(m_fd);
        m_fd = -1;
    }
    m_interest = 0;
    const bool wasOpen = m_state != QAbstractSocket::UnconnectedState;
    m_state = QAbstractSocket::UnconnectedState;
    m_write.clear();
    if (announce && wasOpen)
        emit disconnected();
}

void NetSocket::UpdateInterest()
{
    if (m_fd < 0)
        return;
    std::uint32_t want = 0;
    if (m_state == QAbstractSocket::ConnectedState && (m_readLimit == 0 || m_read.size() < m_readLimit))
        want |= EPOLLIN;
    if (!m_write.isEmpty())
        want |= EPOLLOUT;
    if (want != m_interest) {
        m_interest = want;
        m_poller->Modify(m_fd, want, Tag(this));
    }
}

NetServer::NetServer(QObject* parent)
    : QObject(parent)
{
}

NetServer::~NetServer()
{
    close();
    if (m_poller)
        m_poller->SetServer(nullptr);
}

bool NetServer::listen(const QHostAddress& address, quint16 port)
{
    close();
    if (!m_poller) {
        m_poller = std::make_shared<Poller>();
        m_poller->SetServer(this);
    }
    if (!m_poller->Valid()) {
        m_errorString = qt_error_string(errno);
        return false;
    }
    // QHostAddress::Any listens on both families, as Qt's server does.
    const bool dual = address == QHostAddress(QHostAddress::Any);
    const bool v6 = dual || address.protocol() == QAbstractSocket::IPv6Protocol;
    sockaddr_storage storage {};
    socklen_t length = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        if (!dual) {
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::copy(std::begin(bytes.c), std::end(bytes.c), in6->sin6_addr.s6_addr);
            if (!address.scopeId().isEmpty())
                in6->sin6_scope_id = quint32(QNetworkInterface::interfaceIndexFromName(address.scopeId()));
        }
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *in4;
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_errorString = qt_error_string(errno);
        return false;
    }
    const int on = 1;
    const int v6only = dual ? 0 : 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, m_backlog) != 0) {
        m_errorString = ListenErrorText(errno);
        ::close(fd);
        return false;
    }
    sockaddr_storage bound {};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    m_address = QHostAddress(reinterpret_cast<const sockaddr*>(&bound));
    m_port = PortOf(bound);
    if (!m_poller->Add(fd, EPOLLIN, Tag(this))) {
        m_errorString = qt_error_string(errno);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_paused = false;
    return true;
}

void NetServer::close()
{
    if (m_fd < 0)
        return;
    m_poller->Remove(m_fd, Tag(this));
    ::close(m_fd);
    m_fd = -1;
}

NetSocket* NetServer::nextPendingConnection() { return m_pending.isEmpty() ? nullptr : m_pending.takeFirst(); }

void NetServer::pauseAccepting()
{
    if (m_fd >= 0 && !m_paused)
        m_poller->Modify(m_fd, 0, Tag(this));
    m_paused = true;
}

void NetServer::resumeAccepting()
{
    if (m_fd >= 0 && m_paused)
        m_poller->Modify(m_fd, EPOLLIN, Tag(this));
    m_paused = false;
}

void NetServer::OnEvents(std::uint32_t)
{
    int failure = 0;
    for (int i = 0; i < kAcceptsPerTurn && m_fd >= 0; ++i) {
        sockaddr_storage peer {};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                failure = errno;
            break;
        }
        auto* socket
            = new NetSocket(m_poller, fd, QHostAddress(reinterpret_cast<const sockaddr*>(&peer)), PortOf(peer), this);
        if (socket->m_fd < 0) {
            delete socket; // the epoll set would not take it
            continue;
        }
        m_pending.append(socket);
    }
    if (!m_pending.isEmpty())
        emit newConnection();
    if (failure != 0) {
        // Such as no descriptor left: the backlog keeps the connection, and
        // accepting waits for resumeAccepting() rather than spin on it.
        m_errorString = qt_error_string(failure);
        pauseAccepting();
        emit acceptError(failure == EMFILE || failure == ENFILE || failure == ENOBUFS || failure == ENOMEM
                ? QAbstractSocket::SocketResourceError
                : QAbstractSocket::UnknownSocketError);
    }
}

bool SetKeepAlive(qintptr fd, QString* error)
{
    const int on = 1;
    const int idle = int(kKeepAliveIdle.count());
    const int interval = int(kKeepAliveInterval.count());
    const int probes = kKeepAliveProbes;
    if (::setsockopt(int(fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0
        || ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0
        || ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0
        || ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
        *error = qt_error_string(errno);
        return false;
    }
    return true;
}

} // namespace relay_server
