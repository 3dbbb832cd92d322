// The SMPP codec without a link: framing, every PDU decoded and encoded, statuses, addresses, text coding and
// parts, delivery receipts.
#include "delivery/numbering.h"
#include "smpp/decodeany.h"
#include "smpp/outgoing.h"
#include "smpp/pdu.h"
#include "smpp/receipt.h"
#include "smpp/status.h"
#include "smpp/text.h"

#include "requests.h"

#include "core/qtprotocol.h"

#include <QRandomGenerator>
#include <QTest>

using namespace smpp;

// QTest columns carry these types through QVariant, so each type that addColumn names and QFETCH
// reads back has to be a metatype. The macro specialises a template, so it has to stand at global
// scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(smpp::Body)
Q_DECLARE_METATYPE(smpp::Fault)
Q_DECLARE_METATYPE(smpp::StatusClass)
Q_DECLARE_METATYPE(smpp::ShortMessage)
Q_DECLARE_METATYPE(smpp::Outcome)
Q_DECLARE_METATYPE(smpp::Pdu)

namespace {

// Hex with spaces and field comments between the digits; fromHex skips what is not a digit.
QByteArray Hex(const char* hex) { return QByteArray::fromHex(hex); }

// A C-octet string as it lies on the wire. QByteArray(s) stops at the first NUL, so the terminator
// has to be added by hand, and s cannot carry a NUL of its own.
QByteArray Cstr(const char* s) { return QByteArray(s) + '\0'; }

// A receipt for message "0A1B2C" as an SMSC writes it, byte by byte.
QByteArray ReceiptBytes()
{
    // The length adds up as 16 header octets, 36 fixed and terminated fields up to and including
    // sm_length, 22 of text, then TLVs of 11, 5 and 7: 97 in all. A change to any field has to be
    // carried into command_length, kReceiptMandatoryEnd and the offsets in
    // refusesEveryTruncatedDeliverSm.
    return Hex("00000061" // command_length 97
               "00000005" // deliver_sm
               "00000000" // command_status
               "0000002A" // sequence_number 42
               "00" // service_type ""
               "01 01" // source_addr_ton international, source_addr_npi ISDN
               "3739313233343536373839 00" // source_addr "79123456789"
               "05 00" // dest_addr_ton alphanumeric, dest_addr_npi unknown
               "546172 76696E676F 00" // destination_addr "Tarvingo"
               "04" // esm_class: SMSC delivery receipt
               "00 00" // protocol_id, priority_flag
               "00 00" // schedule_delivery_time "", validity_period ""
               "00 00" // registered_delivery, replace_if_present_flag
               "00 00" // data_coding default, sm_default_msg_id
               "16") // sm_length 22
        + "id:0A1B2C stat:DELIVRD" // short_message
        + Hex("001E 0007 304131423243 00" // receipted_message_id "0A1B2C"
              "0427 0001 02" // message_state DELIVERED
              "0423 0003 03 0000"); // network_error_code GSM, 0
}

// The decoded counterpart of ReceiptBytes, written by hand so that decoding is checked against
// something other than the codec itself. The two have to change together. Fields not set here keep
// their defaults, which the comparison takes to match the zero octets of the bytes. The TLV values
// are raw, so the message id keeps its closing NUL.
DeliverSm ReceiptValue()
{
    DeliverSm d;
    d.source = { 1, 1, "79123456789" };
    d.destination = { 5, 0, "Tarvingo" };
    d.esmClass = 0x04;
    d.shortMessage = "id:0A1B2C stat:DELIVRD";
    d.tlvs = { Tlv { 0x001E, Cstr("0A1B2C") }, Tlv { 0x0427, Hex("02") }, Tlv { 0x0423, Hex("030000") } };
    return d;
}

// The mandatory fields of ReceiptBytes end here; the TLVs follow.
constexpr int kReceiptMandatoryEnd = 16 + 58;

// Sets only what ParseReceipt is tested on: the receipt flag, the text and the TLVs. Addresses
// stay at their defaults, as these rows never go through the encoder.
ShortMessage ReceiptOf(const QByteArray& text, const QList<Tlv>& tlvs = {})
{
    ShortMessage d;
    d.esmClass = kEsmDeliveryReceipt;
    d.shortMessage = text;
    d.tlvs = tlvs;
    return d;
}

QString Repeat(QStringView s, int n) { return s.toString().repeated(n); }

} // namespace

// QTest runs the private slots in the order declared. A slot named like a test with _data added is
// not a test itself: it fills the table, and the test of that name then runs once for each row.
class tst_Smpp : public QObject {
    Q_OBJECT

private slots:
    void framesAtEveryCut();
    void refusesFraming_data();
    void refusesFraming();
    void decodesWhatAnSmscSends_data();
    void decodesWhatAnSmscSends();
    void encodesBindAsLaidOut();
    void roundTrips_data();
    void roundTrips();
    void refusesMalformed_data();
    void refusesMalformed();
    void refusesEveryTruncatedDeliverSm();
    void refusesUnencodable();
    void classifiesStatus_data();
    void classifiesStatus();
    void mapsRecipient_data();
    void mapsRecipient();
    void mapsSender_data();
    void mapsSender();
    void splitsText_data();
    void splitsText();
    void refusesMoreThanTheHeaderCounts();
    void cyrillicRequestInThreeParts();
    void parsesReceipts_data();
    void parsesReceipts();
    void decodeAnyOnAnyBytes();
};

// Feeds three PDUs in two pieces, cut at each possible place, and expects the same list every
// time. The stream is 16 + 97 + 20 = 133 octets, so 134 cuts are tried, the first and last of them
// with one empty piece. A cut may fall inside the length field, inside a body or between PDUs.
void tst_Smpp::framesAtEveryCut()
{
    const QByteArray stream = EncodeEnquireLink(7) + ReceiptBytes() + EncodeSubmitSmResp(8, 0, "abc").value();
    const QList<Pdu> expected { Pdu { command::kEnquireLink, 0, 7, {} }, ParsePdu(ReceiptBytes()).value(),
        Pdu { command::kSubmitSmResp, 0, 8, Cstr("abc") } };

    // The bound is inclusive so that the whole stream in the first call, followed by nothing, is
    // tried as well. A fresh splitter for each cut keeps the leftovers of one round out of the
    // next.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        StreamSplitter splitter;
        QList<Pdu> got = splitter.Feed(stream.first(cut));
        got += splitter.Feed(stream.sliced(cut));
        QCOMPARE(got, expected);
        QCOMPARE(splitter.pending(), 0);
        QVERIFY(!splitter.error());
    }

    // One octet a call is the finest splitting there is. The view covers a loop variable that is
    // overwritten on the next turn, so this holds only if Feed keeps its own copy of an unfinished
    // PDU.
    StreamSplitter bytewise;
    QList<Pdu> got;
    for (char c : stream)
        got += bytewise.Feed(QByteArrayView(&c, 1));
    QCOMPARE(got, expected);
}

