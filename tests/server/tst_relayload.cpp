// The built relay under load and abuse: a thousand loopback clients at once,
// a thousand that trickle, clients that never read, input that is no request,
// a stop in the middle of load; afterwards the store, the spool, the log and
// the relay's memory.

#include "childprocess.h"
#include "files.h"
#include "relayprocess.h"
#include "requests.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kClients = 1000;
constexpr int kRequests = 100;
// Every count the load cases meet has seven digits, so the client cuts the
// relay's unframed replies by length alone.
constexpr int kLimit = 1000100;
constexpr int kReplyWidth = 7;
static_assert(kLimit - kRequests >= 1000000);

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif
// Generous: a thousand sessions, SQLite's cache and a full batch take under
// 20 MB; a read buffer that grows with a client's input passes 64 MB within
// the flood. AddressSanitizer keeps freed memory in a quarantine of 256 MB
// and its shadow besides, so there the bound only catches a runaway.
constexpr qint64 kMaxGrowthKb = (kSanitized ? 1024 : 64) * 1024;

// The n-th client's address, 127.0.1.1 and up: each counted on its own and
// clear of the per-address cap.
quint32 ClientAddress(int n) { return 0x7f000101u + quint32(n); }
QString AddressText(int n) { return QHostAddress(ClientAddress(n)).toString(); }
QByteArray Message(int client, int request)
{
    return "load " + QByteArray::number(client) + ' ' + QByteArray::number(request);
}

sockaddr_in Inet(quint32 address, quint16 port)
{
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address);
    in.sin_port = htons(port);
    return in;
}

// Loopback clients on non-blocking sockets, all served by one epoll loop in
// this thread.
class Clients {
public:
    struct Client {
        int fd = -1;
        QByteArray name; // "address:port", as the relay's log names the connection
        QByteArray in; // every byte received
        QByteArray out; // written, not yet taken by the socket
        qint64 written = 0; // bytes taken by the socket
        int sent = 0; // requests written, kept by the drivers
        bool closed = false; // by the relay, or refused
    };

    explicit Clients(quint16 port)
        : m_port(port)
        , m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    {
    }
    ~Clients()
    {
        for (Client& c : m_clients)
            Close(c);
        ::close(m_epoll);
    }

    // Connects from `from`; the connection completes in Run().
    bool Open(quint32 from)
    {
        Client& c = m_clients.emplace_back();
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local = Inet(from, 0);
        socklen_t size = sizeof local;
        const sockaddr_in relay = Inet(INADDR_LOOPBACK, m_port);
        epoll_event event {};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.u32 = quint32(m_clients.size() - 1);
        if (c.fd < 0 || ::bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
            || ::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &size) != 0
            || (::connect(c.fd, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0 && errno != EINPROGRESS)
            || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &event) != 0) {
            qWarning("cannot open a client: %s", qPrintable(qt_error_string(errno)));
            Close(c);
            return false;
        }
        c.name = QHostAddress(from).toString().toLatin1() + ':' + QByteArray::number(ntohs(local.sin_port));
        return true;
    }

    void Write(int index, const QByteArray& bytes)
    {
        Client& c = m_clients[size_t(index)];
        c.out += bytes;
        Flush(c);
    }

    // Serves the sockets until `done` or the time is up, telling `input` of
    // each client that received bytes; false when the time ran out.
    bool Run(
        std::chrono::milliseconds limit, const std::function<bool()>& done, const std::function<void(int)>& input = {})
    {
        QElapsedTimer timer;
        timer.start();
        epoll_event events[256];
        while (!done()) {
            if (timer.elapsed() > limit.count())
                return false;
            const int n = ::epoll_wait(m_epoll, events, int(std::size(events)), 10);
            for (int e = 0; e < n; ++e) {
                const int index = int(events[e].data.u32);
                Client& c = m_clients[size_t(index)];
                if (events[e].events & EPOLLOUT)
                    Flush(c);
                if ((events[e].events & ~EPOLLOUT) && Drain(c) && input)
                    input(index);
            }
        }
        return true;
    }

    Client& operator[](int index) { return m_clients[size_t(index)]; }
    int Size() const { return int(m_clients.size()); }
    int Closed(int from = 0, int to = -1) const
    {
        const auto end = to < 0 ? m_clients.end() : m_clients.begin() + to;
        return int(std::count_if(m_clients.begin() + from, end, [](const Client& c) { return c.closed; }));
    }

