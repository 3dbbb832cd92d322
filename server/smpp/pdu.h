// SMPP 3.4 PDUs as plain values: a byte stream cut into PDUs, every PDU of an ESME link decoded and encoded.
#pragma once

// The protocol, told once. Every PDU is a 16-octet header and a body, all integers big-endian:
//
//   command_length  4  the whole PDU, header included
//   command_id      4  bit 31 set on a response
//   command_status  4  0 in a request; ESME_ROK or an error in a response
//   sequence_number 4  a response carries its request's
//   body               mandatory fields in a fixed order, then TLVs (tag 2, length 2, value) where allowed
//
// A C-octet string is ASCII ending in a NUL, its maximum length counting the NUL; an empty one is the NUL
// alone. An octet string (short_message) is preceded by its length.
//
//   bind_*             system_id C16, password C9, system_type C13, interface_version 1, addr_ton 1,
//                      addr_npi 1, address_range C41
//   bind_*_resp        system_id C16, TLVs (sc_interface_version); no body at all when the status is an error
//   submit_sm,         service_type C6, source_addr_ton 1, source_addr_npi 1, source_addr C21,
//   deliver_sm         dest_addr_ton 1, dest_addr_npi 1, destination_addr C21, esm_class 1, protocol_id 1,
//                      priority_flag 1, schedule_delivery_time C17, validity_period C17, registered_delivery 1,
//                      replace_if_present_flag 1, data_coding 1, sm_default_msg_id 1, sm_length 1,
//                      short_message sm_length (0..254), TLVs
//   submit_sm_resp     message_id C65; no body when the status is an error
//   deliver_sm_resp    message_id C65, always empty
//   enquire_link(_resp), unbind(_resp), generic_nack: the header alone
//
// Why our own code and not Debian's libsmpp34: it only packs fixed structures and reports errors through a
// global variable, which a session with several PDUs in flight cannot use; its unpacking once needed a
// security fix for an out-of-bounds read. Here every read is checked against the body and a fault comes back
// as a value.

#include "result.h"
#include "status.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <optional>
#include <variant>

