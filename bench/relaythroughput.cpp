// relay-throughput: requests per second through the relay beside two floors, and its memory per idle connection.
//
// relay-throughput RELAY [CLIENTS=100] [SECONDS=3] [ROUNDS=5] [IDLE=10000]
//
// Each round starts the relay and the two floors, one after another in a
// rotating order, each on a fresh store in a temporary directory, and runs
// CLIENTS loopback clients that send their next request as soon as the
// reply to the last one came, for SECONDS after a second of warming up.
// The floors are this program itself (--serve net|store): a minimal
// request-reply server on plain epoll, and the same server doing the
// relay's store work in each turn of its loop (one transaction, an insert
// and a count upsert per request, WAL, synchronous=NORMAL). Then IDLE
// connections from 127.0.0.1 to 127.0.0.10 are opened to each and left
// idle. Prints the table's rows. With --load PORT CLIENTS SECONDS it runs
// the clients alone against a server already listening, for a profiler.
//
// relay-throughput --shared RELAY CLIENTS SECONDS RELAYS [STORE]
//
// starts RELAYS copies of RELAY on one store (default: a temporary SQLite
// file, for one relay; a postgresql:// URI lets several share one database), spreads the
// clients over them, each from an address of its own (127.0.x.y) so each has
// a count of its own as real clients do, and prints the replies per second.

#include "spawn.h"
#include "stats.h"

#include <arpa/inet.h>
#include <climits>
#include <ctime>
#include <netinet/in.h>
#include <regex>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace {

using bench::Fail;

const std::string kRequest = "89123456789 bench message (My number 9001234567)";

void RaiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void AddToEpoll(int epoll, int fd, std::uint32_t events)
{
    epoll_event event {};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0)
        Fail("epoll_ctl failed");
}

// The store floor's SQL: the relay's two tables and their indexes.
class FloorStore {
public:
    explicit FloorStore(const std::string& path)
    {
        if (sqlite3_open_v2(
                path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
            != SQLITE_OK)
            Fail("cannot open the floor's store");
        Exec("PRAGMA journal_mode = WAL");
        Exec("PRAGMA synchronous = NORMAL");
        Exec(R"sql(
CREATE TABLE messages (
    id INTEGER PRIMARY KEY, accepted_at INTEGER NOT NULL, address TEXT NOT NULL, recipient BLOB NOT NULL,
    form TEXT NOT NULL, sender BLOB NOT NULL, message BLOB NOT NULL, state TEXT NOT NULL, smsc_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT, submitted_at INTEGER, smsc_accepted_at INTEGER,
    finished_at INTEGER, changed_at INTEGER NOT NULL);
CREATE INDEX messages_by_state ON messages (state, changed_at);
CREATE TABLE hourly_counts (hour INTEGER NOT NULL, address TEXT NOT NULL, count INTEGER NOT NULL,
    PRIMARY KEY (hour, address)) WITHOUT ROWID;
)sql");
        Prepare(&m_insert,
            "INSERT INTO messages (accepted_at, address, recipient, form, sender, message, state, finished_at, "
            "changed_at) VALUES (?1, ?2, ?3, 'enter', ?4, ?5, 'recorded', ?1, ?1)");
        Prepare(&m_upsert,
            "INSERT INTO hourly_counts (address, hour, count) VALUES (?1, ?2, 1) "
            "ON CONFLICT (hour, address) DO UPDATE SET count = count + 1");
    }

    ~FloorStore()
    {
        sqlite3_finalize(m_insert);
        sqlite3_finalize(m_upsert);
        sqlite3_close_v2(m_db);
    }

    void Begin() { Exec("BEGIN IMMEDIATE"); }
    void Commit() { Exec("COMMIT"); }

    void Take(const std::string& address, const std::string& request)
    {
        const sqlite3_int64 now = std::time(nullptr);
        sqlite3_bind_int64(m_insert, 1, now);
        sqlite3_bind_text(m_insert, 2, address.data(), int(address.size()), SQLITE_STATIC);
        sqlite3_bind_blob(m_insert, 3, request.data(), 11, SQLITE_STATIC);
        sqlite3_bind_blob(m_insert, 4, request.data() + request.size() - 11, 10, SQLITE_STATIC);
        sqlite3_bind_blob(m_insert, 5, request.data() + 12, int(request.size()) - 12 - 23, SQLITE_STATIC);
        Run(m_insert);
        sqlite3_bind_text(m_upsert, 1, address.data(), int(address.size()), SQLITE_STATIC);
        sqlite3_bind_int64(m_upsert, 2, now / 3600);
        Run(m_upsert);
    }

private:
    void Exec(const char* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            Fail(std::string("floor store: ") + sqlite3_errmsg(m_db));
    }
    void Prepare(sqlite3_stmt** statement, const char* sql)
    {
        if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) != SQLITE_OK)
            Fail(std::string("floor store: ") + sqlite3_errmsg(m_db));
    }
    void Run(sqlite3_stmt* statement)
    {
        if (sqlite3_step(statement) != SQLITE_DONE)
            Fail(std::string("floor store: ") + sqlite3_errmsg(m_db));
        sqlite3_reset(statement);
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_upsert = nullptr;
};