void tst_Smpp::refusesFraming_data()
{
    // The rows hold raw streams, so the splitter sees the bad length just as it would arrive.
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("before"); // whole PDUs ahead of the fault
    QTest::addColumn<Fault>("fault");

    QTest::newRow("length 0") << Hex("00000000 00000015 00000000 00000001") << 0 << Fault::LengthBelowHeader;
    QTest::newRow("length 15") << Hex("0000000F 00000015 00000000 00000001") << 0 << Fault::LengthBelowHeader;
    // Refused on its first four octets, before the rest could be waited for.
    QTest::newRow("length over the maximum") << Hex("00010001") << 0 << Fault::LengthOverMax;
    QTest::newRow("length 0xFFFFFFFF") << Hex("FFFFFFFF") << 0 << Fault::LengthOverMax;
    // Plus binds tighter than the stream operator, so all three pieces make up the first column.
    // The enquire_link with sequence 3 is well formed, yet only the one ahead of the fault may
    // come out.
    QTest::newRow("a good PDU, then length 15") << EncodeEnquireLink(1) + Hex("0000000F 00000015 00000000 00000002")
            + EncodeEnquireLink(3) << 1 << Fault::LengthBelowHeader;
}

void tst_Smpp::refusesFraming()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, before);
    QFETCH(Fault, fault);

    StreamSplitter splitter;
    // Feed hands over the PDUs that were whole before the fault in the same call that meets it, so
    // the count and the error are both checked after a single call.
    QCOMPARE(splitter.Feed(stream).size(), before);
    // QVERIFY leaves the function on failure, so the dereference on the next line is reached only
    // when there is an error to read.
    QVERIFY(splitter.error());
    QCOMPARE(splitter.error()->fault, fault);
    // Nothing after a framing fault can be trusted to start a PDU.
    QVERIFY(splitter.Feed(EncodeEnquireLink(9)).isEmpty());
}

// Responses and requests as fixed bytes, each with the status, the sequence and the body expected
// of it. Since no encoder of ours makes the PDUs with literal hex, a mistake shared by encoder and
// decoder cannot hide here as it could in roundTrips.
void tst_Smpp::decodesWhatAnSmscSends_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint32>("status");
    QTest::addColumn<quint32>("sequence");
    QTest::addColumn<Body>("body");

    // 26 octets: 16 of header, 5 for "SMSC" with its NUL, 5 for the TLV. The interface version is
    // optional in the result, and the next row shows it absent when the TLV is.
    QTest::newRow("bind_transceiver_resp with sc_interface_version")
        << Hex("0000001A" // command_length 26
               "80000009" // bind_transceiver_resp
               "00000000" // ESME_ROK
               "00000001" // sequence_number
               "534D5343 00" // system_id "SMSC"
               "0210 0001 34") // sc_interface_version 3.4
        << 0u << 1u << Body { BindResp { BindMode::Transceiver, "SMSC", 0x34 } };
    QTest::newRow("bind_transmitter_resp without TLV")
        << Hex("00000015 80000002 00000000 00000002"
               "534D5343 00") // system_id "SMSC"
        << 0u << 2u << Body { BindResp { BindMode::Transmitter, "SMSC", std::nullopt } };
    // A refused bind may come as a bare header. With a non-zero status the missing system_id reads
    // as empty; the same empty body with status 0 is an error, as refusesMalformed_data shows.
    QTest::newRow("bind_receiver_resp refused, no body") << Hex(
        "00000010 80000001"
        "0000000E" // ESME_RINVPASWD
        "00000003") << status::ESME_RINVPASWD << 3u << Body { BindResp { BindMode::Receiver, "", std::nullopt } };
    QTest::newRow("submit_sm_resp") << Hex("00000019 80000004 00000000 00000004"
                                           "3030304131423243 00") // message_id "000A1B2C"
                                    << 0u << 4u << Body { SubmitSmResp { "000A1B2C" } };
    // The same leniency for submit_sm_resp: a non-zero status allows the body to be left out, and
    // the message id is then empty.
    QTest::newRow("submit_sm_resp throttled, no body") << Hex("00000010 80000004"
                                                              "00000058" // ESME_RTHROTTLED
                                                              "00000005")
                                                       << status::ESME_RTHROTTLED << 5u << Body { SubmitSmResp {} };
    QTest::newRow("deliver_sm receipt with TLVs") << ReceiptBytes() << 0u << 42u << Body { ReceiptValue() };
    QTest::newRow("enquire_link") << Hex("00000010 00000015 00000000 00000006") << 0u << 6u << Body { EnquireLink {} };
    QTest::newRow("enquire_link_resp") << Hex("00000010 80000015 00000000 00000007") << 0u << 7u
                                       << Body { EnquireLinkResp {} };
    QTest::newRow("unbind") << Hex("00000010 00000006 00000000 00000008") << 0u << 8u << Body { Unbind {} };
    QTest::newRow("unbind_resp") << Hex("00000010 80000006 00000000 00000009") << 0u << 9u << Body { UnbindResp {} };
    QTest::newRow("generic_nack") << Hex("00000010 80000000 00000003 0000000A") << status::ESME_RINVCMDID << 10u
                                  << Body { GenericNack {} };
    // A command the codec has no type for is not a decoding error. The result keeps its id and the
    // four body octets are not interpreted, so a caller still has the id and the sequence to
    // answer with.
    QTest::newRow("unknown request: data_sm")
        << Hex("00000014 00000103 00000000 0000000B DEADBEEF") << 0u << 11u << Body { UnknownCommand { 0x103 } };
    // The top bit of the command id marks a response: 0x80000103 answers 0x103. It is kept in
    // UnknownCommand, so unknown requests and unknown responses can be told apart.
    QTest::newRow("unknown response") << Hex("00000010 80000103 00000000 0000000C") << 0u << 12u
                                      << Body { UnknownCommand { 0x80000103 } };
}

