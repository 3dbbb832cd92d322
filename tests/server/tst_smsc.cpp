// Our SMPP codec against an independent SMSC (the npm smpp package, tests/smsc): binds, submits in both
// codings and in parts, receipts, link commands, the scripted faults, and TLS.
#include "childprocess.h"
#include "delivery/numbering.h"
#include "smpp/outgoing.h"
#include "smpp/pdu.h"
#include "smpp/receipt.h"
#include "smpp/status.h"
#include "smpp/text.h"
#include "smscsimulator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <signal.h>
#include <sys/prctl.h>

using namespace smpp;

// Each test drives a Link, a small client socket that writes PDUs made by our encoders and queues
// the ones that arrive, against a simulator process that answers them. What the simulator read is
// checked from its side too, through the named events taken from it, so an encoder and a decoder
// that are wrong in the same way do not pass. One plain simulator serves the whole suite and the
// TLS rows share a second. A Link must connect, then bind, before its submits are accepted, and
// its waits run the event loop that fills its queue.
Q_DECLARE_METATYPE(smpp::BindMode)
Q_DECLARE_METATYPE(smpp::StatusClass)

namespace {

using namespace smsc_test;

// The longest any single reply, connection, handshake or close is waited for; a wait that succeeds
// returns at once, so a large value costs time only on a failure.
constexpr int kReplyTimeoutMs = kEventTimeoutMs;
// How long a drop refuses binds: long enough to see a refusal on a loaded machine, short enough not to slow
// the suite.
constexpr int kRefuseBindsMs = 2000;

const QByteArray kDestination = "79001234567"; // what "89001234567" becomes
// Kept apart from kDestination because the simulator is shared: refusing this number leaves the
// submits of the other tests alone.
const QByteArray kRejected = "79000000666";

// A client link with our codec: PDUs out, PDUs in, each taken by command at most once.
class Link {
public:
    // Takes ownership of the socket, so a caller can hand in one it has prepared, as the TLS test
    // does with a QSslSocket. The lambda below holds this, so a Link must stay where it was built.
    explicit Link(std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>())
        : m_socket(std::move(socket))
    {
        QObject::connect(m_socket.get(), &QIODevice::readyRead, [this] {
            // A TCP read can end inside a PDU or bring several at once, so one splitter serves the
            // link for its whole life and each read appends however many PDUs it completes.
            m_received += m_splitter.Feed(m_socket->readAll());
            if (m_splitter.error())
                m_framingError = true;
        });
    }

    // Brings up plain TCP only; no PDU is sent until Bind or Send. The TLS test connects its own
    // socket instead, since the handshake needs a call that QTcpSocket does not have.
    bool Connect(quint16 port)
    {
        m_socket->connectToHost(QStringLiteral("127.0.0.1"), port);
        return m_socket->waitForConnected(kReplyTimeoutMs);
    }
    QTcpSocket& socket() { return *m_socket; }
    bool framingError() const { return m_framingError; }

    // Gives back the sequence number read out of the encoded bytes, so the caller compares a
    // response with what really went on the wire. The write is only queued here; it goes out when
    // the event loop runs, as it does inside Take.
    quint32 Send(const QByteArray& pdu)
    {
        m_socket->write(pdu);
        return ParsePdu(pdu).value().sequence;
    }
    // Increments first, so the first PDU of a link has sequence 1 and 0 is not handed out at the
    // start.
    quint32 NextSequence() { return ++m_sequence; }

    // Removes and returns the oldest queued PDU with this command, waiting for one if need be.
    // PDUs of other commands stay queued in their order: a receipt that arrives before a
    // submit_sm_resp is skipped here and found by a later Take of deliver_sm.
    std::optional<Pdu> Take(quint32 commandId)
    {
        std::optional<Pdu> found;
        (void)QTest::qWaitFor( // found stays empty on a timeout
            [&] {
                for (qsizetype i = 0; i < m_received.size(); ++i) {
                    // The command alone is matched, neither sequence nor status, so callers check
                    // those themselves.
                    if (m_received[i].commandId == commandId) {
                        found = m_received.takeAt(i);
                        return true;
                    }
                }
                return false;
            },
            kReplyTimeoutMs);
        return found;
    }