private:
    void Flush(Client& c)
    {
        while (c.fd >= 0 && !c.out.isEmpty()) {
            const ssize_t n = ::send(c.fd, c.out.constData(), size_t(c.out.size()), MSG_NOSIGNAL);
            if (n > 0) {
                c.out.remove(0, n);
                c.written += n;
            } else if (errno == EAGAIN) { // also while connecting
                return;
            } else {
                Close(c);
            }
        }
    }
    // True when bytes came.
    bool Drain(Client& c)
    {
        const qsizetype before = c.in.size();
        char buffer[65536];
        while (c.fd >= 0) {
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n > 0)
                c.in.append(buffer, n);
            else if (n < 0 && errno == EAGAIN)
                break;
            else
                Close(c);
        }
        return c.in.size() > before;
    }
    void Close(Client& c)
    {
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = -1;
        c.closed = true;
    }

    quint16 m_port;
    int m_epoll;
    std::vector<Client> m_clients;
};

// Each client sends its next request once the last one's reply came (the
// greeting counts as the first), up to kRequests.
struct RequestReply {
    explicit RequestReply(Clients& clients)
        : clients(clients)
        , seen(size_t(clients.Size()), 0)
    {
    }
    static int Replied(const Clients::Client& c) { return int(c.in.size()) / kReplyWidth - 1; }
    void OnInput(int index)
    {
        Clients::Client& c = clients[index];
        const int replied = Replied(c);
        replies += replied - std::exchange(seen[size_t(index)], replied);
        if (replied == kRequests)
            ++finished;
        else if (replied == c.sent) {
            ++c.sent;
            clients.Write(index, Req(Message(index, c.sent - 1)));
        }
    }
    Clients& clients;
    std::vector<int> seen;
    qint64 replies = 0;
    int finished = 0;
};

// The built relay on a port of its choice with a store, a spool and a log
// of its own; gives the port, 0 when it did not start.
quint16 StartRelay(RelayProcess& relay, QStringList arguments)
{
    return relay.Start(arguments << "--port"
                                 << "0"
                                 << "--spool" << relay.SpoolPath())
        ? relay.Port()
        : 0;
}

// Empty when a SIGTERM ends the relay with status 0: a sanitizer's
// report, a leak among them, ends it otherwise.
QString StopCleanly(RelayProcess& relay)
{
    const int status = relay.Terminate();
    if (status == 0)
        return {};
    return QStringLiteral("the relay ended with status %1: %2").arg(status).arg(relay.Log().right(3000));
}

struct Memory {
    qint64 rssKb = -1;
    qint64 peakKb = -1;
};

Memory MemoryOf(pid_t pid)
{
    Memory memory;
    const QByteArray status = ReadBytes(QStringLiteral("/proc/%1/status").arg(pid));
    for (const QByteArray& line : status.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields[0] == "VmRSS:")
            memory.rssKb = fields[1].toLongLong();
        else if (fields.size() >= 2 && fields[0] == "VmHWM:")
            memory.peakKb = fields[1].toLongLong();
    }
    return memory;
}

// Printed for the log; empty when the peak stayed within the bound.
QString CheckMemory(const char* what, const Memory& before, const Memory& after)
{
    qInfo("relay memory, %s: VmRSS %lld kB before, %lld kB after; VmHWM %lld kB", what, before.rssKb, after.rssKb,
        after.peakKb);
    if (before.rssKb < 0 || after.peakKb < 0)
        return QStringLiteral("cannot read the relay's memory");
    if (after.peakKb > before.rssKb + kMaxGrowthKb)
        return QStringLiteral("peak %1 kB is over %2 kB").arg(after.peakKb).arg(before.rssKb + kMaxGrowthKb);
    return {};
}

