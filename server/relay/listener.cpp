#include "relay/listener.h"

#include "core/qtprotocol.h"
#include "core/textescape.h"
#include "journal/journal.h"
#include "net/proxyreader.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

namespace relay_server {

namespace {

constexpr std::chrono::milliseconds kAcceptRetry { 100 };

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

// While the store fails, it is asked this often whether it answers again:
// the clients told 0 meanwhile never send, so no commit of theirs would
// tell. One read a second costs a database nothing.
constexpr std::chrono::seconds kStoreProbeInterval { 1 };

// "info: ADDRESS: request to RECIPIENT accepted, N left", then `tail`, the
// line every request writes, appended in UTF-8 to `lines`, which keeps its
// room from one batch to the next. Addresses are ASCII as QHostAddress
// writes them, and a recipient of plain printable ASCII reads the same in
// Windows-1251 and escapes to itself; any other is decoded and escaped first.
void AppendAcceptedLine(
    QByteArray& lines, const QString& address, const QByteArray& recipient, int remaining, std::string_view tail = {})
{
    constexpr std::string_view kInfo = "info: ";
    constexpr std::string_view kTo = ": request to ";
    constexpr std::string_view kAccepted = " accepted, ";
    constexpr std::string_view kLeft = " left";
    constexpr qsizetype kDigits = 16;
    const bool plain
        = std::all_of(recipient.cbegin(), recipient.cend(), [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; });
    const QByteArray escaped = plain ? QByteArray() : EscapeLogText(qtprotocol::Decode(recipient)).toUtf8();
    const QByteArrayView shown = plain ? recipient : escaped;
    // Room for the address as UTF-8 at three bytes a character.
    const qsizetype before = lines.size();
    lines.resize(before + qsizetype(kInfo.size() + kTo.size() + kAccepted.size() + kLeft.size() + tail.size()) + 1
        + 3 * address.size() + shown.size() + kDigits);
    char* out = std::copy(kInfo.begin(), kInfo.end(), lines.data() + before);
    // Narrowed and checked in one pass; written again the slow way if it
    // was not ASCII after all.
    char16_t wide = 0;
    for (const QChar c : address) {
        wide |= c.unicode();
        *out++ = char(c.unicode());
    }
    if (wide >= 0x80) {
        const QByteArray utf8 = address.toUtf8();
        out = std::copy(utf8.cbegin(), utf8.cend(), out - address.size());
    }
    out = std::copy(kTo.begin(), kTo.end(), out);
    out = std::copy(shown.begin(), shown.end(), out);
    out = std::copy(kAccepted.begin(), kAccepted.end(), out);
    out = std::to_chars(out, out + kDigits, remaining).ptr;
    out = std::copy(kLeft.begin(), kLeft.end(), out);
    out = std::copy(tail.begin(), tail.end(), out);
    *out++ = '\n';
    lines.truncate(out - lines.constData());
}

// A request's recipient as a log line shows it.
QString RecipientText(const Incoming& in) { return EscapeLogText(qtprotocol::Decode(in.request.recipient)); }

// The lines of a refused request, stored or journalled alike: at most one a
// second for each network and kind.
void LogOverLimit(Log& log, const Incoming& in)
{
    log.Warning(Repeated::OverLimit, in.CountKey(),
        QStringLiteral("%1: over the limit, request to %2 refused").arg(in.address, RecipientText(in)));
}

void LogNotANumber(Log& log, const Incoming& in)
{
    log.Warning(Repeated::NotANumber, in.CountKey(),
        QStringLiteral("%1: request to %2 refused, not counted: %3").arg(in.address, RecipientText(in), in.refusal));
}

} // namespace

QHostAddress ClientAddress(const QHostAddress& peer)
{
    bool isIpv4 = false;
    const quint32 ipv4 = peer.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : peer;
}

Listener::Listener(ListenerSettings settings, Store& store, const Clock& clock, Log& log, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_store(store)
    , m_clock(clock)
    , m_log(log)
{
    m_commitTimer.setSingleShot(true);
    m_commitTimer.setInterval(0);
    connect(&m_commitTimer, &QTimer::timeout, this, &Listener::Commit);
    // A pass's requests commit as the pass ends, as a plain epoll loop
    // would: waiting for the timer in the loop's next turn read a second
    // pass into the batch first, and kept the first pass's clients waiting
    // for it (about 4 % of the rate from 100 clients). The timer still
    // commits requests taken outside a pass, as replies let more be read.
    connect(&m_server, &NetServer::readPassEnded, this, [this] {
        if (!m_batch.isEmpty())
            Commit();
    });
    m_purgeTimer.setSingleShot(true);
    connect(&m_purgeTimer, &QTimer::timeout, this, &Listener::PurgeStep);
    m_storeProbe.setSingleShot(true);
    m_storeProbe.setInterval(kStoreProbeInterval);
    connect(&m_storeProbe, &QTimer::timeout, this, &Listener::ProbeStore);
    m_server.setListenBacklogSize(kListenBacklog);
    connect(&m_server, &NetServer::newConnection, this, &Listener::AcceptPending);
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

Listener::~Listener() { Stop(); }

bool Listener::Listen()
{
    if (m_server.listen(m_settings.listen, m_settings.port))
        return true;
    m_log.Error(QStringLiteral("cannot listen on %1: %2")
                    .arg(HostPort(m_settings.listen, m_settings.port), m_server.errorString()));
    return false;
}

void Listener::Begin()
{
    m_hourTurns = std::make_unique<QObject>();
    ScheduleHourTurn();
    m_purgeTimer.start(0);
    if (Journal* journal = m_settings.journal; journal && !journal->IsEmpty()) {
        m_log.Info(QStringLiteral("journal %1 holds %2 requests from before; writing them into the store")
                       .arg(journal->Path())
                       .arg(journal->Entries().size()));
        m_storeLost = true;
        Replay();
    }
}

int Listener::Stop()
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
    m_storeProbe.stop();
    return wasListening ? int(sessions.size()) : -1;
}

const RelayCounters& Listener::Counters()
{
    m_counters.openConnections = int(m_sessions.size());
    return m_counters;
}

void Listener::AcceptPending()
{
    while (NetSocket* socket = m_server.nextPendingConnection()) {
        const QHostAddress peer = ClientAddress(socket->peerAddress());
        const quint16 peerPort = socket->peerPort();
        // Before the per-address count, which must not gain an entry for a
        // connection it never holds. A header still to come holds a place.
        // A client that Admit() would refuse anyway makes no room: one not
        // in --allow must not close idle clients that are.
        const bool proxied = m_settings.proxyFrom.Contains(peer);
        const bool refusedAnyway = !proxied
            && ((!m_settings.allow.IsEmpty() && !m_settings.allow.Contains(peer))
                || m_openPerAddress.value(KeyOf(peer)) >= m_settings.maxPerAddress);
        if (m_sessions.size() + m_readers.size() >= m_settings.maxConnections && !refusedAnyway
            && !MakeRoom(peer, peerPort)) {
            m_log.Warning(Repeated::OverConnections, {},
                QStringLiteral("%1: over %2 open connections in all, closing")
                    .arg(HostPort(peer, peerPort), QString::number(m_settings.maxConnections)));
            ++m_counters.connectionsRefused;
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (QString why; !SetKeepAlive(socket->socketDescriptor(), &why))
            m_log.Warning(QStringLiteral("%1: cannot set keep-alive: %2").arg(HostPort(peer, peerPort), why));
        if (!proxied) {
            Admit(socket, peer, peerPort);
            continue;
        }
        auto* reader = new ProxyReader(socket, m_settings.fragmentTimeout, this);
        m_readers.insert(reader);
        connect(reader, &ProxyReader::Read, this, [this, reader](const QHostAddress& client, quint16 port) {
            m_readers.remove(reader);
            Admit(reader->Release(), ClientAddress(client), port);
            reader->deleteLater();
        });
        connect(reader, &ProxyReader::Failed, this, [this, reader, peer, peerPort](const QString& why, bool byPeer) {
            m_readers.remove(reader);
            const QString name = HostPort(peer, peerPort);
            if (byPeer)
                m_log.Info(Repeated::Disconnected, peer.toString(),
                    name + QStringLiteral(": balancer connection closed before its PROXY header"));
            else
                m_log.Warning(Repeated::BadProxyHeader, peer.toString(),
                    name + QStringLiteral(": balancer connection sent %1, closing").arg(why));
            reader->deleteLater();
        });
    }
}

// The program stays connected and silent all day, so no connection is
// closed for being idle below the cap; at the cap, idle connections must not
// turn a new client away. The one to go is idle (owes nothing either way),
// from the address holding the most connections, and of those the one idle
// longest: a crowd from a few addresses loses its own first, and a client
// that is closed reconnects by itself, as the program does.
bool Listener::MakeRoom(const QHostAddress& peer, quint16 peerPort)
{
    ClientSession* chosen = nullptr;
    int chosenOpen = 0;
    qint64 chosenIdle = 0;
    for (ClientSession* session : std::as_const(m_sessions)) {
        if (!session->Idle())
            continue;
        const int open = m_openPerAddress.value(session->CountKey());
        const qint64 idle = session->IdleNs();
        if (!chosen || open > chosenOpen || (open == chosenOpen && idle > chosenIdle)) {
            chosen = session;
            chosenOpen = open;
            chosenIdle = idle;
        }
    }
    if (!chosen)
        return false;
    m_log.Info(Repeated::IdleClosed, {},
        QStringLiteral("%1: idle for %2 s, closed at %3 open connections in all to let %4 in")
            .arg(chosen->Name(), QString::number(chosenIdle / 1000000000), QString::number(m_settings.maxConnections),
                HostPort(peer, peerPort)));
    ++m_counters.idleClosed;
    chosen->Drop();
    return true;
}

// Lines name the client by its full address; a network's addresses share
// one count, one connection cap and one line a second.
void Listener::Admit(NetSocket* socket, const QHostAddress& client, quint16 port)
{
    const QString address = client.toString();
    const QString name = HostPort(client, port);
    const QString key = KeyOf(client);
    if (!m_settings.allow.IsEmpty() && !m_settings.allow.Contains(client)) {
        m_log.Warning(Repeated::NotAllowed, key, QStringLiteral("%1: not in --allow, closing").arg(name));
        ++m_counters.connectionsRefused;
        socket->abort();
        socket->deleteLater();
        return;
    }
    int& open = m_openPerAddress[key];
    if (open >= m_settings.maxPerAddress) {
        const QString from = key == address ? QStringLiteral("one address") : QStringLiteral("network ") + key;
        m_log.Warning(Repeated::OverPerAddress, key,
            QStringLiteral("%1: over %2 open connections from %3, closing")
                .arg(name, QString::number(m_settings.maxPerAddress), from));
        ++m_counters.connectionsRefused;
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++open;
    const QHostAddress peer = ClientAddress(socket->peerAddress());
    const QString through = peer == client ? QString() : QStringLiteral(" through ") + peer.toString();
    // Most clients are counted by their own address: a count key left
    // empty saves the store making the address's text again per request.
    const QString ownKey = key == address ? QString() : key;
    // Looked up once; the session's requests and counts all keep it.
    const Known known = KnownFor(key);
    auto* session = new ClientSession(
        socket, client, key, port, m_settings.fragmentTimeout, m_log,
        [this, address, ownKey, known](const Request& request, ClientSession::Reply reply) {
            HandleRequest(address, ownKey, known, request, std::move(reply));
        },
        [this, key, known](ClientSession::CountReply reply) {
            const QDateTime now = m_clock.NowUtc();
            m_store.ReadCount(key, now, [this, key, known, now, reply](int count) {
                if (count < 0)
                    WatchStore();
                reply(RemainingFor(key, *known, now, count));
            });
        },
        this);
    m_sessions.insert(session);
    connect(session, &ClientSession::Closed, this, [this, session] { Forget(session); });
    const QDateTime now = m_clock.NowUtc();
    m_store.ReadCount(key, now, [this, name, key, known, now, through, session = QPointer(session)](int count) {
        if (count < 0)
            WatchStore();
        if (!session)
            return;
        const int remaining = RemainingFor(key, *known, now, count);
        m_log.Info(Repeated::Connected, key,
            QStringLiteral("%1: connected%2, %3 left").arg(name, through, QString::number(remaining)));
        session->Send(remaining);
    });
}

// A count the store cannot read shows as none left: the program then
// refuses to send rather than send into a failing relay.
int Listener::Remaining(int count) const { return count < 0 ? 0 : std::max(0, m_settings.limit - count); }

Listener::Known Listener::KnownFor(const QString& countKey)
{
    Known& known = m_known[countKey];
    if (!known)
        known = std::make_shared<KnownCount>();
    return known;
}

int Listener::RemainingFor(const QString& countKey, KnownCount& known, const QDateTime& now, int count)
{
    const qint64 hour = HourOf(now);
    if (count >= 0)
        known.Set(hour, count);
    if (!m_settings.journal)
        return Remaining(count);
    const int base = count >= 0 ? count : known.In(hour);
    return std::max(0, m_settings.limit - base - m_settings.journal->Count(countKey, hour));
}

void Listener::HandleRequest(const QString& address, const QString& countKey, const Known& known,
    const Request& request, ClientSession::Reply reply)
{
    // A batch's requests arrived within the one pass that read them, and
    // share its first one's time: a clock read a batch, not one a request.
    Incoming incoming { m_batch.isEmpty() ? m_clock.NowUtc() : m_batch.first().time, address, request };
    incoming.countKey = countKey;
    // Refused here, not at submit: a request delivery can never take must
    // not use up one of the client's free messages.
    if (m_settings.check)
        m_settings.check(incoming);
    m_batch << std::move(incoming);
    m_waiting << Waiting { std::move(reply), known };
    if (m_batch.size() >= kMaxBatch)
        Commit();
    else if (!m_commitTimer.isActive())
        m_commitTimer.start();
}

// Not committed, not counted: each reply is written only once the store has
// its request for good, or says it was not taken.
void Listener::Commit()
{
    m_commitTimer.stop();
    if (m_batch.isEmpty())
        return;
    const QList<Incoming> batch = std::exchange(m_batch, {});
    const QList<Waiting> waiting = std::exchange(m_waiting, {});
    // The next batch is much like this one: room made once, not grown.
    m_batch.reserve(batch.size());
    m_waiting.reserve(waiting.size());
    // What the journal holds is not in the store's counts yet: requests
    // wait behind it until it is written there.
    if (m_settings.journal && !m_settings.journal->IsEmpty()) {
        Journalize(batch, waiting);
        return;
    }
    const MessageState initial = m_settings.initial;
    QElapsedTimer took;
    took.start();
    m_store.AcceptBatch(batch, m_settings.limit, initial,
        [this, batch, waiting, took](const QList<Verdict>& verdicts, const QString& error) {
            m_counters.Committed(std::chrono::nanoseconds(took.nsecsElapsed()), batch.size());
            if (!error.isEmpty() && m_settings.journal) {
                if (!std::exchange(m_storeFailing, true))
                    m_log.Error(QStringLiteral("cannot commit to the store, keeping requests in journal %1 until it "
                                               "commits again: %2")
                                    .arg(m_settings.journal->Path(), error));
                WatchStore();
                // A commit whose answer was lost may have kept its requests:
                // from the journal they could be stored twice, so they are
                // answered as not counted, one message too few at worst.
                QList<Incoming> toJournal;
                QList<Waiting> theirs;
                for (qsizetype i = 0; i < batch.size(); ++i) {
                    if (!verdicts[i].maybeStored) {
                        toJournal << batch[i];
                        theirs << waiting[i];
                        continue;
                    }
                    m_counters.Refused(Refusal::StoreFailed);
                    waiting[i].reply(verdicts[i].remaining);
                }
                if (toJournal.size() < batch.size())
                    m_log.Warning(QStringLiteral("%1 requests answered as not counted: the commit that may have kept "
                                                 "them was cut off")
                                      .arg(batch.size() - toJournal.size()));
                Journalize(toJournal, theirs);
                return;
            }
            if (!error.isEmpty()) {
                // Once per outage; the replies show each client nothing was taken.
                if (!std::exchange(m_storeFailing, true))
                    m_log.Error(
                        QStringLiteral("cannot commit to the store, requests answered as not counted: %1").arg(error));
                WatchStore();
            } else if (std::exchange(m_storeFailing, false)) {
                m_log.Info(QStringLiteral("the store commits again"));
            }
            // The lines first, in the batch's order, written together; then
            // the replies, which may read and take more.
            qint64 hour = 0;
            for (qsizetype i = 0; i < batch.size(); ++i) {
                // Requests of one pass share one time: its hour worked out once.
                if (i == 0 || batch[i].time != batch[i - 1].time)
                    hour = HourOf(batch[i].time);
                // In order: of one key's requests, the last one's count stays.
                if (error.isEmpty())
                    waiting[i].known->Set(hour, m_settings.limit - verdicts[i].remaining);
                if (verdicts[i].counted)
                    ++m_counters.accepted;
                else
                    m_counters.Refused(!error.isEmpty()  ? Refusal::StoreFailed
                            : batch[i].refusal.isEmpty() ? Refusal::OverLimit
                                                         : Refusal::NotANumber);
                if (verdicts[i].counted) {
                    AppendAcceptedLine(m_lines, batch[i].address, batch[i].request.recipient, verdicts[i].remaining);
                    continue;
                }
                WriteLines();
                if (error.isEmpty() && !batch[i].refusal.isEmpty())
                    LogNotANumber(m_log, batch[i]);
                else if (error.isEmpty())
                    LogOverLimit(m_log, batch[i]);
            }
            WriteLines();
            for (qsizetype i = 0; i < batch.size(); ++i)
                waiting[i].reply(verdicts[i].remaining);
            if (error.isEmpty() && m_settings.committed)
                m_settings.committed();
        });
}

void Listener::WriteLines()
{
    if (m_lines.isEmpty())
        return;
    m_log.WriteUtf8(m_lines);
    m_lines.truncate(0);
}

void Listener::Journalize(const QList<Incoming>& batch, const QList<Waiting>& waiting)
{
    Journal& journal = *m_settings.journal;
    enum class Fate { Kept, OverLimit, NotANumber, NoRoom };
    QList<Fate> fates;
    QList<int> remaining;
    QList<Incoming> kept;
    using HourKey = std::pair<QString, qint64>; // count key, HourOf()
    QHash<HourKey, int> added; // by this batch
    qint64 room = journal.Free();
    for (qsizetype i = 0; i < batch.size(); ++i) {
        const Incoming& in = batch[i];
        const HourKey key { in.CountKey(), HourOf(in.time) };
        const int count = waiting[i].known->In(key.second) + journal.Count(key.first, key.second) + added.value(key);
        const qint64 size = Journal::EntrySize(in);
        if (!in.refusal.isEmpty()) {
            fates << Fate::NotANumber;
        } else if (count >= m_settings.limit) {
            fates << Fate::OverLimit;
        } else if (size > room) {
            fates << Fate::NoRoom;
        } else {
            fates << Fate::Kept;
            kept << in;
            room -= size;
            ++added[key];
            remaining << m_settings.limit - count - 1;
            continue;
        }
        remaining << (fates.last() == Fate::NoRoom ? 0 : std::max(0, m_settings.limit - count));
    }
    QString why;
    const bool written = journal.Append(kept, &why);
    if (!written) {
        if (!std::exchange(m_journalFailing, true))
            m_log.Error(why + QStringLiteral("; requests answered as not counted"));
        WatchStore();
    } else if (std::exchange(m_journalFailing, false)) {
        m_log.Info(QStringLiteral("journal %1 is written again").arg(journal.Path()));
    }
    for (qsizetype i = 0; i < batch.size(); ++i) {
        const QString& address = batch[i].address;
        switch (fates[i]) {
        case Fate::Kept:
            if (written) {
                ++m_counters.accepted;
                ++m_counters.journalled;
                AppendAcceptedLine(m_lines, address, batch[i].request.recipient, remaining[i], " (journal)");
                WriteLines();
            } else {
                m_counters.Refused(Refusal::StoreFailed);
                remaining[i] = 0;
            }
            break;
        case Fate::OverLimit:
            m_counters.Refused(Refusal::OverLimit);
            LogOverLimit(m_log, batch[i]);
            break;
        case Fate::NotANumber:
            m_counters.Refused(Refusal::NotANumber);
            LogNotANumber(m_log, batch[i]);
            break;
        case Fate::NoRoom:
            m_counters.Refused(Refusal::StoreFailed);
            m_log.Warning(Repeated::JournalFull, {},
                QStringLiteral("%1: request to %2 answered 0, not kept: journal %3 is full (%4 KiB) until the store "
                               "takes what it holds")
                    .arg(address, RecipientText(batch[i]), journal.Path(), QString::number(journal.Capacity() / 1024)));
            break;
        }
        waiting[i].reply(remaining[i]);
    }
}

// One transaction for each kMaxBatch entries, oldest first, each recording
// how far the journal has come; the next starts once it is committed.
void Listener::Replay()
{
    Journal* journal = m_settings.journal;
    if (!journal || journal->IsEmpty() || m_replaying)
        return;
    m_replaying = true;
    if (!m_markRead) {
        // A relay that died between a replay's commit and forgetting what it
        // wrote finds those entries recorded as the store's.
        m_store.ReadJournalMark(journal->Key(), [this, journal](qint64 mark) {
            m_replaying = false;
            if (mark < 0) {
                WatchStore();
                return;
            }
            m_markRead = true;
            if (!journal->IsEmpty() && mark >= journal->Entries().first().id) {
                const qsizetype before = journal->Entries().size();
                QString why;
                if (!journal->Release(mark, &why))
                    m_log.Warning(why);
                m_log.Info(QStringLiteral("%1 requests of journal %2 were in the store already")
                               .arg(before - journal->Entries().size())
                               .arg(journal->Path()));
            }
            if (journal->IsEmpty())
                m_storeLost = false;
            Replay();
        });
        return;
    }
    QList<Incoming> chunk;
    for (const JournalEntry& entry : journal->Entries()) {
        if (chunk.size() == kMaxBatch)
            break;
        chunk << entry.incoming;
    }
    const qint64 last = journal->Entries()[chunk.size() - 1].id;
    m_store.ReplayBatch(chunk, m_settings.initial, journal->Key(), last,
        [this, journal, chunk, last](const QList<Verdict>&, const QString& error) {
            m_replaying = false;
            if (!error.isEmpty()) {
                // The commit may have gone through with its answer lost: the
                // mark tells, before the next try.
                m_markRead = false;
                WatchStore();
                return;
            }
            if (std::exchange(m_storeFailing, false))
                m_log.Info(QStringLiteral("the store commits again"));
            // The store now counts them, as the journal did.
            for (const Incoming& in : chunk) {
                const qint64 hour = HourOf(in.time);
                const Known known = KnownFor(in.CountKey());
                known->Set(hour, known->In(hour) + 1);
            }
            QString why;
            if (!journal->Release(last, &why))
                m_log.Warning(why);
            m_log.Info(QStringLiteral("wrote %1 requests of journal %2 into the store, %3 left")
                           .arg(chunk.size())
                           .arg(journal->Path())
                           .arg(journal->Entries().size()));
            if (m_settings.committed)
                m_settings.committed();
            if (!journal->IsEmpty()) {
                QTimer::singleShot(0, this, &Listener::Replay);
                return;
            }
            m_storeLost = false;
            const int waiting = PushToWaiting();
            m_log.Info(QStringLiteral("journal %1 is in the store, new count for %2 waiting connections")
                           .arg(journal->Path())
                           .arg(waiting));
        });
}

void Listener::PurgeStep()
{
    const QDateTime before = m_clock.NowUtc().addDays(-m_settings.keepDays);
    m_store.Purge(before, kPurgeBatch, m_settings.keepUnexported, [this](int removed) {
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
            m_log.Info(QStringLiteral("purged %1 rows older than %2 days").arg(m_purged).arg(m_settings.keepDays));
        m_purged = 0;
        m_purgeTimer.start(kPurgeInterval);
    });
}

void Listener::ScheduleHourTurn()
{
    m_clock.CallAt(NextHourStart(m_clock.NowUtc()), m_hourTurns.get(), [this] { OnHourTurn(); });
}

// Only connections whose client refuses by itself are pushed to: no request
// of theirs can be on its way, so the count cannot meet a reply. The others
// learn the new count from the reply to their next request.
void Listener::OnHourTurn()
{
    const qint64 hour = HourOf(m_clock.NowUtc());
    // What no session or request holds and no request to come can use.
    m_known.removeIf(
        [hour](const auto& entry) { return entry.value().use_count() == 1 && entry.value()->Before(hour - 1); });
    const int waiting = PushToWaiting();
    m_log.Info(QStringLiteral("hour turned, new count for %1 waiting connections").arg(waiting));
    ScheduleHourTurn();
}

void Listener::WatchStore()
{
    m_storeLost = true;
    if (!m_storeProbe.isActive() && m_server.isListening())
        m_storeProbe.start();
}

// A count read is the probe: on PostgreSQL it needs the database as a
// commit does. The pushed counts are read afresh, so a client whose
// request was refused meanwhile sees what it really has left.
void Listener::ProbeStore()
{
    // Writing the journal into the store is the probe: SQLite reads on a
    // full disk, so only a commit tells.
    if (m_settings.journal && !m_settings.journal->IsEmpty()) {
        Replay();
        return;
    }
    if (m_sessions.isEmpty()) {
        // Nobody to tell; the next greeting or commit starts asking again.
        m_storeLost = false;
        return;
    }
    const QString someone = (*m_sessions.cbegin())->CountKey();
    m_store.ReadCount(someone, m_clock.NowUtc(), [this](int count) {
        if (!m_storeLost || !m_server.isListening())
            return;
        if (count < 0) {
            m_storeProbe.start();
            return;
        }
        m_storeLost = false;
        const int waiting = PushToWaiting();
        m_log.Info(QStringLiteral("the store answers again, new count for %1 waiting connections").arg(waiting));
    });
}

int Listener::PushToWaiting()
{
    int waiting = 0;
    for (ClientSession* session : std::as_const(m_sessions)) {
        if (session->LastSent() < relay_request::kFewestToSend) {
            session->PushWhenQuiet();
            ++waiting;
        }
    }
    return waiting;
}

void Listener::Forget(ClientSession* session)
{
    if (!m_sessions.remove(session))
        return;
    const QString& key = session->CountKey();
    if (--m_openPerAddress[key] <= 0)
        m_openPerAddress.remove(key);
    session->deleteLater();
}

} // namespace relay_server