void tst_Smpp::decodesWhatAnSmscSends()
{
    QFETCH(QByteArray, bytes);
    QFETCH(quint32, status);
    QFETCH(quint32, sequence);
    QFETCH(Body, body);

    const Result<Pdu> pdu = ParsePdu(bytes);
    // QVERIFY2 can evaluate its message even when the check holds, so error() is asked for only
    // when there is one.
    QVERIFY2(pdu, pdu ? "" : qPrintable(pdu.error().Text()));
    QCOMPARE(pdu->status, status);
    QCOMPARE(pdu->sequence, sequence);
    const Result<Body> decoded = Decode(pdu.value());
    QVERIFY2(decoded, decoded ? "" : qPrintable(decoded.error().Text()));
    // The index goes first because QCOMPARE prints both numbers, which tells a body of the wrong
    // kind from one with a wrong field. The equality after it can only say that the two differ.
    QCOMPARE(decoded.value().index(), body.index());
    QVERIFY(decoded.value() == body);
}

// Checks the encoder against fixed bytes, which roundTrips cannot do: two fields swapped in both
// encoder and decoder would pass there and fail here. The length is 16 + 9 + 7 + 1 + 1 + 2 + 1 =
// 37, the strings counted with their NULs.
void tst_Smpp::encodesBindAsLaidOut()
{
    Bind bind { BindMode::Transceiver, "tarvingo", "s3cret", "", 0x34, 1, 1, "" };
    QCOMPARE(EncodeBind(1, bind).value(),
        Hex("00000025" // command_length 37
            "00000009" // bind_transceiver
            "00000000 00000001" // command_status, sequence_number
            "74617276696E676F 00" // system_id "tarvingo"
            "733363726574 00" // password "s3cret"
            "00" // system_type ""
            "34" // interface_version 3.4
            "01 01" // addr_ton, addr_npi
            "00")); // address_range ""
}

void tst_Smpp::roundTrips_data()
{
    QTest::addColumn<QByteArray>("encoded");
    // Only commandId, status and sequence are compared from this column; the body is checked
    // through the decoded value instead.
    QTest::addColumn<Pdu>("header"); // its body left empty
    QTest::addColumn<Body>("body");

    // Every string is non-empty and they all differ, so a field read in the place of another shows
    // up.
    const Bind bind { BindMode::Transceiver, "tarvingo", "pw", "relay", 0x34, 1, 1, "79*" };
    // The three modes share one body layout and differ in the command id, so the mode that comes
    // back can only have been taken from the id.
    for (BindMode mode : { BindMode::Transceiver, BindMode::Transmitter, BindMode::Receiver }) {
        Bind b = bind;
        b.mode = mode;
        QTest::addRow("bind mode %d", int(mode))
            << EncodeBind(11, b).value() << Pdu { BindCommand(mode), 0, 11, {} } << Body { b };
    }
    const BindResp resp { BindMode::Receiver, "SMSC", 0x34 };
    QTest::newRow("bind_resp") << EncodeBindResp(12, 0, resp).value() << Pdu { command::kBindReceiverResp, 0, 12, {} }
                               << Body { resp };

    SubmitSm submit;
    submit.serviceType = "CMT";
    submit.source = { 5, 0, "Tarvingo" };
    submit.destination = { 1, 1, "79123456789" };
    submit.esmClass = kEsmUdhi;
    submit.registeredDelivery = 1;
    submit.dataCoding = 8;
    // Six octets of header, then the units 0000 and 041F. short_message is counted by sm_length
    // and not ended by a NUL, so the zero octets have to come back untouched.
    submit.shortMessage = Hex("050003 2A 02 01 0000 041F"); // a header and NUL octets in the text
    QTest::newRow("submit_sm") << EncodeSubmitSm(13, submit).value() << Pdu { command::kSubmitSm, 0, 13, {} }
                               << Body { submit };
    // The longest values that still encode. kMaxAddress and kMaxMessageId count the closing NUL,
    // hence one less of text, while kMaxShortMessage is a plain count. refusesUnencodable goes one
    // octet further in each.
    SubmitSm longest = submit;
    longest.shortMessage = QByteArray(kMaxShortMessage, 'x');
    longest.destination.address = QByteArray(kMaxAddress - 1, '7');
    QTest::newRow("submit_sm at its maxima")
        << EncodeSubmitSm(14, longest).value() << Pdu { command::kSubmitSm, 0, 14, {} } << Body { longest };
    QTest::newRow("deliver_sm") << EncodeDeliverSm(15, ReceiptValue()).value() << Pdu { command::kDeliverSm, 0, 15, {} }
                                << Body { ReceiptValue() };
    QTest::newRow("submit_sm_resp") << EncodeSubmitSmResp(16, 0, QByteArray(kMaxMessageId - 1, 'f')).value()
                                    << Pdu { command::kSubmitSmResp, 0, 16, {} }
                                    << Body { SubmitSmResp { QByteArray(kMaxMessageId - 1, 'f') } };
    // Called without a status, the encoder writes 0, as the header column expects; the next row
    // passes one to refuse the message.
    QTest::newRow("deliver_sm_resp") << EncodeDeliverSmResp(17) << Pdu { command::kDeliverSmResp, 0, 17, {} }
                                     << Body { DeliverSmResp {} };
    QTest::newRow("deliver_sm_resp refusing")
        << EncodeDeliverSmResp(18, status::ESME_RX_T_APPN)
        << Pdu { command::kDeliverSmResp, status::ESME_RX_T_APPN, 18, {} } << Body { DeliverSmResp {} };
    QTest::newRow("enquire_link") << EncodeEnquireLink(19) << Pdu { command::kEnquireLink, 0, 19, {} }
                                  << Body { EnquireLink {} };
    QTest::newRow("enquire_link_resp") << EncodeEnquireLinkResp(20) << Pdu { command::kEnquireLinkResp, 0, 20, {} }
                                       << Body { EnquireLinkResp {} };
    QTest::newRow("unbind") << EncodeUnbind(21) << Pdu { command::kUnbind, 0, 21, {} } << Body { Unbind {} };
    QTest::newRow("unbind_resp") << EncodeUnbindResp(22) << Pdu { command::kUnbindResp, 0, 22, {} }
                                 << Body { UnbindResp {} };
    // Also takes the sequence to the largest value allowed, where the other rows use small
    // numbers.
    QTest::newRow("generic_nack") << EncodeGenericNack(kMaxSequence, status::ESME_RINVCMDID)
                                  << Pdu { command::kGenericNack, status::ESME_RINVCMDID, kMaxSequence, {} }
                                  << Body { GenericNack {} };
}