// The floors: accept, read, answer each request (a ")" ends it) with a
// count; with a store, after one transaction over the turn's requests.
int Serve(bool withStore, const std::string& storePath)
{
    RaiseDescriptorLimit();
    std::unique_ptr<FloorStore> store;
    if (withStore)
        store = std::make_unique<FloorStore>(storePath);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 1024) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("the floor cannot listen");
    std::fprintf(stderr, "info: listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stderr);

    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    AddToEpoll(epoll, listener, EPOLLIN);
    std::vector<std::string> peers(1 << 16); // by descriptor: the client's address
    std::vector<int> owed(1 << 16, 0); // requests of this turn, by descriptor
    std::vector<int> turn; // descriptors with requests this turn
    long remaining = 1000000000;
    const std::string welcome = std::to_string(remaining);
    epoll_event events[1024];
    char buffer[4096];
    for (;;) {
        const int n = ::epoll_wait(epoll, events, 1024, -1);
        if (n < 0 && errno == EINTR)
            continue;
        turn.clear();
        std::vector<int> requestFds; // one entry per request
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    sockaddr_in peer {};
                    socklen_t peerLength = sizeof peer;
                    const int client = ::accept4(
                        listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0)
                        break;
                    char text[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
                    peers[std::size_t(client)] = text;
                    AddToEpoll(epoll, client, EPOLLIN);
                    (void)!::send(client, welcome.data(), welcome.size(), MSG_NOSIGNAL);
                }
                continue;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                if (got == 0 || (errno != EAGAIN && errno != EINTR))
                    ::close(fd);
                continue;
            }
            int complete = 0;
            for (ssize_t k = 0; k < got; ++k)
                complete += buffer[k] == ')';
            if (complete == 0)
                continue;
            if (owed[std::size_t(fd)] == 0)
                turn.push_back(fd);
            owed[std::size_t(fd)] += complete;
            if (store)
                requestFds.insert(requestFds.end(), std::size_t(complete), fd);
        }
        if (store && !requestFds.empty()) {
            store->Begin();
            for (const int fd : requestFds)
                store->Take(peers[std::size_t(fd)], kRequest);
            store->Commit();
        }
        for (const int fd : turn) {
            std::string reply;
            for (; owed[std::size_t(fd)] > 0; --owed[std::size_t(fd)])
                reply += std::to_string(--remaining);
            (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
}

int ConnectFrom(const std::string& source, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        Fail("cannot make a client socket: " + std::string(std::strerror(errno)));
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        Fail("cannot bind a client to " + source);
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(std::uint16_t(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)
        Fail("cannot connect a client: " + std::string(std::strerror(errno)));
    return fd;
}

// 127.0.x.y, a different one for each of the first 62500 clients.
std::string OwnAddress(int i) { return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

// Request-reply clients spread over `ports`, from 127.0.0.1, each from an
// address of its own, or (`spread` above 1) from 127.0.0.1 to 127.0.0.spread
// in turn; replies per second over `seconds` after a second.
double Throughput(const std::vector<int>& ports, int clients, int seconds, bool ownAddresses = false, int spread = 1)
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        const std::string source
            = ownAddresses ? OwnAddress(i) : "127.0.0." + std::to_string(1 + i % std::max(1, spread));
        fds.push_back(ConnectFrom(source, ports[std::size_t(i) % ports.size()]));
        AddToEpoll(epoll, fds.back(), EPOLLIN);
    }
    // The first bytes on each are its welcome count; each later read is one reply.
    const std::int64_t start = bench::NowNs();
    const std::int64_t measureFrom = start + 1000000000LL;
    const std::int64_t measureTo = measureFrom + std::int64_t(seconds) * 1000000000LL;
    long replies = 0;
    epoll_event events[256];
    char buffer[4096];
    for (;;) {
        const std::int64_t now = bench::NowNs();
        if (now >= measureTo)
            break;
        const int n = ::epoll_wait(epoll, events, 256, 100);
        const bool counting = now >= measureFrom;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got == 0)
                Fail("the server closed a client's connection");
            if (got < 0)
                continue;
            if (counting)
                ++replies;
            if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != ssize_t(kRequest.size()))
                Fail("a request could not be written whole");
        }
    }
    const double rate = double(replies) / double(seconds);
    for (const int fd : fds)
        ::close(fd);
    ::close(epoll);
    return rate;
}

