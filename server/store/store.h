// The relay's store: the requests it accepted and each address's hourly count, behind one interface.
#pragma once

// Every call answers through a continuation rather than a return value, so a
// backend that runs on a thread or over a network (PostgreSQL) fits behind
// the same calls: SQLite may call back before it returns, another backend
// later, in the event loop. Each backend calls back in the order the calls
// were made. Callers never see a backend's types or its SQL.

#include "core/hours.h"
#include "core/request.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <chrono>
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
    Incoming() = default;
    Incoming(QDateTime time, QString address, Request request, int parts = 0, QString refusal = {})
        : time(std::move(time))
        , address(std::move(address))
        , request(std::move(request))
        , parts(parts)
        , refusal(std::move(refusal))
    {
    }

    // Whose hour it is counted in: the address itself, or the network an
    // IPv6 address belongs to ("2001:db8:1:2::/64").
    const QString& CountKey() const { return countKey.isEmpty() ? address : countKey; }

    QDateTime time; // of arrival
    QString address; // the client's full address, as its row keeps it
    QString countKey; // empty: the address
    Request request;
    // With delivery on: the SMS parts its text takes, each queued as a row
    // of its own. 0 with delivery off.
    int parts = 0;
    // Why delivery can never take it (a recipient that is no number): it is
    // stored failed with this reason and not counted.
    QString refusal;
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

// One SMS part claimed for submission. Its reference and number stay the
// same on every attempt, so the phone can join a resubmitted part.
struct PartToSend {
    qint64 id = 0; // the part's row
    qint64 message = 0;
    int number = 1; // from 1
    int total = 1;
    int reference = 0; // the concatenation reference, 0..255
    int attempts = 0; // this one included
    QDateTime acceptedAt; // of its message
    Request request;
};

// What the SMSC made of one submitted part.
enum class PartOutcome {
    Accepted, // detail: the SMSC's message id
    Retry, // a temporary error; detail: the error, queued again from `when` on
    Unsent, // the submit never left the relay: as Retry, and its attempt is not counted
    Failed, // a permanent error or given up; detail: the error
};

// What became of one claimed part, as SettleParts takes it.
struct Settlement {
    qint64 part = 0;
    PartOutcome outcome = PartOutcome::Accepted;
    QString detail; // as for SettlePart
    QDateTime when; // Retry and Unsent: due again from then
};

// A relay's SMPP link as it last wrote it, so --status can show it.
struct LinkStatus {
    QString relay; // which relay: host and port
    bool bound = false;
    QString detail; // the bind mode when bound, else the last error
    QDateTime since; // bound or down since
    int inFlight = 0; // submits waiting for their response
    QDateTime updated;
};

struct StoreStatus {
    QList<std::pair<MessageState, qint64>> byState; // every state, in kAllStates order
    // Whose moves byState counts, on a store several relays share (their
    // sum is the store's); empty when it is the whole store's.
    QString relay;
    QList<std::pair<QString, int>> busiest; // this hour's highest counts by count key, highest first
    QList<LinkStatus> links;
};

class Store {
public:
    virtual ~Store() = default;

    // Counts each request against `limit` in its count key's hour, in order,
    // and stores those within it in state `initial`; all in one transaction.
    // `done` gets one verdict per request once that transaction is committed.
    // When it cannot be committed nothing of it is counted: `error` says why
    // and every verdict has counted false and the count from before.
    using BatchDone = std::function<void(const QList<Verdict>& verdicts, const QString& error)>;
    virtual void AcceptBatch(const QList<Incoming>& batch, int limit, MessageState initial, BatchDone done) = 0;

    // The requests counted for a count key (an Incoming's CountKey()) in the
    // hour of `now`; -1 when it cannot be read.
    virtual void ReadCount(const QString& key, const QDateTime& now, std::function<void(int count)> done) = 0;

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

    // Claims up to `max` parts that are due for `relay`, oldest first: queued
    // ones whose retry time has come and submitted ones whose claim expired
    // (their relay died). Each stays claimed for `lease`.
    using Parts = std::function<void(const QList<PartToSend>& parts, bool ok)>;
    virtual void ClaimParts(const QString& relay, int max, const QDateTime& now, std::chrono::seconds lease, Parts done)
        = 0;
    // Records what became of a claimed part and brings its message's state
    // along: accepted once all its parts are, failed once one is. A failed
    // part fails its queued siblings too, so none of them is sent for nothing.
    virtual void SettlePart(qint64 part, PartOutcome outcome, const QString& detail, const QDateTime& when,
        const QDateTime& now, std::function<void(bool ok)> done)
        = 0;
    // SettlePart for each, in order, in as few transactions as the backend
    // can: the responses of one turn of the loop settle together. `done`
    // once, false when any could not be recorded.
    virtual void SettleParts(
        const QList<Settlement>& settlements, const QDateTime& now, std::function<void(bool ok)> done)
        = 0;
    // A receipt's final word on the part the SMSC knows as `smscId`; gives
    // the parts it matched, -1 on failure.
    virtual void RecordReceipt(const QString& smscId, bool delivered, const QString& detail, const QDateTime& now,
        std::function<void(int matched)> done)
        = 0;
    // Gives `relay`'s claims back to the queue, due at once: what it had in
    // flight when its link dropped or it stopped. Gives how many, -1 on failure.
    virtual void ReleaseClaims(const QString& relay, const QDateTime& now, std::function<void(int released)> done) = 0;
    // Fails the queued parts of messages accepted before `acceptedBefore`,
    // with `reason` and their last error; gives how many, -1 on failure.
    virtual void ExpireQueued(const QDateTime& acceptedBefore, const QString& reason, const QDateTime& now,
        std::function<void(int expired)> done)
        = 0;
    virtual void RecordLink(const LinkStatus& link, std::function<void(bool ok)> done) = 0;

    // Removes up to `max` messages in a final state changed before `before`
    // (only those the spool holds when `keepUnexported`), and up to `max`
    // hourly counts of hours before it; gives how many went, -1 on failure.
    virtual void Purge(const QDateTime& before, int max, bool keepUnexported, std::function<void(int removed)> done)
        = 0;

    // A check for damage that outlasted the start's wait calls `checked` once
    // when it ends, on the loop: with what it found, empty when the store is
    // whole. False, and never called, when no check goes on.
    virtual bool WhenChecked(std::function<void(const QString& damage)> checked)
    {
        (void)checked;
        return false;
    }

    // Names this relay to a store several relays share, before its first
    // request: the messages by state it reports are then the moves it made.
    virtual void NameRelay(const QString& relay) { (void)relay; }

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
    // The failure is the relay's settings, which the store records otherwise:
    // a bad option for this store rather than a store that cannot be used.
    bool misconfigured = false;
};

} // namespace relay_server
