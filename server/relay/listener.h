// The relay's front: listens, admits clients, counts each address's requests in the store, answers with what is left.
#pragma once

#include "core/clock.h"
#include "core/countkey.h"
#include "core/log.h"
#include "core/netlist.h"
#include "net/netsocket.h"
#include "relay/clientsession.h"
#include "relay/counters.h"
#include "relay/knowncount.h"
#include "store/store.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

namespace relay_server {

class Journal;
class ProxyReader;
struct Request;

// More than Qt's default of 50, so a burst of clients is not refused by
// the kernel before the loop gets to them.
inline constexpr int kListenBacklog = 1024;

// What the front needs to know; app/ fills it in from the command line.
struct ListenerSettings {
    QHostAddress listen { QHostAddress::LocalHost };
    quint16 port = 0; // 0: any free port
    int limit = 0; // free messages per client and hour
    int maxPerAddress = 0; // open connections per count key
    // An IPv6 client is counted, in the limit and in maxPerAddress, by its
    // address's first this many bits.
    int ipv6PrefixLength = kDefaultIpv6PrefixLength;
    int maxConnections = 0; // open connections in all
    std::chrono::milliseconds fragmentTimeout {};
    int keepDays = 0; // messages in a final state and hourly counts older than this go
    NetList proxyFrom; // balancers whose connections start with a PROXY header
    NetList allow; // clients admitted; empty: every address
    // Queued when delivery takes what is stored, else Recorded.
    MessageState initial = MessageState::Recorded;
    // A spool exports from the store: a purge keeps what it has not written.
    bool keepUnexported = false;
    // Sets a request's SMS parts, or why delivery can never take it, before
    // it is counted; empty with delivery off.
    std::function<void(Incoming& incoming)> check;
    // Called after each commit that stored something.
    std::function<void()> committed;
    // Where requests go while the store cannot commit, and until it holds
    // them all again; null: they are answered as not counted.
    Journal* journal = nullptr;
};

class Listener : public QObject {
    Q_OBJECT
public:
    Listener(ListenerSettings settings, Store& store, const Clock& clock, Log& log, QObject* parent = nullptr);
    ~Listener() override;

    // Starts listening; logs why and gives false when it cannot.
    bool Listen();
    // Turns hours and purges from now on.
    void Begin();
    // Stops accepting, commits what was taken and drops every connection;
    // gives how many were dropped, -1 when it was not listening.
    int Stop();

    QHostAddress Address() const { return m_server.serverAddress(); }
    quint16 Port() const { return m_server.serverPort(); }
    // With the open connections brought up to date.
    const RelayCounters& Counters();

private:
    void AcceptPending();
    // At the cap: closes an idle connection to let a new one in; false when none is idle.
    bool MakeRoom(const QHostAddress& peer, quint16 peerPort);
    // Takes on a connection whose client is known, unless a cap or --allow refuses it.
    void Admit(NetSocket* socket, const QHostAddress& client, quint16 port);
    // The count key of an address as a client's.
    QString KeyOf(const QHostAddress& client) const { return CountKey(client, m_settings.ipv6PrefixLength); }
    // A count key's known counts. The key's sessions and requests hold
    // them, so a commit records a count without looking its key up.
    using Known = std::shared_ptr<KnownCount>;
    Known KnownFor(const QString& countKey);
    // A request taken and not yet answered.
    struct Waiting {
        ClientSession::Reply reply;
        Known known; // its count key's
    };
    // `address` is the client's as its row keeps it, `countKey` what it is
    // counted by when that is not the address itself.
    void HandleRequest(const QString& address, const QString& countKey, const Known& known, const Request& request,
        ClientSession::Reply reply);
    void Commit();
    // Writes the accepted lines made so far.
    void WriteLines();
    // Keeps what the store could not take in the journal, counted against
    // the counts last known, and answers each request.
    void Journalize(const QList<Incoming>& batch, const QList<Waiting>& waiting);
    // Writes the journal's oldest entries into the store, until none is left.
    void Replay();
    // What is left for a count key in the hour of `now`, given the store's
    // count (-1 when it could not be read), which `known` then keeps, and
    // what the journal holds.
    int RemainingFor(const QString& key, KnownCount& known, const QDateTime& now, int count);
    void PurgeStep();
    int Remaining(int count) const;
    void Forget(ClientSession* session);
    void ScheduleHourTurn();
    void OnHourTurn();
    // Asks the store until it answers again once a commit or a count failed.
    void WatchStore();
    void ProbeStore();
    // Each connection that cannot send by itself asks for its count anew.
    int PushToWaiting();

    ListenerSettings m_settings;
    Store& m_store;
    const Clock& m_clock;
    Log& m_log;
    NetServer m_server;
    RelayCounters m_counters;
    QList<Incoming> m_batch; // taken in this turn of the loop, not yet committed
    QList<Waiting> m_waiting; // theirs, in the same order
    QTimer m_commitTimer;
    bool m_storeFailing = false; // the last commit failed
    bool m_storeLost = false; // a commit or a count failed since the store last answered
    // By count key; one stays while something holds it or its hours are recent.
    QHash<QString, Known> m_known;
    bool m_replaying = false; // a replay or the read of its mark is under way
    bool m_markRead = false; // the store's mark of the journal was read and applied
    bool m_journalFailing = false; // the last write to the journal failed
    QTimer m_storeProbe;
    QTimer m_purgeTimer;
    qint64 m_purged = 0; // rows removed in this round of purging
    QSet<ClientSession*> m_sessions;
    QSet<ProxyReader*> m_readers; // balancer connections whose PROXY header is still to come
    QHash<QString, int> m_openPerAddress; // by count key
    QByteArray m_lines; // accepted lines not yet written, their room kept from one batch to the next
    std::unique_ptr<QObject> m_hourTurns; // the scheduled turn dies with it
};

// The client's identity: its address, with an IPv4 address seen through an
// IPv6 socket written as plain IPv4.
QHostAddress ClientAddress(const QHostAddress& peer);

} // namespace relay_server