// Opens `count` connections from 127.0.0.1..127.0.0.10 and waits for each
// one's welcome; the resident growth of `pid` per connection, in bytes.
double IdleBytesPerConnection(int port, pid_t pid, int count, long* before, long* after)
{
    ::usleep(500000);
    *before = bench::StatusField(pid, "VmRSS");
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    int welcomed = 0;
    epoll_event events[256];
    char buffer[256];
    const auto drain = [&](int timeoutMs) {
        const int n = ::epoll_wait(epoll, events, 256, timeoutMs);
        for (int i = 0; i < n; ++i) {
            const ssize_t got = ::recv(events[i].data.fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                ++welcomed;
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
            } else if (got == 0) {
                Fail("the server closed an idle connection");
            }
        }
    };
    // A few hundred at a time, each lot greeted before the next: a storm of
    // connects would overflow the listen backlog, and what that measures is
    // the kernel's SYN handling, not idle connections.
    constexpr int kLot = 250;
    const std::int64_t deadline = bench::NowNs() + 60000000000LL;
    for (int i = 0; i < count && bench::NowNs() < deadline; ++i) {
        fds.push_back(ConnectFrom("127.0.0." + std::to_string(1 + i % 10), port));
        AddToEpoll(epoll, fds.back(), EPOLLIN);
        if ((i + 1) % kLot == 0 || i + 1 == count)
            while (welcomed < i + 1 && bench::NowNs() < deadline)
                drain(100);
    }
    if (welcomed < count)
        Fail("only " + std::to_string(welcomed) + " of the idle connections were answered");
    ::usleep(1000000);
    *after = bench::StatusField(pid, "VmRSS");
    for (const int fd : fds)
        ::close(fd);
    ::close(epoll);
    return double(*after - *before) * 1024.0 / count;
}

struct Server {
    pid_t pid = 0;
    int port = 0;
};