    // Waits for the peer to end the connection; nothing here closes it from our side, so true
    // means the SMSC did.
    bool WaitClosed()
    {
        return QTest::qWaitFor([&] { return m_socket->state() == QAbstractSocket::UnconnectedState; }, kReplyTimeoutMs);
    }

    // The bind_*_resp, or nothing when none came.
    std::optional<Pdu> Bind(
        BindMode mode, const QByteArray& password = kPassword, const QByteArray& systemId = kSystemId)
    {
        smpp::Bind bind;
        bind.mode = mode;
        bind.systemId = systemId;
        bind.password = password;
        Send(EncodeBind(NextSequence(), bind).value());
        // Each bind mode has its own response command, so an answer of another mode stays in the
        // queue and this times out.
        return Take(BindRespCommand(mode));
    }

    // The submit_sm_resp of this submit.
    std::optional<Pdu> Submit(const ShortMessage& message)
    {
        const quint32 sequence = Send(EncodeSubmitSm(NextSequence(), message).value());
        // Responses are matched by command first and sequence second, which works because submits
        // go one at a time. A response with a foreign sequence has already left the queue when
        // nothing is returned for it.
        auto resp = Take(command::kSubmitSmResp);
        if (resp && resp->sequence != sequence)
            return std::nullopt;
        return resp;
    }

private:
    std::unique_ptr<QTcpSocket> m_socket;
    StreamSplitter m_splitter;
    // PDUs that arrived and were not taken yet, in order of arrival.
    QList<Pdu> m_received;
    quint32 m_sequence = 0;
    // Set once and never cleared, so a single check at the end of a test covers everything the
    // link received.
    bool m_framingError = false;
};

// A short message; without a receipt unless asked, so no receipt outlives the test that caused it.
ShortMessage Latin(const QByteArray& destination = kDestination, quint8 registeredDelivery = 0)
{
    // Five letters fit one part, so front() below is the whole message and the reference 1 matters
    // to no one.
    const auto parts = SplitText(u"Hello", 1).value();
    ShortMessage submit = SubmitsFor(
        SourceFromSender("Tarvingo").value(), Address { ton::kInternational, npi::kIsdn, destination }, parts)
                              .front();
    // SubmitsFor asks for a final receipt, as submits_arrive_exactly checks, so the field is
    // overwritten even when the wanted value is 0.
    submit.registeredDelivery = registeredDelivery;
    return submit;
}

} // namespace

class tst_Smsc : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // QTest runs this before every data row, not just before every function, so each row starts
    // with a Forget on the shared simulator.
    void init() { m_smsc.Forget(); }

    void binds_data();
    void binds();
    void submits_arrive_exactly_data();
    void submits_arrive_exactly();
    void receipt_reaches_a_receiver_data();
    void receipt_reaches_a_receiver();
    void link_commands();
    void faults_data();
    void faults();
    void drop_refuses_binds_for_a_while();
    void tls_data();
    void tls();

private:
    bool MakeCertificate(const QString& name, QString* why);

    // Declared before the simulators so that it is destroyed after them: the directory they were
    // started in outlasts both.
    QTemporaryDir m_dir;
    Simulator m_smsc;
    // Null until the first TLS row that runs makes it, so a run without the TLS test needs no
    // certificates.
    std::unique_ptr<Simulator> m_secure;
};

// Runs once before all tests; when it fails, QTest runs none of them. Start returns an empty
// string on success and the reason otherwise.
void tst_Smsc::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A missing tool fails here, in CI too: a skipped test would hide that nothing was checked.
    const QString why = m_smsc.Start(m_dir.path(), {});
    if (!why.isEmpty())
        QFAIL(qPrintable(why));
}

