#include "platform/qt/clientsocket.h"

#include "platform/qt/qttext.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct CodePair {
    int errnoValue;
    int winsock;
};

constexpr CodePair kCodes[] = {
    { ECONNREFUSED, 10061 },
    { ETIMEDOUT, 10060 },
    { EHOSTUNREACH, 10065 },
    { ENETUNREACH, 10051 },
    { ECONNRESET, 10054 },
    { ECONNABORTED, 10053 },
    { EADDRNOTAVAIL, 10049 },
    { EACCES, 10013 },
};

// A handler may have replaced the code; the message's text must fit the code shown.
int ErrnoForCode(int code)
{
    for (const CodePair& p : kCodes)
        if (p.winsock == code)
            return p.errnoValue;
    return code;
}

// The one send call: MSG_NOSIGNAL so a vanished peer is an error code, never
// a SIGPIPE that ends the program. Returns the bytes taken or -errno.
ssize_t SendSome(int fd, const char* data, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR)
            return n >= 0 ? n : -errno;
    }
}

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

int PendingError(int fd)
{
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return errno;
    return error;
}

} // namespace

struct QtClientSocket::Connection {
    int fd = -1;
    bool connected = false;
    bool retired = false;
    std::string pending;
    std::uint64_t taken = 0; // bytes handed out by ReceiveText
    QSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;

    ~Connection() { Retire(); }

