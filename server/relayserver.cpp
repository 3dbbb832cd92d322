#include "relayserver.h"

#include "clientsession.h"
#include "protocol/windows1251.h"
#include "requestsplit.h"
#include "spool.h"
#include "textescape.h"

#include <QTcpSocket>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace relay_server {

namespace {

constexpr std::chrono::milliseconds kAcceptRetry { 100 };

// A client that vanished behind a NAT or with its machine sends nothing, not
// even a close, and would hold one of its address's slots for ever. Probes
// after a minute of silence, 10 s apart, drop it after two minutes; a live
// client answers them, however long it stays idle.
constexpr std::chrono::seconds kKeepAliveIdle { 60 };
constexpr std::chrono::seconds kKeepAliveInterval { 10 };
constexpr int kKeepAliveProbes = 6;

// The program refuses to send by itself while its count is 1 or less, so a
// connection last told less than this never asks for the new hour's count.
constexpr int kClientRefusesBelow = 2;

// Empty when keep-alive is set, else why not.
QString SetKeepAlive(qintptr fd)
{
    const int on = 1;
    const int idle = int(kKeepAliveIdle.count());
    const int interval = int(kKeepAliveInterval.count());
    const int probes = kKeepAliveProbes;
    if (::setsockopt(int(fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0
        || ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0
        || ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0
        || ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
        return qt_error_string(errno);
    return {};
}

} // namespace

QHostAddress ClientAddress(const QHostAddress& peer)
{
    bool isIpv4 = false;
    const quint32 ipv4 = peer.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : peer;
}

RelayServer::RelayServer(Options options, const Clock& clock, LogSink log, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_clock(clock)
    , m_log(std::move(log))
    , m_limits(m_options.limit)
{
    m_server.setListenBacklogSize(kListenBacklog);
    connect(&m_server, &QTcpServer::newConnection, this, &RelayServer::AcceptPending);
    // Qt pauses accepting after an error such as running out of file
    // descriptors and never resumes by itself.
    connect(&m_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        m_log.Warning(Repeated::CannotAccept, {},
            QStringLiteral("cannot accept a connection: %1; trying again shortly").arg(m_server.errorString()));
        QTimer::singleShot(kAcceptRetry, this, [this] {
            if (m_server.isListening())
                m_server.resumeAccepting();
        });
    });
}

RelayServer::~RelayServer() { Stop(); }

bool RelayServer::Start()
{
    if (!m_options.spoolPath.isEmpty()) {
        QString error;
        if (!m_spool.Open(m_options.spoolPath, &error)) {
            m_log.Error(QStringLiteral("cannot open spool %1: %2").arg(m_options.spoolPath, error));
            return false;
        }
    }
    if (!m_server.listen(m_options.listen, m_options.port)) {
        m_log.Error(QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(m_options.listen.toString())
                        .arg(m_options.port)
                        .arg(m_server.errorString()));
        m_spool.Close();
        return false;
    }
    m_log.Info(QStringLiteral("listening on %1:%2, limit %3 per address and hour, spool %4")
                   .arg(Address().toString())
                   .arg(Port())
                   .arg(m_options.limit)
                   .arg(m_options.spoolPath.isEmpty() ? QStringLiteral("none") : m_options.spoolPath));
    m_hourTurns = std::make_unique<QObject>();
    ScheduleHourTurn();
    return true;
}

void RelayServer::Stop()
{
    const bool wasListening = m_server.isListening();
    m_server.close();
    m_hourTurns.reset();
    const QSet<ClientSession*> sessions = std::exchange(m_sessions, {});
    for (ClientSession* session : sessions) {
        session->disconnect(this);
        delete session;
    }
    m_openPerAddress.clear();
    m_spool.Close();
    if (wasListening)
        m_log.Info(QStringLiteral("stopped, %1 connections dropped").arg(sessions.size()));
}

void RelayServer::AcceptPending()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        const QHostAddress client = ClientAddress(socket->peerAddress());
        const QString key = client.toString();
        // Before the per-address count, which must not gain an entry for a
        // connection it never holds.
        if (m_sessions.size() >= m_options.maxConnections) {
            m_log.Warning(Repeated::OverConnections, {},
                QStringLiteral("%1:%2: over %3 open connections in all, closing")
                    .arg(key)
                    .arg(socket->peerPort())
                    .arg(m_options.maxConnections));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        int& open = m_openPerAddress[key];
        if (open >= m_options.maxPerAddress) {
            m_log.Warning(Repeated::OverPerAddress, key,
                QStringLiteral("%1:%2: over %3 open connections from one address, closing")
                    .arg(key)
                    .arg(socket->peerPort())
                    .arg(m_options.maxPerAddress));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++open;
        if (const QString why = SetKeepAlive(socket->socketDescriptor()); !why.isEmpty())
            m_log.Warning(QStringLiteral("%1:%2: cannot set keep-alive: %3").arg(key).arg(socket->peerPort()).arg(why));
        auto* session = new ClientSession(
            socket, client, m_options.fragmentTimeout, m_log,
            [this, client](const Request& request) { return HandleRequest(client, request); },
            [this, key] { return m_limits.Remaining(key, m_clock.NowUtc()); }, this);
        m_sessions.insert(session);
        connect(session, &ClientSession::Closed, this, [this, session] { Forget(session); });
        const int remaining = m_limits.Remaining(key, m_clock.NowUtc());
        m_log.Info(QStringLiteral("%1:%2: connected, %3 left").arg(key).arg(socket->peerPort()).arg(remaining));
        session->Send(remaining);
    }
}

int RelayServer::HandleRequest(const QHostAddress& client, const Request& request)
{
    const QString key = client.toString();
    const QDateTime now = m_clock.NowUtc();
    const QString recipient = EscapeLogText(windows1251::Decode(request.recipient));
    if (m_limits.Remaining(key, now) == 0) {
        m_log.Warning(
            Repeated::OverLimit, key, QStringLiteral("%1: over the limit, request to %2 refused").arg(key, recipient));
        return 0;
    }
    if (m_spool.IsOpen()) {
        QString error;
        if (!m_spool.Append(SpoolLine(now, client, request), &error)) {
            // Lost, so not counted: the reply shows the client nothing was taken.
            m_log.Error(QStringLiteral("%1: request to %2 not spooled: %3").arg(key, recipient, error));
            return m_limits.Remaining(key, now);
        }
    }
    m_limits.Take(key, now);
    const int remaining = m_limits.Remaining(key, now);
    m_log.Info(QStringLiteral("%1: request to %2 accepted, %3 left").arg(key, recipient).arg(remaining));
    return remaining;
}

void RelayServer::ScheduleHourTurn()
{
    m_clock.CallAt(NextHourStart(m_clock.NowUtc()), m_hourTurns.get(), [this] { OnHourTurn(); });
}

// Only connections whose client refuses by itself are pushed to: no request
// of theirs can be on its way, so the count cannot meet a reply. The others
// learn the new count from the reply to their next request.
void RelayServer::OnHourTurn()
{
    int waiting = 0;
    for (ClientSession* session : std::as_const(m_sessions)) {
        if (session->LastSent() < kClientRefusesBelow) {
            session->PushWhenQuiet();
            ++waiting;
        }
    }
    m_log.Info(QStringLiteral("hour turned, new count for %1 waiting connections").arg(waiting));
    ScheduleHourTurn();
}

void RelayServer::Forget(ClientSession* session)
{
    if (!m_sessions.remove(session))
        return;
    const QString key = session->Client().toString();
    if (--m_openPerAddress[key] <= 0)
        m_openPerAddress.remove(key);
    session->deleteLater();
}

} // namespace relay_server