void tst_Smsc::binds_data()
{
    QTest::addColumn<BindMode>("mode");
    QTest::addColumn<QByteArray>("systemId");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<quint32>("status");
    QTest::newRow("transceiver") << BindMode::Transceiver << kSystemId << kPassword << status::ESME_ROK;
    QTest::newRow("transmitter") << BindMode::Transmitter << kSystemId << kPassword << status::ESME_ROK;
    QTest::newRow("receiver") << BindMode::Receiver << kSystemId << kPassword << status::ESME_ROK;
    QTest::newRow("wrong password") << BindMode::Transceiver << kSystemId << QByteArray("s3creT")
                                    << status::ESME_RINVPASWD;
    // The longest password the field holds, so our encoder's limit and the simulator's reading agree.
    QTest::newRow("long wrong password") << BindMode::Transceiver << kSystemId << QByteArray("s3cret12")
                                         << status::ESME_RINVPASWD;
    QTest::newRow("empty password") << BindMode::Transmitter << kSystemId << QByteArray() << status::ESME_RINVPASWD;
    // The password is the right one here, so only the system id can cause the refusal.
    QTest::newRow("wrong system id") << BindMode::Receiver << QByteArray("other") << kPassword
                                     << status::ESME_RINVSYSID;
}

void tst_Smsc::binds()
{
    QFETCH(BindMode, mode);
    QFETCH(QByteArray, systemId);
    QFETCH(QByteArray, password);
    // This variable does not hide the namespace of the same name: before a double colon the
    // compiler looks only for namespaces and types, so status::ESME_ROK still works below.
    QFETCH(quint32, status);

    Link link;
    QVERIFY(link.Connect(m_smsc.port()));
    // Bind takes the password before the system id, the reverse of the data columns. Both are
    // QByteArray, so swapping them would compile.
    const auto resp = link.Bind(mode, password, systemId);
    QVERIFY2(resp, "no bind response");
    // Names are compared rather than numbers so that a failure prints readable statuses.
    QCOMPARE(StatusName(resp->status), StatusName(status));
    const auto decoded = DecodeBindResp(*resp);
    // QVERIFY2 may evaluate its message even when the check holds, and error() must not be read on
    // a success, hence the conditional.
    QVERIFY2(decoded, qPrintable(decoded ? QString() : decoded.error().Text()));
    QCOMPARE(decoded->mode, mode);

    // What the simulator read from our bind: the fields in their places.
    const auto event = m_smsc.Take(QStringLiteral("bind"));
    // Taken for refused binds too: the simulator reports what it read whether or not it lets the
    // client in.
    QVERIFY(event);
    QCOMPARE(event->value(QStringLiteral("system_id")).toString().toUtf8(), systemId);
    QCOMPARE(event->value(QStringLiteral("interface_version")).toInt(), int(kInterfaceVersion));

    if (status == status::ESME_ROK) {
        QCOMPARE(decoded->systemId, QByteArray("TESTSMSC"));
        QCOMPARE(decoded->scInterfaceVersion, std::optional<quint8>(kInterfaceVersion));
        QVERIFY(link.socket().state() == QAbstractSocket::ConnectedState);
    } else {
        QVERIFY(decoded->systemId.isEmpty()); // an error response has no body
        QVERIFY2(link.WaitClosed(), "the SMSC kept a refused link open");
    }
}

void tst_Smsc::submits_arrive_exactly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("dataCoding");
    QTest::addColumn<int>("parts");
    // GSM characters whose codes differ from ASCII ('@' is 0, '£' 1, '$' 2, '_' 0x11) and extension ones.
    QTest::newRow("latin gsm") << QStringLiteral("Hello, world! @ \u00a3 $ _ {ok} [x] \u20ac5") << int(coding::kGsm)
                               << 1;
    QTest::newRow("cyrillic ucs2") << QStringLiteral("Привет, мир! Это проверка.") << int(coding::kUcs2) << 1;
    QString longText;
    // Whole sentences are added until the text is long enough, then the cut makes the length
    // exact: ten units short of three full parts, so two parts are full and the third is not.
    // These letters take one UTF-16 unit each, so size() counts UCS-2 units.
    while (longText.size() < 3 * kPartUcs2Units - 10)
        longText += QStringLiteral("Съешь же ещё этих мягких французских булок. ");
    longText.truncate(3 * kPartUcs2Units - 10);
    QTest::newRow("long cyrillic in parts") << longText << int(coding::kUcs2) << 3;
    // One septet more than a single message holds, the shortest text that has to be split; each
    // letter a is one septet.
    QTest::newRow("long latin in parts") << QString(kSingleGsmSeptets + 1, QLatin1Char('a')) << int(coding::kGsm) << 2;
}

