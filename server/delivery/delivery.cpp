/*
 * Moves queued message parts from the store to the SMSC and brings the answers and receipts back.
 * Pump works out how many window slots are free, WriteTurn saves the gathered results and claims
 * that many parts in one store call, and its callback hands them to Send. A sent part waits in
 * m_inFlight under its sequence number until OnSubmitAnswered or the loss of the link settles it,
 * which starts the next turn. OnDown is where lost links are replaced, with a growing wait. Stop
 * lets submits in flight finish, closes the links and then returns the remaining claims.
 */
#include "delivery/delivery.h"

#include "core/textescape.h"
#include "delivery/intake.h"
#include "delivery/numbering.h"
#include "delivery/smpplink.h"
#include "smpp/outgoing.h"
#include "smpp/receipt.h"
#include "smpp/status.h"
#include "smpp/text.h"

#include <QSslSocket>
#include <algorithm>

namespace relay_server {

namespace {

using namespace std::chrono_literals;

// On a stop, submits in flight get this long for their response; those
// still unanswered go back to the queue and are sent again later.
constexpr auto kStopWait = 5000ms;

// --status shows the link as last written; this keeps its in-flight count
// fresh without a write per submit.
constexpr auto kLinkRecordInterval = 2000ms;

// A bind proves little: an SMSC that broke every link right after its
// bind_resp got a new bind every first back-off step (31 in 6 s). So the
// back-off starts again from its first step only once a link has stayed up
// this long, or the SMSC has answered a submit on it.
constexpr auto kLinkProvenAfter = 10000ms;

QString StatusText(quint32 status) { return QString::fromLatin1(smpp::StatusName(status)); }

QString ModeName(smpp::BindMode mode)
{
    switch (mode) {
    case smpp::BindMode::Transceiver:
        return QStringLiteral("transceiver");
    case smpp::BindMode::Transmitter:
        return QStringLiteral("transmitter");
    case smpp::BindMode::Receiver:
        return QStringLiteral("receiver");
    }
    return {};
}

// Four significant digits: 5400000 ms reads "1.5" and 86400000 ms reads "24".
QString Hours(std::chrono::milliseconds age) { return QString::number(double(age.count()) / 3600000.0, 'g', 4); }

} // namespace

Delivery::Delivery(
    const DeliveryOptions& options, const QString& relay, Store& store, const Clock& clock, Log& log, QObject* parent)
    : QObject(parent)
    , m_options(options)
    , m_relay(relay)
    , m_store(store)
    , m_clock(clock)
    , m_log(log)
{
    m_reconnect.setSingleShot(true);
    connect(&m_reconnect, &QTimer::timeout, this, &Delivery::Connect);
    m_resume.setSingleShot(true);
    connect(&m_resume, &QTimer::timeout, this, &Delivery::Pump);
    // The responses and receipts of one turn of the loop are written
    // together, with one claim for all the slots they freed: once the link
    // has handled what it read (Handled), else in the next turn.
    m_writeSoon.setSingleShot(true);
    m_writeSoon.setInterval(0);
    connect(&m_writeSoon, &QTimer::timeout, this, &Delivery::Pump);
    // The poll finds parts whose retry time has come, which no signal announces. It follows the
    // back-off, between 50 ms and a second.
    m_poll.setInterval(std::clamp<std::chrono::milliseconds>(m_options.backoff, 50ms, 1000ms));
    connect(&m_poll, &QTimer::timeout, this, &Delivery::Pump);
    // A tenth of the age limit, within bounds: a limit of 24 hours would give 2.4 hours and is cut
    // to one minute, one of 5 seconds gives 500 ms.
    m_expire.setInterval(std::clamp<std::chrono::milliseconds>(m_options.maxAge / 10, 100ms, 60000ms));
    connect(&m_expire, &QTimer::timeout, this, &Delivery::Expire);
    m_linkRecord.setInterval(kLinkRecordInterval);
    connect(&m_linkRecord, &QTimer::timeout, this, &Delivery::RecordLink);
    m_stopWait.setSingleShot(true);
    connect(&m_stopWait, &QTimer::timeout, this, &Delivery::CloseLinks);
}

// Results still waiting for the next turn of the loop would be lost with the object; the store's
// callback holds a QPointer and can come after it is gone.
Delivery::~Delivery() { FlushSettlements(); }

bool Delivery::Start()
{
    if (m_options.tls && !QSslSocket::supportsSsl()) {
        m_log.Error(QStringLiteral("--smsc-tls: this system's Qt has no TLS support"));
        return false;
    }
    if (!m_options.sourceAddr.isEmpty()) {
        const smpp::Result<smpp::Address> source = smpp::SourceFromSender(m_options.sourceAddr);
        if (!source) {
            m_log.Error(QStringLiteral("--source-addr cannot be used: %1").arg(source.error().Text()));
            return false;
        }
        m_source = source.value();
    }
    m_linkSince = m_clock.NowUtc();
    m_linkDetail = QStringLiteral("not bound yet");
    // Under the same name, what this relay had in flight when it last
    // stopped is its own to send again; another relay's waits for its lease.
    m_store.ReleaseClaims(m_relay, m_clock.NowUtc(), [this](int released) {
        if (released > 0)
            m_log.Info(QStringLiteral("%1 parts unanswered at the last stop are queued again").arg(released));
    });
    m_log.Info(QStringLiteral("delivering to the SMSC %1:%2%3 as %4, window %5")
                   .arg(m_options.host)
                   .arg(m_options.port)
                   .arg(m_options.tls ? QStringLiteral(" over TLS") : QString())
                   .arg(QString::fromLatin1(m_options.systemId))
                   .arg(m_options.window));
    Connect();
    m_poll.start();
    m_expire.start();
    m_linkRecord.start();
    // Parts that grew too old while the relay was not running are failed now rather than at the
    // timer's first tick.
    Expire();
    return true;
}

void Delivery::Kick()
{
    // While the last claim found more than it took, the next response's
    // claim takes the new messages too: a claim per intake batch would cost
    // intake a transaction for next to nothing.
    if (m_queueLeft && !m_inFlight.isEmpty())
        return;
    Pump();
}

// Steps 0, 1, 2 and 3 give 1, 2, 4 and 8 times the configured back-off, as far as
// kMaxBackoffFactor allows. From step 6 the cap is taken without shifting, since the counters keep
// growing and a large shift would overflow; a negative step counts as 0.
std::chrono::milliseconds Delivery::Backoff(int step) const
{
    const int factor = step >= 6 ? kMaxBackoffFactor : std::min(1 << std::max(step, 0), kMaxBackoffFactor);
    return m_options.backoff * factor;
}

bool Delivery::Transmitting() const { return m_tx && m_tx->IsBound(); }

QString Delivery::PartName(const PartToSend& part) const
{
    if (part.total == 1)
        return QStringLiteral("message %1").arg(part.message);
    return QStringLiteral("message %1 part %2/%3").arg(part.message).arg(part.number).arg(part.total);
}

void Delivery::Connect()
{
    // Both links must be gone before a new session starts; OnDown closes the second when the first
    // is lost.
    if (m_stopping || m_tx || m_rx)
        return;
    SmppLinkSettings settings;
    settings.host = m_options.host;
    settings.port = m_options.port;
    settings.tls = m_options.tls;
    // Read again at each attempt, so a certificate file put right later is picked up without a
    // restart.
    if (!m_options.caFile.isEmpty())
        settings.caCertificates = QSslCertificate::fromPath(m_options.caFile);
    settings.bind.systemId = m_options.systemId;
    settings.bind.password = m_options.password;
    settings.bind.systemType = m_options.systemType;
    settings.keepAlive = m_options.keepAlive;
    settings.responseTimeout = m_options.responseTimeout;
    // An empty list is also what the settings hold when no CA file was given, so the link is not
    // opened with it: the operator's choice of CA would be dropped unnoticed.
    if (m_options.tls && !m_options.caFile.isEmpty() && settings.caCertificates.isEmpty()) {
        m_log.Error(QStringLiteral("--smsc-ca %1 holds no certificate; trying again later").arg(m_options.caFile));
        ScheduleReconnect();
        return;
    }

    auto open = [&](smpp::BindMode mode) {
        auto* link = new SmppLink(settings, mode, this);
        connect(link, &SmppLink::Bound, this, [this, link] { OnBound(link); });
        connect(link, &SmppLink::BindRefused, this,
            [this, link](quint32 status, bool nack) { OnBindRefused(link, status, nack); });
        connect(link, &SmppLink::Down, this, [this, link](const QString& why) { OnDown(link, why); });
        connect(link, &SmppLink::DeliverArrived, this,
            [this, link](quint32 sequence, const smpp::DeliverSm& deliver) { OnDeliver(link, sequence, deliver); });
        // What a pass read is written, and the slots it freed claimed and
        // filled, at once: waiting for the loop's next turn put a turn of
        // intake's into each round trip of the window.
        connect(link, &SmppLink::Handled, this, [this] {
            // An active timer means results or receipts were gathered during this pass. It is
            // stopped first, as Pump does the work it was set for.
            if (m_writeSoon.isActive()) {
                m_writeSoon.stop();
                Pump();
            }
        });
        return link;
    };
    m_tx = open(m_split ? smpp::BindMode::Transmitter : smpp::BindMode::Transceiver);
    connect(m_tx, &SmppLink::SubmitAnswered, this, &Delivery::OnSubmitAnswered);
    if (m_split)
        m_rx = open(smpp::BindMode::Receiver);
    // Opened after both pointers are set, because the handlers tell the links apart by comparing
    // them with m_tx and m_rx.
    m_tx->Open();
    if (m_rx)
        m_rx->Open();
}

// For an attempt that fails before any link exists, so no Down will come to start the timer.
void Delivery::ScheduleReconnect()
{
    if (m_stopping || m_reconnect.isActive())
        return;
    m_reconnect.start(Backoff(m_reconnectStep++));
}

void Delivery::OnBound(SmppLink* link)
{
    m_log.Info(QStringLiteral("bound to the SMSC %1:%2 as a %3")
                   .arg(m_options.host)
                   .arg(m_options.port)
                   .arg(ModeName(link->Mode())));
    // A bound receiver changes nothing for sending: the recorded state, the proving time and the
    // first claim depend on the transmitting link.
    if (link != m_tx)
        return;
    m_boundFor.start();
    m_bound = true;
    m_linkSince = m_clock.NowUtc();
    m_linkDetail = ModeName(link->Mode());
    RecordLink();
    Pump();
}

void Delivery::OnBindRefused(SmppLink* link, quint32 status, bool genericNack)
{
    // Either answer means the SMSC does not know bind_transceiver. Once set, m_split stays for the
    // life of this object, so later reconnects go straight to two links.
    if (!m_split && link->Mode() == smpp::BindMode::Transceiver
        && (genericNack || status == smpp::status::ESME_RINVCMDID)) {
        m_split = true;
        // Step 0 lets OnDown, which follows for this link, open the pair without a wait.
        m_reconnectStep = 0;
        m_log.Info(QStringLiteral("the SMSC takes no transceiver (%1); binding a transmitter and a receiver")
                       .arg(genericNack ? QStringLiteral("generic_nack") : StatusText(status)));
        return;
    }
    QString hint;
    if (status == smpp::status::ESME_RINVPASWD || status == smpp::status::ESME_RINVSYSID)
        hint = QStringLiteral("; check --system-id and the password file");
    // Nothing is scheduled here; the link's Down sets the next attempt.
    m_log.Error(QStringLiteral("the SMSC refused the bind as a %1 for %2: %3%4; messages stay queued")
                    .arg(ModeName(link->Mode()), QString::fromLatin1(m_options.systemId), StatusText(status), hint));
}

void Delivery::OnDown(SmppLink* link, const QString& why)
{
    // This runs inside a signal of the link, and RequeueInFlight still asks it questions below, so
    // it is deleted later from the loop.
    link->deleteLater();
    // Taken before m_bound is cleared; the back-off and the log line depend on it.
    const bool wasBound = m_bound && link == m_tx;
    if (link->OverWriteCap())
        ++m_counters.dropsNotReading;
    if (wasBound && m_boundFor.isValid() && m_boundFor.hasExpired(kLinkProvenAfter.count()))
        m_reconnectStep = 0;
    if (link == m_tx) {
        m_tx = nullptr;
        m_bound = false;
        // Sequence numbers belong to this link, so no answer to these submits can come any more;
        // the parts go back before a new link reuses the numbers.
        RequeueInFlight(link, why);
        if (m_rx)
            m_rx->Close();
    } else if (link == m_rx) {
        m_rx = nullptr;
        // One link without the other is half a session: start both afresh.
        if (m_tx)
            m_tx->Close();
    } else {
        // A link that is neither of the current two has nothing to requeue and must not start a
        // reconnect.
        return;
    }
    if (m_stopping) {
        if (!m_tx && !m_rx)
            FinishStop();
        return;
    }
    if (m_tx || m_rx)
        return; // the other's Down comes next
    // After the switch to two links the step is 0 and nothing was bound, so the pair is tried at
    // once. The increment below then makes the next failure wait Backoff(1), twice the base.
    const auto wait = m_split && m_reconnectStep == 0 && !wasBound ? 0ms : Backoff(m_reconnectStep);
    if (wasBound)
        m_log.Warning(QStringLiteral("the SMSC link is down: %1; binding again in %2 ms").arg(why).arg(wait.count()));
    else
        m_log.Warning(QStringLiteral("no SMSC link to %1:%2: %3; trying again in %4 ms")
                          .arg(m_options.host)
                          .arg(m_options.port)
                          .arg(why)
                          .arg(wait.count()));
    m_linkSince = m_clock.NowUtc();
    m_linkDetail = why;
    RecordLink();
    ++m_reconnectStep;
    m_reconnect.start(wait);
}

// Room is what the window leaves: with a window of 10 and 7 in flight, 3 parts are claimed. While
// unbound, paused, stopping or already claiming it stays 0, and WriteTurn still saves results and
// receipts. One claim at a time, or two would count the same free slots.
void Delivery::Pump()
{
    int room = 0;
    if (Transmitting() && !m_stopping && !m_claiming) {
        const QDateTime now = m_clock.NowUtc();
        if (m_pausedUntil.isValid() && now < m_pausedUntil) {
            // Set for the end of the pause; at least 1 ms, as a remainder rounded to 0 would spin
            // the loop.
            if (!m_resume.isActive())
                m_resume.start(std::max<qint64>(1, now.msecsTo(m_pausedUntil)));
        } else {
            room = std::max(0, m_options.window - int(m_inFlight.size()));
        }
    }
    WriteTurn(room);
}

// The request is split again from its stored bytes with the same reference, and the one part this
// claim is for is picked by its number. A part that cannot be sent is settled here and takes no
// slot in m_inFlight.
void Delivery::Send(const PartToSend& part)
{
    const Deliverable deliverable = ReadDeliverable(part.request.bytes, quint8(part.reference));
    if (deliverable.why == Undeliverable::NotANumber) {
        Fail(part, RefusalText(deliverable.why));
        return;
    }
    // A part count that differs from the queued one would mix pieces of two different splits in
    // one message, so the part fails instead.
    if (deliverable.why != Undeliverable::None || deliverable.parts.size() != part.total || part.number < 1
        || part.number > part.total) {
        Fail(part, QStringLiteral("the text no longer splits into the %1 parts it was queued as").arg(part.total));
        return;
    }
    const smpp::SubmitSm submit
        = smpp::SubmitsFor(m_source, deliverable.destination, { deliverable.parts.at(part.number - 1) }).constFirst();
    QString error;
    const quint32 sequence = m_tx ? m_tx->Submit(submit, &error) : 0;
    // Sequence 0 means no submit was made. With the link still up the part itself is at fault and
    // trying again would not help; otherwise the link went away and the part is due again at once.
    if (sequence == 0) {
        if (Transmitting())
            Fail(part, QStringLiteral("cannot encode the submit: %1").arg(error));
        else
            Retry(part, QStringLiteral("the link dropped before the submit"), 0ms, false);
        return;
    }
    m_inFlight.insert(sequence, part);
}

void Delivery::OnSubmitAnswered(quint32 sequence, quint32 status, const QByteArray& messageId)
{
    const auto found = m_inFlight.find(sequence);
    // An answer to a submit no longer held, for instance one already requeued, is dropped.
    if (found == m_inFlight.end())
        return;
    // Copied, because erasing the entry would leave a reference dangling.
    const PartToSend part = *found;
    m_inFlight.erase(found);
    m_reconnectStep = 0; // an SMSC that answers a submit works
    const QDateTime now = m_clock.NowUtc();
    switch (smpp::Classify(status)) {
    case smpp::StatusClass::Ok: {
        m_throttleStep = 0;
        const QString id = QString::fromLatin1(messageId);
        m_log.Info(QStringLiteral("%1 accepted by the SMSC as %2").arg(PartName(part), EscapeLogText(id)));
        Settle(part, PartOutcome::Accepted, id, now, QStringLiteral("cannot record that %1 was accepted"));
        break;
    }
    case smpp::StatusClass::Temporary:
        if (status == smpp::status::ESME_RTHROTTLED || status == smpp::status::ESME_RMSGQFUL) {
            // Throttling concerns the whole link, so Pump claims nothing until the pause ends.
            // With a back-off of 500 ms, such answers in a row pause for 500, 1000 and 2000 ms, up
            // to the cap, until an accepted submit sets the step back to 0.
            const auto pause = Backoff(m_throttleStep++);
            m_pausedUntil = now.addMSecs(pause.count());
            m_log.Warning(Repeated::SmscSlowDown, {},
                QStringLiteral("the SMSC answered %1: submits paused for %2 ms")
                    .arg(StatusText(status))
                    .arg(pause.count()));
            Retry(part, StatusText(status), pause);
        } else {
            // Other temporary errors delay this part alone, by its own attempts: the first waits
            // Backoff(0), the third Backoff(2), four times the base.
            Retry(part, StatusText(status), Backoff(part.attempts - 1));
        }
        break;
    case smpp::StatusClass::Permanent:
        Fail(part, QStringLiteral("refused by the SMSC: %1").arg(StatusText(status)));
        break;
    }
    // The last answer awaited during a stop ends the wait early. The result just settled is
    // written by FinishStop.
    if (m_stopping && m_inFlight.isEmpty() && m_stopWait.isActive()) {
        m_stopWait.stop();
        CloseLinks();
        return;
    }
    WriteSoon();
}

// `left` says whether the submit went out to the SMSC: if so the part is settled as Retry, else as
// Unsent. Past the age limit it fails instead, keeping the last reason in its text.
void Delivery::Retry(const PartToSend& part, const QString& why, std::chrono::milliseconds after, bool left)
{
    const QDateTime now = m_clock.NowUtc();
    if (part.acceptedAt.msecsTo(now) >= m_options.maxAge.count()) {
        Fail(part, QStringLiteral("%1, still after %2 hours").arg(why, Hours(m_options.maxAge)));
        return;
    }
    Settle(part, left ? PartOutcome::Retry : PartOutcome::Unsent, why, now.addMSecs(after.count()),
        QStringLiteral("cannot queue %1 again; it goes again once its claim runs out"));
}

void Delivery::Fail(const PartToSend& part, const QString& why)
{
    m_log.Warning(QStringLiteral("%1 failed: %2").arg(PartName(part), why));
    Settle(part, PartOutcome::Failed, why, m_clock.NowUtc(), QStringLiteral("cannot record that %1 failed"));
}

// Gathers the outcome for the next WriteTurn; nothing is stored yet. The part's name is put into
// `failure` now, as the warning is needed only if the store later reports that the write did not
// succeed.
void Delivery::Settle(
    const PartToSend& part, PartOutcome outcome, const QString& detail, const QDateTime& when, const QString& failure)
{
    m_settling.append(Settling { Settlement { part.id, outcome, detail, when }, failure.arg(PartName(part)) });
    WriteSoon();
}

// A claim of 0 writes what is gathered and takes no new parts.
void Delivery::FlushSettlements() { WriteTurn(0); }

void Delivery::WriteSoon()
{
    if (!m_writeSoon.isActive())
        m_writeSoon.start();
}

void Delivery::WriteTurn(int claim)
{
    if (m_settling.isEmpty() && m_receiving.isEmpty() && claim <= 0)
        return;
    DeliveryTurn turn;
    // The lists are emptied before the store is called, so results arriving while it works gather
    // for the next turn. The callback keeps its own copies to answer and log from.
    const QList<Settling> settling = std::exchange(m_settling, {});
    turn.settlements.reserve(settling.size());
    for (const Settling& s : settling)
        turn.settlements << s.settlement;
    const QList<Receiving> receiving = std::exchange(m_receiving, {});
    turn.receipts.reserve(receiving.size());
    for (const Receiving& r : receiving)
        turn.receipts << r.receipt;
    turn.claim = claim;
    turn.relay = m_relay;
    turn.lease = m_options.lease;
    if (claim > 0)
        m_claiming = true;
    // The callback answers receipts first, since that needs the links alone, and touches members
    // after the check of `self`, as this object may be gone by then.
    m_store.WriteDeliveryTurn(turn, m_clock.NowUtc(),
        [this, self = QPointer(this), settling, receiving, claim](const DeliveryTurnDone& done) {
            // Receipts are answered only once the store has them: an SMSC
            // sends a receipt it got no answer for again, and ESME_RX_T_APPN
            // asks it to.
            for (qsizetype i = 0; i < receiving.size(); ++i) {
                // `from` is null once the link the receipt came on is gone; its sequence number
                // means nothing on another link. An index missing from `matched` counts as -1, not
                // stored.
                if (receiving[i].from)
                    receiving[i].from->AnswerDeliver(receiving[i].sequence,
                        done.matched.value(i, -1) < 0 ? smpp::status::ESME_RX_T_APPN : smpp::status::ESME_ROK);
            }
            if (!self)
                return;
            if (!done.settled) {
                for (const Settling& s : settling)
                    m_log.Warning(s.failure);
            }
            for (qsizetype i = 0; i < receiving.size(); ++i)
                LogReceipt(receiving[i].receipt, done.matched.value(i, -1));
            // A turn without a claim must leave m_claiming alone: it may belong to another turn
            // still under way.
            if (claim <= 0)
                return;
            m_claiming = false;
            // As many parts as asked for suggests more are waiting; Kick then leaves new messages
            // to the next response's claim.
            m_queueLeft = done.claimed && int(done.parts.size()) == claim;
            if (!done.claimed) {
                m_log.Warning(QStringLiteral("cannot claim queued messages from the store; trying again shortly"));
                // m_claiming is already cleared, so the poll timer's next Pump can claim again.
                return;
            }
            for (const PartToSend& part : done.parts)
                Send(part);
            // Out now: left to the loop's next turn, each submit waited a
            // turn of intake's, and the window's round trip took three.
            if (m_tx && !done.parts.isEmpty())
                m_tx->Flush();
            // A full claim may have left more behind.
            if (int(done.parts.size()) == claim)
                Pump();
        });
}

// `matched` is negative when the store could not take the receipt, 0 when no part was waiting for
// it, and above 0 when it was recorded. The id comes from the SMSC and is escaped before it
// reaches the log.
void Delivery::LogReceipt(const ReceiptRecord& receipt, int matched)
{
    const QString id = EscapeLogText(receipt.smscId);
    if (matched < 0) {
        m_log.Warning(QStringLiteral("cannot record the receipt for %1; the SMSC will send it again").arg(id));
    } else if (matched == 0) {
        ++m_counters.unmatchedReceipts;
        m_log.Info(Repeated::UnmatchedReceipt, {},
            QStringLiteral("receipt for %1 (%2) matches no part waiting for one").arg(id, receipt.detail));
    } else {
        ++m_counters.receipts;
        m_log.Info(QStringLiteral("receipt for %1: %2").arg(id, receipt.detail));
    }
}

// The parts are due again at once, with no back-off of their own, as the wait before the next bind
// already delays them. Those whose submit left may have reached the SMSC, so they are settled
// differently from those that did not.
void Delivery::RequeueInFlight(const SmppLink* link, const QString& why)
{
    const QHash<quint32, PartToSend> inFlight = std::exchange(m_inFlight, {});
    for (auto it = inFlight.cbegin(); it != inFlight.cend(); ++it) {
        const bool left = link->Left(it.key());
        Retry(*it,
            left ? QStringLiteral("no answer before the link dropped (%1)").arg(why)
                 : QStringLiteral("the link dropped before the submit left (%1)").arg(why),
            0ms, left);
    }
}

void Delivery::OnDeliver(SmppLink* link, quint32 sequence, const smpp::DeliverSm& deliver)
{
    if (!smpp::IsReceipt(deliver)) {
        // Answered as accepted, so the SMSC has no reason to send it again.
        link->AnswerDeliver(sequence, smpp::status::ESME_ROK);
        ++m_counters.notReceipts;
        m_log.Info(Repeated::NotAReceipt, {},
            QStringLiteral("the SMSC sent a message that is no receipt; the relay takes none, ignored"));
        return;
    }
    const smpp::Result<smpp::Receipt> receipt = smpp::ParseReceipt(deliver);
    if (!receipt) {
        // Refusing it would only bring it back again and again.
        link->AnswerDeliver(sequence, smpp::status::ESME_ROK);
        ++m_counters.unreadableReceipts;
        m_log.Warning(Repeated::UnreadableReceipt, {},
            QStringLiteral("a receipt that cannot be read, ignored: %1").arg(receipt.error().Text()));
        return;
    }
    // An intermediate state settles nothing: the part goes on waiting for its final receipt, and
    // this one is answered without a write.
    if (receipt->outcome == smpp::Outcome::NotFinal) {
        link->AnswerDeliver(sequence, smpp::status::ESME_ROK);
        return;
    }
    const bool delivered = receipt->outcome == smpp::Outcome::Delivered;
    QString detail = QString::fromLatin1(receipt->state);
    if (!receipt->err.isEmpty())
        detail += QStringLiteral(" err:") + QString::fromLatin1(receipt->err);
    detail = EscapeLogText(detail);
    // The answer waits for the store, so the link and the sequence number are kept with the
    // record; the link may drop before then.
    m_receiving.append(Receiving {
        ReceiptRecord { QString::fromLatin1(receipt->messageId), delivered, detail }, QPointer(link), sequence });
    WriteSoon();
}

void Delivery::Expire()
{
    const QDateTime now = m_clock.NowUtc();
    const QString reason = QStringLiteral("not accepted by the SMSC within %1 hours").arg(Hours(m_options.maxAge));
    // The cut-off is the present less the age limit: at 12:00 with a limit of 2 hours it is 10:00.
    // Retry applies the same limit to parts coming back from the SMSC.
    m_store.ExpireQueued(now.addMSecs(-m_options.maxAge.count()), reason, now, [this, reason](int expired) {
        if (expired > 0)
            m_log.Warning(QStringLiteral("%1 queued parts failed: %2").arg(expired).arg(reason));
    });
}

void Delivery::RecordLink()
{
    LinkStatus link;
    link.relay = m_relay;
    link.bound = m_bound;
    link.detail = m_linkDetail;
    link.since = m_linkSince;
    link.inFlight = int(m_inFlight.size());
    link.updated = m_clock.NowUtc();
    // A failed write is not reported, since the timer writes the state again two seconds later.
    m_store.RecordLink(link, [](bool) {});
}

void Delivery::Stop(std::function<void()> stopped)
{
    if (m_stopping)
        return;
    // Set before anything is closed: from here Pump claims nothing and OnDown finishes the stop
    // instead of reconnecting. A second call to Stop returns above, and its callback is not kept.
    m_stopping = true;
    m_stopped = std::move(stopped);
    m_reconnect.stop();
    m_poll.stop();
    m_expire.stop();
    m_resume.stop();
    m_linkRecord.stop();
    if (!m_tx && !m_rx) {
        FinishStop();
        return;
    }
    if (m_inFlight.isEmpty()) {
        CloseLinks();
        return;
    }
    m_log.Info(
        QStringLiteral("waiting up to %1 ms for %2 submits in flight").arg(kStopWait.count()).arg(m_inFlight.size()));
    // No longer than the response timeout: with 3000 ms configured the wait is 3 seconds, not 5.
    // When it runs out, the links close and OnDown requeues what is unanswered.
    m_stopWait.start(std::min<std::chrono::milliseconds>(kStopWait, m_options.responseTimeout));
}

void Delivery::CloseLinks()
{
    // Each Close ends in a Down; the last of them finishes the stop.
    const QPointer<SmppLink> tx = m_tx;
    const QPointer<SmppLink> rx = m_rx;
    // Worked on through guarded copies, as closing one link can lead to OnDown, which changes m_tx
    // and m_rx.
    if (tx)
        tx->Close();
    if (rx)
        rx->Close();
}

void Delivery::FinishStop()
{
    // The exchange below empties m_stopped, so a second arrival here does nothing and the callback
    // runs once.
    if (!m_stopped)
        return;
    FlushSettlements(); // before the claims go back, or an answered part would be sent again
    // Parts claimed under this relay's name go back to the queue now rather than waiting for their
    // lease to run out.
    m_store.ReleaseClaims(m_relay, m_clock.NowUtc(), [](int) {});
    m_bound = false;
    m_linkSince = m_clock.NowUtc();
    m_linkDetail = QStringLiteral("stopped");
    RecordLink();
    // Later, from the loop: the caller may delete this delivery, and a link
    // of it may be inside its own signal right now.
    QMetaObject::invokeMethod(
        this, [stopped = std::exchange(m_stopped, {})] { stopped(); }, Qt::QueuedConnection);
}

} // namespace relay_server
