#include "relayserver.h"

#include "clientsession.h"
#include "delivery.h"
#include "proxyreader.h"
#include "qtprotocol.h"
#include "requestsplit.h"
#include "smpp/outgoing.h"
#include "smpp/text.h"
#include "spoolexport.h"
#include "textescape.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSysInfo>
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

// The requests of one turn of the loop go to the store in one transaction,
// so the disk sees a commit per turn rather than per message. Past this many
// the batch is committed at once: it bounds how long a reply waits and how
// much a failed commit answers as not counted.
constexpr int kMaxBatch = 1000;

// Purging runs this often, in steps of this many rows, each step a turn of
// the loop of its own: one delete of a few hundred rows takes milliseconds,
// so clients are never held up by the purge.
constexpr std::chrono::minutes kPurgeInterval { 10 };
constexpr int kPurgeBatch = 500;

// The program refuses to send by itself while its count is 1 or less, so a
// connection last told less than this never asks for the new hour's count.
constexpr int kClientRefusesBelow = 2;

// "ADDRESS: request to RECIPIENT accepted, N left", the line every request
// writes: appended, which takes a fraction of what formatting with arg() does.
QString AcceptedLine(const QString& address, const QString& recipient, int remaining)
{
    const QString count = QString::number(remaining);
    QString line;
    line.reserve(address.size() + recipient.size() + count.size() + 30);
    line.append(address)
        .append(u": request to ")
        .append(recipient)
        .append(u" accepted, ")
        .append(count)
        .append(u" left");
    return line;
}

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
{
    m_commitTimer.setSingleShot(true);
    m_commitTimer.setInterval(0);
    connect(&m_commitTimer, &QTimer::timeout, this, &RelayServer::Commit);
    m_purgeTimer.setSingleShot(true);
    connect(&m_purgeTimer, &QTimer::timeout, this, &RelayServer::PurgeStep);
    m_server.setListenBacklogSize(kListenBacklog);
    connect(&m_server, &NetServer::newConnection, this, &RelayServer::AcceptPending);
    // Qt pauses accepting after an error such as running out of file
    // descriptors and never resumes by itself.
    connect(&m_server, &NetServer::acceptError, this, [this](QAbstractSocket::SocketError) {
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
    OpenedStore opened = OpenStore(m_options.storePath, StoreAccess::ReadWrite, m_options.storePassword);
    if (!opened.store) {
        m_log.Error(opened.error);
        return false;
    }
    m_store = std::move(opened.store);
    if (!m_options.spoolPath.isEmpty()) {
        m_export = std::make_unique<SpoolExport>(*m_store, m_log);
        QString error;
        if (!m_export->Start(m_options.spoolPath, &error)) {
            m_log.Error(QStringLiteral("cannot open spool %1: %2").arg(m_options.spoolPath, error));
            m_export.reset();
            m_store.reset();
            return false;
        }
    }
    if (!m_server.listen(m_options.listen, m_options.port)) {
        m_log.Error(QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(m_options.listen.toString())
                        .arg(m_options.port)
                        .arg(m_server.errorString()));
        m_export.reset();
        m_store.reset();
        return false;
    }
    if (m_options.metrics) {
        m_metrics = std::make_unique<MetricsServer>([this](std::function<void(const QByteArray&)> answer) {
            const DeliveryGauges gauges { m_delivery != nullptr, m_delivery && m_delivery->IsBound(),
                m_delivery ? m_delivery->InFlight() : 0 };
            m_counters.openConnections = int(m_sessions.size());
            if (!m_store) {
                answer(RenderMetrics(m_counters, gauges, nullptr));
                return;
            }
            m_store->ReadStatus(m_clock.NowUtc(), 0, [this, gauges, answer](const StoreStatus& status, bool ok) {
                answer(RenderMetrics(m_counters, gauges, ok ? &status : nullptr));
            });
        });
        QString error;
        if (!m_metrics->Listen(m_options.metricsAddress, m_options.metricsPort, &error)) {
            m_log.Error(QStringLiteral("cannot serve metrics on %1:%2: %3")
                            .arg(m_options.metricsAddress.toString())
                            .arg(m_options.metricsPort)
                            .arg(error));
            m_metrics.reset();
            m_server.close();
            m_export.reset();
            m_store.reset();
            return false;
        }
        m_log.Info(QStringLiteral("metrics on http://%1:%2/metrics")
                       .arg(m_options.metricsAddress.toString())
                       .arg(m_metrics->Port()));
    }
    if (m_options.delivery.on) {
        // Stable across restarts on the same host and port, so a restarted
        // relay takes back its own claims at once.
        const QString relay = QStringLiteral("%1:%2").arg(QSysInfo::machineHostName()).arg(Port());
        m_delivery = std::make_unique<Delivery>(m_options.delivery, relay, *m_store, m_clock, m_log);
        if (!m_delivery->Start()) {
            m_metrics.reset();
            m_server.close();
            m_delivery.reset();
            m_export.reset();
            m_store.reset();
            return false;
        }
    }
    if (!m_options.proxyFrom.IsEmpty())
        m_log.Info(QStringLiteral("PROXY headers expected from %1").arg(m_options.proxyFrom.ToString()));
    if (!m_options.allow.IsEmpty())
        m_log.Info(QStringLiteral("admitting clients from %1 only").arg(m_options.allow.ToString()));
    m_log.Info(
        QStringLiteral("listening on %1:%2, limit %3 per address and hour, store %4, spool %5, delivery %6")
            .arg(Address().toString())
            .arg(Port())
            .arg(m_options.limit)
            .arg(m_options.storePath, m_options.spoolPath.isEmpty() ? QStringLiteral("none") : m_options.spoolPath,
                m_options.delivery.on ? QStringLiteral("smpp") : QStringLiteral("none")));
    m_hourTurns = std::make_unique<QObject>();
    ScheduleHourTurn();
    m_purgeTimer.start(0);
    return true;
}

void RelayServer::Stop(std::function<void()> stopped)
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
    qDeleteAll(std::exchange(m_readers, {}));
    // What was taken is kept, though its replies no longer reach anyone.
    Commit();
    m_purgeTimer.stop();
    const int dropped = wasListening ? int(sessions.size()) : -1;
    if (m_delivery && stopped) {
        m_delivery->Stop([this, dropped, stopped] {
            FinishStop(dropped);
            stopped();
        });
        return;
    }
    FinishStop(dropped);
    if (stopped)
        stopped();
}

void RelayServer::FinishStop(int dropped)
{
    m_metrics.reset();
    m_delivery.reset();
    if (m_export)
        m_export->Stop();
    m_export.reset();
    m_store.reset();
    if (dropped >= 0)
        m_log.Info(QStringLiteral("stopped, %1 connections dropped").arg(dropped));
}

void RelayServer::AcceptPending()
{
    while (NetSocket* socket = m_server.nextPendingConnection()) {
        const QHostAddress peer = ClientAddress(socket->peerAddress());
        const quint16 peerPort = socket->peerPort();
        // Before the per-address count, which must not gain an entry for a
        // connection it never holds. A header still to come holds a place.
        if (m_sessions.size() + m_readers.size() >= m_options.maxConnections) {
            m_log.Warning(Repeated::OverConnections, {},
                QStringLiteral("%1:%2: over %3 open connections in all, closing")
                    .arg(peer.toString())
                    .arg(peerPort)
                    .arg(m_options.maxConnections));
            ++m_counters.connectionsRefused;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (const QString why = SetKeepAlive(socket->socketDescriptor()); !why.isEmpty())
            m_log.Warning(
                QStringLiteral("%1:%2: cannot set keep-alive: %3").arg(peer.toString()).arg(peerPort).arg(why));
        if (!m_options.proxyFrom.Contains(peer)) {
            Admit(socket, peer, peerPort);
            continue;
        }
        auto* reader = new ProxyReader(socket, m_options.fragmentTimeout, this);
        m_readers.insert(reader);
        connect(reader, &ProxyReader::Read, this, [this, reader](const QHostAddress& client, quint16 port) {
            m_readers.remove(reader);
            Admit(reader->Release(), ClientAddress(client), port);
            reader->deleteLater();
        });
        connect(reader, &ProxyReader::Failed, this, [this, reader, peer, peerPort](const QString& why, bool byPeer) {
            m_readers.remove(reader);
            const QString name = peer.toString() + u':' + QString::number(peerPort);
            if (byPeer)
                m_log.Info(name + QStringLiteral(": balancer connection closed before its PROXY header"));
            else
                m_log.Warning(Repeated::BadProxyHeader, peer.toString(),
                    name + QStringLiteral(": balancer connection sent %1, closing").arg(why));
            reader->deleteLater();
        });
    }
}

void RelayServer::Admit(NetSocket* socket, const QHostAddress& client, quint16 port)
{
    const QString key = client.toString();
    if (!m_options.allow.IsEmpty() && !m_options.allow.Contains(client)) {
        m_log.Warning(Repeated::NotAllowed, key, QStringLiteral("%1:%2: not in --allow, closing").arg(key).arg(port));
        ++m_counters.connectionsRefused;
        socket->abort();
        socket->deleteLater();
        return;
    }
    int& open = m_openPerAddress[key];
    if (open >= m_options.maxPerAddress) {
        m_log.Warning(Repeated::OverPerAddress, key,
            QStringLiteral("%1:%2: over %3 open connections from one address, closing")
                .arg(key)
                .arg(port)
                .arg(m_options.maxPerAddress));
        ++m_counters.connectionsRefused;
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++open;
    const QHostAddress peer = ClientAddress(socket->peerAddress());
    const QString through = peer == client ? QString() : QStringLiteral(" through ") + peer.toString();
    auto* session = new ClientSession(
        socket, client, port, m_options.fragmentTimeout, m_log,
        [this, key](
            const Request& request, ClientSession::Reply reply) { HandleRequest(key, request, std::move(reply)); },
        [this, key](ClientSession::Reply reply) {
            m_store->ReadCount(key, m_clock.NowUtc(), [this, reply](int count) { reply(Remaining(count)); });
        },
        this);
    m_sessions.insert(session);
    connect(session, &ClientSession::Closed, this, [this, session] { Forget(session); });
    m_store->ReadCount(key, m_clock.NowUtc(), [this, key, port, through, session = QPointer(session)](int count) {
        if (!session)
            return;
        const int remaining = Remaining(count);
        m_log.Info(QStringLiteral("%1:%2: connected%3, %4 left").arg(key).arg(port).arg(through).arg(remaining));
        session->Send(remaining);
    });
}

// A count the store cannot read shows as none left: the program then
// refuses to send rather than send into a failing relay.
int RelayServer::Remaining(int count) const { return count < 0 ? 0 : std::max(0, m_options.limit - count); }

void RelayServer::HandleRequest(const QString& client, const Request& request, ClientSession::Reply reply)
{
    Incoming incoming { m_clock.NowUtc(), client, request };
    if (m_options.delivery.on) {
        // Refused here, not at submit: a request delivery can never take must
        // not use up one of the client's free messages.
        const smpp::Result<smpp::Outgoing> outgoing = smpp::MessageFromRequest(request.bytes);
        const smpp::Result<QList<smpp::Part>> parts
            = outgoing ? smpp::SplitText(outgoing->text, 0) : smpp::Result<QList<smpp::Part>>(outgoing.error());
        if (!outgoing)
            incoming.refusal = QStringLiteral("the recipient is not 89 and nine digits");
        else if (!parts)
            incoming.refusal = QStringLiteral("the text takes more than %1 SMS parts").arg(smpp::kMaxParts);
        else
            incoming.parts = int(parts->size());
    }
    m_batch << std::move(incoming);
    m_replies << std::move(reply);
    if (m_batch.size() >= kMaxBatch)
        Commit();
    else if (!m_commitTimer.isActive())
        m_commitTimer.start();
}

// Not committed, not counted: each reply is written only once the store has
// its request for good, or says it was not taken.
void RelayServer::Commit()
{
    m_commitTimer.stop();
    if (m_batch.isEmpty() || !m_store)
        return;
    const QList<Incoming> batch = std::exchange(m_batch, {});
    const QList<ClientSession::Reply> replies = std::exchange(m_replies, {});
    const MessageState initial = m_delivery ? MessageState::Queued : MessageState::Recorded;
    QElapsedTimer took;
    took.start();
    m_store->AcceptBatch(batch, m_options.limit, initial,
        [this, batch, replies, took](const QList<Verdict>& verdicts, const QString& error) {
            m_counters.Committed(std::chrono::nanoseconds(took.nsecsElapsed()));
            if (!error.isEmpty()) {
                // Once per outage; the replies show each client nothing was taken.
                if (!std::exchange(m_storeFailing, true))
                    m_log.Error(
                        QStringLiteral("cannot commit to the store, requests answered as not counted: %1").arg(error));
            } else if (std::exchange(m_storeFailing, false)) {
                m_log.Info(QStringLiteral("the store commits again"));
            }
            for (qsizetype i = 0; i < batch.size(); ++i) {
                const QString& key = batch[i].address;
                const QString recipient = EscapeLogText(qtprotocol::Decode(batch[i].request.recipient));
                if (verdicts[i].counted)
                    ++m_counters.accepted;
                else
                    m_counters.Refused(!error.isEmpty()  ? Refusal::StoreFailed
                            : batch[i].refusal.isEmpty() ? Refusal::OverLimit
                                                         : Refusal::NotANumber);
                if (verdicts[i].counted)
                    m_log.Info(AcceptedLine(key, recipient, verdicts[i].remaining));
                else if (error.isEmpty() && !batch[i].refusal.isEmpty())
                    m_log.Warning(Repeated::NotANumber, key,
                        QStringLiteral("%1: request to %2 refused, not counted: %3")
                            .arg(key, recipient, batch[i].refusal));
                else if (error.isEmpty())
                    m_log.Warning(Repeated::OverLimit, key,
                        QStringLiteral("%1: over the limit, request to %2 refused").arg(key, recipient));
                replies[i](verdicts[i].remaining);
            }
            if (error.isEmpty() && m_export)
                m_export->Kick();
            if (error.isEmpty() && m_delivery)
                m_delivery->Kick();
        });
}

void RelayServer::PurgeStep()
{
    if (!m_store)
        return;
    const QDateTime before = m_clock.NowUtc().addDays(-m_options.keepDays);
    m_store->Purge(before, kPurgeBatch, m_export != nullptr, [this](int removed) {
        if (removed < 0)
            m_log.Warning(
                QStringLiteral("cannot purge the store; trying again in %1 minutes").arg(kPurgeInterval.count()));
        else
            m_purged += removed;
        if (removed == kPurgeBatch) {
            m_purgeTimer.start(0);
            return;
        }
        if (m_purged > 0)
            m_log.Info(QStringLiteral("purged %1 rows older than %2 days").arg(m_purged).arg(m_options.keepDays));
        m_purged = 0;
        m_purgeTimer.start(kPurgeInterval);
    });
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
