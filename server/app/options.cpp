#include "app/options.h"

#include "app/openstore.h"
#include "core/passwordfile.h"
#include "delivery/numbering.h"
#include "smpp/pdu.h"

#include <QCommandLineParser>
#include <QFile>
#include <QUrl>

namespace relay_server {

namespace {

// Longer than any generated password; a longer first line is a wrong file.
constexpr int kMaxStorePassword = 1024;

bool ReadInt(const QString& text, int lowest, int highest, int* value)
{
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    if (!ok || number < lowest || number > highest)
        return false;
    *value = int(number);
    return true;
}

// Seconds, fractions allowed, so tests can wait milliseconds.
bool ReadSeconds(const QString& text, double lowest, double highest, std::chrono::milliseconds* value)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !(seconds >= lowest && seconds <= highest))
        return false;
    *value = std::chrono::milliseconds(qint64(seconds * 1000 + 0.5));
    return true;
}

} // namespace

QString Version() { return QStringLiteral(TARVINGO_RELAY_VERSION); }

ParsedOptions ParseOptions(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Relay server for Tarvingo: takes relay requests over TCP, keeps an hourly "
        "limit per client address, keeps accepted requests in a store and exports them to a spool file."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption listen(QStringLiteral("listen"),
        QStringLiteral("Numeric IP address to listen on (default 127.0.0.1)."), QStringLiteral("ADDR"),
        QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"),
        QStringLiteral("TCP port; 0 picks a free one (default 30000)."), QStringLiteral("N"),
        QString::number(kDefaultPort));
    const QCommandLineOption limit(QStringLiteral("limit"),
        QStringLiteral("Free messages per client address and hour (default 20)."), QStringLiteral("N"),
        QString::number(kDefaultLimit));
    const QCommandLineOption spool(QStringLiteral("spool"),
        QStringLiteral("Append accepted requests to FILE (default: none)."), QStringLiteral("FILE"));
    const QCommandLineOption maxPerAddress(QStringLiteral("max-per-address"),
        QStringLiteral("Open connections allowed per client address (default 32)."), QStringLiteral("N"),
        QString::number(kDefaultMaxPerAddress));
    const QCommandLineOption maxConnections(QStringLiteral("max-connections"),
        QStringLiteral("Open connections allowed in all (default 10000)."), QStringLiteral("N"),
        QString::number(kDefaultMaxConnections));
    const QCommandLineOption fragmentTimeout(QStringLiteral("fragment-timeout"),
        QStringLiteral("Milliseconds an incomplete request may wait for its rest (default 2000)."),
        QStringLiteral("MS"), QString::number(kDefaultFragmentTimeout.count()));
    const QCommandLineOption store(QStringLiteral("store"),
        QStringLiteral("Where accepted messages and hourly counts are kept: an SQLite database file (default %1), "
                       "or a PostgreSQL database as postgresql://[user@]host[:port]/dbname (or "
                       "postgresql:///dbname?host=/socket/dir) that several relays share.")
            .arg(QString::fromLatin1(kDefaultStore)),
        QStringLiteral("FILE|URI"), QString::fromLatin1(kDefaultStore));
    const QCommandLineOption storePasswordFile(QStringLiteral("store-password-file"),
        QStringLiteral("A file holding the PostgreSQL password (never give it on the command line or in the URI; "
                       "without this option libpq reads PGPASSFILE or ~/.pgpass)."),
        QStringLiteral("FILE"));
    const QCommandLineOption keepDays(QStringLiteral("keep-days"),
        QStringLiteral("Days finished messages and hourly counts are kept (default %1).").arg(kDefaultKeepDays),
        QStringLiteral("N"), QString::number(kDefaultKeepDays));
    const QCommandLineOption status(QStringLiteral("status"),
        QStringLiteral("Print the store's messages by state and this hour's busiest addresses, then exit; "
                       "opens the store read-only, beside a running relay."));
    const QCommandLineOption proxyFrom(QStringLiteral("proxy-from"),
        QStringLiteral("Connections from these networks come through a TCP balancer and start with a PROXY "
                       "protocol header (v1 or v2); their client is the address it carries (default: none)."),
        QStringLiteral("CIDR[,CIDR...]"));
    const QCommandLineOption allow(QStringLiteral("allow"),
        QStringLiteral("Admit only clients from these networks (default: all)."), QStringLiteral("CIDR[,CIDR...]"));
    parser.addOptions({ listen, port, limit, spool, maxPerAddress, maxConnections, fragmentTimeout, store,
        storePasswordFile, keepDays, proxyFrom, allow, status });

    const QCommandLineOption deliver(QStringLiteral("deliver"),
        QStringLiteral("none: keep messages as recorded (default); smpp: submit them to an SMSC."),
        QStringLiteral("MODE"), QStringLiteral("none"));
    const QCommandLineOption smsc(QStringLiteral("smsc"),
        QStringLiteral("The SMSC's host and port, for --deliver smpp."), QStringLiteral("HOST:PORT"));
    const QCommandLineOption systemId(
        QStringLiteral("system-id"), QStringLiteral("The SMPP account's system_id."), QStringLiteral("ID"));
    const QCommandLineOption passwordFile(QStringLiteral("smsc-password-file"),
        QStringLiteral("A file holding the SMPP account's password (never give it on the command line)."),
        QStringLiteral("FILE"));
    const QCommandLineOption systemType(QStringLiteral("system-type"),
        QStringLiteral("The SMPP system_type, when the SMSC asks for one."), QStringLiteral("T"));
    const QCommandLineOption sourceAddr(QStringLiteral("source-addr"),
        QStringLiteral("The sender shown on phones: digits of an international number, or a name of up to 11 "
                       "letters and digits (default: the SMSC's)."),
        QStringLiteral("A"));
    const QCommandLineOption window(QStringLiteral("window"),
        QStringLiteral("Submits waiting for their response at once (default 10)."), QStringLiteral("N"),
        QStringLiteral("10"));
    const QCommandLineOption smscTls(QStringLiteral("smsc-tls"),
        QStringLiteral("Speak SMPP over TLS, checking the SMSC's certificate; use it whenever the SMSC is not on "
                       "this host."));
    const QCommandLineOption smscCa(QStringLiteral("smsc-ca"),
        QStringLiteral("Trust only the CA certificates in FILE (PEM) for --smsc-tls (default: the system's)."),
        QStringLiteral("FILE"));
    const QCommandLineOption maxAge(QStringLiteral("max-age"),
        QStringLiteral("Hours a message is retried after temporary errors before it fails (default 24)."),
        QStringLiteral("H"), QStringLiteral("24"));
    const QCommandLineOption keepAlive(QStringLiteral("smsc-keepalive"),
        QStringLiteral("Seconds between enquire_link on a quiet link (default 30)."), QStringLiteral("S"),
        QStringLiteral("30"));
    const QCommandLineOption responseTimeout(QStringLiteral("smsc-timeout"),
        QStringLiteral("Seconds to wait for a response before the link counts as broken (default 30)."),
        QStringLiteral("S"), QStringLiteral("30"));
    const QCommandLineOption backoff(QStringLiteral("smsc-backoff"),
        QStringLiteral("Seconds to wait after the first failure; each further one doubles, up to 60 times it "
                       "(default 1)."),
        QStringLiteral("S"), QStringLiteral("1"));
    const QCommandLineOption lease(QStringLiteral("smsc-lease"),
        QStringLiteral("Seconds a claimed message stays this relay's before another may submit it (default 120)."),
        QStringLiteral("S"), QStringLiteral("120"));
    const QCommandLineOption metrics(QStringLiteral("metrics"),
        QStringLiteral("Serve Prometheus metrics over HTTP at ADDR:PORT, e.g. 127.0.0.1:9464 (default: off)."),
        QStringLiteral("ADDR:PORT"));
    parser.addOption(metrics);
    parser.addOptions({ deliver, smsc, systemId, passwordFile, systemType, sourceAddr, window, smscTls, smscCa, maxAge,
        keepAlive, responseTimeout, backoff, lease });

    ParsedOptions parsed;
    auto fail = [&parsed](const QString& message) {
        parsed.outcome = ParsedOptions::Outcome::Error;
        parsed.text = message;
        return parsed;
    };

    if (!parser.parse(arguments))
        return fail(parser.errorText());
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        parsed.outcome = ParsedOptions::Outcome::Help;
        parsed.text = parser.helpText();
        return parsed;
    }
    if (parser.isSet(version)) {
        parsed.outcome = ParsedOptions::Outcome::Version;
        parsed.text = QStringLiteral("tarvingo-relay ") + Version() + u'\n';
        return parsed;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first()));

    Options& options = parsed.options;
    if (!options.listen.setAddress(parser.value(listen)))
        return fail(QStringLiteral("--listen needs a numeric IP address, not '%1'.").arg(parser.value(listen)));
    int number = 0;
    if (!ReadInt(parser.value(port), 0, 65535, &number))
        return fail(QStringLiteral("--port needs a number from 0 to 65535, not '%1'.").arg(parser.value(port)));
    options.port = quint16(number);
    if (!ReadInt(parser.value(limit), 0, 1000000000, &options.limit))
        return fail(QStringLiteral("--limit needs a number of 0 or more, not '%1'.").arg(parser.value(limit)));
    if (parser.isSet(spool)) {
        options.spoolPath = parser.value(spool);
        if (options.spoolPath.isEmpty())
            return fail(QStringLiteral("--spool needs a file name."));
    }
    if (!ReadInt(parser.value(maxPerAddress), 1, 1000000, &options.maxPerAddress))
        return fail(QStringLiteral("--max-per-address needs a number of 1 or more, not '%1'.")
                        .arg(parser.value(maxPerAddress)));
    if (!ReadInt(parser.value(maxConnections), 1, 1000000, &options.maxConnections))
        return fail(QStringLiteral("--max-connections needs a number of 1 or more, not '%1'.")
                        .arg(parser.value(maxConnections)));
    if (!ReadInt(parser.value(fragmentTimeout), 1, 86400000, &number))
        return fail(QStringLiteral("--fragment-timeout needs milliseconds from 1 to 86400000, not '%1'.")
                        .arg(parser.value(fragmentTimeout)));
    options.fragmentTimeout = std::chrono::milliseconds(number);
    options.storePath = parser.value(store);
    if (options.storePath.isEmpty())
        return fail(QStringLiteral("--store needs a file name or a postgresql:// URI."));
    // The URI itself is not repeated: it may hold the password it is refused for.
    if (const QString problem = StoreLocationProblem(options.storePath); !problem.isEmpty())
        return fail(QStringLiteral("--store: %1.").arg(problem));
    const bool postgres = IsPostgresLocation(options.storePath);
    if (parser.isSet(storePasswordFile)) {
        if (!postgres)
            return fail(QStringLiteral("--store-password-file needs a postgresql:// --store."));
        QString error;
        options.storePassword = ReadPasswordFile(
            parser.value(storePasswordFile), QStringLiteral("store"), kMaxStorePassword, PasswordLines::First, &error);
        if (options.storePassword.isEmpty())
            return fail(error + u'.');
    }
    // With several relays on one database, a spool of each would hold some
    // of the rows and a shared mark would skip others'.
    if (postgres && !options.spoolPath.isEmpty())
        return fail(QStringLiteral("--spool needs an SQLite --store; with PostgreSQL, read the messages table."));
    if (!ReadInt(parser.value(keepDays), 1, 36500, &options.keepDays))
        return fail(
            QStringLiteral("--keep-days needs a number from 1 to 36500, not '%1'.").arg(parser.value(keepDays)));
    for (const auto& [option, list] :
        { std::pair { &proxyFrom, &options.proxyFrom }, std::pair { &allow, &options.allow } }) {
        if (!parser.isSet(*option))
            continue;
        QString error;
        std::optional<NetList> read = NetList::Parse(parser.values(*option).join(u','), &error);
        if (!read)
            return fail(QStringLiteral("--%1 needs networks such as 10.0.0.0/8,192.0.2.7: %2.")
                            .arg(option->names().first(), error));
        *list = std::move(*read);
    }
    if (parser.isSet(status)) {
        parsed.outcome = ParsedOptions::Outcome::Status;
        return parsed;
    }
    if (parser.isSet(metrics)) {
        const QUrl url(QStringLiteral("http://") + parser.value(metrics));
        if (!url.isValid() || url.port() < 0 || !url.path().isEmpty() || !url.userInfo().isEmpty()
            || !options.metricsAddress.setAddress(url.host()))
            return fail(QStringLiteral("--metrics needs a numeric ADDR:PORT, not '%1'.").arg(parser.value(metrics)));
        options.metrics = true;
        options.metricsPort = quint16(url.port());
    }

    const QString mode = parser.value(deliver);
    const QList<QCommandLineOption> smppOnly { smsc, systemId, passwordFile, systemType, sourceAddr, window, smscTls,
        smscCa, maxAge, keepAlive, responseTimeout, backoff, lease };
    if (mode == u"none") {
        for (const QCommandLineOption& option : smppOnly) {
            if (parser.isSet(option))
                return fail(QStringLiteral("--%1 needs --deliver smpp.").arg(option.names().first()));
        }
        return parsed;
    }
    if (mode != u"smpp")
        return fail(QStringLiteral("--deliver needs none or smpp, not '%1'.").arg(mode));
    DeliveryOptions& d = options.delivery;
    d.on = true;
    // A URL's authority takes IPv6 in brackets and checks the port.
    const QUrl url(QStringLiteral("smpp://") + parser.value(smsc));
    if (!parser.isSet(smsc) || !url.isValid() || url.host().isEmpty() || url.port() <= 0 || !url.path().isEmpty()
        || !url.userInfo().isEmpty())
        return fail(QStringLiteral("--deliver smpp needs --smsc HOST:PORT, not '%1'.").arg(parser.value(smsc)));
    d.host = url.host();
    d.port = quint16(url.port());
    d.systemId = parser.value(systemId).toLatin1();
    if (d.systemId.isEmpty() || d.systemId.size() > smpp::kMaxSystemId - 1)
        return fail(
            QStringLiteral("--deliver smpp needs --system-id of 1 to %1 characters.").arg(smpp::kMaxSystemId - 1));
    if (!parser.isSet(passwordFile))
        return fail(QStringLiteral("--deliver smpp needs --smsc-password-file FILE."));
    QString error;
    d.password = ReadPasswordFile(
        parser.value(passwordFile), QStringLiteral("SMSC"), smpp::kMaxPassword - 1, PasswordLines::One, &error);
    if (d.password.isEmpty())
        return fail(error + u'.');
    d.systemType = parser.value(systemType).toLatin1();
    if (d.systemType.size() > smpp::kMaxSystemType - 1)
        return fail(QStringLiteral("--system-type takes at most %1 characters.").arg(smpp::kMaxSystemType - 1));
    if (parser.isSet(sourceAddr)) {
        d.sourceAddr = parser.value(sourceAddr).toLatin1();
        if (!smpp::SourceFromSender(d.sourceAddr))
            return fail(QStringLiteral("--source-addr needs up to %1 digits, or a name of up to %2 letters and "
                                       "digits, not '%3'.")
                            .arg(smpp::kMaxSenderDigits)
                            .arg(smpp::kMaxAlphanumericSender)
                            .arg(parser.value(sourceAddr)));
    }
    if (!ReadInt(parser.value(window), 1, 1000, &d.window))
        return fail(QStringLiteral("--window needs a number from 1 to 1000, not '%1'.").arg(parser.value(window)));
    d.tls = parser.isSet(smscTls);
    if (parser.isSet(smscCa)) {
        if (!d.tls)
            return fail(QStringLiteral("--smsc-ca needs --smsc-tls."));
        d.caFile = parser.value(smscCa);
    }
    std::chrono::milliseconds seconds {};
    // Hours, read as seconds and scaled, so a test may give a fraction of one.
    bool ok = false;
    const double hours = parser.value(maxAge).toDouble(&ok);
    if (!ok || !ReadSeconds(QString::number(hours * 3600, 'f', 3), 0.36, 8760 * 3600, &seconds))
        return fail(QStringLiteral("--max-age needs hours from 0.0001 to 8760, not '%1'.").arg(parser.value(maxAge)));
    d.maxAge = seconds;
    if (!ReadSeconds(parser.value(keepAlive), 0.05, 3600, &d.keepAlive))
        return fail(
            QStringLiteral("--smsc-keepalive needs seconds from 0.05 to 3600, not '%1'.").arg(parser.value(keepAlive)));
    if (!ReadSeconds(parser.value(responseTimeout), 0.05, 3600, &d.responseTimeout))
        return fail(QStringLiteral("--smsc-timeout needs seconds from 0.05 to 3600, not '%1'.")
                        .arg(parser.value(responseTimeout)));
    if (!ReadSeconds(parser.value(backoff), 0.01, 3600, &d.backoff))
        return fail(
            QStringLiteral("--smsc-backoff needs seconds from 0.01 to 3600, not '%1'.").arg(parser.value(backoff)));
    std::chrono::milliseconds leaseTime {};
    if (!ReadSeconds(parser.value(lease), 1, 86400, &leaseTime))
        return fail(QStringLiteral("--smsc-lease needs seconds from 1 to 86400, not '%1'.").arg(parser.value(lease)));
    d.lease = std::chrono::duration_cast<std::chrono::seconds>(leaseTime);
    if (d.lease <= d.responseTimeout)
        return fail(QStringLiteral("--smsc-lease must be longer than --smsc-timeout."));
    return parsed;
}

} // namespace relay_server
