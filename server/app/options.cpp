/*
 * Turns the command line into an Options value, or into an outcome with a text to print. The
 * parser is filled from OptionTable(), so the value of an unset option comes back as the table's
 * default text and passes the same range checks as a typed one. Checks run in a fixed order and
 * the first failure ends the reading. Help and version are answered before values are checked,
 * --status after the store and the client settings, and the SMPP options are read only for smpp
 * delivery. Password files, the CA file and the group are looked up here too, so a wrong one is
 * reported before the relay starts.
 */
#include "app/options.h"

#include "app/openstore.h"
#include "app/optiontable.h"
#include "core/passwordfile.h"
#include "delivery/numbering.h"
#include "smpp/pdu.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QUrl>

namespace relay_server {

namespace {

// Longer than any generated password; a longer first line is a wrong file.
constexpr int kMaxStorePassword = 1024;

// Parses 64 bits first, so a number too large for int meets the range check instead of wrapping:
// 3000000000 is refused for a highest of 65535. On failure `value` is left as it was.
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
    // The 0.5 added before the cast rounds to the nearest millisecond: 0.0126 s gives 12.6 + 0.5 =
    // 13.1 and so 13 ms.
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !(seconds >= lowest && seconds <= highest))
        return false;
    *value = std::chrono::milliseconds(qint64(seconds * 1000 + 0.5));
    return true;
}

// Why a --smsc-ca file cannot serve, empty when it holds a certificate; so
// a relay is not started that would accept messages it can never deliver.
QString CaFileProblem(const QString& path)
{
    // Each problem is worded to follow the file name in the caller's message, as in "--smsc-ca
    // ca.pem does not exist."
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("does not exist");
    // Asked before opening, so a directory gets this wording and not whatever the system says
    // about opening or reading one.
    if (info.isDir())
        return QStringLiteral("is a directory, not a file of PEM certificates");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    // One readable certificate is enough. An empty file ends here, and so does one in binary DER
    // form, since only PEM blocks are looked for.
    if (QSslCertificate::fromData(file.readAll(), QSsl::Pem).isEmpty())
        return QStringLiteral("holds no PEM certificate");
    return {};
}

} // namespace

// The macro must expand to a string literal, because QStringLiteral builds its data at compile
// time.
QString Version() { return QStringLiteral(TARVINGO_RELAY_VERSION); }

