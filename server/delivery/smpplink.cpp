#include "delivery/smpplink.h"

#include "smpp/status.h"

#include <QSslConfiguration>
#include <algorithm>

namespace relay_server {

namespace {

using namespace std::chrono_literals;

// An unbind is a courtesy: the SMSC gets this long to answer it before the
// socket closes anyway, so a stop never waits on a silent SMSC.
constexpr auto kUnbindWait = 2000ms;

// A flood of deliver_sm (5-13 million in 15 s from one hostile SMSC) held
// the loop: clients waited seconds and submit responses queued behind it
// until the link dropped. Qt reads at most this much from the kernel ahead
// of us, so the rest waits there and slows the SMSC down, and one turn of
// the loop handles at most this many PDUs before clients get theirs.
constexpr qint64 kReadBufferBytes = 64 * 1024;
// The kernel's share of that wait: its own buffer would hold megabytes of a
// flood ahead of the submit responses behind it.
constexpr int kReceiveBufferBytes = 64 * 1024;
constexpr qint64 kReadChunkBytes = 16 * 1024;
constexpr int kPdusPerTurn = 64;

QString CommandName(quint32 command)
{
    switch (command) {
    case smpp::command::kBindTransceiver:
        return QStringLiteral("bind_transceiver");
    case smpp::command::kBindTransmitter:
        return QStringLiteral("bind_transmitter");
    case smpp::command::kBindReceiver:
        return QStringLiteral("bind_receiver");
    case smpp::command::kSubmitSm:
        return QStringLiteral("submit_sm");
    case smpp::command::kEnquireLink:
        return QStringLiteral("enquire_link");
    case smpp::command::kUnbind:
        return QStringLiteral("unbind");
    default:
        return QStringLiteral("0x%1").arg(command, 8, 16, QLatin1Char('0'));
    }
}

} // namespace

SmppLink::SmppLink(const SmppLinkSettings& settings, smpp::BindMode mode, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_mode(mode)
{
    m_settings.bind.mode = mode;
    // Fine enough for both the keep-alive and the timeouts without waking
    // the loop more than a few times a second.
    const auto finest = std::min(m_settings.keepAlive, m_settings.responseTimeout) / 4;
    m_tick.setInterval(std::clamp<std::chrono::milliseconds>(finest, 10ms, 1000ms));
    connect(&m_tick, &QTimer::timeout, this, &SmppLink::OnTick);
    m_drain.setSingleShot(true);
    m_drain.setInterval(0);
    connect(&m_drain, &QTimer::timeout, this, &SmppLink::Drain);
    m_socket.setReadBufferSize(kReadBufferBytes);
    connect(&m_socket, &QSslSocket::connected, this, [this] {
        if (!m_settings.tls)
            OnConnected();
    });
    connect(&m_socket, &QSslSocket::encrypted, this, &SmppLink::OnConnected);
    connect(&m_socket, &QSslSocket::readyRead, this, &SmppLink::OnReadyRead);
    connect(&m_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        QStringList texts;
        for (const QSslError& error : errors)
            texts << error.errorString();
        m_tlsErrors = texts.join(QStringLiteral("; "));
    });
    connect(&m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_state == State::Unbinding) {
            Fail(QStringLiteral("unbound"));
            return;
        }
        const QString why = m_tlsErrors.isEmpty()
            ? m_socket.errorString()
            : QStringLiteral("the SMSC's certificate was refused: %1").arg(m_tlsErrors);
        Fail(why);
    });
    connect(&m_socket, &QSslSocket::disconnected, this, [this] {
        Fail(m_state == State::Unbinding ? QStringLiteral("unbound") : QStringLiteral("the SMSC closed the link"));
    });
}

SmppLink::~SmppLink()
{
    m_socket.disconnect(this);
    m_socket.abort();
}

void SmppLink::Open()
{
    if (m_state != State::Idle)
        return;
    m_state = State::Connecting;
    m_since.start();
    m_tick.start();
    if (m_settings.tls) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        if (!m_settings.caCertificates.isEmpty())
            config.setCaCertificates(m_settings.caCertificates);
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_socket.setSslConfiguration(config);
        m_socket.connectToHostEncrypted(m_settings.host, m_settings.port);
    } else {
        m_socket.connectToHost(m_settings.host, m_settings.port);
    }
}

void SmppLink::Close()
{
    if (m_state == State::Bound) {
        const quint32 sequence = NextSequence();
        m_pending.insert(sequence, Outstanding { smpp::command::kUnbind, {} });
        m_pending[sequence].sent.start();
        if (!Write(smpp::EncodeUnbind(sequence)))
            return; // down already
        m_state = State::Unbinding;
        m_since.start();
        return;
    }
    if (m_state != State::Down && m_state != State::Unbinding)
        Fail(QStringLiteral("closed before it was bound"));
}