// The encoded bytes go through StreamSplitter and not straight into Decode, so command_length is
// tested too: a length larger than the PDU would leave it pending and give an empty list.
void tst_Smpp::roundTrips()
{
    QFETCH(QByteArray, encoded);
    QFETCH(Pdu, header);
    QFETCH(Body, body);

    StreamSplitter splitter;
    const QList<Pdu> pdus = splitter.Feed(encoded);
    // Has to hold before pdus[0] is touched; on failure the function returns here.
    QCOMPARE(pdus.size(), 1);
    QCOMPARE(pdus[0].commandId, header.commandId);
    QCOMPARE(pdus[0].status, header.status);
    QCOMPARE(pdus[0].sequence, header.sequence);
    const Result<Body> decoded = Decode(pdus[0]);
    QVERIFY2(decoded, decoded ? "" : qPrintable(decoded.error().Text()));
    QCOMPARE(decoded.value().index(), body.index());
    QVERIFY(decoded.value() == body);
}

// The Pdu values are built directly, without a header or framing, so each fault comes from Decode
// alone. The rows keep two cases apart: Unterminated when the field's limit is used up with no
// NUL, TooShort when the body ends first.
void tst_Smpp::refusesMalformed_data()
{
    QTest::addColumn<Pdu>("pdu");
    QTest::addColumn<Fault>("fault");

    const quint32 bindResp = command::kBindTransceiverResp;
    // The NUL stands at the 17th octet, one past what system_id may take. The _qba literal keeps
    // that NUL, where a QByteArray made from a plain C string would drop it and the fault would
    // become TooShort.
    QTest::newRow("system_id without NUL in 16 octets")
        << Pdu { bindResp, 0, 1, "ABCDEFGHIJKLMNOP\0"_qba } << Fault::Unterminated;
    QTest::newRow("system_id cut by the end of the body") << Pdu { bindResp, 0, 1, "SMSC" } << Fault::TooShort;
    QTest::newRow("empty body on success") << Pdu { bindResp, 0, 1, {} } << Fault::TooShort;
    // The TLV announces five octets and the body has one left. The next row cuts the TLV inside
    // its own four-octet header, and both count as an overrun.
    QTest::newRow("TLV value past the body")
        << Pdu { bindResp, 0, 1, Cstr("SMSC") + Hex("0210 0005 34") } << Fault::TlvOverrun;
    QTest::newRow("TLV header cut") << Pdu { bindResp, 0, 1, Cstr("SMSC") + Hex("0210 00") } << Fault::TlvOverrun;
    // Here the TLV fits in the body, but its value has to be exactly one octet. A known tag with a
    // wrong size is refused, not ignored.
    QTest::newRow("sc_interface_version of two octets")
        << Pdu { bindResp, 0, 1, Cstr("SMSC") + Hex("0210 0002 3400") } << Fault::BadTlvLength;
    QTest::newRow("message_id without NUL in 65 octets")
        << Pdu { command::kSubmitSmResp, 0, 1, QByteArray(kMaxMessageId, 'a') + '\0' } << Fault::Unterminated;
    QTest::newRow("message_id cut") << Pdu { command::kSubmitSmResp, 0, 1, "abc" } << Fault::TooShort;

    const QByteArray receipt = ParsePdu(ReceiptBytes()).value().body;
    // The offset of the sm_length octet within the body: 74 - 16 for the header, - 22 for the
    // text, - 1 for the octet itself, which is 35. The rows below keep what comes before it and
    // write their own length and text.
    const qsizetype smLength = kReceiptMandatoryEnd - 16 - 22 - 1;
    QByteArray longSm = receipt.first(smLength);
    // All 255 octets of text are really there, so the refusal can only come from the value of
    // sm_length and not from a body that is too short.
    longSm.append(char(0xFF)).append(QByteArray(255, 'x'));
    QTest::newRow("sm_length 255") << Pdu { command::kDeliverSm, 0, 1, longSm } << Fault::BadValue;
    QByteArray pastSm = receipt.first(smLength);
    // Announces 30 octets and supplies four. The length itself is within range, so this tests the
    // bound against the body.
    pastSm.append(char(30)).append("id:1");
    QTest::newRow("short_message past the body") << Pdu { command::kDeliverSm, 0, 1, pastSm } << Fault::TooShort;
    QByteArray twoOctetState = receipt.first(kReceiptMandatoryEnd - 16) + Hex("0427 0002 0200");
    QTest::newRow("message_state of two octets")
        << Pdu { command::kDeliverSm, 0, 1, twoOctetState } << Fault::BadTlvLength;
    // The length 4 covers "A", NUL, "B", NUL. The last NUL is the proper terminator; the one
    // inside is refused, so an id is never silently cut to "A".
    QByteArray nulInId = receipt.first(kReceiptMandatoryEnd - 16) + Hex("001E 0004 41004200");
    QTest::newRow("receipted_message_id with a NUL inside")
        << Pdu { command::kDeliverSm, 0, 1, nulInId } << Fault::BadTlvLength;
    QTest::newRow("enquire_link with a body") << Pdu { command::kEnquireLink, 0, 1, "x" } << Fault::TrailingBytes;
    QTest::newRow("generic_nack with a body") << Pdu { command::kGenericNack, 0, 1, "x" } << Fault::TrailingBytes;
}

void tst_Smpp::refusesMalformed()
{
    QFETCH(Pdu, pdu);
    QFETCH(Fault, fault);

    const Result<Body> decoded = Decode(pdu);
    // Must come before error() is read, which has a meaning only when decoding failed.
    QVERIFY(!decoded);
    QCOMPARE(decoded.error().fault, fault);
    QVERIFY(!decoded.error().Text().isEmpty());
}

// Cuts the receipt body after each octet from 0 to 80. Because TLVs are optional, a body that ends
// exactly where one could start is whole: after the mandatory fields at 58, after the first TLV at
// 69 and after the second at 74. All other cuts have to be refused.
void tst_Smpp::refusesEveryTruncatedDeliverSm()
{
    const Pdu whole = ParsePdu(ReceiptBytes()).value();
    for (qsizetype cut = 0; cut < whole.body.size(); ++cut) {
        Pdu pdu = whole;
        pdu.body.truncate(cut);
        const bool atTlvBoundary = cut == kReceiptMandatoryEnd - 16 || cut == kReceiptMandatoryEnd - 16 + 11
            || cut == kReceiptMandatoryEnd - 16 + 16;
        // The two sides are compared as booleans, so the test fails both when a broken body is
        // accepted and when a whole one is refused. The message is the cut that failed.
        QVERIFY2(bool(DecodeDeliverSm(pdu)) == atTlvBoundary, qPrintable(QString::number(cut)));
    }
}

