#include "store/postgres/pgconnection.h"

#include <QElapsedTimer>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <libpq-fe.h>
#include <poll.h>
#include <vector>

namespace relay_server::pg {

namespace {

using namespace std::chrono_literals;

// A round the database has not answered by then counts as a lost link: the
// link is closed, which rolls back whatever it had begun, and made again.
// Longer than the idle-in-transaction timeout the session sets, so a relay
// that stopped with locks held has lost them by then.
constexpr auto kAnswerTimeout = 15s;
// libpq leaves the time a non-blocking connect may take to its caller.
constexpr auto kConnectTimeout = 10s;
// Reconnecting waits this long at first, doubling up to the most.
constexpr auto kFirstReconnect = 100ms;
constexpr auto kMostReconnect = 5s;
// How often the database's clock is compared with this one's.
constexpr auto kMeasureInterval = 60s;
// A deadlock resolves on the first retry; this only bounds a job that keeps meeting one.
constexpr int kMaxRetries = 10;
// How long a closing connection lets its last jobs (the last batch) run.
constexpr auto kDrainTime = 5s;

Q_LOGGING_CATEGORY(lcDatabase, "database")

// The server's warnings go through Qt's messages, which the relay's log
// takes as levelled lines; libpq would print them bare on standard error.
// Its notices (such as "already exists, skipping") are of no use there.
void OnNotice(void*, const PGresult* result)
{
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (!severity || std::strcmp(severity, "WARNING") != 0)
        return;
    const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    qCWarning(lcDatabase, "%s", message ? message : "");
}

QString ErrorOf(pg_conn* conn)
{
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed().replace(u'\n', QStringLiteral("; "));
}

bool Retryable(const QByteArray& state) { return state == "40P01" || state == "40001"; }

} // namespace

Value Text(const QString& text) { return { text.toUtf8(), false, false }; }
Value TextOrNull(const QString& text) { return text.isEmpty() ? Value { {}, true, false } : Text(text); }
Value Int(qint64 value) { return { QByteArray::number(value), false, false }; }
Value Bytes(const QByteArray& bytes) { return { bytes, false, true }; }
Value Time(const QDateTime& time)
{
    return { QDateTime::fromSecsSinceEpoch(time.toSecsSinceEpoch(), Qt::UTC).toString(Qt::ISODate).toLatin1(), false,
        false };
}
Value Ints(const QList<qint64>& values)
{
    QByteArray array = "{";
    for (qsizetype i = 0; i < values.size(); ++i)
        array += (i ? "," : "") + QByteArray::number(values[i]);
    return { array + '}', false, false };
}

namespace {

// An array element in double quotes, with its quotes and backslashes escaped.
QByteArray Quoted(const QByteArray& element)
{
    QByteArray quoted = "\"";
    for (char c : element) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

template <typename T, typename Element> Value ArrayOf(const QList<T>& values, Element element)
{
    QByteArray array = "{";
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i)
            array += ',';
        array += element(values[i]);
    }
    return { array + '}', false, false };
}

} // namespace

Value Texts(const QList<QString>& values)
{
    return ArrayOf(
        values, [](const QString& text) { return text.isNull() ? QByteArray("NULL") : Quoted(text.toUtf8()); });
}

Value BytesArray(const QList<QByteArray>& values)
{
    return ArrayOf(values, [](const QByteArray& bytes) { return Quoted("\\x" + bytes.toHex()); });
}

Value Times(const QList<QDateTime>& values)
{
    return ArrayOf(values, [](const QDateTime& time) { return Time(time).bytes; });
}

Query Sql(const QByteArray& sql, QList<Value> values) { return { Query::Kind::Sql, {}, sql, {}, std::move(values) }; }

Result::Result(pg_result* result)
    : m_result(result, PQclear)
{
}

