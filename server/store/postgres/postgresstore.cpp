/*
 * Runs the message store on one asynchronous PostgreSQL connection and opens that connection with
 * its settings checked first. OpenPostgresStore turns down URIs and environments that carry a
 * password, connects while blocking, checks or sets up the schema, and hands the open connection
 * to a PostgresStore. From then on the store's calls are queued there as jobs, which make
 * statements round by round from the results before and then answer the caller's callback. Results
 * travel from rounds to callback through a shared_ptr, because the end of a job is told only an
 * error text.
 */
#include "store/postgres/postgresstore.h"

#include "store/postgres/batch.h"
#include "store/postgres/pgconnection.h"
#include "store/postgres/schema.h"
#include "store/postgres/statements.h"

#include <QHash>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <libpq-fe.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relay_server {

namespace postgres {

namespace {

// Answers come from the Qt loop after the call has returned, so the lambdas copy their arguments
// and hold none by reference. SettleParts with an empty list is the exception: it answers inside
// the call.
class PostgresStore final : public Store {
public:
    // Takes over `opened`. The settings go along because the connection needs them again whenever
    // it has to connect anew.
    PostgresStore(pg::ConnectionSettings settings, PGconn* opened)
        : m_connection(std::make_unique<pg::Connection>(std::move(settings), opened))
    {
    }

    void AcceptBatch(const QList<Incoming>& batch, int limit, MessageState initial, BatchDone done) override
    {
        // A job class of its own; the other calls use Steps, which keeps Job's default Absorb and
        // so never takes the next job into its transaction.
        m_connection->Run(std::make_unique<AcceptJob>(*m_connection, batch, limit, initial, std::move(done)));
    }
    void ReadCount(const QString& address, const QDateTime& now, std::function<void(int)> done) override;
    void ReadAfter(qint64 after, int max, Rows done) override;
    void ReadExportMark(std::function<void(qint64)> done) override;
    void RecordExportMark(qint64 id, std::function<void(bool)> done) override;
    void SetState(qint64 id, MessageState state, const QString& detail, const QDateTime& when,
        std::function<void(bool)> done) override;
    void ClaimParts(
        const QString& relay, int max, const QDateTime& now, std::chrono::seconds lease, Parts done) override;
    void SettlePart(qint64 part, PartOutcome outcome, const QString& detail, const QDateTime& when,
        const QDateTime& now, std::function<void(bool)> done) override;
    // Each in a transaction of its own, in order: another relay's claims lock
    // the same rows, and one failure must not hold the others back.
    void SettleParts(
        const QList<Settlement>& settlements, const QDateTime& now, std::function<void(bool)> done) override
    {
        // Without a settlement no SettlePart answer would arrive to count down, so `done` would
        // never be called.
        if (settlements.isEmpty()) {
            done(true);
            return;
        }
        // Three settlements start this at 3; each answer lowers it, and the third finds 0 and
        // calls `done` once. One failure leaves `ok` false for good, though the other parts are
        // still settled. Plain shared counters are enough, as the answers come one after another
        // from the loop.
        auto left = std::make_shared<qsizetype>(settlements.size());
        auto ok = std::make_shared<bool>(true);
        for (const Settlement& s : settlements)
            SettlePart(s.part, s.outcome, s.detail, s.when, now, [left, ok, done](bool settled) {
                *ok = *ok && settled;
                if (--*left == 0)
                    done(*ok);
            });
    }
    void RecordReceipt(const QString& smscId, bool delivered, const QString& detail, const QDateTime& now,
        std::function<void(int)> done) override;
    void ReleaseClaims(const QString& relay, const QDateTime& now, std::function<void(int)> done) override;
    void ExpireQueued(const QDateTime& acceptedBefore, const QString& reason, const QDateTime& now,
        std::function<void(int)> done) override;
    void RecordLink(const LinkStatus& link, std::function<void(bool)> done) override;
    void Purge(const QDateTime& before, int max, bool keepUnexported, std::function<void(int)> done) override;
    void ReadStatus(const QDateTime& now, int top, std::function<void(const StoreStatus&, bool)> done) override;
    void NameRelay(const QString& relay) override
    {
        // ReadStatus reads this when its job runs; it is empty until a name is given.
        m_relay = relay;
        // The `false` makes the setting last for the session, not just the current transaction. A
        // session setting dies with its connection, which is why it goes through AddToSession and
        // not Run.
        m_connection->AddToSession(pg::Sql("SELECT set_config('tarvingo.relay', $1, false)", { pg::Text(relay) }));
    }

private:
    // The relay's times go to the database on its clock and come back on the relay's.
    QDateTime Db(const QDateTime& time) const { return time.addSecs(m_connection->SkewSeconds()); }
    // The inverse of Db: with the database 5 seconds ahead the skew is 5, so the relay's 12:00:00
    // is sent as 12:00:05 and comes back as 12:00:00. The skew is read at each call, so a new
    // measurement between writing and reading shifts the time by the difference.
    QDateTime FromDb(qint64 seconds) const
    {
        return QDateTime::fromSecsSinceEpoch(seconds - m_connection->SkewSeconds(), Qt::UTC);
    }
    // `rounds` may be started again at round 0 after a deadlock, so it must overwrite its shared
    // outcome rather than add to it, and must not move its captures away.
    void Run(pg::Steps::Rounds rounds, pg::Steps::Finish finish)
    {
        m_connection->Run(std::make_unique<pg::Steps>(std::move(rounds), std::move(finish)));
    }
    // A change to parts, given after BEGIN, whose last statement returns
    // message ids; `more` adds statements before the messages follow.
    void ChangeParts(QList<Query> change, const QDateTime& at, const QString& error, std::function<void(int)> done,
        std::function<QList<Query>(const QList<qint64>& messages)> more = {});