// Values the wire format cannot hold are refused by the encoder, never shortened, and the error
// names the field. The lengths are one past the limit for the rows that use the k constants, and
// 11 characters for the password.
void tst_Smpp::refusesUnencodable()
{
    const QByteArray secret = "supersecret";
    const Bind bind { BindMode::Transceiver, "tarvingo", "pw", "", 0x34, 0, 0, "" };
    Bind longId = bind;
    longId.systemId = QByteArray(kMaxSystemId, 's');
    Bind longPassword = bind;
    longPassword.password = secret;
    Bind nulPassword = bind;
    // Written with _qba so that the NUL stays inside the value. Sent as it is, the field would end
    // after "super" at the receiver.
    nulPassword.password = "super\0secret"_qba;
    SubmitSm longText;
    longText.shortMessage = QByteArray(kMaxShortMessage + 1, 'x');
    SubmitSm longDestination;
    longDestination.destination.address = QByteArray(kMaxAddress, '7');

    // The encoders run while the table is being filled, and each row keeps its result. A failed
    // check returns from the whole function, so the cases after it are not tried in that run.
    struct Case {
        const char* name;
        Result<QByteArray> encoded;
        Fault fault;
        QByteArray field;
    };
    const Case cases[] {
        { "system_id of 16", EncodeBind(1, longId), Fault::TooLong, "system_id" },
        { "password of 11", EncodeBind(1, longPassword), Fault::TooLong, "password" },
        { "password with a NUL", EncodeBind(1, nulPassword), Fault::BadValue, "password" },
        { "short_message of 255", EncodeSubmitSm(1, longText), Fault::TooLong, "short_message" },
        { "destination_addr of 21", EncodeSubmitSm(1, longDestination), Fault::TooLong, "destination_addr" },
        { "message_id of 65", EncodeSubmitSmResp(1, 0, QByteArray(kMaxMessageId, 'f')), Fault::TooLong, "message_id" },
    };
    for (const Case& c : cases) {
        QVERIFY2(!c.encoded, c.name);
        QCOMPARE(c.encoded.error().fault, c.fault);
        QCOMPARE(c.encoded.error().field, c.field);
        // Error texts may end up in logs, so the password must not be in them. The second check
        // looks for "super" alone: it also catches the value with the NUL, which a message could
        // show only up to that point.
        QVERIFY(!c.encoded.error().Text().contains(QString::fromLatin1(secret)));
        QVERIFY(!c.encoded.error().Text().contains(QStringLiteral("super")));
    }
}

void tst_Smpp::classifiesStatus_data()
{
    // The row tags are data too: classifiesStatus compares them with StatusName, so a tag that
    // starts with ESME_ has to be the constant's exact name.
    QTest::addColumn<quint32>("status");
    QTest::addColumn<StatusClass>("kind");

    using namespace status;
    QTest::newRow("ESME_ROK") << ESME_ROK << StatusClass::Ok;
    QTest::newRow("ESME_RTHROTTLED") << ESME_RTHROTTLED << StatusClass::Temporary;
    QTest::newRow("ESME_RMSGQFUL") << ESME_RMSGQFUL << StatusClass::Temporary;
    QTest::newRow("ESME_RSYSERR") << ESME_RSYSERR << StatusClass::Temporary;
    QTest::newRow("ESME_RX_T_APPN") << ESME_RX_T_APPN << StatusClass::Temporary;
    // A wrong bind state tells of the session and not of the message, so it is classed with the
    // temporary refusals, unlike a bad address or length.
    QTest::newRow("ESME_RINVBNDSTS") << ESME_RINVBNDSTS << StatusClass::Temporary;
    QTest::newRow("ESME_RINVDSTADR") << ESME_RINVDSTADR << StatusClass::Permanent;
    QTest::newRow("ESME_RINVSRCADR") << ESME_RINVSRCADR << StatusClass::Permanent;
    QTest::newRow("ESME_RSUBMITFAIL") << ESME_RSUBMITFAIL << StatusClass::Permanent;
    QTest::newRow("ESME_RINVMSGLEN") << ESME_RINVMSGLEN << StatusClass::Permanent;
    QTest::newRow("ESME_RINVPASWD") << ESME_RINVPASWD << StatusClass::Permanent;
    // A code without a name of its own falls into Permanent, so an unfamiliar refusal is not
    // classed as one that may pass.
    QTest::newRow("vendor code 0x401") << 0x401u << StatusClass::Permanent;
}

void tst_Smpp::classifiesStatus()
{
    QFETCH(quint32, status);
    QFETCH(StatusClass, kind);

    QCOMPARE(Classify(status), kind);
    const QByteArray name = QTest::currentDataTag();
    // Codes without a name are written as 0x and eight hex digits. The expected text is fixed for
    // 0x401, so another row whose tag does not start with ESME_ needs this line changed as well.
    QCOMPARE(StatusName(status), name.startsWith("ESME_") ? name : "0x00000401"_qba);
}