// The store as SQLite reads it, read-only: each message in id order and
// each hourly count.
struct StoreContents {
    struct Row {
        QString address;
        QByteArray message;
        qint64 hour = 0;
    };
    QList<Row> rows;
    QHash<std::pair<QString, qint64>, int> counts;
    QString error;
};

StoreContents ReadStore(const QString& path)
{
    StoreContents store;
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    const auto close = qScopeGuard([db] { sqlite3_close_v2(db); });
    auto query = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* statement = nullptr;
        int step = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        while (step == SQLITE_OK || step == SQLITE_ROW) {
            if (step == SQLITE_ROW)
                row(statement);
            step = sqlite3_step(statement);
        }
        sqlite3_finalize(statement);
        if (step != SQLITE_DONE)
            store.error = QString::fromUtf8(sqlite3_errmsg(db));
    };
    auto text = [](sqlite3_stmt* s, int column) {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, column)));
    };
    if (opened != SQLITE_OK) {
        store.error = QString::fromUtf8(sqlite3_errmsg(db));
        return store;
    }
    query("SELECT address, message, accepted_at / 3600 FROM messages ORDER BY id", [&](sqlite3_stmt* s) {
        store.rows.append(
            { text(s, 0), QByteArray(static_cast<const char*>(sqlite3_column_blob(s, 1)), sqlite3_column_bytes(s, 1)),
                sqlite3_column_int64(s, 2) });
    });
    query("SELECT address, hour, count FROM hourly_counts", [&](sqlite3_stmt* s) {
        store.counts.insert({ text(s, 0), sqlite3_column_int64(s, 1) }, sqlite3_column_int(s, 2));
    });
    return store;
}

// Empty when the store holds what request-reply clients make it: each
// request at most once, under its client's address, every replied one; each
// hour's count as many as its rows; each reply the limit less the requests
// counted up to it in its hour.
QString CheckStore(const StoreContents& store, Clients& clients)
{
    if (!store.error.isEmpty())
        return QStringLiteral("cannot read the store: ") + store.error;
    QHash<std::pair<QString, qint64>, int> counted;
    QHash<QByteArray, std::pair<QString, int>> stored; // message: address, its count in its hour
    for (const StoreContents::Row& row : store.rows) {
        if (stored.contains(row.message))
            return QStringLiteral("stored twice: ") + QString::fromLatin1(row.message);
        stored.insert(row.message, { row.address, ++counted[{ row.address, row.hour }] });
    }
    for (auto it = counted.cbegin(); it != counted.cend(); ++it) {
        if (store.counts.value(it.key(), -1) != it.value())
            return QStringLiteral("%1 counted %2 in hour %3 for %4 messages")
                .arg(it.key().first)
                .arg(store.counts.value(it.key(), -1))
                .arg(it.key().second)
                .arg(it.value());
    }
    if (store.counts.size() != counted.size())
        return QStringLiteral("counts for hours without messages");
    qsizetype found = 0;
    for (int i = 0; i < clients.Size(); ++i) {
        const Clients::Client& c = clients[i];
        if (c.in.left(kReplyWidth) != QByteArray::number(kLimit))
            return QStringLiteral("%1 was greeted with %2")
                .arg(QString::fromLatin1(c.name), QString::fromLatin1(c.in.left(kReplyWidth)));
        for (int k = 0; k < c.sent; ++k) {
            const QByteArray message = Message(i, k);
            const auto it = stored.constFind(message);
            const bool replied = k < RequestReply::Replied(c);
            if (it == stored.cend()) {
                if (replied)
                    return QStringLiteral("replied to, not stored: ") + QString::fromLatin1(message);
                continue;
            }
            ++found;
            if (it->first != AddressText(i))
                return QStringLiteral("%1 stored under %2").arg(QString::fromLatin1(message), it->first);
            const QByteArray reply = c.in.mid((k + 1) * kReplyWidth, kReplyWidth);
            if (replied && reply != QByteArray::number(kLimit - it->second))
                return QStringLiteral("%1 answered %2, its count %3")
                    .arg(QString::fromLatin1(message), QString::fromLatin1(reply))
                    .arg(it->second);
        }
    }
    if (found != store.rows.size())
        return QStringLiteral("%1 stored messages no client sent").arg(store.rows.size() - found);
    return {};
}