void tst_Smsc::submits_arrive_exactly()
{
    QFETCH(QString, text);
    QFETCH(int, dataCoding);
    QFETCH(int, parts);

    // Looked for again as the third byte of each part's concatenation element, so a reference lost
    // or moved on the way shows.
    constexpr quint8 kReference = 0x5a;
    const auto split = SplitText(text, kReference);
    QVERIFY(split);
    QCOMPARE(split->size(), parts);
    const auto source = SourceFromSender("Tarvingo");
    const auto destination = DestinationFromRecipient("89001234567");
    QVERIFY(source && destination);
    const QList<SubmitSm> submits = SubmitsFor(source.value(), destination.value(), split.value());

    Link link;
    QVERIFY(link.Connect(m_smsc.port()));
    const auto bound = link.Bind(BindMode::Transceiver);
    QVERIFY(bound && bound->status == status::ESME_ROK);

    QStringList ids;
    // QMap keeps its keys sorted, so joining the values further down puts the parts in text order
    // whatever order they were read in.
    QMap<int, QString> textBySeq; // the package's reading of each part, by the part number in its UDH
    for (int i = 0; i < submits.size(); ++i) {
        const auto resp = link.Submit(submits[i]);
        QVERIFY2(resp, "no submit_sm_resp");
        QCOMPARE(StatusName(resp->status), StatusName(status::ESME_ROK));
        const auto id = DecodeSubmitSmResp(*resp);
        QVERIFY(id && !id->messageId.isEmpty());
        ids << QString::fromLatin1(id->messageId);

        const auto got = m_smsc.Take(QStringLiteral("submit_sm"));
        QVERIFY(got);
        // The id in our decoded response must be the one the simulator says it gave, which ties
        // this event to this submit.
        QCOMPARE(got->value(QStringLiteral("message_id")).toString(), ids.back());
        QCOMPARE(got->value(QStringLiteral("system_id")).toString().toUtf8(), kSystemId);
        QCOMPARE(got->value(QStringLiteral("destination_addr")).toString().toUtf8(), kDestination);
        QCOMPARE(got->value(QStringLiteral("dest_addr_ton")).toInt(), int(ton::kInternational));
        QCOMPARE(got->value(QStringLiteral("dest_addr_npi")).toInt(), int(npi::kIsdn));
        QCOMPARE(got->value(QStringLiteral("source_addr")).toString(), QStringLiteral("Tarvingo"));
        QCOMPARE(got->value(QStringLiteral("source_addr_ton")).toInt(), int(ton::kAlphanumeric));
        QCOMPARE(got->value(QStringLiteral("source_addr_npi")).toInt(), int(npi::kUnknown));
        QCOMPARE(got->value(QStringLiteral("data_coding")).toInt(), dataCoding);
        // The UDHI bit tells the receiver that the message starts with a header, so it is set only
        // when there is more than one part.
        QCOMPARE(got->value(QStringLiteral("esm_class")).toInt(), parts > 1 ? int(kEsmUdhi) : 0);
        QCOMPARE(got->value(QStringLiteral("registered_delivery")).toInt(), int(kRegisteredDeliveryFinal));
        // toHex writes lower-case digits, and the comparison is exact, so the simulator's hex must
        // be lower-case as well.
        QCOMPARE(got->value(QStringLiteral("short_message")).toString().toLatin1(), submits[i].shortMessage.toHex());

        const QStringList udh = got->value(QStringLiteral("udh")).toVariant().toStringList();
        if (parts == 1) {
            QVERIFY(udh.isEmpty());
            // A single message carries no part number, so it is filed as part 1 and the checks
            // after the loop serve both cases.
            textBySeq[1] = got->value(QStringLiteral("text")).toString();
            continue;
        }
        // One concatenation element: IEI 0, length 3, reference, total, this part's number.
        QCOMPARE(udh.size(), 1);
        const QByteArray element = QByteArray::fromHex(udh.front().toLatin1());
        QCOMPARE(element.size(), 5);
        // The length 3 is given because the literal begins with a zero byte, at which a plain C
        // string would end. For three parts the expected bytes are 00 03 5a 03, and the fifth byte
        // is the part's number.
        QCOMPARE(element.left(4), QByteArray::fromRawData("\x00\x03\x5a", 3) + char(parts));
        textBySeq[quint8(element[4])] = got->value(QStringLiteral("text")).toString();
    }
    // These three checks together leave no gap or repeat: with three parts, three different keys
    // from 1 to 3 can only be 1, 2 and 3. A repeated number would overwrite an entry and make the
    // map smaller.
    QCOMPARE(textBySeq.keys().size(), parts);
    QCOMPARE(textBySeq.firstKey(), 1);
    QCOMPARE(textBySeq.lastKey(), parts);
    QCOMPARE(QStringList(textBySeq.values()).join(QString()), text);

    // Every part asked for a receipt; they come on this transceiver link, one for each id.
    QStringList receipted;
    for (int i = 0; i < parts; ++i) {
        // Receipts may have come in while the submits were still going; Submit left them in the
        // link's queue, and they are collected here.
        const auto pdu = link.Take(command::kDeliverSm);
        QVERIFY2(pdu, "no receipt");
        const auto deliver = DecodeDeliverSm(*pdu);
        QVERIFY2(deliver, qPrintable(deliver ? QString() : deliver.error().Text()));
        QVERIFY(IsReceipt(deliver.value()));
        QCOMPARE(deliver->source.address, kDestination); // from the recipient back to us
        const auto receipt = ParseReceipt(deliver.value());
        QVERIFY2(receipt, qPrintable(receipt ? QString() : receipt.error().Text()));
        QCOMPARE(receipt->outcome, Outcome::Delivered);
        QCOMPARE(receipt->state, QByteArray("DELIVRD"));
        // The text's id and the TLV's must be the same one, or the layout was misread.
        QVERIFY(deliver->shortMessage.startsWith("id:" + receipt->messageId + ' '));
        receipted << QString::fromLatin1(receipt->messageId);
        // The response repeats the sequence of the SMSC's own request, not one from NextSequence,
        // as that is how the SMSC pairs the two.
        link.Send(EncodeDeliverSmResp(pdu->sequence));
        const auto ack = m_smsc.Take(QStringLiteral("deliver_sm_resp"));
        QVERIFY2(ack, "the simulator did not see our deliver_sm_resp");
        QCOMPARE(ack->value(QStringLiteral("command_status")).toInt(), 0);
    }
    // Receipts may come in another order than the submits, so both lists are sorted; a missing,
    // repeated or foreign id still makes them differ.
    receipted.sort();
    ids.sort();
    QCOMPARE(receipted, ids);
    QVERIFY(!link.framingError());
}