void tst_Smpp::mapsRecipient_data()
{
    QTest::addColumn<QByteArray>("recipient");
    QTest::addColumn<QByteArray>("address"); // empty: refused

    // The leading 8 becomes 7 and the rest stays: 89123456789 gives 79123456789. What is accepted
    // is 11 digits that start with 89.
    QTest::newRow("89 and nine digits") << "89123456789"_qba
                                        << "79123456789"_qba;
    QTest::newRow("all zeros after 89") << "89000000000"_qba
                                        << "79000000000"_qba;
    // This row, the space, the international form and the plus all have 11 characters, so none of
    // them can be refused for length: each tests the digits or the prefix alone.
    QTest::newRow("a letter, as the client lets through") << "8912345678a"_qba << QByteArray();
    QTest::newRow("a space inside") << "89123 56789"_qba << QByteArray();
    QTest::newRow("already international") << "79123456789"_qba << QByteArray();
    QTest::newRow("with a plus") << "+7912345678"_qba << QByteArray();
    QTest::newRow("ten digits") << "8912345678"_qba << QByteArray();
    QTest::newRow("twelve digits") << "891234567890"_qba << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void tst_Smpp::mapsRecipient()
{
    QFETCH(QByteArray, recipient);
    QFETCH(QByteArray, address);

    const Result<Address> got = DestinationFromRecipient(recipient);
    QCOMPARE(got.ok(), !address.isEmpty());
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    if (got)
        QCOMPARE(got.value(), (Address { ton::kInternational, npi::kIsdn, address }));
}

void tst_Smpp::mapsSender_data()
{
    QTest::addColumn<QByteArray>("sender");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint8>("ton");
    QTest::addColumn<quint8>("npi");

    // Digits alone are a number of up to 15; anything else has to be a name of letters and digits,
    // at most 11 long. The length rule depends on the kind: 15 digits pass although a name of 12
    // does not.
    QTest::newRow("digits") << "79001234567"_qba << true << ton::kInternational << npi::kIsdn;
    QTest::newRow("15 digits") << "123456789012345"_qba << true << ton::kInternational << npi::kIsdn;
    // Too long for a number, and not taken for a name either. On refused rows the two zeros are
    // fillers that mapsSender does not read.
    QTest::newRow("16 digits") << "1234567890123456"_qba << false << quint8(0) << quint8(0);
    QTest::newRow("name") << "Tarvingo"_qba << true << ton::kAlphanumeric << npi::kUnknown;
    QTest::newRow("name with digits, 11") << "Tarvingo123"_qba << true << ton::kAlphanumeric << npi::kUnknown;
    QTest::newRow("name of 12") << "Tarvingo1234"_qba << false << quint8(0) << quint8(0);
    QTest::newRow("plus and digits") << "+79001234567"_qba << false << quint8(0) << quint8(0);
    QTest::newRow("name with a space") << "Tar vingo"_qba << false << quint8(0) << quint8(0);
    QTest::newRow("empty") << QByteArray() << false << quint8(0) << quint8(0);
}

void tst_Smpp::mapsSender()
{
    QFETCH(QByteArray, sender);
    QFETCH(bool, ok);
    // QFETCH names the variable after the column, so ton and npi in this function are the row's
    // values, not the scopes whose constants filled them.
    QFETCH(quint8, ton);
    QFETCH(quint8, npi);

    const Result<Address> got = SourceFromSender(sender);
    QCOMPARE(got.ok(), ok);
    // The sender comes back unchanged as the address, unlike a recipient, whose first digit is
    // rewritten.
    if (got)
        QCOMPARE(got.value(), (Address { ton, npi, sender }));
}

// A single message holds 160 septets or 70 UCS-2 units. Once there are several, the header takes
// room in each part and leaves 153 septets or 67 units, which is why 161 septets split into 153
// and 8 and not into 160 and 1.
void tst_Smpp::splitsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint8>("dataCoding");
    QTest::addColumn<int>("septets"); // -1: not GSM
    QTest::addColumn<QList<int>>("units"); // septets or UCS-2 units in each part, its header left out

    const QString ya = QStringLiteral("Я");
    const QString smile = QStringLiteral("\U0001F600"); // a surrogate pair
    QTest::newRow("160 septets, one part") << Repeat(u"a", 160) << coding::kGsm << 160 << QList { 160 };
    QTest::newRow("161 septets, two parts") << Repeat(u"a", 161) << coding::kGsm << 161 << QList { 153, 8 };
    // The euro sign takes two septets, an escape and a code, so 158 + 2 still fits in one message.
    // With 159 letters the total is 161 and a second part is needed: 153, then 6 letters and the
    // pair.
    QTest::newRow("158 and an extension character is 160")
        << Repeat(u"a", 158) + QStringLiteral("€") << coding::kGsm << 160 << QList { 160 };
    QTest::newRow("159 and an extension character is 161")
        << Repeat(u"a", 159) + QStringLiteral("€") << coding::kGsm << 161 << QList { 153, 8 };
    // After 152 letters one septet is free in the part and the bracket needs two. It moves on
    // whole, so the first part stays one short at 152 and the second holds 2 + 10 = 12. The total
    // is still 164.
    QTest::newRow("extension character at the part boundary goes whole to the next")
        << Repeat(u"a", 152) + QStringLiteral("[") + Repeat(u"b", 10) << coding::kGsm << 164 << QList { 152, 12 };
    QTest::newRow("GSM letters beyond ASCII") << QStringLiteral("@£¥èΔΩ¿à\n") << coding::kGsm << 9 << QList { 9 };
    QTest::newRow("70 units, one part") << Repeat(ya, 70) << coding::kUcs2 << -1 << QList { 70 };
    QTest::newRow("71 units, two parts") << Repeat(ya, 71) << coding::kUcs2 << -1 << QList { 67, 4 };
    // The coding is chosen for the text as a whole: 101 units become 67 and 34, though the 100
    // Latin letters alone would have been one GSM message.
    QTest::newRow("one Cyrillic letter makes it all UCS-2")
        << Repeat(u"a", 100) + ya << coding::kUcs2 << -1 << QList { 67, 34 };
    // 66 units leave room for one more and the pair needs two, so the part closes at 66 and the
    // next takes 2 + 5 = 7. In the row after it the pair ends exactly on the 67th unit and stays.
    QTest::newRow("surrogate pair at the part boundary goes whole to the next")
        << Repeat(ya, 66) + smile + Repeat(ya, 5) << coding::kUcs2 << -1 << QList { 66, 7 };
    QTest::newRow("surrogate pair filling a part")
        << Repeat(ya, 65) + smile + Repeat(ya, 5) << coding::kUcs2 << -1 << QList { 67, 5 };
    QTest::newRow("tab is not GSM") << QStringLiteral("a\tb") << coding::kUcs2 << -1 << QList { 3 };
}

void tst_Smpp::splitsText()
{
    QFETCH(QString, text);
    QFETCH(quint8, dataCoding);
    QFETCH(int, septets);
    QFETCH(QList<int>, units);

    QCOMPARE(GsmSeptets(text), septets);
    QCOMPARE(ChooseCoding(text), dataCoding);
    const Result<QList<Part>> parts = SplitText(text, 0x5A);
    QVERIFY(parts);
    // Comes before the loop because units[i] is indexed by the number of parts. PartCount has to
    // agree with SplitText, so a caller may count without cutting.
    QCOMPARE(parts->size(), units.size());
    QCOMPARE(PartCount(text), int(units.size()));

    const bool several = units.size() > 1;
    const int octetsPerUnit = dataCoding == coding::kUcs2 ? 2 : 1;
    QString joined;
    for (int i = 0; i < parts->size(); ++i) {
        const Part& part = parts->at(i);
        QCOMPARE(part.dataCoding, dataCoding);
        QCOMPARE(part.number, i + 1);
        QCOMPARE(part.total, int(units.size()));
        QCOMPARE(part.esmClass, several ? kEsmUdhi : quint8(0));
        const int header = several ? kUdhLength : 0;
        // One septet takes one octet and one UCS-2 unit takes two. A full UCS-2 part is 6 + 67 * 2
        // = 140 octets, a full GSM part 6 + 153 = 159.
        QCOMPARE(part.shortMessage.size(), header + units[i] * octetsPerUnit);
        // 140 octets on the air; unpacked septets take one octet each in SMPP.
        QVERIFY(part.shortMessage.size() <= (dataCoding == coding::kUcs2 ? 140 : kSingleGsmSeptets));
        const QByteArray body = part.shortMessage.sliced(header);
        // 0x1B is the GSM escape. At the end of a part it would mean that its second half had gone
        // into the next one, and neither part could be read alone.
        if (dataCoding == coding::kGsm)
            QVERIFY(!body.endsWith('\x1B'));
        // esmClass is passed along because it tells DecodeText that a header comes first;
        // otherwise those octets would be read as text.
        const Result<QString> decoded = DecodeText(part.dataCoding, part.esmClass, part.shortMessage);
        QVERIFY(decoded);
        // A high surrogate at the end means a pair was cut in two. The test for empty comes first,
        // since back() needs at least one character.
        QVERIFY(decoded->isEmpty() || !decoded->back().isHighSurrogate());
        joined += decoded.value();
    }
    // With headers left out, the parts joined in order have to give the input back exactly:
    // nothing lost, doubled or replaced at the cuts.
    QCOMPARE(joined, text);
}