// Empty when every line of the spool is whole and names a stored message
// and every stored message has a line, once or more.
QString CheckSpool(const QString& path, const StoreContents& store)
{
    const QByteArray bytes = ReadBytes(path);
    if (!bytes.isEmpty() && !bytes.endsWith('\n'))
        return QStringLiteral("a torn last line: ") + QString::fromUtf8(bytes.right(80));
    QSet<QByteArray> spooled; // "address\tmessage"
    static const QRegularExpression time(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 6 || !time.match(QString::fromLatin1(fields[0])).hasMatch() || fields[2] != kRecipient)
            return QStringLiteral("a line not whole: ") + QString::fromUtf8(line);
        spooled.insert(fields[1] + '\t' + fields[5]);
    }
    QSet<QByteArray> inStore;
    for (const StoreContents::Row& row : store.rows)
        inStore.insert(row.address.toLatin1() + '\t' + row.message);
    if (!spooled.contains(inStore))
        return QStringLiteral("%1 stored messages missing from the spool").arg((inStore - spooled).size());
    if (!inStore.contains(spooled))
        return QStringLiteral("%1 spooled messages not in the store").arg((spooled - inStore).size());
    return {};
}

// Empty when the relay, started again on the store a killed one left, greets
// a client from each address of `clients` with what that address's messages
// stored this hour leave of the limit, whatever counts the killed one had
// written, and then stops cleanly.
QString GreetedAfterRestart(RelayProcess& relay, Clients& clients)
{
    const StoreContents killed = ReadStore(relay.StorePath());
    if (!killed.error.isEmpty())
        return QStringLiteral("cannot read the store: ") + killed.error;
    QHash<std::pair<QString, qint64>, int> stored;
    for (const StoreContents::Row& row : killed.rows)
        ++stored[{ row.address, row.hour }];
    const qint64 hourBefore = QDateTime::currentSecsSinceEpoch() / 3600;
    const quint16 port
        = StartRelay(relay, { "--limit", QString::number(kLimit), "--max-connections", QString::number(2 * kClients) });
    if (port == 0)
        return QStringLiteral("did not start again: ") + relay.Log();
    Clients again(port);
    for (int i = 0; i < clients.Size(); ++i) {
        if (!again.Open(ClientAddress(i)))
            return QStringLiteral("cannot open a client");
    }
    const bool greeted = again.Run(60s, [&] {
        for (int i = 0; i < again.Size(); ++i) {
            if (again[i].in.size() < kReplyWidth)
                return false;
        }
        return true;
    });
    if (!greeted)
        return QStringLiteral("not every client was greeted again");
    // The hour may turn while they connect.
    const qint64 hourAfter = QDateTime::currentSecsSinceEpoch() / 3600;
    for (int i = 0; i < again.Size(); ++i) {
        const QByteArray greeting = again[i].in;
        const auto left = [&](qint64 hour) {
            return QByteArray::number(kLimit - stored.value({ AddressText(i), hour }));
        };
        if (greeting != left(hourBefore) && greeting != left(hourAfter))
            return QStringLiteral("%1 greeted with %2 after %3 stored this hour")
                .arg(AddressText(i), QString::fromLatin1(greeting))
                .arg(stored.value({ AddressText(i), hourAfter }));
    }
    return StopCleanly(relay);
}

