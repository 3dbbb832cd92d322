/*
 * Holds the command line's options as data: ParseOptions() fills its parser from the table, takes
 * the help texts from it and finds there which options need SMPP delivery. Most defaults are not
 * written out but read from a default-constructed Options and turned into text, so the help and
 * the struct agree. That text is parsed again when an option is not given, so a default must have
 * a form and a range that ParseOptions() accepts.
 */
#include "app/optiontable.h"

#include "app/options.h"
#include "delivery/numbering.h"

namespace relay_server {

namespace {

// Takes 64 bits because a chrono count may be wider than int.
QString Number(qint64 n) { return QString::number(n); }
// Fractions are kept, so 2500 ms becomes "2.5". QString::number() writes six significant digits,
// so a default needing more would be rounded: 1234567 ms would give "1234.57".
QString Seconds(std::chrono::milliseconds time) { return QString::number(double(time.count()) / 1000.0); }
// An hour is 3600000 ms, so 5400000 ms becomes "1.5", the unit --max-age is read in.
QString Hours(std::chrono::milliseconds time) { return QString::number(double(time.count()) / 3600000.0); }

// A row gives the name, the value's name, the default, the help text, the words shown when there
// is no default, and whether the option needs SMPP delivery. ParseOptions() spells the names
// again, so a renamed option must change in both places.
QList<OptionSpec> MakeTable()
{
    // Made only for its member initialisers; nothing from the command line reaches it.
    const Options o;
    const DeliveryOptions& d = o.delivery;
    // Used in two roles: as mere wording in the help of options that are off when not given, and
    // as the real default of "deliver", which ParseOptions() compares with "none".
    const QString none = QStringLiteral("none");
    // The order of the rows is the order in --help, and also decides which SMPP option is named
    // first when several are given without --deliver smpp.
    return {
        { "listen", "ADDR", o.listen.toString(), "Numeric IP address to listen on" },
        { "port", "N", Number(o.port), "TCP port; 0 picks a free one" },
        { "limit", "N", Number(o.limit),
            "Free messages per client address and hour; an IPv6 client's network counts as one address" },
        { "spool", "FILE", {}, "Append accepted requests to FILE", none },
        { "max-per-address", "N", Number(o.maxPerAddress),
            "Open connections allowed per client address; an IPv6 client's network counts as one address" },
        { "ipv6-prefix-length", "N", Number(o.ipv6PrefixLength),
            QStringLiteral("The leading bits of an IPv6 client's address that name its network, %1 to %2; all the "
                           "addresses of one network share its limit and its connections")
                .arg(kMinIpv6PrefixLength)
                .arg(kMaxIpv6PrefixLength) },
        { "max-connections", "N", Number(o.maxConnections), "Open connections allowed in all" },
        { "fragment-timeout", "MS", Number(o.fragmentTimeout.count()),
            "Milliseconds an incomplete request may wait for its rest" },
        { "store", "FILE|URI", o.storePath,
            "Where accepted messages and hourly counts are kept: an SQLite database file, or a PostgreSQL database "
            "as postgresql://[user@]host[:port]/dbname (or postgresql:///dbname?host=/socket/dir) that several "
            "relays share" },
        { "store-password-file", "FILE", {},
            "A file holding the PostgreSQL password (never give it on the command line or in the URI; without this "
            "option libpq reads PGPASSFILE or ~/.pgpass)" },
        { "keep-days", "N", Number(o.keepDays), "Days finished messages and hourly counts are kept" },
        { "file-group", "GROUP", {},
            "The store and the spool the relay creates are readable by this group too (mode 0640); without it by "
            "the relay's user alone (0600)",
            none },
        { "store-check-time", "S", Seconds(o.storeCheckWait),
            "Seconds the start waits for the damage check of an SQLite store; past them the relay starts and the "
            "check goes on beside it" },
        { "proxy-from", "CIDR[,CIDR...]", {},
            "Connections from these networks come through a TCP balancer and start with a PROXY protocol header "
            "(v1 or v2); their client is the address it carries",
            none },
        { "allow", "CIDR[,CIDR...]", {}, "Admit only clients from these networks", "all" },
        { "status", {}, {},
            "Print the store's messages by state and this hour's busiest addresses, then exit; opens the store "
            "read-only, beside a running relay" },
        { "metrics", "ADDR:PORT", {}, "Serve Prometheus metrics over HTTP at ADDR:PORT, e.g. 127.0.0.1:9464", "off" },
        { "deliver", "MODE", none, "none: keep messages as recorded; smpp: submit them to an SMSC" },
        { "smsc", "HOST:PORT", {}, "The SMSC's host and port, for --deliver smpp", {}, true },
        { "system-id", "ID", {}, "The SMPP account's system_id", {}, true },
        { "smsc-password-file", "FILE", {},
            "A file holding the SMPP account's password (never give it on the command line)", {}, true },
        { "system-type", "T", {}, "The SMPP system_type, when the SMSC asks for one", {}, true },
        { "source-addr", "A", {},
            QStringLiteral(
                "The sender shown on phones: digits of an international number, or a name of up to %1 letters "
                "and digits")
                .arg(smpp::kMaxAlphanumericSender),
            "the SMSC's", true },
        { "window", "N", Number(d.window), "Submits waiting for their response at once", {}, true },
        { "smsc-tls", {}, {},
            "Speak SMPP over TLS, checking the SMSC's certificate; use it whenever the SMSC is not on this host", {},
            true },
        { "smsc-ca", "FILE", {}, "Trust only the CA certificates in FILE (PEM) for --smsc-tls", "the system's", true },
        { "max-age", "H", Hours(d.maxAge), "Hours a message is retried after temporary errors before it fails", {},
            true },
        { "smsc-keepalive", "S", Seconds(d.keepAlive), "Seconds between enquire_link on a quiet link", {}, true },
        { "smsc-timeout", "S", Seconds(d.responseTimeout),
            "Seconds to wait for a response before the link counts as broken", {}, true },
        { "smsc-backoff", "S", Seconds(d.backoff),
            QStringLiteral("Seconds to wait after the first failure; each further one doubles, up to %1 times it")
                .arg(kMaxBackoffFactor),
            {}, true },
        { "smsc-lease", "S", Seconds(d.lease),
            "Seconds a claimed message stays this relay's before another may submit it", {}, true },
    };
}

} // namespace

const QList<OptionSpec>& OptionTable()
{
    // Built at the first call and not at load, so it does not depend on the order in which other
    // files' globals are initialised.
    static const QList<OptionSpec> table = MakeTable();
    return table;
}

// Compares the whole name, case included and without dashes: "port" is found, "--port" is not. The
// result is null for an unknown name; otherwise it points into the table, which keeps ownership.
const OptionSpec* FindOption(const QString& name)
{
    for (const OptionSpec& spec : OptionTable()) {
        if (spec.name == name)
            return &spec;
    }
    return nullptr;
}

QString HelpText(const OptionSpec& spec)
{
    // A real default wins over the `absent` words and is shown without a colon: "(default 30000)"
    // for the port, but "(default: all)" for --allow. The full stop is added here, so the table's
    // texts end without one.
    if (!spec.defaultValue.isEmpty())
        return spec.help + QStringLiteral(" (default ") + spec.defaultValue + QStringLiteral(").");
    if (!spec.absent.isEmpty())
        return spec.help + QStringLiteral(" (default: ") + spec.absent + QStringLiteral(").");
    return spec.help + u'.';
}

} // namespace relay_server