void tst_Smpp::refusesMoreThanTheHeaderCounts()
{
    // 255 parts are the most one octet of the header counts; a unit more is refused, counted or cut.
    for (const auto& [unit, perPart] :
        { std::pair { QStringLiteral("a"), kPartGsmSeptets }, std::pair { QStringLiteral("Я"), kPartUcs2Units } }) {
        // Fills every part to the last unit: 255 * 153 = 39015 septets for the Latin letter, 255 *
        // 67 = 17085 units for the Cyrillic one. One unit more would need part 256. SplitText then
        // fails, and PartCount answers 0, which is not the count of any text that can be sent.
        const QString most = Repeat(unit, perPart * kMaxParts);
        const Result<QList<Part>> parts = SplitText(most, 1);
        QVERIFY(parts);
        QCOMPARE(parts->size(), kMaxParts);
        QCOMPARE(PartCount(most), kMaxParts);
        QVERIFY(!SplitText(most + unit, 1));
        QCOMPARE(PartCount(most + unit), 0);
    }
}

// Follows one client request through each step: request bytes to text and destination, text to
// parts, parts to submit_sm values, and those to encoded PDUs.
void tst_Smpp::cyrillicRequestInThreeParts()
{
    // 120 Cyrillic bytes and the button form's Cyrillic signature: 149 UCS-2 units, three parts.
    const QByteArray message = qtprotocol::Encode(Repeat(u"Привет, как дела? ", 7).left(120));
    const QByteArray request = Req(message, "9001234567");
    const Result<Outgoing> outgoing = MessageFromRequest(request);
    QVERIFY(outgoing);
    QCOMPARE(outgoing->destination.address, "79123456789"_qba);
    const QString text = outgoing->text;
    // The text starts at octet 12 of the request, and everything from there on, signature
    // included, is what gets sent.
    QCOMPARE(text, qtprotocol::Decode(request.sliced(12)));
    QVERIFY(text.endsWith(QStringLiteral(" (Мой номер - 899001234567)")));

    const Result<QList<Part>> parts = SplitText(text, 0xA7);
    QVERIFY(parts);
    QCOMPARE(parts->size(), 3);
    QString joined;
    for (int i = 0; i < 3; ++i) {
        const QByteArray& sm = parts->at(i).shortMessage;
        QCOMPARE(parts->at(i).dataCoding, coding::kUcs2);
        QCOMPARE(parts->at(i).esmClass, kEsmUdhi);
        // UDH length 5, IEI 00 (concatenation, 8-bit reference), its length 3, reference, total, number.
        QCOMPARE(sm.first(kUdhLength), Hex("05 00 03 A7 03") + char(i + 1));
        joined += DecodeText(coding::kUcs2, kEsmUdhi, sm).value();
    }
    // Two units right after the six header octets. The high octet comes first: 04 1F and 04 40.
    QCOMPARE(parts->at(0).shortMessage.sliced(kUdhLength, 4), Hex("041F 0440")); // "Пр", big-endian
    QCOMPARE(joined, text);

    const Address source = SourceFromSender("Tarvingo").value();
    // One submit_sm for each part, in the same order, with the part's octets carried over
    // unchanged, header included. A receipt is requested for every part and not only for the last.
    const QList<SubmitSm> submits = SubmitsFor(source, outgoing->destination, parts.value());
    QCOMPARE(submits.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(submits[i].shortMessage, parts->at(i).shortMessage);
        QCOMPARE(submits[i].registeredDelivery, kRegisteredDeliveryFinal);
        // Splitting and encoding keep their limits separately; this shows that a full part is also
        // accepted by the encoder.
        QVERIFY(EncodeSubmitSm(quint32(i + 1), submits[i]));
    }

    // A recipient that DestinationFromRecipient refuses makes the whole request fail, so no text
    // comes back without a place to send it.
    QVERIFY(!MessageFromRequest(Req("hi", "1", relay_request::Form::Enter, "8912345678a")));
}

