// Delivery: claims queued parts from the store and submits them to the SMSC, records what comes back.
#pragma once

// At least once, never lost: a part leaves the queue only as a claim in the
// store, and goes back to it (or fails) only once the SMSC has answered or
// the link is known to be lost. A part whose fate is unknown (the link
// dropped before its response) is submitted again, so the SMSC may see it
// twice; the log gives the store's id beside the SMSC's message id for
// matching such a pair.
//
// One link binds as a transceiver; an SMSC that refuses that (generic_nack
// or ESME_RINVCMDID, as SMPP 3.3 gateways answer) gets a transmitter and a
// receiver instead, so receipts still arrive.
//
// Throttling (ESME_RTHROTTLED) and a full queue (ESME_RMSGQFUL) pause all
// submits for a back-off that doubles while they last, and the part waits in
// the store; a retry never fails a message before --max-age.

#include "core/clock.h"
#include "core/log.h"
#include "delivery/deliveryoptions.h"
#include "smpp/pdu.h"
#include "store/store.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>

namespace relay_server {

class SmppLink;

// What the SMSC sent and did since the start, for the metrics.
struct DeliveryCounters {
    quint64 receipts = 0; // each matched a part
    quint64 unmatchedReceipts = 0;
    quint64 unreadableReceipts = 0;
    quint64 notReceipts = 0; // messages the relay does not take
    quint64 dropsNotReading = 0; // links dropped at the SMSC's write cap
};

class Delivery : public QObject {
    Q_OBJECT
public:
    // `relay` names this relay in the store's claims and link rows.
    Delivery(const DeliveryOptions& options, const QString& relay, Store& store, const Clock& clock, Log& log,
        QObject* parent = nullptr);
    ~Delivery() override;

    // False, with the reason logged, when the settings cannot be used.
    bool Start();
    // New messages are queued: submit them without waiting for the next poll.
    void Kick();
    // Waits a moment for the submits in flight, gives back the claims of
    // those still unanswered, unbinds; then `stopped`.
    void Stop(std::function<void()> stopped);

    bool IsBound() const { return m_bound; }
    int InFlight() const { return int(m_inFlight.size()); }
    const DeliveryCounters& Counters() const { return m_counters; }

private:
    void Connect();
    void OnBound(SmppLink* link);
    void OnBindRefused(SmppLink* link, quint32 status, bool genericNack);
    void OnDown(SmppLink* link, const QString& why);
    void ScheduleReconnect();
    void Pump();
    void Send(const PartToSend& part);
    void OnSubmitAnswered(quint32 sequence, quint32 status, const QByteArray& messageId);
    void OnDeliver(SmppLink* link, quint32 sequence, const smpp::DeliverSm& deliver);
    // `left`: the submit left the relay, so its attempt counts.
    void Retry(const PartToSend& part, const QString& why, std::chrono::milliseconds after, bool left = true);
    void Fail(const PartToSend& part, const QString& why);
    // Queued for FlushSettlements; `failure` is logged, with %1 the part's
    // name, should it not be recorded.
    void Settle(const PartToSend& part, PartOutcome outcome, const QString& detail, const QDateTime& when,
        const QString& failure);
    // Writes the responses and receipts queued since the last turn of the
    // loop, and claims up to `claim` parts, together (WriteDeliveryTurn).
    void WriteTurn(int claim);
    void FlushSettlements();
    void WriteSoon(); // a Pump in the next turn of the loop
    void LogReceipt(const ReceiptRecord& receipt, int matched);
    void RequeueInFlight(const SmppLink* link, const QString& why);
    void Expire();
    void RecordLink();
    void CloseLinks();
    void FinishStop();
    std::chrono::milliseconds Backoff(int step) const;
    bool Transmitting() const;
    QString PartName(const PartToSend& part) const;

    DeliveryOptions m_options;
    QString m_relay;
    Store& m_store;
    const Clock& m_clock;
    Log& m_log;
    smpp::Address m_source;

    QPointer<SmppLink> m_tx; // transceiver, or transmitter when split
    QPointer<SmppLink> m_rx; // receiver, only when split
    bool m_split = false; // the SMSC refused a transceiver
    int m_reconnectStep = 0;
    QElapsedTimer m_boundFor; // of the transmitting link
    QTimer m_reconnect;
    int m_throttleStep = 0;
    QDateTime m_pausedUntil; // after throttling or a full queue
    QTimer m_resume;
    QHash<quint32, PartToSend> m_inFlight; // by sequence number
    bool m_claiming = false;
    bool m_queueLeft = false; // the last claim took all it asked for
    struct Settling {
        Settlement settlement;
        QString failure;
    };
    QList<Settling> m_settling;
    // Receipts waiting for FlushSettlements, each answered once recorded.
    struct Receiving {
        ReceiptRecord receipt;
        QPointer<SmppLink> from;
        quint32 sequence = 0;
    };
    QList<Receiving> m_receiving;
    QTimer m_writeSoon;
    QTimer m_poll; // retries come due in the store, not in a timer of theirs
    QTimer m_expire;
    QTimer m_linkRecord;
    bool m_bound = false;
    QString m_linkDetail;
    QDateTime m_linkSince;
    bool m_stopping = false;
    std::function<void()> m_stopped;
    QTimer m_stopWait;
    DeliveryCounters m_counters;
};

} // namespace relay_server