bool Result::Ok() const
{
    const ExecStatusType status = m_result ? PQresultStatus(m_result.get()) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

int Result::Rows() const { return m_result ? PQntuples(m_result.get()) : 0; }
bool Result::IsNull(int row, int column) const { return PQgetisnull(m_result.get(), row, column) != 0; }
qint64 Result::Int(int row, int column) const
{
    return QByteArray(PQgetvalue(m_result.get(), row, column)).toLongLong();
}
QString Result::Text(int row, int column) const
{
    return QString::fromUtf8(PQgetvalue(m_result.get(), row, column), PQgetlength(m_result.get(), row, column));
}
QByteArray Result::Bytes(int row, int column) const
{
    // The session asks for bytea_output hex: "\x" and two digits a byte.
    const QByteArray text(PQgetvalue(m_result.get(), row, column), PQgetlength(m_result.get(), row, column));
    return text.startsWith("\\x") ? QByteArray::fromHex(text.mid(2)) : QByteArray();
}
int Result::Affected() const { return m_result ? QByteArray(PQcmdTuples(m_result.get())).toInt() : 0; }
QByteArray Result::SqlState() const
{
    const char* state = m_result ? PQresultErrorField(m_result.get(), PG_DIAG_SQLSTATE) : nullptr;
    return state ? QByteArray(state) : QByteArray();
}
QString Result::Error() const
{
    if (!m_result)
        return QStringLiteral("no answer");
    const char* primary = PQresultErrorField(m_result.get(), PG_DIAG_MESSAGE_PRIMARY);
    if (primary)
        return QString::fromUtf8(primary);
    const QString message = QString::fromUtf8(PQresultErrorMessage(m_result.get())).trimmed();
    return message.isEmpty()
        ? QStringLiteral("%1").arg(QString::fromLatin1(PQresStatus(PQresultStatus(m_result.get()))))
        : message;
}

namespace {

// Keywords and values as libpq takes them, ending in nulls; pointers into `settings`.
struct Parameters {
    explicit Parameters(const ConnectionSettings& settings)
    {
        for (const auto& [keyword, value] : settings.parameters) {
            keywords.push_back(keyword.constData());
            values.push_back(value.constData());
        }
        keywords.push_back(nullptr);
        values.push_back(nullptr);
    }
    std::vector<const char*> keywords;
    std::vector<const char*> values;
};

} // namespace

// Connects as PQconnectdbParams would, but with the notice receiver set
// before the session starts: what the server says as it logs in (a setting
// of the database it refuses) would otherwise be printed bare.
pg_conn* ConnectNow(const ConnectionSettings& settings, QString* error)
{
    const Parameters parameters(settings);
    PGconn* conn = PQconnectStartParams(parameters.keywords.data(), parameters.values.data(), 1);
    if (!conn) {
        *error = QStringLiteral("out of memory");
        return nullptr;
    }
    PQsetNoticeReceiver(conn, OnNotice, nullptr);
    QElapsedTimer waited;
    waited.start();
    PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD && polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED) {
        const qint64 left = std::chrono::milliseconds(kConnectTimeout).count() - waited.elapsed();
        pollfd socket { PQsocket(conn), short(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0 };
        const int ready = socket.fd < 0 || left <= 0 ? 0 : ::poll(&socket, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            *error = socket.fd < 0 ? ErrorOf(conn) : QStringLiteral("timeout expired");
            PQfinish(conn);
            return nullptr;
        }
        polled = PQconnectPoll(conn);
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        *error = ErrorOf(conn);
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

// Runs first on every connection: the session's settings, the prepared
// statements, and the clock compared. Done again now and then for the clock alone.
class Connection::Setup final : public Job {
public:
    Setup(Connection& connection, bool prepare)
        : m_connection(connection)
        , m_prepare(prepare)
    {
    }

    QList<Query> Round(int round, const QList<Result>& last) override
    {
        if (round == 0) {
            QList<Query> queries;
            if (m_prepare) {
                for (const QByteArray& statement : std::as_const(m_connection.m_settings.session))
                    queries << Sql(statement);
                queries << m_connection.m_settings.bound;
                for (const Prepared& statement : std::as_const(m_connection.m_settings.statements))
                    queries << Query { Query::Kind::Prepare, statement.name, statement.sql, statement.types, {} };
            }
            queries << Sql("SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint");
            m_sentAt = QDateTime::currentMSecsSinceEpoch();
            return queries;
        }
        const qint64 answeredAt = QDateTime::currentMSecsSinceEpoch();
        const qint64 database = last.constLast().Int(0, 0);
        // Against the middle of the round trip; rounded, so two clocks that
        // agree give 0 however long the trip took.
        m_connection.m_skew = std::llround(double(database - (m_sentAt + answeredAt) / 2) / 1000.0);
        return {};
    }

    // A session the database refused to set up is given up; one lost on
    // the way has been already.
    void Done(const QString& error) override
    {
        if (!error.isEmpty() && m_connection.m_state == State::Up)
            m_connection.Lost(QStringLiteral("cannot set up the session: %1").arg(error));
    }

private:
    Connection& m_connection;
    bool m_prepare;
    qint64 m_sentAt = 0;
};

Connection::Connection(ConnectionSettings settings, pg_conn* opened, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{
    m_read.setEnabled(false);
    m_write.setEnabled(false);
    connect(&m_read, &QSocketNotifier::activated, this, [this] {
        if (m_state == State::Connecting)
            ContinueConnect();
        else
            OnReadable();
    });
    connect(&m_write, &QSocketNotifier::activated, this, [this] {
        if (m_state == State::Connecting)
            ContinueConnect();
        else
            Flush();
    });
    m_kick.setSingleShot(true);
    m_kick.setInterval(0);
    connect(&m_kick, &QTimer::timeout, this, &Connection::StartNext);
    m_answerTimeout.setSingleShot(true);
    m_answerTimeout.setInterval(kAnswerTimeout);
    connect(&m_answerTimeout, &QTimer::timeout, this,
        [this] { Lost(QStringLiteral("the database gave no answer within %1 s").arg(kAnswerTimeout.count())); });
    m_connectTimeout.setSingleShot(true);
    m_connectTimeout.setInterval(kConnectTimeout);
    connect(&m_connectTimeout, &QTimer::timeout, this,
        [this] { ConnectFailed(QStringLiteral("no connection within %1 s").arg(kConnectTimeout.count())); });
    m_reconnect.setSingleShot(true);
    connect(&m_reconnect, &QTimer::timeout, this, &Connection::StartConnect);
    m_measure.setInterval(kMeasureInterval);
    connect(&m_measure, &QTimer::timeout, this, [this] {
        if (m_state == State::Up)
            Run(std::make_unique<Setup>(*this, false));
    });
    m_measure.start();
    Adopt(opened);
}

Connection::~Connection()
{
    m_closing = true;
    *m_alive = false;
    m_kick.stop();
    m_answerTimeout.stop();
    m_reconnect.stop();
    m_connectTimeout.stop();
    m_measure.stop();
    // The loop no longer runs for this connection: poll its socket here
    // until the last job is through or the time is up.
    QElapsedTimer clock;
    clock.start();
    const qint64 limit = std::chrono::milliseconds(kDrainTime).count();
    while (m_state == State::Up && (m_current || m_inRound || !m_queue.empty()) && clock.elapsed() < limit) {
        if (!m_current && !m_inRound) {
            StartNext();
            continue;
        }
        pollfd fd { int(m_socket), short(POLLIN | (m_write.isEnabled() ? POLLOUT : 0)), 0 };
        if (::poll(&fd, 1, int(std::max<qint64>(1, limit - clock.elapsed()))) < 0)
            break;
        if (fd.revents & POLLOUT)
            Flush();
        if (m_state == State::Up && (fd.revents & (POLLIN | POLLHUP | POLLERR)))
            OnReadable();
    }
    Close();
}

void Connection::Run(std::unique_ptr<Job> job)
{
    m_queue.push_back(std::move(job));
    if (!m_kick.isActive())
        m_kick.start();
}

void Connection::AddToSession(const Query& query)
{
    m_settings.bound << query;
    Run(std::make_unique<Steps>(
        [query](int round, const QList<Result>&) { return round == 0 ? QList<Query> { query } : QList<Query> {}; },
        [](const QString&) {}));
}

void Connection::Adopt(pg_conn* conn)
{
    m_conn = conn;
    m_connectTimeout.stop();
    // Pipeline mode wants a non-blocking connection: a blocking one could
    // wait on a full send buffer while the server waits to send results.
    if (PQsetnonblocking(m_conn, 1) != 0 || PQenterPipelineMode(m_conn) != 1) {
        ConnectFailed(QStringLiteral("cannot use pipeline mode: %1").arg(ErrorOf(m_conn)));
        return;
    }
    m_state = State::Up;
    m_reconnectStep = 0;
    Watch(true, false);
    m_queue.push_front(std::make_unique<Setup>(*this, true));
    if (!m_kick.isActive())
        m_kick.start();
}

void Connection::StartConnect()
{
    const Parameters parameters(m_settings);
    m_conn = PQconnectStartParams(parameters.keywords.data(), parameters.values.data(), 1);
    if (!m_conn || PQstatus(m_conn) == CONNECTION_BAD) {
        ConnectFailed(m_conn ? ErrorOf(m_conn) : QStringLiteral("out of memory"));
        return;
    }
    PQsetNoticeReceiver(m_conn, OnNotice, nullptr);
    m_state = State::Connecting;
    m_connectTimeout.start();
    // As libpq asks: at first as if the last poll had said "writing".
    Watch(false, true);
}

void Connection::ContinueConnect()
{
    switch (PQconnectPoll(m_conn)) {
    case PGRES_POLLING_OK:
        Adopt(m_conn);
        return;
    case PGRES_POLLING_FAILED:
        ConnectFailed(ErrorOf(m_conn));
        return;
    case PGRES_POLLING_READING:
        Watch(true, false);
        return;
    case PGRES_POLLING_WRITING:
    default:
        Watch(false, true);
        return;
    }
}

void Connection::ConnectFailed(const QString& why)
{
    Close();
    m_lastError = why;
    if (m_closing)
        return;
    FailQueued();
    ScheduleReconnect();
}

// The socket may change while libpq connects (another address, a retry
// without SSL), so it is asked for again each time.
void Connection::Watch(bool read, bool write)
{
    const qintptr socket = PQsocket(m_conn);
    if (socket != m_socket) {
        m_read.setEnabled(false);
        m_write.setEnabled(false);
        m_socket = socket;
        if (socket < 0)
            return;
        m_read.setSocket(socket);
        m_write.setSocket(socket);
    }
    if (socket < 0)
        return;
    m_read.setEnabled(read);
    m_write.setEnabled(write);
}

void Connection::Close()
{
    m_read.setEnabled(false);
    m_write.setEnabled(false);
    m_socket = -1;
    m_answerTimeout.stop();
    m_connectTimeout.stop();
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
    m_state = State::Down;
    m_inRound = false;
    m_resultPending = false;
    m_rollingBack = false;
}

// What was in flight may or may not have been committed; it is answered
// as failed, so nothing is ever reported done that might not be.
void Connection::Lost(const QString& why)
{
    Close();
    m_lastError = why;
    const auto alive = m_alive;
    if (std::unique_ptr<Job> job = std::move(m_current); job && !m_closing) {
        job->Done(why);
        if (!*alive)
            return;
    }
    if (m_closing)
        return;
    FailQueued();
    ScheduleReconnect();
}

void Connection::ScheduleReconnect()
{
    if (m_reconnect.isActive())
        return;
    const auto wait
        = std::min<std::chrono::milliseconds>(kFirstReconnect * (1 << std::min(m_reconnectStep, 10)), kMostReconnect);
    ++m_reconnectStep;
    m_reconnect.start(wait);
}

void Connection::FailQueued()
{
    const QString why = QStringLiteral("no connection to the database (%1); reconnecting").arg(m_lastError);
    auto failing = std::exchange(m_queue, {});
    const auto alive = m_alive;
    for (std::unique_ptr<Job>& job : failing) {
        if (m_closing)
            return;
        job->Done(why);
        if (!*alive)
            return;
    }
}

void Connection::StartNext()
{
    if (m_current || m_inRound)
        return;
    if (m_state != State::Up) {
        if (m_closing)
            m_queue.clear();
        else
            FailQueued();
        return;
    }
    if (m_queue.empty())
        return;
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    while (!m_queue.empty() && m_current->Absorb(*m_queue.front()))
        m_queue.pop_front();
    m_attempts = 0;
    Begin();
}

void Connection::Begin()
{
    m_round = 0;
    const QList<Query> queries = m_current->Round(0, {});
    if (queries.isEmpty()) {
        Finish({});
        return;
    }
    SendRound(queries);
}

bool Connection::Send(const Query& query)
{
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Value& value : query.values) {
        values.push_back(value.null ? nullptr : value.bytes.constData());
        lengths.push_back(int(value.bytes.size()));
        formats.push_back(value.binary ? 1 : 0);
    }
    const int count = int(values.size());
    switch (query.kind) {
    case Query::Kind::Prepare: {
        const std::vector<Oid> types(query.types.cbegin(), query.types.cend());
        return PQsendPrepare(m_conn, query.name.constData(), query.sql.constData(), int(types.size()), types.data())
            == 1;
    }
    case Query::Kind::Prepared:
        return PQsendQueryPrepared(
                   m_conn, query.name.constData(), count, values.data(), lengths.data(), formats.data(), 0)
            == 1;
    case Query::Kind::Sql:
        break;
    }
    return PQsendQueryParams(
               m_conn, query.sql.constData(), count, nullptr, values.data(), lengths.data(), formats.data(), 0)
        == 1;
}

void Connection::SendRound(const QList<Query>& queries)
{
    for (const Query& query : queries) {
        if (!Send(query)) {
            Lost(ErrorOf(m_conn));
            return;
        }
    }
    if (PQpipelineSync(m_conn) != 1) {
        Lost(ErrorOf(m_conn));
        return;
    }
    m_sent = queries.size();
    m_results.clear();
    m_resultPending = false;
    m_inRound = true;
    if (!m_closing)
        m_answerTimeout.start();
    Flush();
}

void Connection::Flush()
{
    if (m_state != State::Up)
        return;
    const int flushed = PQflush(m_conn);
    if (flushed < 0) {
        Lost(ErrorOf(m_conn));
        return;
    }
    m_write.setEnabled(flushed == 1);
}

void Connection::OnReadable()
{
    if (PQconsumeInput(m_conn) != 1) {
        Lost(ErrorOf(m_conn));
        return;
    }
    const auto alive = m_alive;
    Drain();
    if (!*alive || m_state != State::Up)
        return;
    if (PQstatus(m_conn) == CONNECTION_BAD)
        Lost(ErrorOf(m_conn));
    else if (m_write.isEnabled())
        Flush();
}

// Each statement's result is followed by a null; the round ends with the
// sync's result, which nothing follows.
void Connection::Drain()
{
    const auto alive = m_alive;
    while (m_inRound && m_state == State::Up && !PQisBusy(m_conn)) {
        PGresult* result = PQgetResult(m_conn);
        if (!result) {
            if (!std::exchange(m_resultPending, false))
                return; // nothing more read yet
            continue;
        }
        if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
            PQclear(result);
            m_inRound = false;
            m_answerTimeout.stop();
            RoundDone();
            if (!*alive)
                return;
            continue;
        }
        m_results.append(Result(result));
        m_resultPending = true;
    }
}

void Connection::RoundDone()
{
    if (m_rollingBack) {
        m_rollingBack = false;
        if (m_retry)
            Retry();
        else
            Finish(m_failure);
        return;
    }
    const Result* failed = nullptr;
    for (const Result& result : std::as_const(m_results)) {
        if (!result.Ok()) {
            failed = &result;
            break;
        }
    }
    if (!failed && m_results.size() != m_sent) {
        Lost(QStringLiteral("%1 answers to %2 statements").arg(m_results.size()).arg(m_sent));
        return;
    }
    if (failed) {
        m_failure = failed->Error();
        m_retry = Retryable(failed->SqlState()) && m_attempts < kMaxRetries;
        if (PQtransactionStatus(m_conn) != PQTRANS_IDLE) {
            m_rollingBack = true;
            SendRound({ Sql("ROLLBACK") });
            return;
        }
        if (m_retry)
            Retry();
        else
            Finish(m_failure);
        return;
    }
    const QList<Query> next = m_current->Round(++m_round, m_results);
    if (!next.isEmpty()) {
        SendRound(next);
        return;
    }
    if (PQtransactionStatus(m_conn) != PQTRANS_IDLE) {
        // A job that ends without its COMMIT: what it began is not kept.
        m_failure = QStringLiteral("a transaction was left open");
        m_retry = false;
        m_rollingBack = true;
        SendRound({ Sql("ROLLBACK") });
        return;
    }
    Finish({});
}

void Connection::Retry()
{
    ++m_attempts;
    Begin();
}

void Connection::Finish(const QString& error)
{
    std::unique_ptr<Job> job = std::move(m_current);
    if (m_closing)
        return;
    const auto alive = m_alive;
    job->Done(error);
    if (!*alive)
        return;
    StartNext();
}

} // namespace relay_server::pg