void tst_Smpp::parsesReceipts_data()
{
    QTest::addColumn<ShortMessage>("deliver");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("messageId");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QByteArray>("err");

    // Builds the usual receipt text, for example "id:1 sub:001 dlvrd:001 submit date:2401021530
    // done date:2401021531 stat:EXPIRED err:000 text:Hello". It starts from a _qba literal because
    // two plain C strings cannot be added.
    const auto text = [](const char* id, const char* stat, const char* err, const char* tail = "text:Hello") {
        return "id:"_qba + id + " sub:001 dlvrd:001 submit date:2401021530 done date:2401021531 stat:" + stat
            + " err:" + err + " " + tail;
    };
    QTest::newRow("text, delivered") << ReceiptOf(text("2587", "DELIVRD", "000")) << true << "2587"_qba
                                     << Outcome::Delivered << "DELIVRD"_qba
                                     << "000"_qba;
    QTest::newRow("text, undeliverable, capitalised Text:")
        << ReceiptOf(text("A1b2", "UNDELIV", "011", "Text:x")) << true << "A1b2"_qba << Outcome::Failed << "UNDELIV"_qba
        << "011"_qba;
    QTest::newRow("text, expired") << ReceiptOf(text("1", "EXPIRED", "000")) << true << "1"_qba << Outcome::Failed
                                   << "EXPIRED"_qba
                                   << "000"_qba;
    QTest::newRow("text, deleted") << ReceiptOf(text("1", "DELETED", "000")) << true << "1"_qba << Outcome::Failed
                                   << "DELETED"_qba
                                   << "000"_qba;
    QTest::newRow("text, rejected") << ReceiptOf(text("1", "REJECTD", "007")) << true << "1"_qba << Outcome::Failed
                                    << "REJECTD"_qba
                                    << "007"_qba;
    // Accepted, en route and unknown are valid states that settle nothing yet, so they parse well
    // and give NotFinal. A caller must not take a parsed receipt for the end of the message.
    QTest::newRow("text, accepted") << ReceiptOf(text("1", "ACCEPTD", "000")) << true << "1"_qba << Outcome::NotFinal
                                    << "ACCEPTD"_qba
                                    << "000"_qba;
    QTest::newRow("text, en route") << ReceiptOf(text("1", "ENROUTE", "000")) << true << "1"_qba << Outcome::NotFinal
                                    << "ENROUTE"_qba
                                    << "000"_qba;
    QTest::newRow("text, unknown") << ReceiptOf(text("1", "UNKNOWN", "000")) << true << "1"_qba << Outcome::NotFinal
                                   << "UNKNOWN"_qba
                                   << "000"_qba;
    // The keys end where text: begins, since what follows is the message's own wording. Reading on
    // would give id 1 and REJECTD in place of 9 and DELIVRD.
    QTest::newRow("keys inside the message text are not read")
        << ReceiptOf(text("9", "DELIVRD", "000", "text: id:1 stat:REJECTD")) << true << "9"_qba << Outcome::Delivered
        << "DELIVRD"_qba
        << "000"_qba;
    QTest::newRow("receipted_message_id wins over the text's id")
        << ReceiptOf(text("2587", "DELIVRD", "000"), { MakeReceiptedMessageId("00000A1B") }) << true << "00000A1B"_qba
        << Outcome::Delivered << "DELIVRD"_qba
        << "000"_qba;
    // Both outcome and state follow the TLV: the text says DELIVRD, and the result is Failed with
    // the word UNDELIV that belongs to the TLV's value.
    QTest::newRow("message_state wins over stat")
        << ReceiptOf(text("5", "DELIVRD", "000"), { MakeMessageState(MessageState::Undeliverable) }) << true << "5"_qba
        << Outcome::Failed << "UNDELIV"_qba
        << "000"_qba;
    // With no text at all the state word is made from message_state, and err stays empty because
    // nothing supplies it.
    QTest::newRow("TLVs alone") << ReceiptOf(
        {}, { MakeReceiptedMessageId("77"), MakeMessageState(MessageState::Expired) })
                                << true << "77"_qba << Outcome::Failed << "EXPIRED"_qba << QByteArray();
    // short_message is empty and the receipt text sits in the message_payload TLV, where it is
    // read by the same rules.
    ShortMessage payload = ReceiptOf({}, { Tlv { tlv::kMessagePayload, text("31", "REJECTD", "002") } });
    QTest::newRow("text in message_payload") << payload << true << "31"_qba << Outcome::Failed << "REJECTD"_qba
                                             << "002"_qba;
    // err is empty although these bytes carry network_error_code: it is filled from the err key of
    // the text, which this receipt lacks. The conversion is needed because a row's value must have
    // exactly the column's type.
    QTest::newRow("decoded from SMSC bytes")
        << ShortMessage(ReceiptValue()) << true << "0A1B2C"_qba << Outcome::Delivered << "DELIVRD"_qba << QByteArray();

    // The text is a perfect receipt and only the flag in esm_class is missing, so the flag alone
    // decides. An ordinary incoming message that looks like a receipt is not taken for one.
    ShortMessage notReceipt = ReceiptOf(text("1", "DELIVRD", "000"));
    notReceipt.esmClass = 0;
    QTest::newRow("not a receipt") << notReceipt << false << QByteArray() << Outcome::NotFinal << QByteArray()
                                   << QByteArray();
    QTest::newRow("no id anywhere") << ReceiptOf("stat:DELIVRD") << false << QByteArray() << Outcome::NotFinal
                                    << QByteArray() << QByteArray();
    // A word outside the known set is an error, unlike UNKNOWN, which is one of the set and gives
    // NotFinal.
    QTest::newRow("a stat word we do not know") << ReceiptOf(text("1", "FAILED", "000")) << false << QByteArray()
                                                << Outcome::NotFinal << QByteArray() << QByteArray();
    // A bad message_state fails the whole receipt: there is no falling back to the valid stat in
    // the text.
    QTest::newRow("message_state out of range")
        << ReceiptOf(text("1", "DELIVRD", "000"), { Tlv { tlv::kMessageState, Hex("09") } }) << false << QByteArray()
        << Outcome::NotFinal << QByteArray() << QByteArray();
}

void tst_Smpp::parsesReceipts()
{
    QFETCH(ShortMessage, deliver);
    QFETCH(bool, ok);
    QFETCH(QByteArray, messageId);
    QFETCH(Outcome, outcome);
    QFETCH(QByteArray, state);
    QFETCH(QByteArray, err);

    const Result<Receipt> receipt = ParseReceipt(deliver);
    QCOMPARE(receipt.ok(), ok);
    // Refused rows end here, as there is no receipt to read; their remaining columns are fillers.
    if (!ok)
        return;
    QCOMPARE(receipt->messageId, messageId);
    QCOMPARE(receipt->outcome, outcome);
    QCOMPARE(receipt->state, state);
    QCOMPARE(receipt->err, err);
}

void tst_Smpp::decodeAnyOnAnyBytes()
{
    const QByteArray stream = EncodeEnquireLink(1) + ReceiptBytes() + EncodeSubmitSmResp(2, 0, "id").value();
    // The result is the number of PDUs decoded. One octet less leaves the last PDU unfinished and
    // the count at 2, and a bad length in front stops the framing before the first one, which
    // gives 0.
    QCOMPARE(DecodeAny(stream), 3);
    QCOMPARE(DecodeAny(stream.chopped(1)), 2);
    QCOMPARE(DecodeAny({}), 0);
    QCOMPARE(DecodeAny(Hex("0000000F") + stream), 0);

    // Every mutation of a valid stream decodes the same whole or in pieces, and never crashes.
    QRandomGenerator random(20240102);
    // The seed is fixed, so each run tries the same 5000 inputs. A round overwrites one to four
    // octets, and positions or values may repeat, so now and then the stream comes out unchanged.
    for (int round = 0; round < 5000; ++round) {
        QByteArray bytes = stream;
        const int flips = 1 + int(random.bounded(4));
        for (int f = 0; f < flips; ++f)
            bytes[random.bounded(int(bytes.size()))] = char(random.bounded(256));
        // About half the rounds are also cut short, to any length from 0 up to one less than the
        // whole, so damage and truncation are met together.
        if (random.bounded(2))
            bytes.truncate(random.bounded(int(bytes.size())));
        // No particular count is expected, since damaged octets may end the framing early; only a
        // negative one fails. The message is the input in hex, enough to replay the round by
        // itself.
        QVERIFY2(DecodeAny(bytes) >= 0, bytes.toHex().constData());
    }
}

QTEST_APPLESS_MAIN(tst_Smpp)
#include "tst_smpp.moc"