    std::unique_ptr<pg::Connection> m_connection;
    QString m_relay;
};

// Gives 0 when there is no row and -1 on failure, so the two can be told apart. The time is moved
// to the database's clock before HourOf sees it: with a skew of 5, 12:59:58 becomes 13:00:03.
void PostgresStore::ReadCount(const QString& address, const QDateTime& now, std::function<void(int)> done)
{
    auto count = std::make_shared<int>(0);
    Run(
        [this, address, now, count](int round, const QList<Result>& last) -> QList<Query> {
            // A single statement is a transaction by itself in PostgreSQL, so calls that send just
            // one need neither BEGIN nor a round to commit.
            if (round == 0)
                return { Call(kCount, { pg::Text(address), pg::Int(HourOf(Db(now))) }) };
            *count = last[0].Rows() > 0 ? int(last[0].Int(0, 0)) : 0;
            return {};
        },
        [count, done](const QString& error) { done(error.isEmpty() ? *count : -1); });
}

// The flag given to `done` tells a failure (empty list, false) from a read that found no rows
// (empty list, true).
void PostgresStore::ReadAfter(qint64 after, int max, Rows done)
{
    auto rows = std::make_shared<QList<StoredMessage>>();
    Run(
        [this, after, max, rows](int round, const QList<Result>& last) -> QList<Query> {
            if (round == 0)
                return { Call(kReadAfter, { pg::Int(after), pg::Int(max) }) };
            // Columns are read by position, so the indexes below must follow the column order of
            // kReadAfter. Recipient, sender and message are read as bytea, the rest as text or
            // numbers.
            const Result& r = last[0];
            rows->clear();
            for (int i = 0; i < r.Rows(); ++i) {
                StoredMessage row;
                row.id = r.Int(i, 0);
                row.time = FromDb(r.Int(i, 1));
                row.address = r.Text(i, 2);
                row.request.recipient = r.Bytes(i, 3);
                row.request.form = FormFromName(r.Text(i, 4));
                row.request.sender = r.Bytes(i, 5);
                row.request.message = r.Bytes(i, 6);
                *rows << row;
            }
            return {};
        },
        [rows, done](
            const QString& error) { done(error.isEmpty() ? *rows : QList<StoredMessage> {}, error.isEmpty()); });
}

// Answers -1 both when no mark is stored and when the read failed; the caller cannot tell which.
void PostgresStore::ReadExportMark(std::function<void(qint64)> done)
{
    auto mark = std::make_shared<qint64>(-1);
    Run(
        [mark](int round, const QList<Result>& last) -> QList<Query> {
            if (round == 0)
                return { Call(kReadMark, {}) };
            *mark = last[0].Rows() > 0 ? last[0].Int(0, 0) : -1;
            return {};
        },
        [mark, done](const QString& error) { done(error.isEmpty() ? *mark : -1); });
}

// True means the statement ran without an error, not that it changed a row.
void PostgresStore::RecordExportMark(qint64 id, std::function<void(bool)> done)
{
    Run(
        [id](int round, const QList<Result>&) -> QList<Query> {
            return round == 0 ? QList<Query> { Call(kRecordMark, { pg::Int(id) }) } : QList<Query> {};
        },
        [done](const QString& error) { done(error.isEmpty()); });
}

// True only if exactly one row was touched, so an `id` that matches nothing gives false just as a
// database error does.
void PostgresStore::SetState(
    qint64 id, MessageState state, const QString& detail, const QDateTime& when, std::function<void(bool)> done)
{
    auto changed = std::make_shared<bool>(false);
    Run(
        [this, id, state, detail, when, changed](int round, const QList<Result>& last) -> QList<Query> {
            if (round == 0)
                return { Call(
                    kSetState, { pg::Int(id), pg::Text(StateName(state)), pg::Text(detail), pg::Time(Db(when)) }) };
            *changed = last[0].Affected() == 1;
            return {};
        },
        [changed, done](const QString& error) { done(error.isEmpty() && *changed); });
}

// `at` must already be on the database's clock, since nothing is converted here. The `error`
// parameter is text for FollowAndCommit, while the `error` of the finish function is the
// transaction's own failure. `done` gets the number of rows the change returned, or -1.
void PostgresStore::ChangeParts(QList<Query> change, const QDateTime& at, const QString& error,
    std::function<void(int)> done, std::function<QList<Query>(const QList<qint64>& messages)> more)
{
    auto changed = std::make_shared<int>(0);
    Run(
        [change, at, error, more, changed](int round, const QList<Result>& last) -> QList<Query> {
            // `change` is copied, not moved, into the round, because a retry sends it again.
            if (round == 0)
                return QList<Query> { pg::Sql("BEGIN") } + change;
            // Round 2 brings only the results of the follow-up statements, which are not needed;
            // returning none ends the job.
            if (round > 1)
                return {};
            *changed = last.constLast().Rows();
            // BEGIN's result comes first, so the ids are taken from the end: with one change the
            // results are BEGIN at 0 and the change at 1. A statement added after the one that
            // returns ids would break this.
            const QList<qint64> messages = Ids(last.constLast());
            // FollowAndCommit has to come last, as statements placed after its commit would fall
            // outside the transaction.
            return (more ? more(messages) : QList<Query> {}) + FollowAndCommit(messages, at, error);
        },
        [changed, done](const QString& error) { done(error.isEmpty() ? *changed : -1); });
}

// Claims in round 0, then updates the messages concerned and commits in round 1. `done` runs after
// both, so no part is handed out for sending before its claim is committed.
void PostgresStore::ClaimParts(
    const QString& relay, int max, const QDateTime& now, std::chrono::seconds lease, Parts done)
{
    auto parts = std::make_shared<QList<PartToSend>>();
    Run(
        [this, relay, max, now, lease, parts](int round, const QList<Result>& last) -> QList<Query> {
            const QDateTime at = Db(now);
            // The lease ends on the database's clock: 12:00:00 with a skew of 2 and a lease of 60
            // seconds gives 12:01:02. Relays whose own clocks differ can therefore compare each
            // other's claims.
            if (round == 0)
                return { pg::Sql("BEGIN"),
                    Call(
                        kClaim, { pg::Time(at), pg::Int(max), pg::Text(relay), pg::Time(at.addSecs(lease.count())) }) };
            if (round > 1)
                return {};
            // Index 1, since BEGIN's result is at 0.
            const Result& r = last[1];
            // If round 1 meets a deadlock, the claim is rolled back and made again, perhaps on
            // other parts; without the clear the lost ones would be sent too.
            parts->clear();
            for (int i = 0; i < r.Rows(); ++i) {
                PartToSend part;
                part.id = r.Int(i, 0);
                part.message = r.Int(i, 1);
                part.number = int(r.Int(i, 2));
                part.total = int(r.Int(i, 3));
                part.reference = int(r.Int(i, 4));
                part.attempts = int(r.Int(i, 5));
                part.acceptedAt = FromDb(r.Int(i, 6));
                // The columns are passed as 7, 10, 9, 8, in the order of the function's parameters
                // and not of the row.
                part.request
                    = RequestFromFields(r.Bytes(i, 7), r.Bytes(i, 10), r.Bytes(i, 9), FormFromName(r.Text(i, 8)));
                *parts << part;
            }
            // RETURNING keeps no order; the claim's is oldest first.
            std::sort(
                parts->begin(), parts->end(), [](const PartToSend& a, const PartToSend& b) { return a.id < b.id; });
            // Several parts may belong to one message, and std::unique drops only equal
            // neighbours, hence the sort: 7, 9, 7 becomes 7, 7, 9 and then 7, 9.
            QList<qint64> messages;
            for (const PartToSend& part : std::as_const(*parts))
                messages << part.message;
            std::sort(messages.begin(), messages.end());
            messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
            return FollowAndCommit(messages, at, {});
        },
        [parts, done](
            const QString& error) { done(error.isEmpty() ? *parts : QList<PartToSend> {}, error.isEmpty()); });
}

// Unsent puts the part back to queued, with a flag of 1 telling kSettle so. The detail is passed
// on as the messages' error for Failed and Unsent, but not for Accepted.
void PostgresStore::SettlePart(qint64 part, PartOutcome outcome, const QString& detail, const QDateTime& when,
    const QDateTime& now, std::function<void(bool)> done)
{
    const QString state = outcome == PartOutcome::Accepted ? QStringLiteral("smsc_accepted")
        : outcome == PartOutcome::Failed                   ? QStringLiteral("failed")
                                                           : QStringLiteral("queued");
    const QDateTime at = Db(now);
    // Stays empty unless the part failed, and ChangeParts then adds nothing. For a failed part,
    // kFailSiblings runs for each message concerned in the same transaction, so the part and its
    // siblings change together or not at all.
    std::function<QList<Query>(const QList<qint64>&)> siblings;
    if (outcome == PartOutcome::Failed) {
        siblings = [at](const QList<qint64>& messages) {
            QList<Query> queries;
            for (qint64 message : messages)
                queries << Call(kFailSiblings, { pg::Int(message), pg::Time(at) });
            return queries;
        };
    }
    // `changed >= 0` counts a settlement that matched no part as success; only -1, a failed
    // transaction, is reported as false.
    ChangeParts(
        { Call(kSettle,
            { pg::Int(part), pg::Text(state), pg::Text(detail), pg::Time(Db(when)), pg::Time(at),
                pg::Int(outcome == PartOutcome::Unsent ? 1 : 0) }) },
        at, outcome == PartOutcome::Accepted ? QString() : detail, [done](int changed) { done(changed >= 0); },
        siblings);
}

// `done` gets 0 when the receipt matched no part and -1 when the transaction failed.
void PostgresStore::RecordReceipt(
    const QString& smscId, bool delivered, const QString& detail, const QDateTime& now, std::function<void(int)> done)
{
    const QDateTime at = Db(now);
    ChangeParts({ Call(kReceipt,
                    { pg::Text(smscId), pg::Text(delivered ? QStringLiteral("delivered") : QStringLiteral("failed")),
                        pg::Text(detail), pg::Time(at) }) },
        at, delivered ? QString() : detail, std::move(done));
}

void PostgresStore::ReleaseClaims(const QString& relay, const QDateTime& now, std::function<void(int)> done)
{
    const QDateTime at = Db(now);
    ChangeParts({ Call(kRelease, { pg::Text(relay), pg::Time(at) }) }, at, {}, std::move(done));
}

// Both times are shifted by the same skew, so the age limit between them stays as the caller meant
// it.
void PostgresStore::ExpireQueued(
    const QDateTime& acceptedBefore, const QString& reason, const QDateTime& now, std::function<void(int)> done)
{
    const QDateTime at = Db(now);
    ChangeParts(
        { Call(kExpire, { pg::Time(Db(acceptedBefore)), pg::Text(reason), pg::Time(at) }) }, at, {}, std::move(done));
}

// `since` and `updated` are converted when the round is made, not when the call is, so a job that
// waited in the queue uses the latest skew.
void PostgresStore::RecordLink(const LinkStatus& link, std::function<void(bool)> done)
{
    Run(
        [this, link](int round, const QList<Result>&) -> QList<Query> {
            if (round > 0)
                return {};
            return { Call(kRecordLink,
                { pg::Text(link.relay), pg::Int(link.bound ? 1 : 0), pg::Text(link.detail), pg::Time(Db(link.since)),
                    pg::Int(link.inFlight), pg::Time(Db(link.updated)) }) };
        },
        [done](const QString& error) { done(error.isEmpty()); });
}

// `max` is given to each of the two deletes separately, not shared between them.
void PostgresStore::Purge(const QDateTime& before, int max, bool keepUnexported, std::function<void(int)> done)
{
    auto removed = std::make_shared<int>(0);
    Run(
        [this, before, max, keepUnexported, removed](int round, const QList<Result>& last) -> QList<Query> {
            if (round == 0)
                return { Call(kPurgeMessages, { pg::Time(Db(before)), pg::Int(max), pg::Int(keepUnexported ? 1 : 0) }),
                    Call(kPurgeCounts, { pg::Int(HourOf(Db(before))), pg::Int(max) }) };
            *removed = std::max(last[0].Affected(), last[1].Affected());
            // The larger of the two, not the sum: 3 messages and 1000 counts give 1000. With a
            // `max` of 1000 the caller can see that one of the deletes reached its limit, even if
            // the other found little.
            return {};
        },
        [removed, done](const QString& error) { done(error.isEmpty() ? *removed : -1); });
}

// Everything goes out in one round, COMMIT included, so the results are BEGIN at 0, states at 1,
// busiest at 2, links at 3 and COMMIT at 4. A statement put in between moves the indexes used
// below.
void PostgresStore::ReadStatus(const QDateTime& now, int top, std::function<void(const StoreStatus&, bool)> done)
{
    auto status = std::make_shared<StoreStatus>();
    Run(
        [this, now, top, status](int round, const QList<Result>& last) -> QList<Query> {
            // One snapshot, so the parts show the same moment.
            if (round == 0)
                return { pg::Sql("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"),
                    Call(kByState, { pg::Text(m_relay) }), Call(kBusiest, { pg::Int(HourOf(Db(now))), pg::Int(top) }),
                    Call(kLinks, {}), pg::Sql("COMMIT") };
            *status = {};
            status->relay = m_relay;
            // A state without messages may have no row. Looking each one up by name gives 0 for
            // it, so `byState` has an entry for every state in kAllStates, in that order.
            QHash<QString, qint64> byName;
            for (int i = 0; i < last[1].Rows(); ++i)
                byName.insert(last[1].Text(i, 0), last[1].Int(i, 1));
            for (MessageState state : kAllStates)
                status->byState << std::pair { state, byName.value(StateName(state)) };
            for (int i = 0; i < last[2].Rows(); ++i)
                status->busiest << std::pair { last[2].Text(i, 0), int(last[2].Int(i, 1)) };
            // Rows are in text format, where PostgreSQL writes a boolean as t or f.
            const Result& links = last[3];
            for (int i = 0; i < links.Rows(); ++i) {
                status->links << LinkStatus { links.Text(i, 0), links.Text(i, 1) == u"t", links.Text(i, 2),
                    FromDb(links.Int(i, 3)), int(links.Int(i, 4)), FromDb(links.Int(i, 5)) };
            }
            return {};
        },
        [status, done](const QString& error) { done(error.isEmpty() ? *status : StoreStatus {}, error.isEmpty()); });
}

} // namespace

} // namespace postgres

