// The relay's store: the requests it accepted and each address's hourly count, behind one interface.
#pragma once

// Every call answers through a continuation rather than a return value, so a
// backend that runs on a thread or over a network (PostgreSQL) fits behind
// the same calls: SQLite may call back before it returns, another backend
// later, in the event loop. Each backend calls back in the order the calls
// were made. Callers never see a backend's types or its SQL.

#include "hours.h"
#include "requestsplit.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

namespace relay_server {

// A message's life. Delivery claims what is Queued; with delivery off a
// message is stored Recorded, a final state, and nothing claims it.
enum class MessageState { Queued, Submitted, AcceptedBySmsc, Delivered, Failed, Recorded };
QString StateName(MessageState state);
inline constexpr MessageState kAllStates[] { MessageState::Queued, MessageState::Submitted,
    MessageState::AcceptedBySmsc, MessageState::Delivered, MessageState::Failed, MessageState::Recorded };

// One request taken from a client, to be counted and stored.
struct Incoming {
    QDateTime time; // of arrival
    QString address; // the client's identity, whose hour it is counted in
    Request request;
};

// What became of one Incoming.
struct Verdict {
    bool counted = false; // stored and counted; false when over the limit or the commit failed
    int remaining = 0; // free messages left for its address after it
    qint64 id = 0; // the stored row, 0 when not counted
};

// A committed message as the spool shows it.
struct StoredMessage {
    qint64 id = 0;
    QDateTime time;
    QString address;
    Request request;
};

struct StoreStatus {
    QList<std::pair<MessageState, qint64>> byState; // every state, in kAllStates order
    QList<std::pair<QString, int>> busiest; // this hour's highest counts, highest first
};

class Store {
public:
    virtual ~Store() = default;

    // Counts each request against `limit` in its address's hour, in order,
    // and stores those within it in state `initial`; all in one transaction.
    // `done` gets one verdict per request once that transaction is committed.
    // When it cannot be committed nothing of it is counted: `error` says why
    // and every verdict has counted false and the count from before.
    using BatchDone = std::function<void(const QList<Verdict>& verdicts, const QString& error)>;
    virtual void AcceptBatch(const QList<Incoming>& batch, int limit, MessageState initial, BatchDone done) = 0;

    // The requests counted for `address` in the hour of `now`; -1 when it cannot be read.
    virtual void ReadCount(const QString& address, const QDateTime& now, std::function<void(int count)> done) = 0;

    // Up to `max` messages with an id above `after`, oldest first; ok false when they cannot be read.
    using Rows = std::function<void(const QList<StoredMessage>& rows, bool ok)>;
    virtual void ReadAfter(qint64 after, int max, Rows done) = 0;
    // The last message the spool holds, as recorded; -1 when it cannot be read.
    virtual void ReadExportMark(std::function<void(qint64 id)> done) = 0;
    virtual void RecordExportMark(qint64 id, std::function<void(bool ok)> done) = 0;

    // A change of a message's state; `detail` is the SMSC's message id for
    // AcceptedBySmsc and the error for Failed. Submitted counts an attempt.
    virtual void SetState(
        qint64 id, MessageState state, const QString& detail, const QDateTime& when, std::function<void(bool ok)> done)
        = 0;

    // Removes up to `max` messages in a final state changed before `before`
    // (only those the spool holds when `keepUnexported`), and up to `max`
    // hourly counts of hours before it; gives how many went, -1 on failure.
    virtual void Purge(const QDateTime& before, int max, bool keepUnexported, std::function<void(int removed)> done)
        = 0;

    // Message counts by state and the `top` busiest addresses in the hour of `now`.
    virtual void ReadStatus(const QDateTime& now, int top, std::function<void(const StoreStatus& status, bool ok)> done)
        = 0;
};

enum class StoreAccess {
    ReadWrite, // creates the store when missing, migrates an older one
    ReadOnly, // never creates or changes anything; a second reader beside a running relay
};

struct OpenedStore {
    std::unique_ptr<Store> store; // null on failure
    QString error;
};

// The store `location` names: a file, opened with SQLite. A PostgreSQL
// connection string would choose that backend here.
OpenedStore OpenStore(const QString& location, StoreAccess access);

} // namespace relay_server