// A failed result keeps the options read before the failure, so a caller must look at `outcome`
// before using `options`.
ParsedOptions ParseOptions(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Relay server for Tarvingo: takes relay requests over TCP, keeps an hourly "
        "limit per client address, keeps accepted requests in a store and exports them to a spool file."));
    // This also registers --help-all, which has no option object here and is asked for by name
    // below.
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    // An empty value name makes a flag such as --status, which takes no value. The others carry
    // the table's default as text, for value() to return when the option is not given.
    for (const OptionSpec& spec : OptionTable()) {
        parser.addOption(spec.valueName.isEmpty()
                ? QCommandLineOption(spec.name, HelpText(spec))
                : QCommandLineOption(spec.name, HelpText(spec), spec.valueName, spec.defaultValue));
    }
    // These names must be spelled as in the table: the parser treats a name it was not given as
    // unset and returns an empty value for it.
    const QString listen = QStringLiteral("listen");
    const QString port = QStringLiteral("port");
    const QString limit = QStringLiteral("limit");
    const QString spool = QStringLiteral("spool");
    const QString maxPerAddress = QStringLiteral("max-per-address");
    const QString maxConnections = QStringLiteral("max-connections");
    const QString ipv6PrefixLength = QStringLiteral("ipv6-prefix-length");
    const QString fragmentTimeout = QStringLiteral("fragment-timeout");
    const QString store = QStringLiteral("store");
    const QString storePasswordFile = QStringLiteral("store-password-file");
    const QString keepDays = QStringLiteral("keep-days");
    const QString fileGroup = QStringLiteral("file-group");
    const QString storeCheckTime = QStringLiteral("store-check-time");
    const QString status = QStringLiteral("status");
    const QString proxyFrom = QStringLiteral("proxy-from");
    const QString allow = QStringLiteral("allow");
    const QString deliver = QStringLiteral("deliver");
    const QString smsc = QStringLiteral("smsc");
    const QString systemId = QStringLiteral("system-id");
    const QString passwordFile = QStringLiteral("smsc-password-file");
    const QString systemType = QStringLiteral("system-type");
    const QString sourceAddr = QStringLiteral("source-addr");
    const QString window = QStringLiteral("window");
    const QString smscTls = QStringLiteral("smsc-tls");
    const QString smscCa = QStringLiteral("smsc-ca");
    const QString maxAge = QStringLiteral("max-age");
    const QString keepAlive = QStringLiteral("smsc-keepalive");
    const QString responseTimeout = QStringLiteral("smsc-timeout");
    const QString backoff = QStringLiteral("smsc-backoff");
    const QString lease = QStringLiteral("smsc-lease");
    const QString metrics = QStringLiteral("metrics");

    // Starts with the outcome Run and the defaults of Options; only an error, help, version or
    // --status changes the outcome.
    ParsedOptions parsed;
    auto fail = [&parsed](const QString& message) {
        parsed.outcome = ParsedOptions::Outcome::Error;
        parsed.text = message;
        return parsed;
    };

    // parse() and not process(), which would print and exit by itself; here main() chooses the
    // stream and the exit code.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    // Answered before any value is checked, so --help works beside a bad port. An unknown option
    // has already failed above.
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
    if (const std::optional<QHostAddress> address = ParseAddress(parser.value(listen)))
        options.listen = *address;
    else
        return fail(QStringLiteral("--listen needs a numeric IP address, not '%1'.").arg(parser.value(listen)));
    // Holds the port and the fragment timeout on their way to fields that are not int; the plain
    // int options are written directly.
    int number = 0;
    if (!ReadInt(parser.value(port), 0, 65535, &number))
        return fail(QStringLiteral("--port needs a number from 0 to 65535, not '%1'.").arg(parser.value(port)));
    options.port = quint16(number);
    if (!ReadInt(parser.value(limit), 0, 1000000000, &options.limit))
        return fail(QStringLiteral("--limit needs a number of 0 or more, not '%1'.").arg(parser.value(limit)));
    // isSet() tells an empty name, which is an error, from no option at all, which means no spool.
    if (parser.isSet(spool)) {
        options.spoolPath = parser.value(spool);
        if (options.spoolPath.isEmpty())
            return fail(QStringLiteral("--spool needs a file name."));
    }
    if (!ReadInt(parser.value(maxPerAddress), 1, 1000000, &options.maxPerAddress))
        return fail(QStringLiteral("--max-per-address needs a number of 1 or more, not '%1'.")
                        .arg(parser.value(maxPerAddress)));
    if (!ReadInt(parser.value(ipv6PrefixLength), kMinIpv6PrefixLength, kMaxIpv6PrefixLength, &options.ipv6PrefixLength))
        return fail(QStringLiteral("--ipv6-prefix-length needs a number from %1 to %2, not '%3'.")
                        .arg(kMinIpv6PrefixLength)
                        .arg(kMaxIpv6PrefixLength)
                        .arg(parser.value(ipv6PrefixLength)));
    if (!ReadInt(parser.value(maxConnections), 1, 1000000, &options.maxConnections))
        return fail(QStringLiteral("--max-connections needs a number of 1 or more, not '%1'.")
                        .arg(parser.value(maxConnections)));
    if (!ReadInt(parser.value(fragmentTimeout), 1, 86400000, &number))
        return fail(QStringLiteral("--fragment-timeout needs milliseconds from 1 to 86400000, not '%1'.")
                        .arg(parser.value(fragmentTimeout)));
    options.fragmentTimeout = std::chrono::milliseconds(number);
    // Without the option this is the default file name, so only an explicitly empty --store is
    // refused below.
    options.storePath = parser.value(store);
    if (options.storePath.isEmpty())
        return fail(QStringLiteral("--store needs a file name or a postgresql:// URI."));
    // The URI itself is not repeated: it may hold the password it is refused for.
    if (QString problem; !StoreLocationUsable(options.storePath, &problem))
        return fail(QStringLiteral("--store: %1.").arg(problem));
    // Decides two opposite rules: a password file is accepted only with PostgreSQL, a spool only
    // with SQLite.
    const bool postgres = IsPostgresLocation(options.storePath);
    if (parser.isSet(storePasswordFile)) {
        if (!postgres)
            return fail(QStringLiteral("--store-password-file needs a postgresql:// --store."));
        QString error;
        options.storePassword = ReadPasswordFile(
            parser.value(storePasswordFile), QStringLiteral("store"), kMaxStorePassword, PasswordLines::First, &error);
        // An empty result is the sign of failure, with the reason in `error`, so an empty password
        // cannot be set this way.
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
    if (parser.isSet(fileGroup)) {
        QString error;
        // Resolved while reading the options, so an unknown group ends the start before any file
        // is created.
        std::optional<FileGroup> group = LookUpGroup(parser.value(fileGroup), &error);
        if (!group)
            return fail(QStringLiteral("--file-group: %1.").arg(error));
        options.fileGroup = *group;
    }
    if (!ReadSeconds(parser.value(storeCheckTime), 0, 86400, &options.storeCheckWait))
        return fail(QStringLiteral("--store-check-time needs seconds from 0 to 86400, not '%1'.")
                        .arg(parser.value(storeCheckTime)));
    // The pairs hold pointers, so one loop body serves both options and still writes into
    // `options` itself.
    for (const auto& [option, list] :
        { std::pair { &proxyFrom, &options.proxyFrom }, std::pair { &allow, &options.allow } }) {
        if (!parser.isSet(*option))
            continue;
        QString error;
        // Joining with commas makes a repeated option add up: "--allow A --allow B" reads as
        // "--allow A,B".
        std::optional<NetList> read = NetList::Parse(parser.values(*option).join(u','), &error);
        if (!read)
            return fail(QStringLiteral("--%1 needs networks such as 10.0.0.0/8,192.0.2.7: %2.").arg(*option, error));
        *list = std::move(*read);
    }
    // Returns before the metrics and delivery options are read, so the report can be had with an
    // incomplete SMPP setup. The store and its password are already checked, and main() needs no
    // more for it.
    if (parser.isSet(status)) {
        parsed.outcome = ParsedOptions::Outcome::Status;
        return parsed;
    }
    if (parser.isSet(metrics)) {
        const auto read = ParseAddressPort(parser.value(metrics));
        if (!read)
            return fail(QStringLiteral("--metrics needs a numeric ADDR:PORT, not '%1'.").arg(parser.value(metrics)));
        // A flag of its own, because port 0 stands for any free port and cannot also mean that
        // metrics are off.
        options.metrics = true;
        options.metricsAddress = read->first;
        options.metricsPort = read->second;
    }

    const QString mode = parser.value(deliver);
    if (mode == u"none") {
        // SMPP options are refused here and not ignored, so a relay given --smsc without --deliver
        // smpp does not start and then deliver nothing. isSet() sees only what was typed, so the
        // default of --window does not trip this.
        for (const OptionSpec& spec : OptionTable()) {
            if (spec.smppOnly && parser.isSet(spec.name))
                return fail(QStringLiteral("--%1 needs --deliver smpp.").arg(spec.name));
        }
        return parsed;
    }
    if (mode != u"smpp")
        return fail(QStringLiteral("--deliver needs none or smpp, not '%1'.").arg(mode));
    DeliveryOptions& d = options.delivery;
    d.on = true;
    // A URL's authority takes IPv6 in brackets and checks the port.
    const QUrl url(QStringLiteral("smpp://") + parser.value(smsc));
    // A URL may hold more than a host and port, so "host:2775/x" is refused for its path and
    // "user@host:2775" for its user part. port() is -1 when none is given, so the one comparison
    // catches both a missing port and 0.
    if (!parser.isSet(smsc) || !url.isValid() || url.host().isEmpty() || url.port() <= 0 || !url.path().isEmpty()
        || !url.userInfo().isEmpty())
        return fail(QStringLiteral("--deliver smpp needs --smsc HOST:PORT, not '%1'.").arg(parser.value(smsc)));
    // host() returns an IPv6 address without its brackets: "[::1]:2775" gives "::1" and 2775.
    d.host = url.host();
    d.port = quint16(url.port());
    d.systemId = parser.value(systemId).toLatin1();
    // SMPP field sizes count the closing zero octet, hence one less for the text; the password and
    // system_type limits below follow the same rule.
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
    // Only the length is checked, since an empty system_type is valid in SMPP, unlike the
    // system_id above.
    if (d.systemType.size() > smpp::kMaxSystemType - 1)
        return fail(QStringLiteral("--system-type takes at most %1 characters.").arg(smpp::kMaxSystemType - 1));
    if (parser.isSet(sourceAddr)) {
        d.sourceAddr = parser.value(sourceAddr).toLatin1();
        // Only whether the text can be read as a sender matters here; the field keeps it as given.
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
        // Refused because the file would have no use on a link without TLS.
        if (!d.tls)
            return fail(QStringLiteral("--smsc-ca needs --smsc-tls."));
        d.caFile = parser.value(smscCa);
        if (const QString problem = CaFileProblem(d.caFile); !problem.isEmpty())
            return fail(QStringLiteral("--smsc-ca %1 %2.").arg(d.caFile, problem));
    }
    // Counts milliseconds in spite of its name: 1.5 hours arrives here as 5400000.
    std::chrono::milliseconds seconds {};
    // Hours, read as seconds and scaled, so a test may give a fraction of one.
    bool ok = false;
    // The product goes through text with three decimals, which drops binary rounding noise at the
    // bounds: 0.0001 hours becomes "0.360", read back as the same double as the lower bound 0.36.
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
    // Read in milliseconds, then cut to whole seconds: 2.9 becomes 2. The lower bound of 1 keeps
    // the cut from giving 0.
    std::chrono::milliseconds leaseTime {};
    if (!ReadSeconds(parser.value(lease), 1, 86400, &leaseTime))
        return fail(QStringLiteral("--smsc-lease needs seconds from 1 to 86400, not '%1'.").arg(parser.value(lease)));
    d.lease = std::chrono::duration_cast<std::chrono::seconds>(leaseTime);
    // Compared after the cut, so a lease of 30.5 with a timeout of 30 is refused. If the lease ran
    // out first, another relay could submit a message whose response is still awaited here.
    if (d.lease <= d.responseTimeout)
        return fail(QStringLiteral("--smsc-lease must be longer than --smsc-timeout."));
    return parsed;
}

} // namespace relay_server