void tst_Smsc::receipt_reaches_a_receiver_data()
{
    QTest::addColumn<QByteArray>("stat");
    QTest::addColumn<int>("outcome");
    QTest::newRow("delivered") << QByteArray("DELIVRD") << int(Outcome::Delivered);
    QTest::newRow("undeliverable") << QByteArray("UNDELIV") << int(Outcome::Failed);
    QTest::newRow("expired") << QByteArray("EXPIRED") << int(Outcome::Failed);
    QTest::newRow("accepted") << QByteArray("ACCEPTD") << int(Outcome::NotFinal);
}

// A transmitter cannot take a receipt: the SMSC holds it until a receiver of the same system id binds.
void tst_Smsc::receipt_reaches_a_receiver()
{
    QFETCH(QByteArray, stat);
    QFETCH(int, outcome);
    // Sets the final state that the simulator writes in its receipts, before the submit that
    // causes one.
    QVERIFY(m_smsc.Control("receipt-stat " + stat));

    Link transmitter;
    QVERIFY(transmitter.Connect(m_smsc.port()));
    QVERIFY(transmitter.Bind(BindMode::Transmitter).value_or(Pdu {}).commandId == command::kBindTransmitterResp);
    const auto resp = transmitter.Submit(Latin(kDestination, kRegisteredDeliveryFinal));
    QVERIFY(resp && resp->status == status::ESME_ROK);
    const QByteArray id = DecodeSubmitSmResp(*resp).value().messageId;
    // Waiting for this event before the receiver connects makes sure the receipt was really held,
    // not sent straight to a link that was already there.
    QVERIFY(m_smsc.Take(QStringLiteral("receipt_queued")));

    Link receiver;
    QVERIFY(receiver.Connect(m_smsc.port()));
    const auto bound = receiver.Bind(BindMode::Receiver);
    QVERIFY(bound && bound->status == status::ESME_ROK);
    const auto pdu = receiver.Take(command::kDeliverSm);
    QVERIFY2(pdu, "the receiver got no receipt");
    const auto receipt = ParseReceipt(DecodeDeliverSm(*pdu).value());
    QVERIFY(receipt);
    // The id was given on the transmitter's link and comes back on the receiver's, so it is all
    // that joins the receipt to the submit.
    QCOMPARE(receipt->messageId, id);
    QCOMPARE(receipt->state, stat);
    QCOMPARE(int(receipt->outcome), outcome);
    receiver.Send(EncodeDeliverSmResp(pdu->sequence));
    QVERIFY(m_smsc.Take(QStringLiteral("deliver_sm_resp")));

    // The simulator outlives this row, and submits_arrive_exactly expects DELIVRD, so the state is
    // put back.
    QVERIFY(m_smsc.Control("receipt-stat DELIVRD"));
}