    void Retire()
    {
        if (retired)
            return;
        retired = true;
        connected = false;
        pending.clear();
        // A notifier may be inside its own activation right now: disable at
        // once, delete from the loop.
        for (QSocketNotifier* n : { readNotifier, writeNotifier }) {
            if (n) {
                n->setEnabled(false);
                n->deleteLater();
            }
        }
        readNotifier = writeNotifier = nullptr;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

QtClientSocket::QtClientSocket(QObject* parent)
    : QObject(parent)
{
    qtext::UseQtEventLoop();
}

QtClientSocket::~QtClientSocket() { Drop(); }

int QtClientSocket::WinsockCode(int errnoValue)
{
    for (const CodePair& p : kCodes)
        if (p.errnoValue == errnoValue)
            return p.winsock;
    return errnoValue;
}

bool QtClientSocket::Active() const { return m_conn != nullptr; }

bool QtClientSocket::Connected() const { return m_conn && m_conn->connected; }

std::size_t QtClientSocket::PendingBytes() const { return m_conn ? m_conn->pending.size() : 0; }

std::string QtClientSocket::ErrorText(int code) const
{
    // A handler may have replaced the code; the text must fit the code shown.
    return QString::fromLocal8Bit(std::strerror(ErrnoForCode(code))).toStdString();
}

void QtClientSocket::RaiseOpenError(int errnoValue) { ThrowCallerError("connect", WinsockCode(errnoValue)); }

void QtClientSocket::Open()
{
    if (Active())
        return;

    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(Port());
    // Numeric addresses only: no name lookup ever takes place.
    if (::inet_pton(AF_INET, Address().c_str(), &peer.sin_addr) != 1)
        RaiseOpenError(EINVAL);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        RaiseOpenError(errno);
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    if (m_sendBufferSize > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &m_sendBufferSize, sizeof m_sendBufferSize);

    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        const int e = errno;
        c->Retire();
        RaiseOpenError(e);
    }

    c->readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    c->writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    // The slots hold the connection only while they run, so a handler that
    // drops or reopens cannot pull it from under them.
    const std::weak_ptr<Connection> weak = c;
    connect(c->readNotifier, &QSocketNotifier::activated, this, [this, weak] {
        if (auto conn = weak.lock())
            OnReadable(conn.get());
    });
    connect(c->writeNotifier, &QSocketNotifier::activated, this, [this, weak] {
        if (auto conn = weak.lock())
            OnWritable(conn.get());
    });
    c->connected = rc == 0;
    c->readNotifier->setEnabled(c->connected);
    c->writeNotifier->setEnabled(!c->connected);
    m_conn = std::move(c);
}

void QtClientSocket::Close() { Drop(); }

void QtClientSocket::Drop()
{
    if (m_conn) {
        m_conn->Retire();
        m_conn.reset();
    }
}

void QtClientSocket::CallerError(TErrorEvent kind, int errnoValue, const char* api)
{
    // Down before the handler: ticks inside its boxes must not see it connected.
    Drop();
    const int code = CallerErrorCode(kind, WinsockCode(errnoValue));
    if (code != 0)
        ThrowCallerError(api, code);
}

void QtClientSocket::OnWritable(Connection* c)
{
    if (c->retired || c != m_conn.get())
        return;
    c->writeNotifier->setEnabled(false);

    if (!c->connected) {
        const int error = PendingError(c->fd);
        if (error != 0) {
            Drop();
            BackgroundError(TErrorEvent::eeConnect, WinsockCode(error));
            return;
        }
        c->connected = true;
        c->readNotifier->setEnabled(true);
        return;
    }

    while (!c->pending.empty()) {
        const ssize_t n = SendSome(c->fd, c->pending.data(), c->pending.size());
        if (n >= 0) {
            c->pending.erase(0, std::size_t(n));
            continue;
        }
        const int e = int(-n);
        if (WouldBlock(e)) {
            c->writeNotifier->setEnabled(true);
            return;
        }
        Drop();
        BackgroundError(TErrorEvent::eeSend, WinsockCode(e));
        return;
    }
}

void QtClientSocket::OnReadable(Connection* c)
{
    if (c->retired || c != m_conn.get())
        return;
    // A box opened by the handler runs a nested loop in which this notifier
    // would fire again for the same bytes.
    c->readNotifier->setEnabled(false);

    const int waiting = ReceiveLength();
    if (waiting == 0) {
        char byte;
        const ssize_t n = ::recv(c->fd, &byte, 1, MSG_PEEK);
        if (n == 0) {
            Drop(); // orderly close: no handler hears of it
            return;
        }
        if (n < 0 && !WouldBlock(errno) && errno != EINTR) {
            const int e = errno;
            Drop();
            BackgroundError(TErrorEvent::eeReceive, WinsockCode(e));
            return;
        }
        c->readNotifier->setEnabled(true);
        return;
    }

    const std::uint64_t takenBefore = c->taken;
    ReadEvent();
    if (c->retired) // dropped, reopened or destroyed by the handler
        return;

    if (c->taken == takenBefore) {
        // Bytes left unread would hide the peer's close from the check above.
        pollfd p { c->fd, POLLRDHUP, 0 };
        if (::poll(&p, 1, 0) == 1) {
            if (p.revents & POLLERR) {
                const int e = PendingError(c->fd);
                Drop();
                BackgroundError(TErrorEvent::eeReceive, WinsockCode(e));
                return;
            }
            if (p.revents & (POLLRDHUP | POLLHUP)) {
                Drop();
                return;
            }
        }
    }
    c->readNotifier->setEnabled(true);
}

void QtClientSocket::SendText(std::string_view bytes)
{
    if (!Connected() || bytes.empty())
        return;
    Connection* c = m_conn.get();
    if (!c->pending.empty()) {
        c->pending += bytes; // behind what waits, never before it
        return;
    }

    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = SendSome(c->fd, bytes.data() + sent, bytes.size() - sent);
        if (n >= 0) {
            sent += std::size_t(n);
            continue;
        }
        const int e = int(-n);
        if (WouldBlock(e))
            break;
        CallerError(TErrorEvent::eeSend, e, "send");
        return;
    }
    if (sent < bytes.size()) {
        c->pending = std::string(bytes.substr(sent));
        c->writeNotifier->setEnabled(true);
    }
}

int QtClientSocket::ReceiveLength() const
{
    if (!Connected())
        return 0;
    int waiting = 0;
    if (::ioctl(m_conn->fd, FIONREAD, &waiting) != 0)
        return 0;
    return waiting;
}

std::string QtClientSocket::ReceiveText()
{
    const int waiting = ReceiveLength();
    if (waiting <= 0)
        return {};
    Connection* c = m_conn.get();
    std::string bytes(std::size_t(waiting), '\0');
    ssize_t n;
    do
        n = ::recv(c->fd, bytes.data(), size_t(waiting), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int e = errno;
        if (WouldBlock(e))
            return {};
        CallerError(TErrorEvent::eeReceive, e, "recv");
        return {};
    }
    bytes.resize(std::size_t(n));
    c->taken += std::uint64_t(n);
    return bytes;
}
