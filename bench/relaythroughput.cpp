// relay-throughput: requests per second through the relay beside two floors, and its memory per idle connection.
//
// relay-throughput RELAY [CLIENTS=100] [SECONDS=3] [ROUNDS=5] [IDLE=10000] [CALLGRIND=5]
//
// Each round starts the relay and the two floors, one after another in a
// rotating order, each on a fresh store in a temporary directory, and runs
// CLIENTS loopback clients that send their next request as soon as the
// reply to the last one came, for SECONDS after a second of warming up:
// once all from 127.0.0.1, once spread over 127.0.0.1 to 127.0.0.100, each
// address a count of its own. The floors are this program itself (--serve
// net|store): a request-reply server on plain epoll doing one read, the
// relay's split and one write per connection and turn, and the same server
// handing each turn's requests as one batch to the relay's own SQLite store
// code. Then IDLE connections from 127.0.0.1 to 127.0.0.10 are opened to
// each and left idle. Last, the relay and the store floor run CALLGRIND
// seconds each under callgrind (every thread counted) for the instructions
// per request, 0 to leave that out. Prints the table's rows. With --load
// PORT CLIENTS SECONDS [SPREAD] it runs the clients alone against a server
// already listening, for a profiler.
//
// relay-throughput --shared RELAY CLIENTS SECONDS RELAYS [STORE]
//
// starts RELAYS copies of RELAY on one store (default: a temporary SQLite
// file, for one relay; a postgresql:// URI lets several share one database), spreads the
// clients over them, each from an address of its own (127.0.x.y) so each has
// a count of its own as real clients do, and prints the replies per second.

#include "relay/requestsplit.h"
#include "spawn.h"
#include "stats.h"
#include "store/sqlite/sqlitestore.h"
#include "store/store.h"

#include <QDateTime>

#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <ctime>
#include <functional>
#include <netinet/in.h>
#include <regex>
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

// A SIGTERM ends a floor's loop, which then says how it batched.
volatile std::sig_atomic_t g_stop = 0;