quint32 SmppLink::NextSequence()
{
    m_sequence = m_sequence >= smpp::kMaxSequence ? 1 : m_sequence + 1;
    return m_sequence;
}

// With TLS, the bytes still to be encrypted and those encrypted and not yet
// sent.
qint64 SmppLink::Unwritten() const { return m_socket.bytesToWrite() + m_socket.encryptedBytesToWrite(); }

bool SmppLink::Write(const QByteArray& pdu)
{
    if (m_state == State::Down)
        return false;
    if (Unwritten() + pdu.size() > m_settings.maxUnread) {
        m_overWriteCap = true;
        Fail(QStringLiteral("the SMSC reads nothing: %1 bytes wait for it").arg(Unwritten()));
        return false;
    }
    m_socket.write(pdu);
    m_queued += pdu.size();
    return true;
}

bool SmppLink::Left(quint32 sequence) const
{
    const auto end = m_submitEnds.constFind(sequence);
    if (end == m_submitEnds.cend())
        return false;
    const qint64 left = m_leftAtDown >= 0 ? m_leftAtDown : m_queued - Unwritten();
    return *end <= left;
}

void SmppLink::OnConnected()
{
    m_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBufferBytes);
    m_state = State::Binding;
    m_since.start();
    m_lastHeard.start();
    const quint32 sequence = NextSequence();
    const smpp::Result<QByteArray> bind = smpp::EncodeBind(sequence, m_settings.bind);
    if (!bind) {
        Fail(QStringLiteral("cannot encode the bind: %1").arg(bind.error().Text()));
        return;
    }
    m_pending.insert(sequence, Outstanding { smpp::BindCommand(m_mode), {} });
    m_pending[sequence].sent.start();
    Write(bind.value());
}

quint32 SmppLink::Submit(const smpp::SubmitSm& submit, QString* error)
{
    if (m_state != State::Bound) {
        *error = QStringLiteral("the link is not bound");
        return 0;
    }
    const quint32 sequence = NextSequence();
    const smpp::Result<QByteArray> pdu = smpp::EncodeSubmitSm(sequence, submit);
    if (!pdu) {
        *error = pdu.error().Text();
        return 0;
    }
    if (!Write(pdu.value())) {
        *error = QStringLiteral("the link is not bound");
        return 0;
    }
    m_pending.insert(sequence, Outstanding { smpp::command::kSubmitSm, {} });
    m_pending[sequence].sent.start();
    m_submitEnds.insert(sequence, m_queued);
    return sequence;
}

void SmppLink::AnswerDeliver(quint32 sequence, quint32 status)
{
    if (m_state == State::Bound || m_state == State::Unbinding)
        Write(smpp::EncodeDeliverSmResp(sequence, status));
}

void SmppLink::Flush()
{
    if (m_state != State::Down)
        m_socket.flush();
}

void SmppLink::OnReadyRead()
{
    if (m_state == State::Down) {
        m_socket.readAll();
        return;
    }
    if (!m_drain.isActive())
        Drain();
}

void SmppLink::Drain()
{
    HandleSome();
    if (m_state != State::Down)
        emit Handled();
}

void SmppLink::HandleSome()
{
    for (int handled = 0; handled < kPdusPerTurn && m_state != State::Down;) {
        if (m_nextUnhandled < m_unhandled.size()) {
            // A copy: a link that fails inside Handle clears the list.
            const smpp::Pdu pdu = m_unhandled.at(m_nextUnhandled++);
            Handle(pdu);
            ++handled;
            continue;
        }
        m_unhandled.clear();
        m_nextUnhandled = 0;
        // What follows a broken length cannot be found again: only a new
        // link starts the stream afresh.
        if (m_splitter.error()) {
            Fail(QStringLiteral("the SMSC sent a broken PDU: %1").arg(m_splitter.error()->Text()));
            return;
        }
        if (m_socket.bytesAvailable() == 0)
            return;
        m_unhandled = m_splitter.Feed(m_socket.read(kReadChunkBytes));
    }
    if (m_state != State::Down)
        m_drain.start();
}

