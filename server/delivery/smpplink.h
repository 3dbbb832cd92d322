// One SMPP connection to the SMSC: connect (plain or TLS), bind, requests and their responses, keep-alive.
#pragma once

// The link knows PDUs and the socket, never the store: what to submit and
// what a response means is the delivery's business. Everything runs in the
// relay's loop on Qt's non-blocking socket, so a slow SMSC never holds up a
// client.
//
// A link is used once: Open() it, and after Down() make a new one. It
// answers enquire_link, unbind and unknown requests by itself; deliver_sm
// goes up, and the owner answers it once the store has what it says.

#include "smpp/pdu.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTimer>
#include <chrono>

namespace relay_server {

struct SmppLinkSettings {
    QString host;
    quint16 port = 0;
    bool tls = false;
    QList<QSslCertificate> caCertificates; // empty: the system's store
    smpp::Bind bind; // its mode is set per link
    std::chrono::milliseconds keepAlive { 30000 };
    std::chrono::milliseconds responseTimeout { 30000 };
    // The SMSC's write cap: bytes kept for an SMSC that does not read them.
    // A window of submits and the answers to the SMSC's requests take a few
    // kilobytes; an SMSC that sent enquire_link after enquire_link without
    // reading the answers grew the relay by 500 MB in 20 s. Past it the link
    // is dropped, and bound again after the back-off.
    qint64 maxUnread = 1 << 20;
};

class SmppLink : public QObject {
    Q_OBJECT
public:
    SmppLink(const SmppLinkSettings& settings, smpp::BindMode mode, QObject* parent = nullptr);
    ~SmppLink() override;

    void Open();
    // Unbinds, waits a moment for the answer, then closes; Down() follows.
    void Close();

    bool IsBound() const { return m_state == State::Bound; }
    smpp::BindMode Mode() const { return m_mode; }
    // Requests sent and not yet answered, enquire_link included.
    int Pending() const { return int(m_pending.size()); }
    // Whether the link went down because the SMSC left too much unread.
    bool OverWriteCap() const { return m_overWriteCap; }
    // Whether the submit of this sequence number was written to the kernel:
    // one still in the relay's buffer when the link dropped never left.
    bool Left(quint32 sequence) const;

    // The sequence number the answer will carry; 0 when the link is not bound
    // or the submit cannot be encoded.
    quint32 Submit(const smpp::SubmitSm& submit, QString* error);
    void AnswerDeliver(quint32 sequence, quint32 status);
    // Hands what is written so far to the kernel now rather than when the
    // loop next turns.
    void Flush();

signals:
    void Bound(const QByteArray& smscSystemId);
    // The SMSC answered the bind with an error, or with generic_nack (a
    // status then too); the link goes down after it.
    void BindRefused(quint32 status, bool genericNack);
    // Once per link, whatever ended it; `why` is for the log.
    void Down(const QString& why);
    void SubmitAnswered(quint32 sequence, quint32 status, const QByteArray& messageId);
    void DeliverArrived(quint32 sequence, const smpp::DeliverSm& deliver);
    // After each pass over what arrived: what its signals gave can be
    // written now rather than when the loop next turns.
    void Handled();

private:
    enum class State { Idle, Connecting, Binding, Bound, Unbinding, Down };
    struct Outstanding {
        quint32 command = 0;
        QElapsedTimer sent;
    };

    void OnConnected();
    void OnReadyRead();
    void Drain();
    void HandleSome(); // up to kPdusPerTurn of what arrived
    void Handle(const smpp::Pdu& pdu);
    void OnTick();
    quint32 NextSequence();
    // False when the write cap is reached, and the link then goes down.
    bool Write(const QByteArray& pdu);
    qint64 Unwritten() const;
    void Fail(const QString& why);

    SmppLinkSettings m_settings;
    smpp::BindMode m_mode;
    State m_state = State::Idle;
    QSslSocket m_socket;
    smpp::StreamSplitter m_splitter;
    QList<smpp::Pdu> m_unhandled; // read, waiting for the next turn of the loop
    qsizetype m_nextUnhandled = 0;
    QTimer m_drain;
    qint64 m_queued = 0; // bytes handed to the socket since the link opened
    qint64 m_leftAtDown = -1; // of those, written to the kernel when the link went down
    QHash<quint32, qint64> m_submitEnds; // where each submit's bytes end in m_queued
    bool m_overWriteCap = false;
    QHash<quint32, Outstanding> m_pending;
    quint32 m_sequence = 0;
    QElapsedTimer m_lastHeard; // any PDU from the SMSC
    QElapsedTimer m_since; // of the current state, for the connect and unbind bounds
    QTimer m_tick;
    QString m_tlsErrors; // why the certificate was refused, for Down's reason
};

} // namespace relay_server