namespace smpp {

namespace command {
inline constexpr quint32 kGenericNack = 0x80000000;
inline constexpr quint32 kBindReceiver = 0x00000001;
inline constexpr quint32 kBindReceiverResp = 0x80000001;
inline constexpr quint32 kBindTransmitter = 0x00000002;
inline constexpr quint32 kBindTransmitterResp = 0x80000002;
inline constexpr quint32 kSubmitSm = 0x00000004;
inline constexpr quint32 kSubmitSmResp = 0x80000004;
inline constexpr quint32 kDeliverSm = 0x00000005;
inline constexpr quint32 kDeliverSmResp = 0x80000005;
inline constexpr quint32 kUnbind = 0x00000006;
inline constexpr quint32 kUnbindResp = 0x80000006;
inline constexpr quint32 kBindTransceiver = 0x00000009;
inline constexpr quint32 kBindTransceiverResp = 0x80000009;
inline constexpr quint32 kEnquireLink = 0x00000015;
inline constexpr quint32 kEnquireLinkResp = 0x80000015;
inline constexpr quint32 kResponseBit = 0x80000000;
} // namespace command

inline constexpr int kHeaderLength = 16;
// What a peer may send us in one PDU. The largest we expect is a deliver_sm with a 254-octet short_message
// and a few TLVs, well under a kilobyte; message_payload may lawfully reach 64 KiB. Anything longer is a broken
// or hostile peer, and buffering it would let one link hold unbounded memory.
inline constexpr quint32 kMaxPduLength = 64 * 1024;
// Sequence numbers run 1..0x7FFFFFFF; the session wraps them.
inline constexpr quint32 kMaxSequence = 0x7FFFFFFF;
inline constexpr quint8 kInterfaceVersion = 0x34;

// Field maxima, the NUL included.
inline constexpr int kMaxSystemId = 16;
inline constexpr int kMaxPassword = 9;
inline constexpr int kMaxSystemType = 13;
inline constexpr int kMaxAddressRange = 41;
inline constexpr int kMaxServiceType = 6;
inline constexpr int kMaxAddress = 21;
inline constexpr int kMaxTime = 17;
inline constexpr int kMaxMessageId = 65;
inline constexpr int kMaxShortMessage = 254; // sm_length is one octet, 255 is reserved

// esm_class bits.
inline constexpr quint8 kEsmUdhi = 0x40; // short_message starts with a user data header
inline constexpr quint8 kEsmDeliveryReceipt = 0x04; // message type "SMSC delivery receipt" (deliver_sm)

// registered_delivery: ask for a receipt on success and on failure.
inline constexpr quint8 kRegisteredDeliveryFinal = 0x01;

namespace tlv {
inline constexpr quint16 kReceiptedMessageId = 0x001E; // C-octet string, up to 65
inline constexpr quint16 kScInterfaceVersion = 0x0210; // 1 octet
inline constexpr quint16 kNetworkErrorCode = 0x0423; // 3 octets: network type, error code (2)
inline constexpr quint16 kMessageState = 0x0427; // 1 octet
inline constexpr quint16 kMessagePayload = 0x0424; // octet string, in place of short_message
} // namespace tlv

// message_state values.
enum class MessageState : quint8 {
    Enroute = 1,
    Delivered = 2,
    Expired = 3,
    Deleted = 4,
    Undeliverable = 5,
    Accepted = 6,
    Unknown = 7,
    Rejected = 8,
};

struct Pdu {
    quint32 commandId = 0;
    quint32 status = 0;
    quint32 sequence = 0;
    QByteArray body;
    bool operator==(const Pdu&) const = default;
};

// Cuts whole PDUs out of what arrives on a link. A command_length below 16 or above the maximum is a framing
// error: nothing after it can be trusted to start a PDU, so the splitter stops and the caller drops the link.
class StreamSplitter {
public:
    explicit StreamSplitter(quint32 maxLength = kMaxPduLength)
        : m_maxLength(maxLength)
    {
    }
    // The PDUs these bytes complete, in order; those before a framing error are still returned.
    QList<Pdu> Feed(QByteArrayView bytes);
    const std::optional<Error>& error() const { return m_error; }
    // Bytes of a PDU not yet complete.
    qsizetype pending() const { return m_buffer.size(); }

private:
    quint32 m_maxLength;
    QByteArray m_buffer;
    std::optional<Error> m_error;
};

// One whole PDU, header included, as a value; the length must match exactly.
Result<Pdu> ParsePdu(QByteArrayView bytes);
QByteArray Serialize(const Pdu& pdu);

struct Tlv {
    quint16 tag = 0;
    QByteArray value;
    bool operator==(const Tlv&) const = default;
};

struct NetworkError {
    quint8 type = 0; // 1 ANSI-136, 2 IS-95, 3 GSM, ...
    quint16 code = 0;
    bool operator==(const NetworkError&) const = default;
};

// The known TLVs are checked for their lengths when decoded, so these read them without further checks.
const Tlv* FindTlv(const QList<Tlv>& tlvs, quint16 tag);
std::optional<QByteArray> ReceiptedMessageId(const QList<Tlv>& tlvs); // without its NUL
std::optional<MessageState> MessageStateOf(const QList<Tlv>& tlvs);
std::optional<NetworkError> NetworkErrorOf(const QList<Tlv>& tlvs);
Tlv MakeReceiptedMessageId(const QByteArray& id);
Tlv MakeMessageState(MessageState state);
Tlv MakeNetworkError(NetworkError error);

enum class BindMode { Transmitter, Receiver, Transceiver };

struct Bind {
    BindMode mode = BindMode::Transceiver;
    QByteArray systemId;
    QByteArray password;
    QByteArray systemType;
    quint8 interfaceVersion = kInterfaceVersion;
    quint8 addrTon = 0;
    quint8 addrNpi = 0;
    QByteArray addressRange;
    bool operator==(const Bind&) const = default;
};

struct BindResp {
    BindMode mode = BindMode::Transceiver;
    QByteArray systemId; // empty when the status is an error and the SMSC sent no body
    std::optional<quint8> scInterfaceVersion;
    bool operator==(const BindResp&) const = default;
};

struct Address {
    quint8 ton = 0;
    quint8 npi = 0;
    QByteArray address;
    bool operator==(const Address&) const = default;
};

// The body submit_sm and deliver_sm share.
struct ShortMessage {
    QByteArray serviceType;
    Address source;
    Address destination;
    quint8 esmClass = 0;
    quint8 protocolId = 0;
    quint8 priorityFlag = 0;
    QByteArray scheduleDeliveryTime; // empty: at once
    QByteArray validityPeriod; // empty: the SMSC's default
    quint8 registeredDelivery = 0;
    quint8 replaceIfPresent = 0;
    quint8 dataCoding = 0;
    quint8 smDefaultMsgId = 0;
    QByteArray shortMessage;
    QList<Tlv> tlvs;
    bool operator==(const ShortMessage&) const = default;
};
struct SubmitSm : ShortMessage { };
struct DeliverSm : ShortMessage { };

struct SubmitSmResp {
    QByteArray messageId; // empty when the status is an error
    bool operator==(const SubmitSmResp&) const = default;
};
struct DeliverSmResp {
    bool operator==(const DeliverSmResp&) const = default;
};
struct EnquireLink {
    bool operator==(const EnquireLink&) const = default;
};
struct EnquireLinkResp {
    bool operator==(const EnquireLinkResp&) const = default;
};
struct Unbind {
    bool operator==(const Unbind&) const = default;
};
struct UnbindResp {
    bool operator==(const UnbindResp&) const = default;
};
struct GenericNack {
    bool operator==(const GenericNack&) const = default;
};
// A command_id we do not handle; the session answers a request with generic_nack ESME_RINVCMDID.
struct UnknownCommand {
    quint32 commandId = 0;
    bool isResponse() const { return commandId & command::kResponseBit; }
    bool operator==(const UnknownCommand&) const = default;
};

using Body = std::variant<Bind, BindResp, SubmitSm, SubmitSmResp, DeliverSm, DeliverSmResp, EnquireLink,
    EnquireLinkResp, Unbind, UnbindResp, GenericNack, UnknownCommand>;

// Any PDU's body by its command_id. The header's status and sequence stay on the Pdu.
Result<Body> Decode(const Pdu& pdu);

Result<Bind> DecodeBind(const Pdu& pdu);
Result<BindResp> DecodeBindResp(const Pdu& pdu);
Result<SubmitSm> DecodeSubmitSm(const Pdu& pdu);
Result<DeliverSm> DecodeDeliverSm(const Pdu& pdu);
Result<SubmitSmResp> DecodeSubmitSmResp(const Pdu& pdu);

// Whole PDUs ready to write. Encoders whose fields may be too long say which field, never its value.
Result<QByteArray> EncodeBind(quint32 sequence, const Bind& bind);
Result<QByteArray> EncodeBindResp(quint32 sequence, quint32 status, const BindResp& resp);
Result<QByteArray> EncodeSubmitSm(quint32 sequence, const ShortMessage& message);
Result<QByteArray> EncodeDeliverSm(quint32 sequence, const ShortMessage& message);
Result<QByteArray> EncodeSubmitSmResp(quint32 sequence, quint32 status, const QByteArray& messageId);
QByteArray EncodeDeliverSmResp(quint32 sequence, quint32 status = 0);
QByteArray EncodeEnquireLink(quint32 sequence);
QByteArray EncodeEnquireLinkResp(quint32 sequence);
QByteArray EncodeUnbind(quint32 sequence);
QByteArray EncodeUnbindResp(quint32 sequence);
QByteArray EncodeGenericNack(quint32 sequence, quint32 status);

quint32 BindCommand(BindMode mode);
quint32 BindRespCommand(BindMode mode);

} // namespace smpp
