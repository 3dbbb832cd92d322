#include "relay/clientsession.h"

#include "core/log.h"
#include "core/netlist.h"
#include "net/netsocket.h"
#include "net/proxyheader.h"
#include "relay/requestsplit.h"

#include <QPointer>
#include <QScopedValueRollback>

#include <charconv>
#include <iterator>

namespace relay_server {

namespace {

// Qt's own read buffer is unbounded by default; this keeps what one client
// can make the relay hold small while the kernel applies back-pressure.
constexpr qint64 kReadChunk = 4 * relay_request::kMaxRequest;
// A client that does not read its replies stops being read until it does.
constexpr qint64 kMaxUnsent = 1024;
// How long a closing connection may take to send its last replies.
constexpr std::chrono::milliseconds kCloseGrace { 1000 };
// A count pushed unasked must not arrive together with a reply, or the client
// reads the two as one number ("3" and "0" as "30"). Bytes within the last
// second may be the start of a request whose reply is still to come.
constexpr std::chrono::milliseconds kPushQuiet { 1000 };

} // namespace

ClientSession::ClientSession(NetSocket* socket, const QHostAddress& client, const QString& countKey, quint16 port,
    std::chrono::milliseconds fragmentTimeout, Log& log, Handler handler, Counter counter, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_client(client)
    , m_countKey(countKey)
    , m_name(HostPort(client, port))
    , m_log(log)
    , m_handler(std::move(handler))
    , m_counter(std::move(counter))
    , m_fragmentTimeout(fragmentTimeout)
    , m_self(this)
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kReadChunk);
    m_sinceActive.start();
    m_fragmentTimer.setSingleShot(true);
    m_fragmentTimer.setTimerType(Qt::PreciseTimer);
    m_abortTimer.setSingleShot(true);
    m_pushTimer.setSingleShot(true);
    connect(&m_pushTimer, &QTimer::timeout, this, &ClientSession::AskCounter);
    connect(&m_fragmentTimer, &QTimer::timeout, this, [this] {
        Close(Repeated::IncompleteRequest,
            QStringLiteral("incomplete request of %1 bytes dropped after %2 ms")
                .arg(m_buffer.size())
                .arg(m_fragmentTimeout.count()));
    });
    connect(&m_abortTimer, &QTimer::timeout, m_socket, &NetSocket::abort);
    connect(m_socket, &NetSocket::readyRead, this, &ClientSession::OnReadyRead);
    connect(m_socket, &NetSocket::disconnected, this, &ClientSession::OnDisconnected);
}

ClientSession::~ClientSession()
{
    m_socket->disconnect(this);
    m_socket->abort();
}

void ClientSession::Send(int remaining)
{
    // Any count written is fresh, so a push still waiting has nothing to add.
    m_pushPending = false;
    m_pushTimer.stop();
    const bool greeting = m_lastSent < 0;
    m_lastSent = remaining;
    if (!m_gone && !m_hungUp) {
        char digits[16];
        const char* end = std::to_chars(std::begin(digits), std::end(digits), remaining).ptr;
        m_socket->write(QByteArrayView(digits, end - digits));
    }
    // Requests read with a PROXY header raised no readyRead of their own.
    if (greeting && m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &ClientSession::ProcessInput, Qt::QueuedConnection);
}

void ClientSession::PushWhenQuiet()
{
    if (m_closing)
        return;
    const std::chrono::milliseconds quiet { m_sinceInput.isValid() ? m_sinceInput.elapsed() : kPushQuiet.count() };
    m_pushPending = true;
    if (quiet >= kPushQuiet) {
        AskCounter();
        return;
    }
    m_pushTimer.start(kPushQuiet - quiet);
}

// A reply written while the count was on its way carried a fresh count, and
// this one must not follow it.
void ClientSession::AskCounter()
{
    m_counter([self = QPointer(this)](int remaining) {
        if (self && self->m_pushPending)
            self->Send(remaining);
    });
}

void ClientSession::Answer(int remaining)
{
    Send(remaining);
    if (--m_unanswered > 0 || m_gone)
        return;
    if (m_closing)
        HangUp();
    else if (!m_processing) // within ProcessInput() the loop there goes on by itself
        ProcessInput();
}

void ClientSession::OnReadyRead()
{
    m_sinceInput.start();
    m_sinceActive = m_sinceInput;
    if (m_pushPending)
        m_pushTimer.start(kPushQuiet);
    ProcessInput();
}