Server Start(const std::vector<std::string>& argv, const std::string& dir, const std::string& log)
{
    ::unlink(log.c_str());
    bench::SpawnSpec spec;
    spec.argv = argv;
    spec.cwd = dir;
    spec.output = log;
    Server s;
    s.pid = bench::Spawn(spec);
    const std::string text = bench::WaitForText(log, "listening on", s.pid, 10000);
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")))
        Fail(argv[0] + " did not listen: " + bench::ReadFile(log));
    s.port = std::stoi(match[1]);
    return s;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 4 && std::string(argv[1]) == "--serve")
        return Serve(std::string(argv[2]) == "store", argv[3]);
    // The clients alone against a server already listening, for a profiler.
    if (argc == 5 && std::string(argv[1]) == "--load") {
        std::printf("%.0f requests/s\n", Throughput({ std::atoi(argv[2]) }, std::atoi(argv[3]), std::atoi(argv[4])));
        return 0;
    }
    if (argc < 2 || (std::string(argv[1]) == "--shared" && argc < 6)) {
        std::fputs("usage: relay-throughput RELAY [CLIENTS] [SECONDS] [ROUNDS] [IDLE]\n"
                   "       relay-throughput --load PORT CLIENTS SECONDS\n"
                   "       relay-throughput --shared RELAY CLIENTS SECONDS RELAYS [STORE]\n",
            stderr);
        return 2;
    }
    RaiseDescriptorLimit();
    const auto absolute = [](const char* path) {
        char resolved[PATH_MAX];
        if (!::realpath(path, resolved))
            Fail(std::string("no such file: ") + path);
        return std::string(resolved);
    };
    if (std::string(argv[1]) == "--shared") {
        const std::string relay = absolute(argv[2]);
        const int clients = std::atoi(argv[3]);
        const int seconds = std::atoi(argv[4]);
        const int relayCount = std::max(1, std::atoi(argv[5]));
        const std::string dir = bench::MakeTempDir("tarvingo-relay-shared");
        const std::string store = argc > 6 ? argv[6] : dir + "/store.db";
        // A relay holds its SQLite store alone.
        if (relayCount > 1 && store.rfind("postgres", 0) != 0)
            Fail("several relays share a postgresql:// STORE, never an SQLite file");
        std::vector<Server> servers;
        std::vector<int> ports;
        for (int r = 0; r < relayCount; ++r) {
            servers.push_back(Start({ relay, "--listen", "127.0.0.1", "--port", "0", "--limit", "1000000000", "--store",
                                        store, "--max-per-address", "100000", "--max-connections", "20000" },
                dir, dir + "/relay-" + std::to_string(r) + ".log"));
            ports.push_back(servers.back().port);
        }
        const double rate = Throughput(ports, clients, seconds, true);
        std::printf("%d clients, %d relays, %d s: %.0f requests/s\n", clients, relayCount, seconds, rate);
        for (const Server& server : servers)
            bench::Stop(server.pid);
        bench::RemoveTree(dir);
        return 0;
    }
    const std::string relay = absolute(argv[1]);
    const std::string self = absolute("/proc/self/exe");
    const int clients = argc > 2 ? std::atoi(argv[2]) : 100;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 3;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    const int idle = argc > 5 ? std::atoi(argv[5]) : 10000;
    const std::string dir = bench::MakeTempDir("tarvingo-relay-throughput");

    enum Kind { kRelay, kNet, kStore };
    const auto command = [&](int kind, int round, bool forIdle) -> std::vector<std::string> {
        const std::string store = dir + "/store-" + std::to_string(kind) + "-" + std::to_string(round) + ".db";
        switch (kind) {
        case kRelay:
            return { relay, "--listen", "127.0.0.1", "--port", "0", "--limit", "1000000000", "--store", store,
                "--max-per-address", forIdle ? "20000" : "100000", "--max-connections", "20000" };
        case kNet:
            return { self, "--serve", "net", store };
        default:
            return { self, "--serve", "store", store };
        }
    };
    // The relay and the network floor once more with the clients spread over
    // 100 addresses, each a count row of its own, interleaved with the rest.
    constexpr int kSpread = 100;
    std::vector<double> rates[3];
    std::vector<double> spreadRates[2];
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 5; ++k) {
            const int slot = (round + k) % 5;
            const int kind = slot < 3 ? slot : slot - 3;
            const Server server = Start(command(kind, round * 2 + (slot < 3 ? 0 : 1), false), dir, dir + "/server.log");
            if (slot < 3)
                rates[kind].push_back(Throughput({ server.port }, clients, seconds));
            else
                spreadRates[kind].push_back(Throughput({ server.port }, clients, seconds, false, kSpread));
            bench::Stop(server.pid);
        }
    }

    long relayBefore = 0, relayAfter = 0, floorBefore = 0, floorAfter = 0;
    double relayIdle = 0, floorIdle = 0;
    if (idle > 0) {
        Server server = Start(command(kRelay, rounds * 2, true), dir, dir + "/server.log");
        relayIdle = IdleBytesPerConnection(server.port, server.pid, idle, &relayBefore, &relayAfter);
        bench::Stop(server.pid);
        server = Start(command(kNet, rounds * 2, true), dir, dir + "/server.log");
        floorIdle = IdleBytesPerConnection(server.port, server.pid, idle, &floorBefore, &floorAfter);
        bench::Stop(server.pid);
    }

    using bench::Format;
    const double relayRate = bench::Median(rates[kRelay]);
    const double storeRate = bench::Median(rates[kStore]);
    const double netRate = bench::Median(rates[kNet]);
    const std::string how = std::to_string(clients) + " loopback clients, request-reply, median of "
        + std::to_string(rounds) + " interleaved rounds of " + std::to_string(seconds) + " s";
    const auto range = [](const std::vector<double>& v) {
        return Format("%.0f", bench::Quantile(v, 0.0)) + "–" + Format("%.0f", bench::Quantile(v, 1.0));
    };
    bench::Print({ "Relay throughput against the store floor, requests/s (" + how + ")", Format("%.0f", relayRate),
        Format("%.0f", storeRate), Format("%.2f", relayRate / storeRate), "≥ 0.8",
        bench::Met(relayRate / storeRate >= 0.8),
        "floor: plain epoll, one transaction per loop turn, an insert and a count upsert per request, WAL, "
        "synchronous=NORMAL; relay "
            + range(rates[kRelay]) + ", floor " + range(rates[kStore]) });
    bench::Print({ "Relay throughput against the network floor, requests/s", Format("%.0f", relayRate),
        Format("%.0f", netRate), Format("%.2f", relayRate / netRate), "≥ 0.5", bench::Met(relayRate / netRate >= 0.5),
        "floor: plain epoll request-reply, no store; floor " + range(rates[kNet]) });
    const double spreadRelay = bench::Median(spreadRates[kRelay]);
    const double spreadNet = bench::Median(spreadRates[kNet]);
    bench::Print({ "Relay throughput from " + std::to_string(kSpread) + " addresses (127.0.0.1–"
            + std::to_string(kSpread) + ") against the network floor from them, requests/s",
        Format("%.0f", spreadRelay), Format("%.0f", spreadNet), Format("%.2f", spreadRelay / spreadNet), "≥ 0.8",
        bench::Met(spreadRelay / spreadNet >= 0.8),
        "floor: plain epoll, one read, the split and one write per request, no store; relay "
            + range(spreadRates[kRelay]) + ", floor " + range(spreadRates[kNet]) });
    bench::Print({ "Relay throughput from " + std::to_string(kSpread) + " addresses against from one, requests/s",
        Format("%.0f", spreadRelay), Format("%.0f", relayRate), Format("%.2f", spreadRelay / relayRate), "", "",
        "the same relay and store, the clients spread over " + std::to_string(kSpread) + " count rows" });
    if (idle > 0)
        bench::Print(
            { "Relay memory per idle connection, bytes (" + std::to_string(idle) + " connections from 127.0.0.1–10)",
                Format("%.0f", relayIdle), Format("%.0f", floorIdle), "", "", "",
                "resident " + Format("%.1f", relayBefore / 1024.0) + " → " + Format("%.1f", relayAfter / 1024.0)
                    + " MB; floor: the plain epoll server, " + Format("%.1f", floorBefore / 1024.0) + " → "
                    + Format("%.1f", floorAfter / 1024.0) + " MB" });
    bench::RemoveTree(dir);
    return 0;
}