// Parses without connecting. PQconninfoParse fills in only what the string itself says, so a
// password from the environment is not seen here and OpenPostgresStore checks for it separately.
// `error` is written only when the answer is false.
bool PostgresUriUsable(const QString& uri, QString* error)
{
    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.toUtf8().constData(), &parseError);
    if (!options) {
        // libpq leaves the message null when it had no memory to write one.
        const QString why = parseError ? QString::fromUtf8(parseError).trimmed() : QStringLiteral("out of memory");
        PQfreemem(parseError);
        *error = QStringLiteral("the store's URI cannot be read: %1").arg(why);
        return false;
    }
    bool usable = true;
    // The array ends with an entry whose keyword is null, and an option the URI does not set has a
    // null `val`. The loop runs on after a find, so the options are freed on one path.
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        const QByteArray keyword(option->keyword);
        if ((keyword == "password" || keyword == "sslpassword") && option->val && *option->val) {
            usable = false;
            *error = QStringLiteral("the store's URI carries a password; put it in --store-password-file or the "
                                    "file PGPASSFILE names, where no process list or log shows it");
        }
    }
    PQconninfoFree(options);
    return usable;
}

namespace {

Q_LOGGING_CATEGORY(lcPassFile, "database")

// The password file libpq reads when none is given (the URI's passfile,
// PGPASSFILE, ~/.pgpass) when it would ignore it and say so bare on
// standard error, before any receiver of its messages can be set: the file,
// and why, or nothing.
std::pair<QString, QString> IgnoredPassFile(const QString& uri)
{
    // The first place that names a file wins, in libpq's own order; a later one is looked at only
    // while `path` is empty.
    QString path;
    if (PQconninfoOption* options = PQconninfoParse(uri.toUtf8().constData(), nullptr)) {
        for (const PQconninfoOption* option = options; option->keyword; ++option) {
            if (std::strcmp(option->keyword, "passfile") == 0 && option->val && *option->val)
                path = QString::fromLocal8Bit(option->val);
        }
        PQconninfoFree(options);
    }
    if (path.isEmpty())
        path = qEnvironmentVariable("PGPASSFILE");
    if (path.isEmpty()) {
        QString home = qEnvironmentVariable("HOME");
        // The user database is asked only when HOME is unset or empty, and may have no entry for
        // this user.
        if (const passwd* user = home.isEmpty() ? ::getpwuid(::geteuid()) : nullptr)
            home = QString::fromLocal8Bit(user->pw_dir);
        if (home.isEmpty())
            return {};
        path = home + QStringLiteral("/.pgpass");
    }
    // A file that cannot be found needs no warning, as libpq passes over it silently.
    struct stat file { };
    if (::stat(path.toLocal8Bit().constData(), &file) != 0)
        return {};
    if (!S_ISREG(file.st_mode))
        return { path, QStringLiteral("is not a plain file") };
    // Mode 0600 leaves no bit under this mask, while 0640 leaves 040 and is reported.
    if (file.st_mode & (S_IRWXG | S_IRWXO))
        return { path, QStringLiteral("has group or world access; make it chmod 600") };
    return {};
}

} // namespace