// Whether the first `n` clients have received the greeting of the default limit and nothing else.
bool Greeted(Clients& clients, int n)
{
    for (int i = 0; i < n; ++i) {
        if (clients[i].in != "20")
            return false;
    }
    return true;
}

// A client from 127.0.0.1 makes `requests` requests in turn on a relay with
// the default limit; the time from each request to its reply goes to `waits`.
struct Normal {
    Normal(Clients& clients, int requests)
        : clients(clients)
        , requests(requests)
    {
        index = clients.Size();
        clients.Open(INADDR_LOOPBACK);
    }
    QByteArray Expected(int replies) const
    {
        QByteArray expected = "20";
        for (int r = 1; r <= replies; ++r)
            expected += QByteArray::number(20 - r);
        return expected;
    }
    bool Done() const { return clients[index].in == Expected(requests); }
    void OnInput(int i)
    {
        if (i != index || clients[index].in != Expected(sent))
            return;
        if (sent > 0)
            waits << sinceRequest.elapsed();
        if (sent < requests) {
            sinceRequest.start();
            clients.Write(index, Req("normal " + QByteArray::number(sent++)));
        }
    }
    Clients& clients;
    int requests;
    int index = 0;
    int sent = 0;
    QElapsedTimer sinceRequest;
    QList<qint64> waits; // ms
};

} // namespace

class tst_RelayLoad : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void thousandClientsRequestReply();
    void thousandTricklersTimeOut();
    void floodersThatNeverRead();
    void inputThatIsNoRequest_data();
    void inputThatIsNoRequest();
    void stopUnderLoad_data();
    void stopUnderLoad();
};