// Walks one connection through its life. The order matters: the early submit needs an unbound
// link, the second bind a bound one, and unbind comes last because the SMSC then closes. Each
// refusal on the way must leave the link usable for the next step.
void tst_Smsc::link_commands()
{
    Link link;
    QVERIFY(link.Connect(m_smsc.port()));

    // Before a bind a submit is out of place.
    auto early = link.Submit(Latin());
    QVERIFY(early);
    QCOMPARE(StatusName(early->status), StatusName(status::ESME_RINVBNDSTS));

    QVERIFY(link.Bind(BindMode::Transceiver).value_or(Pdu {}).status == status::ESME_ROK);
    const auto again = link.Bind(BindMode::Transceiver);
    QVERIFY(again);
    QCOMPARE(StatusName(again->status), StatusName(status::ESME_RALYBND));

    const quint32 enquire = link.Send(EncodeEnquireLink(link.NextSequence()));
    const auto alive = link.Take(command::kEnquireLinkResp);
    QVERIFY2(alive, "enquire_link not answered");
    QCOMPARE(alive->sequence, enquire);
    QCOMPARE(alive->status, status::ESME_ROK);
    QVERIFY(std::holds_alternative<EnquireLinkResp>(Decode(*alive).value()));

    // A command_id no SMPP version defines gets a generic_nack.
    constexpr quint32 kUndefinedCommand = 0x00000030;
    // Built by hand as a header with an empty body, since no encoder makes an undefined command.
    link.Send(Serialize(Pdu { kUndefinedCommand, 0, link.NextSequence(), {} }));
    const auto nack = link.Take(command::kGenericNack);
    QVERIFY(nack);
    QCOMPARE(StatusName(nack->status), StatusName(status::ESME_RINVCMDID));

    const quint32 unbind = link.Send(EncodeUnbind(link.NextSequence()));
    const auto done = link.Take(command::kUnbindResp);
    QVERIFY2(done, "unbind not answered");
    QCOMPARE(done->sequence, unbind);
    QVERIFY(std::holds_alternative<UnbindResp>(Decode(*done).value()));
    QVERIFY(link.WaitClosed());
    QVERIFY(!link.framingError());
}