OpenedStore OpenPostgresStore(const QString& uri, StoreAccess access, const QByteArray& password, int ipv6PrefixLength)
{
    // The URI is shown in messages, never a password: none is let into it.
    if (QString problem; !PostgresUriUsable(uri, &problem))
        return { nullptr, problem };
    if (qEnvironmentVariableIsSet("PGPASSWORD"))
        return { nullptr,
            QStringLiteral("PGPASSWORD is set; the relay takes the database password only from "
                           "--store-password-file or the file PGPASSFILE names") };
    // libpq lets a later entry override an earlier one. Unless the URI says otherwise, a silent
    // server is given up after about 30 + 3 × 10 = 60 seconds of an idle link.
    pg::ConnectionSettings settings;
    // Before the URI, so it may change them; after it, what must hold.
    settings.parameters = { { "fallback_application_name", "tarvingo-relay" }, { "connect_timeout", "10" },
        { "keepalives", "1" }, { "keepalives_idle", "30" }, { "keepalives_interval", "10" },
        { "keepalives_count", "3" }, { "dbname", uri.toUtf8() }, { "client_encoding", "UTF8" } };
    // With a password given libpq reads no password file, so the file is checked only without one.
    if (!password.isEmpty()) {
        settings.parameters.append({ "password", password });
    } else if (const auto [file, why] = IgnoredPassFile(uri); !file.isEmpty()) {
        // Said here as a levelled line; libpq is pointed at a path that can
        // never exist (below a plain file's name), which it skips silently.
        qCWarning(lcPassFile, "password file %s %s; it is not read", qPrintable(file), qPrintable(why));
        // Placed after the URI, so it also overrides a passfile named there.
        settings.parameters.append({ "passfile", (file + u'/').toLocal8Bit() });
    }
    // Read-only access makes transactions read-only by default and only checks the schema;
    // otherwise Migrate may change it.
    const bool readOnly = access == StoreAccess::ReadOnly;
    // A session that stopped inside a transaction (its relay hangs) loses
    // it, and the count rows it held, after this long.
    settings.session = { QByteArray("SET search_path TO ") + postgres::kSchema, "SET bytea_output TO hex",
        "SET idle_in_transaction_session_timeout TO '5s'" };
    if (readOnly)
        settings.session << "SET default_transaction_read_only TO on";
    settings.statements = postgres::Statements();

    QString error;
    PGconn* conn = pg::ConnectNow(settings, &error);
    if (!conn)
        return { nullptr, QStringLiteral("cannot connect to the store %1: %2").arg(uri, error) };
    // The server's version is one number, such as 90624 for 9.6.24 and 100000 for 10.0. Until the
    // store takes `conn`, each failing return must close it with PQfinish.
    if (PQserverVersion(conn) < postgres::kOldestServer) {
        PQfinish(conn);
        return { nullptr, QStringLiteral("the store %1 runs on PostgreSQL older than 10").arg(uri) };
    }
    // Only Migrate can set this, so a read-only open always reports false.
    bool mismatch = false;
    if (!(readOnly ? postgres::CheckSchema(conn, &error)
                   : postgres::Migrate(conn, ipv6PrefixLength, &error, &mismatch))) {
        PQfinish(conn);
        return { nullptr,
            QStringLiteral("cannot %1 the store %2: %3")
                .arg(readOnly ? QStringLiteral("read") : QStringLiteral("set up"), uri, error),
            mismatch };
    }
    // The store owns `conn` from here on, and the same settings serve when it connects again.
    return { std::make_unique<postgres::PostgresStore>(std::move(settings), conn), {} };
}

} // namespace relay_server