// A thousand clients, the relay's descriptors and some to spare.
void tst_RelayLoad::initTestCase()
{
    rlimit limit {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < rlim_t(3 * kClients))
        QSKIP(qPrintable(
            QStringLiteral("needs %1 file descriptors, the hard limit is %2").arg(3 * kClients).arg(limit.rlim_max)));
    limit.rlim_cur = limit.rlim_max;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

void tst_RelayLoad::thousandClientsRequestReply()
{
    RelayProcess relay;
    const quint16 port
        = StartRelay(relay, { "--limit", QString::number(kLimit), "--max-connections", QString::number(2 * kClients) });
    QVERIFY2(port != 0, qPrintable(relay.Log()));
    const Memory before = MemoryOf(relay.Pid());

    QElapsedTimer elapsed;
    elapsed.start();
    Clients clients(port);
    for (int i = 0; i < kClients; ++i)
        QVERIFY(clients.Open(ClientAddress(i)));
    RequestReply load(clients);
    QVERIFY2(clients.Run(
                 240s, [&] { return load.finished + clients.Closed() >= kClients; }, [&](int i) { load.OnInput(i); }),
        qPrintable(QStringLiteral("%1 of %2 clients finished").arg(load.finished).arg(kClients)));
    QCOMPARE(clients.Closed(), 0);
    const qint64 ms = elapsed.elapsed();
    qInfo("%d clients, %lld replies in %lld ms: %lld requests/s", kClients, load.replies, ms,
        load.replies * 1000 / std::max<qint64>(ms, 1));
    const Memory after = MemoryOf(relay.Pid());
    QTRY_VERIFY_WITH_TIMEOUT(ReadBytes(relay.SpoolPath()).count('\n') >= kClients * kRequests, 30000);

    const QString stopped = StopCleanly(relay);
    QVERIFY2(stopped.isEmpty(), qPrintable(stopped));
    const StoreContents store = ReadStore(relay.StorePath());
    QCOMPARE(store.rows.size(), qsizetype(kClients * kRequests));
    const QString storeFault = CheckStore(store, clients);
    QVERIFY2(storeFault.isEmpty(), qPrintable(storeFault));
    const QString spoolFault = CheckSpool(relay.SpoolPath(), store);
    QVERIFY2(spoolFault.isEmpty(), qPrintable(spoolFault));
    const QString memoryFault = CheckMemory("a thousand clients", before, after);
    QVERIFY2(memoryFault.isEmpty(), qPrintable(memoryFault));
}

// Each trickler sends a request one byte a second, slower than it could ever
// be completed within the fragment timeout; each is dropped though its bytes
// keep coming, while a normal client is answered all along.
void tst_RelayLoad::thousandTricklersTimeOut()
{
    constexpr auto kFragmentTimeout = 3000ms;
    RelayProcess relay;
    const quint16 port = StartRelay(relay, { "--fragment-timeout", QString::number(kFragmentTimeout.count()) });
    QVERIFY2(port != 0, qPrintable(relay.Log()));
    const Memory before = MemoryOf(relay.Pid());

    Clients clients(port);
    for (int i = 0; i < kClients; ++i)
        QVERIFY(clients.Open(ClientAddress(i)));
    QVERIFY(clients.Run(60s, [&] { return Greeted(clients, kClients); }));

    const QByteArray request = Req("trickled");
    QElapsedTimer trickle;
    trickle.start();
    int trickled = 0; // bytes so far, the same for every trickler
    std::unique_ptr<Normal> normal;
    int openWhenAnswered = -1;
    auto step = [&] {
        if (trickle.elapsed() >= trickled * 1000 && trickled < request.size() - 1) {
            for (int i = 0; i < kClients; ++i) {
                if (!clients[i].closed)
                    clients.Write(i, request.mid(trickled, 1));
            }
            ++trickled;
        }
        if (!normal && trickle.elapsed() >= kFragmentTimeout.count() / 2)
            normal = std::make_unique<Normal>(clients, 5);
        if (normal && normal->Done() && openWhenAnswered < 0)
            openWhenAnswered = kClients - clients.Closed(0, kClients);
        return clients.Closed(0, kClients) == kClients && openWhenAnswered >= 0;
    };
    const bool ended = clients.Run(kFragmentTimeout + 20s, step, [&](int i) {
        if (normal)
            normal->OnInput(i);
    });
    QVERIFY2(ended,
        qPrintable(QStringLiteral("%1 tricklers dropped, normal client answered: %2")
                       .arg(clients.Closed(0, kClients))
                       .arg(normal && normal->Done())));
    qInfo("%d tricklers dropped after %lld ms and %d bytes each; normal replies within %lld ms", kClients,
        trickle.elapsed(), trickled, *std::max_element(normal->waits.begin(), normal->waits.end()));
    QCOMPARE(openWhenAnswered, kClients);

    // Each logged once, with no more than it had been sent. The lines of a
    // turn reach the log as the turn ends, which may be after the closes.
    const QRegularExpression dropped(
        QStringLiteral("warning: (\\S+): incomplete request of (\\d+) bytes dropped after %1 ms")
            .arg(kFragmentTimeout.count()));
    QList<QRegularExpressionMatch> matches;
    const auto droppedLines = [&] {
        matches.clear();
        for (auto match = dropped.globalMatch(relay.Log()); match.hasNext();)
            matches << match.next();
        return int(matches.size());
    };
    QTRY_COMPARE_WITH_TIMEOUT(droppedLines(), kClients, 10000);
    QSet<QString> names;
    for (const QRegularExpressionMatch& m : std::as_const(matches)) {
        names.insert(m.captured(1));
        QVERIFY2(m.captured(2).toInt() >= 1 && m.captured(2).toInt() <= trickled, qPrintable(m.captured(0)));
    }
    QCOMPARE(names.size(), kClients);
    for (int i = 0; i < kClients; ++i)
        QVERIFY2(names.contains(QString::fromLatin1(clients[i].name)), clients[i].name.constData());

    const Memory after = MemoryOf(relay.Pid());
    const QString stopped = StopCleanly(relay);
    QVERIFY2(stopped.isEmpty(), qPrintable(stopped));
    const QString memoryFault = CheckMemory("a thousand tricklers", before, after);
    QVERIFY2(memoryFault.isEmpty(), qPrintable(memoryFault));
}

// Clients that write requests as fast as they can and never read a reply:
// the relay reads them no faster than it answers, so what they send waits in
// the kernel, not in the relay, and a normal client is answered meanwhile.
void tst_RelayLoad::floodersThatNeverRead()
{
    constexpr int kFlooders = 10;
    // Each; together more than the memory bound.
    constexpr qint64 kFloodBytes = qint64(64) << 20;
    constexpr auto kFlood = 3s;
    RelayProcess relay;
    const quint16 port = StartRelay(relay, {});
    QVERIFY2(port != 0, qPrintable(relay.Log()));
    const Memory before = MemoryOf(relay.Pid());

    Clients clients(port);
    for (int i = 0; i < kFlooders; ++i)
        QVERIFY(clients.Open(ClientAddress(i)));
    QVERIFY(clients.Run(10s, [&] { return Greeted(clients, kFlooders); }));
    QByteArray block;
    while (block.size() < (1 << 20))
        block += Req("flood");
    QElapsedTimer flood;
    flood.start();
    auto step = [&] {
        bool more = false;
        for (int i = 0; i < kFlooders; ++i) {
            if (clients[i].fd >= 0 && clients[i].written < kFloodBytes) {
                more = true;
                if (clients[i].out.isEmpty())
                    clients.Write(i, block);
            }
        }
        return !more || flood.elapsed() >= std::chrono::milliseconds(kFlood).count();
    };
    QVERIFY(clients.Run(kFlood + 5s, step));
    qint64 written = 0;
    for (int i = 0; i < kFlooders; ++i)
        written += clients[i].written;
    qInfo("%d flooders wrote %lld MB in %lld ms", kFlooders, written >> 20, flood.elapsed());

    Normal normal(clients, 1);
    QVERIFY(clients.Run(
        10s, [&] { return normal.Done(); }, [&](int i) { normal.OnInput(i); }));
    QCOMPARE(clients.Closed(), 0);
    const Memory after = MemoryOf(relay.Pid());
    const QString stopped = StopCleanly(relay);
    QVERIFY2(stopped.isEmpty(), qPrintable(stopped));
    const QString memoryFault = CheckMemory("flooders", before, after);
    QVERIFY2(memoryFault.isEmpty(), qPrintable(memoryFault));
}

void tst_RelayLoad::inputThatIsNoRequest_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("logged");
    auto random = [](int size, quint32 seed) {
        QByteArray bytes(size, '\0');
        QRandomGenerator generator(seed);
        for (char& byte : bytes)
            byte = char(generator.bounded(256));
        return bytes;
    };
    const QString never = QStringLiteral("that can never become a request, closing");
    const QString incomplete = QStringLiteral("incomplete request of");
    QTest::newRow("longer than any request") << QByteArray("89123456789 " + QByteArray(400, 'a')) << never;
    QTest::newRow("random bytes") << random(4096, 1) << never;
    QTest::newRow("random bytes after a request's start") << QByteArray("89123456789 " + random(4096, 2)) << never;
    QTest::newRow("a megabyte of zeros") << QByteArray(1 << 20, '\0') << never;
    QTest::newRow("a terminal's escapes") << QByteArray("\x1b[2J\x1b]0;title\x07\r\n") << never;
    QTest::newRow("a request cut short") << Req("cut short").left(30) << incomplete;
}