void SmppLink::Handle(const smpp::Pdu& pdu)
{
    m_lastHeard.start();
    const smpp::Result<smpp::Body> body = smpp::Decode(pdu);
    if (!body) {
        // A request we cannot read is answered, so the SMSC does not wait on
        // it; a response we cannot read is as good as lost.
        if (!(pdu.commandId & smpp::command::kResponseBit)) {
            Write(smpp::EncodeGenericNack(pdu.sequence, smpp::status::ESME_RINVCMDLEN));
            return;
        }
        Fail(QStringLiteral("the SMSC sent a %1 response that cannot be read: %2")
                 .arg(CommandName(pdu.commandId & ~smpp::command::kResponseBit), body.error().Text()));
        return;
    }
    if (const auto* deliver = std::get_if<smpp::DeliverSm>(&body.value())) {
        if (m_state == State::Bound && m_mode != smpp::BindMode::Transmitter)
            emit DeliverArrived(pdu.sequence, *deliver);
        else
            Write(smpp::EncodeDeliverSmResp(pdu.sequence, smpp::status::ESME_RINVBNDSTS));
        return;
    }
    if (std::holds_alternative<smpp::EnquireLink>(body.value())) {
        Write(smpp::EncodeEnquireLinkResp(pdu.sequence));
        return;
    }
    if (std::holds_alternative<smpp::Unbind>(body.value())) {
        Write(smpp::EncodeUnbindResp(pdu.sequence));
        m_socket.flush();
        Fail(QStringLiteral("the SMSC unbound"));
        return;
    }
    if (const auto* unknown = std::get_if<smpp::UnknownCommand>(&body.value()); unknown && !unknown->isResponse()) {
        Write(smpp::EncodeGenericNack(pdu.sequence, smpp::status::ESME_RINVCMDID));
        return;
    }
    if (!(pdu.commandId & smpp::command::kResponseBit) && !std::holds_alternative<smpp::GenericNack>(body.value())) {
        // A request only an SMSC takes (a bind, a submit) sent to us.
        Write(smpp::EncodeGenericNack(pdu.sequence, smpp::status::ESME_RINVCMDID));
        return;
    }

    const auto found = m_pending.find(pdu.sequence);
    if (found == m_pending.end())
        return; // late, after a timeout we already acted on, or never ours
    const quint32 command = found->command;
    m_pending.erase(found);
    const bool nack = std::holds_alternative<smpp::GenericNack>(body.value());
    switch (command) {
    case smpp::command::kBindTransceiver:
    case smpp::command::kBindTransmitter:
    case smpp::command::kBindReceiver:
        if (nack || pdu.status != smpp::status::ESME_ROK) {
            emit BindRefused(pdu.status, nack);
            Fail(QStringLiteral("the bind was refused: %1").arg(QString::fromLatin1(smpp::StatusName(pdu.status))));
            return;
        }
        m_state = State::Bound;
        emit Bound(std::get<smpp::BindResp>(body.value()).systemId);
        return;
    case smpp::command::kSubmitSm: {
        const auto* resp = std::get_if<smpp::SubmitSmResp>(&body.value());
        // generic_nack carries no status of its own when it says 0: it still
        // means the submit was not taken.
        const quint32 status = nack && pdu.status == smpp::status::ESME_ROK ? smpp::status::ESME_RSYSERR : pdu.status;
        emit SubmitAnswered(pdu.sequence, status, resp ? resp->messageId : QByteArray());
        return;
    }
    case smpp::command::kUnbind:
        Fail(QStringLiteral("unbound"));
        return;
    default:
        return; // enquire_link_resp: hearing it is all it was for
    }
}

void SmppLink::OnTick()
{
    const auto timeout = m_settings.responseTimeout.count();
    switch (m_state) {
    case State::Connecting:
        if (m_since.hasExpired(timeout))
            Fail(QStringLiteral("no connection to %1:%2 within %3 ms")
                     .arg(m_settings.host)
                     .arg(m_settings.port)
                     .arg(timeout));
        return;
    case State::Unbinding:
        if (m_since.hasExpired(std::min<qint64>(timeout, kUnbindWait.count())))
            Fail(QStringLiteral("unbound"));
        return;
    case State::Binding:
    case State::Bound:
        break;
    default:
        return;
    }
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        if (it->sent.hasExpired(timeout)) {
            Fail(QStringLiteral("no response to %1 within %2 ms").arg(CommandName(it->command)).arg(timeout));
            return;
        }
    }
    if (m_state == State::Bound && m_lastHeard.hasExpired(m_settings.keepAlive.count())) {
        const bool asking = std::any_of(m_pending.cbegin(), m_pending.cend(),
            [](const Outstanding& p) { return p.command == smpp::command::kEnquireLink; });
        if (!asking) {
            const quint32 sequence = NextSequence();
            m_pending.insert(sequence, Outstanding { smpp::command::kEnquireLink, {} });
            m_pending[sequence].sent.start();
            Write(smpp::EncodeEnquireLink(sequence));
        }
    }
}

void SmppLink::Fail(const QString& why)
{
    if (m_state == State::Down)
        return;
    m_state = State::Down;
    m_tick.stop();
    m_drain.stop();
    m_pending.clear();
    m_unhandled.clear();
    m_leftAtDown = m_queued - Unwritten();
    m_socket.abort();
    emit Down(why);
}

} // namespace relay_server