void tst_Smsc::faults_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("destination");
    QTest::addColumn<quint32>("status");
    QTest::addColumn<StatusClass>("kind");
    // The 2 is the number of submits to refuse and must match the two attempts of the loop in
    // faults, whose third submit expects the fault to be used up.
    QTest::newRow("throttled") << QByteArray("throttle 2") << kDestination << status::ESME_RTHROTTLED
                               << StatusClass::Temporary;
    QTest::newRow("queue full") << QByteArray("queue-full 2") << kDestination << status::ESME_RMSGQFUL
                                << StatusClass::Temporary;
    QTest::newRow("rejected destination")
        << "reject-destination " + kRejected << kRejected << status::ESME_RINVDSTADR << StatusClass::Permanent;
}

// A temporary refusal lasts for the submits it was scripted for, then the same message goes; a permanent one
// stays.
void tst_Smsc::faults()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, destination);
    QFETCH(quint32, status);
    QFETCH(StatusClass, kind);

    Link link;
    QVERIFY(link.Connect(m_smsc.port()));
    QVERIFY(link.Bind(BindMode::Transceiver).value_or(Pdu {}).status == status::ESME_ROK);
    QVERIFY(m_smsc.Control(command));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto resp = link.Submit(Latin(destination));
        QVERIFY(resp);
        QCOMPARE(StatusName(resp->status), StatusName(status));
        QCOMPARE(Classify(resp->status), kind);
        const auto decoded = DecodeSubmitSmResp(*resp);
        // A refused submit still has to decode, and gives no message id.
        QVERIFY(decoded && decoded->messageId.isEmpty());
    }
    const auto third = link.Submit(Latin(destination));
    QVERIFY(third);
    // After throttle 2 the third submit gets ESME_ROK, while the rejected destination gets
    // ESME_RINVDSTADR a third time.
    QCOMPARE(StatusName(third->status), StatusName(kind == StatusClass::Temporary ? status::ESME_ROK : status));
}

void tst_Smsc::drop_refuses_binds_for_a_while()
{
    Link link;
    QVERIFY(link.Connect(m_smsc.port()));
    QVERIFY(link.Bind(BindMode::Transceiver).value_or(Pdu {}).status == status::ESME_ROK);
    QElapsedTimer clock;
    // Started before the drop is asked for, so the refusal period cannot end before this clock
    // shows kRefuseBindsMs.
    clock.start();
    QVERIFY(m_smsc.Control("drop " + QByteArray::number(kRefuseBindsMs)));
    QVERIFY2(link.WaitClosed(), "the drop left the link open");

    // A new connection is accepted, its bind refused for a reason worth retrying.
    Link early;
    QVERIFY(early.Connect(m_smsc.port()));
    const auto refused = early.Bind(BindMode::Transceiver);
    QVERIFY(refused);
    QCOMPARE(StatusName(refused->status), StatusName(status::ESME_RBINDFAIL));
    QCOMPARE(Classify(refused->status), StatusClass::Temporary);
    QVERIFY(clock.elapsed() < kRefuseBindsMs); // else the refusal above proved nothing

    // Waits out the rest of the period: if 300 ms have passed, 2000 - 300 + 50 = 1750 ms. The
    // extra 50 ms cover the delay between starting the clock and the simulator starting its
    // period. The check above keeps the result positive.
    QTest::qWait(kRefuseBindsMs - int(clock.elapsed()) + 50);
    Link later;
    QVERIFY(later.Connect(m_smsc.port()));
    const auto bound = later.Bind(BindMode::Transceiver);
    QVERIFY(bound);
    QCOMPARE(StatusName(bound->status), StatusName(status::ESME_ROK));
}