// The connection is closed and logged once; the relay goes on serving.
void tst_RelayLoad::inputThatIsNoRequest()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, logged);
    RelayProcess relay;
    const quint16 port = StartRelay(relay, { "--fragment-timeout", "500" });
    QVERIFY2(port != 0, qPrintable(relay.Log()));
    const Memory before = MemoryOf(relay.Pid());

    Clients clients(port);
    QVERIFY(clients.Open(ClientAddress(0)));
    QVERIFY(clients.Run(10s, [&] { return clients[0].in == "20"; }));
    clients.Write(0, bytes);
    QVERIFY(clients.Run(10s, [&] { return clients[0].closed; }));
    QCOMPARE(clients[0].in, QByteArray("20"));

    Normal normal(clients, 1);
    QVERIFY(clients.Run(
        10s, [&] { return normal.Done(); }, [&](int i) { normal.OnInput(i); }));

    const Memory after = MemoryOf(relay.Pid());
    const QString stopped = StopCleanly(relay);
    QVERIFY2(stopped.isEmpty(), qPrintable(stopped));
    QList<QByteArray> warnings;
    for (const QByteArray& line : relay.Log().toLocal8Bit().split('\n')) {
        if (line.startsWith("warning: " + clients[0].name + ": "))
            warnings << line;
    }
    QVERIFY2(warnings.size() == 1 && warnings[0].contains(logged.toLatin1()), qPrintable(relay.Log()));
    const QString memoryFault = CheckMemory(QTest::currentDataTag(), before, after);
    QVERIFY2(memoryFault.isEmpty(), qPrintable(memoryFault));
}

