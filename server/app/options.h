// The relay's command line: its options, their defaults, and reading them.
#pragma once

#include "core/countkey.h"
#include "core/netlist.h"
#include "core/privatefile.h"
#include "delivery/deliveryoptions.h"
#include "store/sqlite/sqlitestore.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <chrono>

namespace relay_server {

inline constexpr quint16 kDefaultPort = 30000;
inline constexpr int kDefaultLimit = 20;
inline constexpr int kDefaultMaxPerAddress = 32;
// Each connection costs a descriptor and some memory; without a cap in all,
// many addresses together could take every descriptor the relay has.
inline constexpr int kDefaultMaxConnections = 10000;
inline constexpr std::chrono::milliseconds kDefaultFragmentTimeout { 2000 };
// In the directory the relay is started from, as the spool is.
inline constexpr char kDefaultStore[] = "tarvingo-relay.db";
// Long enough to answer a question about last month's messages; message
// texts are personal, so not for ever.
inline constexpr int kDefaultKeepDays = 30;

struct Options {
    QHostAddress listen { QHostAddress::LocalHost };
    quint16 port = kDefaultPort; // 0: any free port
    int limit = kDefaultLimit; // free messages per client and hour
    QString spoolPath; // empty: no spool
    int maxPerAddress = kDefaultMaxPerAddress;
    int ipv6PrefixLength = kDefaultIpv6PrefixLength; // an IPv6 client is counted by its network of this length
    int maxConnections = kDefaultMaxConnections; // open connections in all
    std::chrono::milliseconds fragmentTimeout = kDefaultFragmentTimeout;
    QString storePath = QString::fromLatin1(kDefaultStore); // a file, or a postgresql:// URI
    QByteArray storePassword; // the database's, read from a file, never from the command line; never logged
    int keepDays = kDefaultKeepDays; // messages in a final state and hourly counts older than this go
    FileGroup fileGroup; // may read the store and the spool the relay creates
    std::chrono::milliseconds storeCheckWait = kDefaultCheckWait; // for the check of an SQLite store at start
    DeliveryOptions delivery;
    // --metrics: where the Prometheus endpoint listens; port 0 picks one.
    bool metrics = false;
    QHostAddress metricsAddress;
    quint16 metricsPort = 0;
    NetList proxyFrom; // balancers whose connections start with a PROXY header
    NetList allow; // clients admitted; empty: every address
};

QString Version();

struct ParsedOptions {
    enum class Outcome { Run, Status, Help, Version, Error };
    Outcome outcome = Outcome::Run;
    Options options;
    QString text; // help, version or the error message to print
};

// `arguments` includes the program name first, as QCoreApplication gives it.
ParsedOptions ParseOptions(const QStringList& arguments);

} // namespace relay_server
