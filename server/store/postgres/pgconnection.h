// One asynchronous libpq connection on the Qt loop: transactions in turn, in call order, and a lost link made again.
#pragma once

// Only the PostgreSQL store includes this. Nothing here waits for the
// database: statements go out in libpq's pipeline mode, a transaction's
// statements in one write, and answers are read as the socket has them.
//
// A job is a transaction in rounds: the statements of a round are sent at
// once, and the next round is made from their results, so a transaction
// that needs what its first statements gave costs two round trips, not one
// per statement. Jobs run one at a time, in the order they were given, and
// each is answered (Done) in that order. A deadlock or a serialization
// failure rolls the job back and runs it again from its first round.
//
// A connection that breaks fails the job in flight and every job given
// until it is back; it is made again by itself, with a back-off. Every
// job is answered from the loop, never inside Run.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

struct pg_conn;
struct pg_result;

namespace relay_server::pg {

// A value for one of a statement's parameters, as text, or as the bytes themselves.
struct Value {
    QByteArray bytes;
    bool null = false;
    bool binary = false;
};
Value Text(const QString& text);
Value TextOrNull(const QString& text); // an empty text is NULL: no error rather than an error without words
Value Int(qint64 value);
Value Bytes(const QByteArray& bytes);
Value Time(const QDateTime& time); // to the second, as timestamptz
Value Ints(const QList<qint64>& values); // as an array of numbers
// Arrays of text, bytes and times, each element quoted as arrays take it; a
// null QString is a NULL element.
Value Texts(const QList<QString>& values);
Value BytesArray(const QList<QByteArray>& values);
Value Times(const QList<QDateTime>& values);

// One statement of a round.
struct Query {
    enum class Kind { Sql, Prepared, Prepare };
    Kind kind = Kind::Sql;
    QByteArray name; // of the prepared statement
    QByteArray sql;
    QList<unsigned> types; // the parameters' type OIDs, for Prepare
    QList<Value> values;
};
Query Sql(const QByteArray& sql, QList<Value> values = {});

// A statement prepared on every connection, so rounds name it rather than send its SQL.
struct Prepared {
    QByteArray name;
    QByteArray sql;
    QList<unsigned> types;
};

// One statement's answer; rows in text format.
class Result {
public:
    Result() = default;
    explicit Result(pg_result* result); // takes it

    bool Ok() const; // ran, with or without rows
    int Rows() const;
    bool IsNull(int row, int column) const;
    qint64 Int(int row, int column) const;
    QString Text(int row, int column) const;
    QByteArray Bytes(int row, int column) const; // a bytea
    int Affected() const; // rows an INSERT, UPDATE or DELETE touched
    QByteArray SqlState() const;
    QString Error() const;

private:
    std::shared_ptr<pg_result> m_result;
};

class Job {
public:
    virtual ~Job() = default;
    // The statements of round `round`, from 0, made from `last`, the results
    // of the round before (empty for round 0). None ends the job; its last
    // round must have committed what it began. After a deadlock the job
    // starts again at round 0.
    virtual QList<Query> Round(int round, const QList<Result>& last) = 0;
    // Once, at the end: `error` is empty when every round ran.
    virtual void Done(const QString& error) = 0;
    // Takes `later`, the job given next, into this one before this one
    // starts, so both are one transaction; `later` is then dropped unanswered.
    virtual bool Absorb(Job& later)
    {
        (void)later;
        return false;
    }
};

// A job of two functions, for the store's simpler calls.
class Steps final : public Job {
public:
    using Rounds = std::function<QList<Query>(int round, const QList<Result>& last)>;
    using Finish = std::function<void(const QString& error)>;
    Steps(Rounds rounds, Finish finish)
        : m_rounds(std::move(rounds))
        , m_finish(std::move(finish))
    {
    }
    QList<Query> Round(int round, const QList<Result>& last) override { return m_rounds(round, last); }
    void Done(const QString& error) override { m_finish(error); }

private:
    Rounds m_rounds;
    Finish m_finish;
};

struct ConnectionSettings {
    // libpq's keywords and values, in order; "dbname" may be a whole URI.
    QList<std::pair<QByteArray, QByteArray>> parameters;
    // Run first on every connection (SET ...).
    QList<QByteArray> session;
    // Run after `session`, with bound values (set_config ...).
    QList<Query> bound;
    QList<Prepared> statements;
};

// A blocking connection, for the start only; null with `error` set on failure.
pg_conn* ConnectNow(const ConnectionSettings& settings, QString* error);

class Connection : public QObject {
public:
    // Takes `opened`, a connection ConnectNow made.
    Connection(ConnectionSettings settings, pg_conn* opened, QObject* parent = nullptr);
    // Lets the jobs still waiting run, for a few seconds at most, unanswered.
    ~Connection() override;

    void Run(std::unique_ptr<Job> job);
    // Runs `query` now, in call order, and first on every connection made again.
    void AddToSession(const Query& query);
    // The database's clock less this process's, in whole seconds, as last measured.
    qint64 SkewSeconds() const { return m_skew; }

private:
    enum class State { Up, Connecting, Down };
    class Setup;

    void Adopt(pg_conn* conn);
    void StartConnect();
    void ContinueConnect();
    void ConnectFailed(const QString& why);
    void Watch(bool read, bool write);
    void Close();
    void Lost(const QString& why);
    void ScheduleReconnect();
    void FailQueued();

    void StartNext();
    void Begin();
    bool Send(const Query& query);
    void SendRound(const QList<Query>& queries);
    void Flush();
    void OnReadable();
    void Drain();
    void RoundDone();
    void Finish(const QString& error);
    void Retry();

    ConnectionSettings m_settings;
    pg_conn* m_conn = nullptr;
    State m_state = State::Down;
    QSocketNotifier m_read { QSocketNotifier::Read };
    QSocketNotifier m_write { QSocketNotifier::Write };
    qintptr m_socket = -1;

    std::deque<std::unique_ptr<Job>> m_queue;
    std::unique_ptr<Job> m_current;
    int m_round = 0;
    int m_attempts = 0; // runs of the current job after the first
    QList<Result> m_results; // of the round in flight
    qsizetype m_sent = 0; // statements in the round in flight
    bool m_inRound = false;
    bool m_resultPending = false; // a statement's result came, its end not yet
    bool m_rollingBack = false;
    bool m_retry = false; // after the rollback
    QString m_failure; // why the current job failed, once rolled back

    QTimer m_kick;
    QTimer m_answerTimeout;
    QTimer m_connectTimeout;
    QTimer m_reconnect;
    QTimer m_measure;
    int m_reconnectStep = 0;
    QString m_lastError;
    qint64 m_skew = 0;
    bool m_closing = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace relay_server::pg