// The floors: accept; read each ready connection once, split what came
// with the relay's own splitter, and answer each request with a count in
// one write per connection and turn. The store floor first hands the
// turn's requests, as one batch, to the relay's own SQLite store code (its
// schema, statements, counts in memory and checkpoint thread), as the relay
// does once per turn of its loop.
int Serve(bool withStore, const std::string& storePath)
{
    RaiseDescriptorLimit();
    struct sigaction stop { };
    stop.sa_handler = [](int) { g_stop = 1; };
    ::sigaction(SIGTERM, &stop, nullptr); // no SA_RESTART: epoll_wait returns
    std::unique_ptr<relay_server::Store> store;
    if (withStore) {
        relay_server::OpenedStore opened
            = relay_server::OpenSqliteStore(QString::fromStdString(storePath), relay_server::StoreAccess::ReadWrite);
        if (!opened.store)
            Fail("the floor cannot open its store: " + opened.error.toStdString());
        store = std::move(opened.store);
    }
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

    constexpr int kLimit = 1000000000;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    AddToEpoll(epoll, listener, EPOLLIN);
    std::vector<QString> peers(1 << 16); // by descriptor: the client's address
    std::vector<int> owed(1 << 16, 0); // requests of this turn, by descriptor
    std::vector<int> turn; // descriptors with requests this turn
    QList<relay_server::Incoming> batch;
    std::vector<int> batchFds; // each request's descriptor
    std::vector<std::string> replies(1 << 16);
    long remaining = kLimit;
    const std::string welcome = std::to_string(remaining);
    long batches = 0, batched = 0;
    epoll_event events[1024];
    char buffer[4096];
    while (!g_stop) {
        // A wait bounded, since the SIGTERM may come between two waits.
        const int n = ::epoll_wait(epoll, events, 1024, 100);
        if (n < 0)
            continue;
        turn.clear();
        batch.clear();
        batchFds.clear();
        const QDateTime now = QDateTime::currentDateTimeUtc();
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
                    peers[std::size_t(client)] = QString::fromLatin1(text);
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
            // Each read holds whole requests: a client sends its next only
            // once its last was answered.
            relay_server::Split split = relay_server::SplitRequests(QByteArrayView(buffer, got));
            if (split.requests.isEmpty())
                continue;
            if (owed[std::size_t(fd)] == 0)
                turn.push_back(fd);
            owed[std::size_t(fd)] += int(split.requests.size());
            if (store) {
                for (relay_server::Request& request : split.requests) {
                    batch.append(relay_server::Incoming(now, peers[std::size_t(fd)], std::move(request)));
                    batchFds.push_back(fd);
                }
            }
        }
        if (store && !batch.isEmpty()) {
            ++batches;
            batched += batch.size();
            store->AcceptBatch(batch, kLimit, relay_server::MessageState::Recorded,
                [&](const QList<relay_server::Verdict>& verdicts, const QString& error) {
                    if (!error.isEmpty())
                        Fail("the floor's store failed: " + error.toStdString());
                    for (qsizetype i = 0; i < verdicts.size(); ++i)
                        replies[std::size_t(batchFds[std::size_t(i)])] += std::to_string(verdicts[i].remaining);
                });
        }
        for (const int fd : turn) {
            std::string& reply = replies[std::size_t(fd)];
            for (; !store && owed[std::size_t(fd)] > 0; --owed[std::size_t(fd)])
                reply += std::to_string(--remaining);
            owed[std::size_t(fd)] = 0;
            (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            reply.clear();
        }
    }
    std::fprintf(stderr, "info: %ld batches of %ld requests\n", batches, batched);
    return 0;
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
// `measuring` is called as the count starts and as it ends.
double Throughput(const std::vector<int>& ports, int clients, int seconds, bool ownAddresses = false, int spread = 1,
    const std::function<void(bool starting)>& measuring = {})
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
    bool counting = false;
    for (;;) {
        const std::int64_t now = bench::NowNs();
        if (now >= measureTo)
            break;
        if (!counting && now >= measureFrom && measuring)
            measuring(true);
        counting = now >= measureFrom;
        const int n = ::epoll_wait(epoll, events, 256, 100);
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
    if (measuring)
        measuring(false);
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

// The body and head of one GET from 127.0.0.1:port, read to the close.
std::string HttpGet(int port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(std::uint16_t(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        Fail("cannot connect to the metrics");
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        response.append(buffer, std::size_t(got));
    ::close(fd);
    return response;
}

struct Server {
    pid_t pid = 0;
    int port = 0;
};

Server Start(const std::vector<std::string>& argv, const std::string& dir, const std::string& log, int waitMs = 10000)
{
    ::unlink(log.c_str());
    bench::SpawnSpec spec;
    spec.argv = argv;
    spec.cwd = dir;
    spec.output = log;
    Server s;
    s.pid = bench::Spawn(spec);
    const std::string text = bench::WaitForText(log, "listening on", s.pid, waitMs);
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
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--load") {
        std::printf("%.0f requests/s\n",
            Throughput({ std::atoi(argv[2]) }, std::atoi(argv[3]), std::atoi(argv[4]), false,
                argc == 6 ? std::atoi(argv[5]) : 1));
        return 0;
    }
    if (argc < 2 || (std::string(argv[1]) == "--shared" && argc < 6)) {
        std::fputs("usage: relay-throughput RELAY [CLIENTS] [SECONDS] [ROUNDS] [IDLE]\n"
                   "       relay-throughput --load PORT CLIENTS SECONDS [SPREAD]\n"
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
                                        store, "--max-per-address", "100000", "--max-connections", "20000", "--journal",
                                        dir + "/journal-" + std::to_string(r) },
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
    const int callgrindSeconds = argc > 6 ? std::atoi(argv[6]) : 5;
    using bench::Format;
    const std::string dir = bench::MakeTempDir("tarvingo-relay-throughput");

    enum Kind { kRelay, kNet, kStore, kKinds };
    const auto command = [&](int kind, const std::string& name, bool forIdle) -> std::vector<std::string> {
        const std::string store = dir + "/store-" + name + ".db";
        switch (kind) {
        case kRelay:
            return { relay, "--listen", "127.0.0.1", "--port", "0", "--limit", "1000000000", "--store", store,
                "--max-per-address", forIdle ? "20000" : "100000", "--max-connections", "20000", "--metrics",
                "127.0.0.1:0" };
        case kNet:
            return { self, "--serve", "net", store };
        default:
            return { self, "--serve", "store", store };
        }
    };
    // Requests a commit held on average: the relay's from its metrics, a
    // floor's from the line it writes as it stops. Both count the warm-up.
    struct Batching {
        double requests = 0;
        double batches = 0;
        void Add(const std::pair<double, double>& more)
        {
            requests += more.first;
            batches += more.second;
        }
        std::string Mean() const { return batches > 0 ? Format("%.0f", requests / batches) : "?"; }
    };
    const auto relayBatches = [&](const std::string& log) {
        std::smatch match;
        const std::string text = bench::ReadFile(log);
        if (!std::regex_search(text, match, std::regex("metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics")))
            Fail("the relay serves no metrics: " + text);
        const std::string body = HttpGet(std::stoi(match[1]), "/metrics");
        // 0 from a relay that does not count its batches.
        const auto sample = [&](const char* name) {
            std::smatch found;
            return std::regex_search(body, found, std::regex(std::string("\n") + name + " ([0-9.e+]+)"))
                ? std::stod(found[1])
                : 0.0;
        };
        return std::pair { sample("tarvingo_store_batch_requests_sum"), sample("tarvingo_store_batch_requests_count") };
    };
    const auto floorBatches = [&](const std::string& log) {
        std::smatch match;
        const std::string text = bench::ReadFile(log);
        if (!std::regex_search(text, match, std::regex("(\\d+) batches of (\\d+) requests")))
            Fail("the store floor did not say how it batched: " + text);
        return std::pair { std::stod(match[2]), std::stod(match[1]) };
    };

    // Each kind from one address and from 100, in a rotating order.
    constexpr int kSpread = 100;
    constexpr int kSlots = 2 * kKinds;
    std::vector<double> rates[kKinds];
    std::vector<double> spreadRates[kKinds];
    Batching batching[kKinds], spreadBatching[kKinds];
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < kSlots; ++k) {
            const int slot = (round + k) % kSlots;
            const int kind = slot % kKinds;
            const bool spread = slot >= kKinds;
            const std::string log = dir + "/server.log";
            const Server server
                = Start(command(kind, std::to_string(round) + "-" + std::to_string(slot), false), dir, log);
            const double rate = Throughput({ server.port }, clients, seconds, false, spread ? kSpread : 1);
            (spread ? spreadRates : rates)[kind].push_back(rate);
            if (kind == kRelay)
                (spread ? spreadBatching : batching)[kind].Add(relayBatches(log));
            bench::Stop(server.pid);
            if (kind == kStore)
                (spread ? spreadBatching : batching)[kind].Add(floorBatches(log));
        }
    }

    long relayBefore = 0, relayAfter = 0, floorBefore = 0, floorAfter = 0;
    double relayIdle = 0, floorIdle = 0;
    if (idle > 0) {
        Server server = Start(command(kRelay, "idle", true), dir, dir + "/server.log");
        relayIdle = IdleBytesPerConnection(server.port, server.pid, idle, &relayBefore, &relayAfter);
        bench::Stop(server.pid);
        server = Start(command(kNet, "idle", true), dir, dir + "/server.log");
        floorIdle = IdleBytesPerConnection(server.port, server.pid, idle, &floorBefore, &floorAfter);
        bench::Stop(server.pid);
    }

    // Instructions in user space per request, every thread's, from a
    // callgrind dump of the measured seconds alone; and the mean batch then.
    struct Counted {
        double perRequest = 0;
        std::string batch;
    };
    const auto instructions = [&](int kind, int spread) {
        const std::string name = "callgrind-" + std::to_string(kind) + "-" + std::to_string(spread);
        const std::string out = dir + "/" + name + ".out";
        std::vector<std::string> argv { "valgrind", "--tool=callgrind", "--separate-threads=no",
            "--callgrind-out-file=" + out };
        for (const std::string& arg : command(kind, name, false))
            argv.push_back(arg);
        const std::string log = dir + "/" + name + ".log";
        const Server server = Start(argv, dir, log, 120000);
        const double rate = Throughput({ server.port }, clients, callgrindSeconds, false, spread, [&](bool starting) {
            // Zeroed as the count starts, dumped as it ends.
            const std::string control = std::string("callgrind_control ") + (starting ? "-z " : "-d ")
                + std::to_string(server.pid) + " >/dev/null 2>&1";
            if (std::system(control.c_str()) != 0)
                Fail("callgrind_control failed");
        });
        Counted counted;
        Batching batching;
        if (kind == kRelay)
            batching.Add(relayBatches(log));
        bench::Stop(server.pid, 30000);
        if (kind == kStore)
            batching.Add(floorBatches(log));
        counted.batch = batching.Mean();
        std::smatch match;
        const std::string dump = bench::ReadFile(out + ".1");
        if (!std::regex_search(dump, match, std::regex("\nsummary: (\\d+)")))
            Fail("no callgrind dump in " + out + ".1");
        counted.perRequest = std::stod(match[1]) / std::max(1.0, rate * callgrindSeconds);
        return counted;
    };

    const std::string how = std::to_string(clients) + " loopback clients, request-reply, median of "
        + std::to_string(rounds) + " interleaved rounds of " + std::to_string(seconds) + " s";
    const auto range = [](const std::vector<double>& v) {
        return Format("%.0f", bench::Quantile(v, 0.0)) + "–" + Format("%.0f", bench::Quantile(v, 1.0));
    };
    const std::string netFloor = "floor: plain epoll, one read, the relay's split and one write per connection and "
                                 "turn, no store";
    const std::string storeFloor
        = "floor: the network floor handing each turn's requests as one batch to the relay's own SQLite store code "
          "(its statements: 16 rows to an insert, counts held in memory and written at most once a second, WAL, "
          "synchronous=NORMAL, checkpoints on its own thread) on a store that code made";
    const double relayRate = bench::Median(rates[kRelay]);
    const double storeRate = bench::Median(rates[kStore]);
    const double netRate = bench::Median(rates[kNet]);
    bench::Print({ "Relay throughput against the store floor, requests/s (" + how + ")", Format("%.0f", relayRate),
        Format("%.0f", storeRate), Format("%.2f", relayRate / storeRate), "≥ 0.9",
        bench::Met(relayRate / storeRate >= 0.9),
        storeFloor + "; relay " + range(rates[kRelay]) + ", floor " + range(rates[kStore]) + "; mean batch: relay "
            + batching[kRelay].Mean() + ", floor " + batching[kStore].Mean() });
    bench::Print({ "Relay throughput against the network floor, requests/s", Format("%.0f", relayRate),
        Format("%.0f", netRate), Format("%.2f", relayRate / netRate), "≥ 0.5", bench::Met(relayRate / netRate >= 0.5),
        netFloor + "; floor " + range(rates[kNet]) });
    const double spreadRelay = bench::Median(spreadRates[kRelay]);
    const double spreadNet = bench::Median(spreadRates[kNet]);
    const double spreadStore = bench::Median(spreadRates[kStore]);
    const std::string from
        = " from " + std::to_string(kSpread) + " addresses (127.0.0.1–" + std::to_string(kSpread) + ")";
    bench::Print({ "Relay throughput" + from + " against the network floor from them, requests/s",
        Format("%.0f", spreadRelay), Format("%.0f", spreadNet), Format("%.2f", spreadRelay / spreadNet), "≥ 0.8",
        bench::Met(spreadRelay / spreadNet >= 0.8),
        netFloor + "; relay " + range(spreadRates[kRelay]) + ", floor " + range(spreadRates[kNet]) });
    bench::Print({ "Relay throughput" + from + " against the store floor from them, requests/s",
        Format("%.0f", spreadRelay), Format("%.0f", spreadStore), Format("%.2f", spreadRelay / spreadStore), "≥ 0.9",
        bench::Met(spreadRelay / spreadStore >= 0.9),
        "the store floor above; floor " + range(spreadRates[kStore]) + "; mean batch: relay "
            + spreadBatching[kRelay].Mean() + ", floor " + spreadBatching[kStore].Mean() });
    bench::Print({ "Relay throughput" + from + " against from one, requests/s", Format("%.0f", spreadRelay),
        Format("%.0f", relayRate), Format("%.2f", spreadRelay / relayRate), "", "",
        "the same relay and store, the clients spread over " + std::to_string(kSpread) + " count rows" });
    if (callgrindSeconds > 0) {
        const Counted spread = instructions(kRelay, kSpread);
        const Counted one = instructions(kRelay, 1);
        const Counted floor = instructions(kStore, kSpread);
        const Counted floorOne = instructions(kStore, 1);
        bench::Print({ "Relay instructions per request" + from + " (callgrind, user space, every thread, "
                + std::to_string(callgrindSeconds) + " s of " + std::to_string(clients) + " clients)",
            Format("%.0f", spread.perRequest), Format("%.0f", floor.perRequest),
            Format("%.2f", spread.perRequest / floor.perRequest), "≤ 15000", bench::Met(spread.perRequest <= 15000),
            "floor: the store floor, the same clients; mean batch under callgrind: relay " + spread.batch + ", floor "
                + floor.batch });
        bench::Print({ "Relay instructions per request from one address", Format("%.0f", one.perRequest),
            Format("%.0f", floorOne.perRequest), Format("%.2f", one.perRequest / floorOne.perRequest), "", "",
            "the same; mean batch under callgrind: relay " + one.batch + ", floor " + floorOne.batch });
    }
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