void tst_RelayLoad::stopUnderLoad_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGKILL") << SIGKILL;
}

// A signal in the middle of a thousand clients' requests: every request
// replied to is in the store once and the counts are exact; after SIGTERM
// the spool holds every stored request in whole lines; after SIGKILL a relay
// started again greets each client with its count as the store holds it.
void tst_RelayLoad::stopUnderLoad()
{
    QFETCH(int, signalNumber);
    constexpr qint64 kRepliesBeforeTheSignal = kClients * kRequests / 3;
    RelayProcess relay;
    const quint16 port
        = StartRelay(relay, { "--limit", QString::number(kLimit), "--max-connections", QString::number(2 * kClients) });
    QVERIFY2(port != 0, qPrintable(relay.Log()));
    const Memory before = MemoryOf(relay.Pid());

    Clients clients(port);
    for (int i = 0; i < kClients; ++i)
        QVERIFY(clients.Open(ClientAddress(i)));
    RequestReply load(clients);
    auto input = [&](int i) { load.OnInput(i); };
    QVERIFY(clients.Run(
        240s, [&] { return load.replies >= kRepliesBeforeTheSignal; }, input));
    const Memory after = MemoryOf(relay.Pid());
    ::kill(relay.Pid(), signalNumber);
    // The clients go on until the relay is gone.
    QVERIFY(clients.Run(
        30s, [&] { return clients.Closed() == kClients; }, input));
    QVERIFY(relay.Process().waitForFinished(30000));
    if (signalNumber == SIGTERM) {
        QCOMPARE(relay.Process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(relay.Process().exitCode() == 0, qPrintable(relay.Log().right(3000)));
        QVERIFY(relay.Log().contains("info: stopping on SIGTERM"));
    } else {
        QCOMPARE(relay.Process().exitStatus(), QProcess::CrashExit);
        const QString fault = GreetedAfterRestart(relay, clients);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    const StoreContents store = ReadStore(relay.StorePath());
    qInfo("%s after %lld replies: %lld requests stored, %lld spool lines", QTest::currentDataTag(), load.replies,
        qint64(store.rows.size()), qint64(ReadBytes(relay.SpoolPath()).count('\n')));
    QVERIFY(store.rows.size() >= load.replies);
    const QString storeFault = CheckStore(store, clients);
    QVERIFY2(storeFault.isEmpty(), qPrintable(storeFault));
    if (signalNumber == SIGTERM) {
        const QString spoolFault = CheckSpool(relay.SpoolPath(), store);
        QVERIFY2(spoolFault.isEmpty(), qPrintable(spoolFault));
    }
    const QString memoryFault = CheckMemory(QTest::currentDataTag(), before, after);
    QVERIFY2(memoryFault.isEmpty(), qPrintable(memoryFault));
}

QTEST_GUILESS_MAIN(tst_RelayLoad)
#include "tst_relayload.moc"