void ClientSession::ProcessInput()
{
    const QScopedValueRollback processing(m_processing, true);
    while (!m_closing) {
        if (!m_gone && m_socket->bytesToWrite() > kMaxUnsent) {
            // Heard of only while waiting: a write per reply reports nothing.
            connect(m_socket, &NetSocket::bytesWritten, this, &ClientSession::OnWritten, Qt::UniqueConnection);
            return;
        }
        if (!m_gone && m_unanswered > 0)
            return; // resumed by the last answer
        const QByteArrayView unread = m_socket->Unread();
        const QByteArrayView chunk = unread.first(std::min<qsizetype>(unread.size(), kReadChunk));
        if (chunk.isEmpty())
            return;
        // One clock read for the check below and what Take() records.
        QElapsedTimer now;
        now.start();
        // The rest of a cut message comes at once, not after the fragment timeout.
        if (!m_lastTaken.isEmpty() && m_lastTakenAt.msecsTo(now) > m_fragmentTimeout.count())
            m_lastTaken.clear();
        // The usual read holds whole requests and nothing else: they are
        // split where the socket read them.
        if (m_buffer.isEmpty() && (m_lastTaken.isEmpty() || CanBegin(chunk))) {
            const Split split = SplitRequests(chunk);
            if (split.rest == Rest::Nothing) {
                Take(split, now);
                m_socket->Skip(chunk.size());
                m_fragmentTimer.stop();
                continue;
            }
        }
        m_buffer += chunk;
        m_socket->Skip(chunk.size());
        if (!m_lastTaken.isEmpty() && !CanBegin(m_buffer)) {
            if (!DropCutTail())
                continue; // the tail may still go on
        }
        const Split split = SplitRequests(m_buffer);
        Take(split, now);
        m_buffer.remove(0, split.consumed);
        switch (split.rest) {
        case Rest::Nothing:
            m_fragmentTimer.stop();
            break;
        case Rest::Partial:
            // The clock runs from a fragment's first bytes, so trickling
            // bytes cannot hold a connection open for ever.
            if (split.consumed > 0 || !m_fragmentTimer.isActive())
                m_fragmentTimer.start(m_fragmentTimeout);
            break;
        case Rest::Never:
            if (!m_anyRequest && StartsWithProxySignature(m_buffer))
                Close(Repeated::NeverARequest, QStringLiteral("a PROXY header from an address not in --proxy-from"));
            else
                Close(Repeated::NeverARequest,
                    QStringLiteral("%1 bytes that can never become a request").arg(m_buffer.size()));
            return;
        }
    }
}

void ClientSession::OnWritten()
{
    disconnect(m_socket, &NetSocket::bytesWritten, this, &ClientSession::OnWritten);
    ProcessInput();
}

void ClientSession::Take(const Split& split, const QElapsedTimer& now)
{
    if (split.consumed > 0 || split.rest == Rest::Never) {
        m_lastTaken = split.rest == Rest::Nothing ? split.requests.last().bytes : QByteArray();
        m_lastTakenAt = now;
    }
    m_unanswered += int(split.requests.size());
    m_anyRequest = m_anyRequest || !split.requests.isEmpty();
    for (const Request& request : split.requests)
        m_handler(request, Reply(m_self));
}

// A request taken at the end of a read may have been cut by the network
// right after signature-like text in its message: it was counted and
// answered then, so the rest of its message is dropped rather than taken as
// bytes that can never become a request. Gives false while the rest may
// still go on.
bool ClientSession::DropCutTail()
{
    const Split joined = SplitRequests(m_lastTaken + m_buffer);
    if (!joined.requests.isEmpty() && joined.requests.first().bytes.size() > m_lastTaken.size()) {
        const qsizetype tail = joined.requests.first().bytes.size() - m_lastTaken.size();
        m_log.Warning(Repeated::CutMessage, m_countKey,
            QStringLiteral("%1: %2 bytes after a request that was taken on its own, read as the rest of its message "
                           "and dropped")
                .arg(m_name)
                .arg(tail));
        m_buffer.remove(0, tail);
        m_lastTaken.clear();
        m_fragmentTimer.stop();
        return true;
    }
    if (joined.requests.isEmpty() && joined.rest == Rest::Partial) {
        if (!m_fragmentTimer.isActive())
            m_fragmentTimer.start(m_fragmentTimeout);
        return false;
    }
    m_lastTaken.clear();
    return true;
}

void ClientSession::Close(Repeated kind, const QString& why)
{
    if (m_closing)
        return;
    m_closing = true;
    m_fragmentTimer.stop();
    m_log.Warning(kind, m_countKey, m_name + QStringLiteral(": ") + why + QStringLiteral(", closing"));
    // Requests taken are counted: their replies go out before the close.
    if (m_unanswered == 0)
        HangUp();
}

void ClientSession::HangUp()
{
    if (std::exchange(m_hungUp, true))
        return;
    m_abortTimer.start(kCloseGrace);
    m_socket->disconnectFromHost();
}

void ClientSession::Drop()
{
    m_closing = true;
    m_hungUp = true;
    m_fragmentTimer.stop();
    m_socket->abort();
}

void ClientSession::OnDisconnected()
{
    if (!m_closing) {
        // Requests that arrived just before the client hung up still count.
        m_gone = true;
        ProcessInput();
        // When the rest could never become a request, Close() has logged it.
        if (!m_closing) {
            // A peer that stopped answering keep-alive probes ends here too,
            // with the socket's error saying so.
            const bool failed = m_socket->error() != QAbstractSocket::RemoteHostClosedError
                && m_socket->error() != QAbstractSocket::UnknownSocketError;
            const QString disconnected = failed ? QStringLiteral(": disconnected (%1)").arg(m_socket->errorString())
                                                : QStringLiteral(": disconnected");
            if (m_buffer.isEmpty())
                m_log.Info(Repeated::Disconnected, m_countKey, m_name + disconnected);
            else
                m_log.Info(Repeated::Disconnected, m_countKey,
                    m_name + disconnected
                        + QStringLiteral(", incomplete request of %1 bytes dropped").arg(m_buffer.size()));
        }
    }
    m_fragmentTimer.stop();
    m_abortTimer.stop();
    m_closing = true;
    emit Closed();
}

} // namespace relay_server