// The name is a path without an extension; the TLS test then finds the pair as name.crt and
// name.key in the suite's directory.
bool tst_Smsc::MakeCertificate(const QString& name, QString* why)
{
    return MakeTestCertificate(m_dir.filePath(name), why);
}

void tst_Smsc::tls_data()
{
    QTest::addColumn<QString>("ca");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("the server's own certificate") << QStringLiteral("server") << true;
    // This certificate is made the same way but is not the one the server shows, so the handshake
    // has to fail on trust alone.
    QTest::newRow("another CA") << QStringLiteral("other") << false;
}

void tst_Smsc::tls()
{
    QFETCH(QString, ca);
    QFETCH(bool, trusted);
    if (!QSslSocket::supportsSsl())
        QFAIL("Qt has no TLS backend here");

    if (!m_secure) {
        m_secure = std::make_unique<Simulator>(); // one TLS simulator for both rows
        QString why;
        if (!MakeCertificate(QStringLiteral("server"), &why) || !MakeCertificate(QStringLiteral("other"), &why))
            QFAIL(qPrintable(why));
        QDir(m_dir.path()).mkdir(QStringLiteral("tls"));
        // The second simulator gets a directory of its own, as the plain one was started in the
        // parent and is still running.
        why = m_secure->Start(m_dir.filePath(QStringLiteral("tls")),
            { QStringLiteral("--tls-key"), m_dir.filePath(QStringLiteral("server.key")), QStringLiteral("--tls-cert"),
                m_dir.filePath(QStringLiteral("server.crt")) });
        if (!why.isEmpty())
            QFAIL(qPrintable(why));
    }

    auto socket = std::make_unique<QSslSocket>();
    // Link takes the socket over as a plain QTcpSocket, so this pointer is kept for the TLS calls.
    // It is valid as long as link is.
    QSslSocket* ssl = socket.get();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Replaces the system's CA list instead of adding to it, so the certificate of this row is the
    // only one trusted.
    config.setCaCertificates(QSslCertificate::fromPath(m_dir.filePath(ca + QStringLiteral(".crt"))));
    // fromPath gives an empty list for a file it cannot find, and with no CA at all the untrusted
    // row would fail its handshake without testing anything.
    QVERIFY(!config.caCertificates().isEmpty());
    ssl->setSslConfiguration(config);
    QList<QSslError> errors;
    // Only records the errors: as ignoreSslErrors is not called, any of them ends the handshake.
    // The list is declared before link, so it outlives the socket that reports into it.
    connect(ssl, &QSslSocket::sslErrors, this, [&](const QList<QSslError>& e) { errors += e; });
    Link link(std::move(socket));
    // The address is also checked against the names in the certificate, so the trusted row, which
    // allows no errors, needs a certificate made for 127.0.0.1.
    ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_secure->port());
    const bool encrypted = ssl->waitForEncrypted(kReplyTimeoutMs);
    QCOMPARE(encrypted, trusted);
    if (!trusted) {
        QVERIFY2(!errors.isEmpty(), "the handshake failed for another reason than verification");
        // An unknown issuer is reported under either code, depending on how the chain is examined.
        QVERIFY(errors.front().error() == QSslError::SelfSignedCertificate
            || errors.front().error() == QSslError::UnableToGetLocalIssuerCertificate);
        return;
    }
    QVERIFY(errors.isEmpty());
    // From here on the link works as it does over plain TCP: QSslSocket gives decrypted bytes
    // through the same readyRead and readAll.
    const auto bound = link.Bind(BindMode::Transceiver);
    QVERIFY2(bound, "no bind response over TLS");
    QCOMPARE(StatusName(bound->status), StatusName(status::ESME_ROK));
    const auto resp = link.Submit(Latin());
    QVERIFY(resp && resp->status == status::ESME_ROK);
}

// Makes a QCoreApplication without a GUI, which supplies the event loop that the sockets and waits
// need.
QTEST_GUILESS_MAIN(tst_Smsc)
#include "tst_smsc.moc"
