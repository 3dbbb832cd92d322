/*
 * Turns the bytes of a link into typed SMPP values and back. Incoming bytes collect in the
 * splitter, which cuts whole PDUs by their command_length; Decode then picks a decoder by
 * command_id, and that decoder walks the body with a Reader. Outgoing bodies are built by a Writer
 * and get their header from Serialize. Reader and Writer both remember a fault, so fields can be
 * handled in wire order without a test after each one, and the outcome is checked once at the end.
 * Only the splitter holds state between calls.
 */
#include "pdu.h"

#include <QtEndian>

namespace smpp {

// The text is built from the fault and the field's name alone, so no field content can reach a log
// through it. The two command_length faults name their field in the text itself. A value outside
// the listed cases falls through to the last line.
QString Error::Text() const
{
    const QString f = QString::fromLatin1(field);
    switch (fault) {
    case Fault::LengthBelowHeader:
        return QStringLiteral("command_length below the %1-octet header").arg(kHeaderLength);
    case Fault::LengthOverMax:
        return QStringLiteral("command_length over the maximum we accept");
    case Fault::WrongCommand:
        return QStringLiteral("%1: not the command this decoder reads").arg(f);
    case Fault::TooShort:
        return QStringLiteral("%1: the body ends inside it").arg(f);
    case Fault::Unterminated:
        return QStringLiteral("%1: no NUL within its maximum length").arg(f);
    case Fault::TooLong:
        return QStringLiteral("%1: longer than the field holds").arg(f);
    case Fault::BadValue:
        return QStringLiteral("%1: a value the field does not allow").arg(f);
    case Fault::TlvOverrun:
        return QStringLiteral("%1: TLV runs past the body").arg(f);
    case Fault::BadTlvLength:
        return QStringLiteral("%1: TLV length wrong for its type").arg(f);
    case Fault::TrailingBytes:
        return QStringLiteral("%1: bytes after the body").arg(f);
    }
    return QStringLiteral("unknown fault");
}

namespace {

// Reads four octets with no bounds check, so the caller must know they are there. The pointer
// needs no alignment.
quint32 ReadU32(const char* p) { return qFromBigEndian<quint32>(p); }

// Reads a body front to back; the first fault sticks, and every later read fails without touching memory.
class Reader {
public:
    // Keeps a view and copies nothing, so the body must outlive the reader.
    explicit Reader(QByteArrayView data)
        : m_data(data)
    {
    }

    bool failed() const { return m_error.has_value(); }
    // Valid only once failed() is true; before that there is no error to refer to.
    const Error& error() const { return *m_error; }
    bool atEnd() const { return m_pos == m_data.size(); }
    qsizetype remaining() const { return m_data.size() - m_pos; }

    // A failed read gives 0, which looks like a real value; only failed() tells the two apart.
    quint8 U8(const char* field)
    {
        if (!Need(1, field))
            return 0;
        return quint8(m_data[m_pos++]);
    }
    quint16 U16(const char* field)
    {
        if (!Need(2, field))
            return 0;
        const quint16 v = qFromBigEndian<quint16>(m_data.data() + m_pos);
        m_pos += 2;
        return v;
    }
    QByteArray Octets(qsizetype n, const char* field)
    {
        if (!Need(n, field))
            return {};
        // Copied out, so the field stays valid after the PDU is gone. Asking for 0 octets succeeds
        // even at the end of the body and gives an empty array.
        QByteArray v = m_data.sliced(m_pos, n).toByteArray();
        m_pos += n;
        return v;
    }
    // The NUL must come within `max` octets, itself included.
    QByteArray CString(int max, const char* field)
    {
        if (failed())
            return {};
        // The search is limited to what the field may hold and what the body still has, whichever
        // is less, so a missing NUL cannot make it run into later fields or past the end.
        const QByteArrayView window = m_data.sliced(m_pos, std::min<qsizetype>(max, remaining()));
        const qsizetype nul = window.indexOf('\0');
        if (nul < 0) {
            // A window shorter than max means the body ran out; a full one means the string is too
            // long. With max 9, five octets left and no NUL gives TooShort, while twenty left with
            // no NUL in the first nine gives Unterminated.
            Fail(window.size() < max ? Fault::TooShort : Fault::Unterminated, field);
            return {};
        }
        QByteArray v = window.first(nul).toByteArray();
        // The NUL is stepped over as well, though it is not part of the returned string.
        m_pos += nul + 1;
        return v;
    }
    void Fail(Fault fault, const char* field)
    {
        // A later fault is usually a consequence of the first, so it must not replace it.
        if (!failed())
            m_error = Error { fault, field };
    }

private:
    bool Need(qsizetype n, const char* field)
    {
        if (failed())
            return false;
        // Compares with what is left instead of adding n to the position, so a large n cannot
        // overflow the sum.
        if (n < 0 || remaining() < n) {
            Fail(Fault::TooShort, field);
            return false;
        }
        return true;
    }

    QByteArrayView m_data;
    // Stays within 0 and the body's size, because it moves only after a length check has passed.
    qsizetype m_pos = 0;
    std::optional<Error> m_error;
};

// The TLVs from here to the end of the body; the known ones must have their lengths.
QList<Tlv> ReadTlvs(Reader& r)
{
    QList<Tlv> tlvs;
    // Does nothing if a mandatory field has already failed, so callers need no test before
    // calling. TLVs read before a fault are still returned, but the fault stays in the reader and
    // fails the PDU.
    while (!r.failed() && !r.atEnd()) {
        // Tag and length take two octets each, so one to three leftover octets cannot be a TLV.
        if (r.remaining() < 4) {
            r.Fail(Fault::TlvOverrun, "TLV header");
            break;
        }
        Tlv t;
        t.tag = r.U16("TLV tag");
        const quint16 length = r.U16("TLV length");
        // Checked here so that the fault reads TlvOverrun; Octets would report the same shortage
        // as TooShort.
        if (r.remaining() < length) {
            r.Fail(Fault::TlvOverrun, "TLV value");
            break;
        }
        t.value = r.Octets(length, "TLV value");
        // Tags without a case below are accepted at whatever length they state.
        bool fits = true;
        switch (t.tag) {
        case tlv::kScInterfaceVersion:
        case tlv::kMessageState:
            fits = length == 1;
            break;
        case tlv::kNetworkErrorCode:
            fits = length == 3;
            break;
        // One closing NUL is set aside before the search: "ab" and "ab" plus NUL both fit, but
        // "a", NUL, "b" does not, nor does "ab" with two NULs.
        case tlv::kReceiptedMessageId:
            // Some SMSCs leave out the NUL; none may put one inside.
            fits = length <= kMaxMessageId && !t.value.chopped(t.value.endsWith('\0') ? 1 : 0).contains('\0');
            break;
        }
        if (!fits) {
            r.Fail(Fault::BadTlvLength, "TLV value");
            break;
        }
        tlvs.append(std::move(t));
    }
    return tlvs;
}

// The single place where a reader's fault outranks the value, so a half-filled struct is not
// handed out as a success.
template <typename T> Result<T> Finish(const Reader& r, T value)
{
    if (r.failed())
        return r.error();
    return value;
}

// Builds a body field by field. Octets may still be appended after a fault, but they go nowhere,
// because Pdu() then returns the error instead.
class Writer {
public:
    void U8(quint8 v) { m_out.append(char(v)); }
    void U16(quint16 v)
    {
        U8(quint8(v >> 8));
        U8(quint8(v));
    }
    void U32(quint32 v)
    {
        U16(quint16(v >> 16));
        U16(quint16(v));
    }
    void CString(const QByteArray& v, int max, const char* field)
    {
        // A NUL inside the string would end the field early for the peer and shift every field
        // after it.
        if (v.contains('\0'))
            Fail(Fault::BadValue, field);
        else if (v.size() > max - 1)
            Fail(Fault::TooLong, field);
        // The limit counts this NUL, so a password with a maximum of 9 holds at most eight
        // characters.
        m_out.append(v).append('\0');
    }
    void Tlvs(const QList<Tlv>& tlvs)
    {
        for (const Tlv& t : tlvs) {
            // The length field has 16 bits; a larger value would be cut to its low bits and the
            // peer would lose its place in the body.
            if (t.value.size() > 0xFFFF) {
                Fail(Fault::TooLong, "TLV value");
                continue;
            }
            U16(t.tag);
            U16(quint16(t.value.size()));
            m_out.append(t.value);
        }
    }
    void Fail(Fault fault, const char* field)
    {
        if (!m_error)
            m_error = Error { fault, field };
    }
    // Writes raw octets with neither length nor terminator; the caller must have written the
    // length first.
    void Append(const QByteArray& bytes) { m_out.append(bytes); }

    // The only way to get the octets out, so a fault cannot be overlooked.
    Result<QByteArray> Pdu(quint32 commandId, quint32 status, quint32 sequence) const
    {
        if (m_error)
            return *m_error;
        // The struct's name is qualified because inside this class Pdu means this method.
        return Serialize(smpp::Pdu { commandId, status, sequence, m_out });
    }

private:
    QByteArray m_out;
    std::optional<Error> m_error;
};

// Clears the response bit first, so 0x00000009 and 0x80000009 both give Transceiver. Callers that
// accept only one direction must test that bit themselves.
std::optional<BindMode> ModeOf(quint32 commandId)
{
    switch (commandId & ~command::kResponseBit) {
    case command::kBindTransmitter:
        return BindMode::Transmitter;
    case command::kBindReceiver:
        return BindMode::Receiver;
    case command::kBindTransceiver:
        return BindMode::Transceiver;
    }
    return std::nullopt;
}

// The order of these reads is the wire layout; swapping two lines would misread everything after
// them. After a fault the remaining reads return zeros and empty strings, and Finish then discards
// them.
Result<ShortMessage> ReadShortMessage(QByteArrayView body)
{
    Reader r(body);
    ShortMessage m;
    m.serviceType = r.CString(kMaxServiceType, "service_type");
    m.source.ton = r.U8("source_addr_ton");
    m.source.npi = r.U8("source_addr_npi");
    m.source.address = r.CString(kMaxAddress, "source_addr");
    m.destination.ton = r.U8("dest_addr_ton");
    m.destination.npi = r.U8("dest_addr_npi");
    m.destination.address = r.CString(kMaxAddress, "destination_addr");
    m.esmClass = r.U8("esm_class");
    m.protocolId = r.U8("protocol_id");
    m.priorityFlag = r.U8("priority_flag");
    m.scheduleDeliveryTime = r.CString(kMaxTime, "schedule_delivery_time");
    m.validityPeriod = r.CString(kMaxTime, "validity_period");
    m.registeredDelivery = r.U8("registered_delivery");
    m.replaceIfPresent = r.U8("replace_if_present_flag");
    m.dataCoding = r.U8("data_coding");
    m.smDefaultMsgId = r.U8("sm_default_msg_id");
    const quint8 smLength = r.U8("sm_length");
    // The octet can hold up to 255, so 255 is the one value refused here. It is refused even when
    // the body does hold that many octets.
    if (!r.failed() && smLength > kMaxShortMessage)
        r.Fail(Fault::BadValue, "sm_length");
    m.shortMessage = r.Octets(smLength, "short_message");
    // Takes everything left in the body, so stray octets after the message show up as a TLV fault
    // and need no separate check.
    m.tlvs = ReadTlvs(r);
    return Finish(r, std::move(m));
}

// Must write the same fields in the same order as ReadShortMessage reads them. The status is 0
// because both commands that use it are requests.
Result<QByteArray> WriteShortMessage(quint32 commandId, quint32 sequence, const ShortMessage& m)
{
    Writer w;
    w.CString(m.serviceType, kMaxServiceType, "service_type");
    w.U8(m.source.ton);
    w.U8(m.source.npi);
    w.CString(m.source.address, kMaxAddress, "source_addr");
    w.U8(m.destination.ton);
    w.U8(m.destination.npi);
    w.CString(m.destination.address, kMaxAddress, "destination_addr");
    w.U8(m.esmClass);
    w.U8(m.protocolId);
    w.U8(m.priorityFlag);
    w.CString(m.scheduleDeliveryTime, kMaxTime, "schedule_delivery_time");
    w.CString(m.validityPeriod, kMaxTime, "validity_period");
    w.U8(m.registeredDelivery);
    w.U8(m.replaceIfPresent);
    w.U8(m.dataCoding);
    w.U8(m.smDefaultMsgId);
    // Tested before the narrowing below, where a size of 300 would turn into a length of 44.
    if (m.shortMessage.size() > kMaxShortMessage)
        w.Fail(Fault::TooLong, "short_message");
    w.U8(quint8(m.shortMessage.size()));
    w.Append(m.shortMessage);
    w.Tlvs(m.tlvs);
    return w.Pdu(commandId, 0, sequence);
}

// With no fields there is nothing to be too long, so this returns plain bytes and not a Result.
QByteArray HeaderOnly(quint32 commandId, quint32 status, quint32 sequence)
{
    return Serialize(Pdu { commandId, status, sequence, {} });
}

// These commands carry no fields, so even one octet of body is a fault.
template <typename T> Result<Body> HeaderOnlyBody(const Pdu& pdu)
{
    if (!pdu.body.isEmpty())
        return Error { Fault::TrailingBytes, "header-only PDU" };
    return Body { T {} };
}

// Lifts the result of one decoder into the variant, moving the value and passing a fault on
// unchanged.
template <typename T> Result<Body> Widen(Result<T> r)
{
    if (!r)
        return r.error();
    return Body { std::move(r.value()) };
}

} // namespace

QList<Pdu> StreamSplitter::Feed(QByteArrayView bytes)
{
    QList<Pdu> out;
    // A framing error is final: this splitter ignores everything fed to it afterwards.
    if (m_error)
        return out;
    m_buffer.append(bytes);
    qsizetype pos = 0;
    // Four octets are enough to judge the length, so a bad one is caught before the rest of the
    // PDU has been collected.
    while (m_buffer.size() - pos >= 4) {
        const quint32 length = ReadU32(m_buffer.constData() + pos);
        if (length < quint32(kHeaderLength)) {
            m_error = Error { Fault::LengthBelowHeader, "command_length" };
            break;
        }
        if (length > m_maxLength) {
            m_error = Error { Fault::LengthOverMax, "command_length" };
            break;
        }
        // An incomplete PDU waits for the next call. If 40 octets arrive with lengths 16 and 30,
        // the first PDU is returned and the remaining 24 octets stay in the buffer.
        if (quint32(m_buffer.size() - pos) < length)
            break;
        const char* p = m_buffer.constData() + pos;
        // The body is copied because the buffer is shifted before this method returns.
        out.append(Pdu { ReadU32(p + 4), ReadU32(p + 8), ReadU32(p + 12),
            QByteArray(p + kHeaderLength, qsizetype(length) - kHeaderLength) });
        pos += length;
    }
    // After an error the leftover is useless and is freed. Otherwise the consumed front is removed
    // once, after the loop, and not for each PDU, which would shift the rest again and again.
    if (m_error)
        m_buffer.clear();
    else
        m_buffer.remove(0, pos);
    return out;
}

Result<Pdu> ParsePdu(QByteArrayView bytes)
{
    // Must come first, since the reads below assume a full header.
    if (bytes.size() < kHeaderLength)
        return Error { Fault::TooShort, "header" };
    const quint32 length = ReadU32(bytes.data());
    if (length < quint32(kHeaderLength))
        return Error { Fault::LengthBelowHeader, "command_length" };
    if (length > kMaxPduLength)
        return Error { Fault::LengthOverMax, "command_length" };
    // Too few and too many octets are separate faults: a stated length of 20 gives TooShort with
    // 18 octets and TrailingBytes with 22.
    if (length > quint32(bytes.size()))
        return Error { Fault::TooShort, "command_length" };
    if (length < quint32(bytes.size()))
        return Error { Fault::TrailingBytes, "command_length" };
    const char* p = bytes.data();
    return Pdu { ReadU32(p + 4), ReadU32(p + 8), ReadU32(p + 12), bytes.sliced(kHeaderLength).toByteArray() };
}

// The length is computed from the body, so it cannot disagree with it: an empty body gives 16, a
// single NUL 17.
QByteArray Serialize(const Pdu& pdu)
{
    // May start uninitialized because the four writes below fill all 16 octets.
    QByteArray out(kHeaderLength, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(kHeaderLength + pdu.body.size()), out.data());
    qToBigEndian<quint32>(pdu.commandId, out.data() + 4);
    qToBigEndian<quint32>(pdu.status, out.data() + 8);
    qToBigEndian<quint32>(pdu.sequence, out.data() + 12);
    return out + pdu.body;
}

// The first match wins when a tag is repeated. The pointer leads into the list, so it is valid
// only while the list lives unchanged.
const Tlv* FindTlv(const QList<Tlv>& tlvs, quint16 tag)
{
    for (const Tlv& t : tlvs) {
        if (t.tag == tag)
            return &t;
    }
    return nullptr;
}

// An absent TLV gives nullopt, while one that holds no id gives an empty array, so callers can
// tell the two apart.
std::optional<QByteArray> ReceiptedMessageId(const QList<Tlv>& tlvs)
{
    const Tlv* t = FindTlv(tlvs, tlv::kReceiptedMessageId);
    if (!t)
        return std::nullopt;
    return t->value.endsWith('\0') ? t->value.chopped(1) : t->value;
}

// The size is tested again because a list need not come from the decoder. The number is not
// compared with the named states, so a peer's 9 comes through as a MessageState without a name.
std::optional<MessageState> MessageStateOf(const QList<Tlv>& tlvs)
{
    const Tlv* t = FindTlv(tlvs, tlv::kMessageState);
    if (!t || t->value.size() != 1)
        return std::nullopt;
    return MessageState(quint8(t->value[0]));
}

std::optional<NetworkError> NetworkErrorOf(const QList<Tlv>& tlvs)
{
    const Tlv* t = FindTlv(tlvs, tlv::kNetworkErrorCode);
    if (!t || t->value.size() != 3)
        return std::nullopt;
    // The first octet is the type and the next two are the code: 03 00 45 in hex gives type 3,
    // code 69.
    return NetworkError { quint8(t->value[0]), qFromBigEndian<quint16>(t->value.constData() + 1) };
}

Tlv MakeReceiptedMessageId(const QByteArray& id) { return Tlv { tlv::kReceiptedMessageId, id + '\0' }; }

Tlv MakeMessageState(MessageState state) { return Tlv { tlv::kMessageState, QByteArray(1, char(state)) }; }

Tlv MakeNetworkError(NetworkError error)
{
    QByteArray v(1, char(error.type));
    // High octet first, the order NetworkErrorOf reads: code 0x0145 becomes 01 45.
    v.append(char(error.code >> 8)).append(char(error.code & 0xFF));
    return Tlv { tlv::kNetworkErrorCode, v };
}

quint32 BindCommand(BindMode mode)
{
    switch (mode) {
    case BindMode::Transmitter:
        return command::kBindTransmitter;
    case BindMode::Receiver:
        return command::kBindReceiver;
    case BindMode::Transceiver:
        // Leaves the switch for the final return, which also answers a value outside the enum.
        break;
    }
    return command::kBindTransceiver;
}

quint32 BindRespCommand(BindMode mode) { return BindCommand(mode) | command::kResponseBit; }

Result<Bind> DecodeBind(const Pdu& pdu)
{
    const std::optional<BindMode> mode = ModeOf(pdu.commandId);
    // ModeOf accepts responses too, so the bit is tested to keep a bind_resp from being read as a
    // bind.
    if (!mode || (pdu.commandId & command::kResponseBit))
        return Error { Fault::WrongCommand, "bind" };
    Reader r(pdu.body);
    Bind b;
    b.mode = *mode;
    b.systemId = r.CString(kMaxSystemId, "system_id");
    b.password = r.CString(kMaxPassword, "password");
    b.systemType = r.CString(kMaxSystemType, "system_type");
    b.interfaceVersion = r.U8("interface_version");
    b.addrTon = r.U8("addr_ton");
    b.addrNpi = r.U8("addr_npi");
    b.addressRange = r.CString(kMaxAddressRange, "address_range");
    // A bind has no TLVs, so the body must end with address_range.
    if (!r.failed() && !r.atEnd())
        r.Fail(Fault::TrailingBytes, "address_range");
    return Finish(r, std::move(b));
}

Result<BindResp> DecodeBindResp(const Pdu& pdu)
{
    const std::optional<BindMode> mode = ModeOf(pdu.commandId);
    if (!mode || !(pdu.commandId & command::kResponseBit))
        return Error { Fault::WrongCommand, "bind_resp" };
    BindResp b;
    b.mode = *mode;
    // Only an error may come without a body. An error that does bring one is read like a success,
    // and a success with an empty body fails at system_id.
    if (pdu.status != status::ESME_ROK && pdu.body.isEmpty())
        return b;
    Reader r(pdu.body);
    b.systemId = r.CString(kMaxSystemId, "system_id");
    const QList<Tlv> tlvs = ReadTlvs(r);
    // The first octet is there: ReadTlvs lists this tag only when its length is exactly 1.
    if (const Tlv* t = FindTlv(tlvs, tlv::kScInterfaceVersion))
        b.scInterfaceVersion = quint8(t->value[0]);
    return Finish(r, std::move(b));
}

// Does not look at the status; the shared body is read first and then moved into the type that
// tells the two commands apart.
Result<SubmitSm> DecodeSubmitSm(const Pdu& pdu)
{
    if (pdu.commandId != command::kSubmitSm)
        return Error { Fault::WrongCommand, "submit_sm" };
    Result<ShortMessage> m = ReadShortMessage(pdu.body);
    if (!m)
        return m.error();
    return SubmitSm { std::move(m.value()) };
}

Result<DeliverSm> DecodeDeliverSm(const Pdu& pdu)
{
    if (pdu.commandId != command::kDeliverSm)
        return Error { Fault::WrongCommand, "deliver_sm" };
    Result<ShortMessage> m = ReadShortMessage(pdu.body);
    if (!m)
        return m.error();
    return DeliverSm { std::move(m.value()) };
}

Result<SubmitSmResp> DecodeSubmitSmResp(const Pdu& pdu)
{
    if (pdu.commandId != command::kSubmitSmResp)
        return Error { Fault::WrongCommand, "submit_sm_resp" };
    // Same rule as for a bind response: an error without a body is complete and yields an empty
    // message id.
    if (pdu.status != status::ESME_ROK && pdu.body.isEmpty())
        return SubmitSmResp {};
    Reader r(pdu.body);
    SubmitSmResp resp { r.CString(kMaxMessageId, "message_id") };
    // SMPP 5.0 SMSCs may add TLVs here; a 3.4 link has none to read, but they do no harm.
    ReadTlvs(r);
    // The TLV list is dropped but its faults are not: a malformed TLV still fails the whole
    // response.
    return Finish(r, std::move(resp));
}

// Each command_id leads to one decoder, and the results come back in a common variant. The
// decoders check the id again because they can also be called directly.
Result<Body> Decode(const Pdu& pdu)
{
    switch (pdu.commandId) {
    case command::kBindTransmitter:
    case command::kBindReceiver:
    case command::kBindTransceiver:
        return Widen(DecodeBind(pdu));
    case command::kBindTransmitterResp:
    case command::kBindReceiverResp:
    case command::kBindTransceiverResp:
        return Widen(DecodeBindResp(pdu));
    case command::kSubmitSm:
        return Widen(DecodeSubmitSm(pdu));
    case command::kSubmitSmResp:
        return Widen(DecodeSubmitSmResp(pdu));
    case command::kDeliverSm:
        return Widen(DecodeDeliverSm(pdu));
    case command::kDeliverSmResp: {
        // message_id is unused and always empty, but its NUL is due.
        Reader r(pdu.body);
        // An error with no body is accepted as it is. In other cases the string must be there and
        // end in time, but its content is dropped, not required to be empty.
        if (pdu.status == status::ESME_ROK || !pdu.body.isEmpty()) {
            r.CString(kMaxMessageId, "message_id");
            ReadTlvs(r);
        }
        if (r.failed())
            return r.error();
        return Body { DeliverSmResp {} };
    }
    case command::kEnquireLink:
        return HeaderOnlyBody<EnquireLink>(pdu);
    case command::kEnquireLinkResp:
        return HeaderOnlyBody<EnquireLinkResp>(pdu);
    case command::kUnbind:
        return HeaderOnlyBody<Unbind>(pdu);
    case command::kUnbindResp:
        return HeaderOnlyBody<UnbindResp>(pdu);
    case command::kGenericNack:
        return HeaderOnlyBody<GenericNack>(pdu);
    }
    // An unfamiliar command is a successful result and not a fault, so the caller still learns its
    // id and can answer it.
    return Body { UnknownCommand { pdu.commandId } };
}

// The mode is not a field of the body: it selects the command_id.
Result<QByteArray> EncodeBind(quint32 sequence, const Bind& b)
{
    Writer w;
    w.CString(b.systemId, kMaxSystemId, "system_id");
    w.CString(b.password, kMaxPassword, "password");
    w.CString(b.systemType, kMaxSystemType, "system_type");
    w.U8(b.interfaceVersion);
    w.U8(b.addrTon);
    w.U8(b.addrNpi);
    w.CString(b.addressRange, kMaxAddressRange, "address_range");
    return w.Pdu(BindCommand(b.mode), 0, sequence);
}

// The body is written whatever the status, so an empty system_id still leaves its NUL.
// DecodeBindResp reads that form as well.
Result<QByteArray> EncodeBindResp(quint32 sequence, quint32 status, const BindResp& b)
{
    Writer w;
    w.CString(b.systemId, kMaxSystemId, "system_id");
    // Left out entirely when no version is set, which the decoder gives back as an empty optional.
    if (b.scInterfaceVersion)
        w.Tlvs({ Tlv { tlv::kScInterfaceVersion, QByteArray(1, char(*b.scInterfaceVersion)) } });
    return w.Pdu(BindRespCommand(b.mode), status, sequence);
}

// Differs from EncodeDeliverSm only in the command_id; the body and its checks are shared.
Result<QByteArray> EncodeSubmitSm(quint32 sequence, const ShortMessage& message)
{
    return WriteShortMessage(command::kSubmitSm, sequence, message);
}

Result<QByteArray> EncodeDeliverSm(quint32 sequence, const ShortMessage& message)
{
    return WriteShortMessage(command::kDeliverSm, sequence, message);
}

// As with the bind response, an error is sent with at least the NUL of an empty id.
Result<QByteArray> EncodeSubmitSmResp(quint32 sequence, quint32 status, const QByteArray& messageId)
{
    Writer w;
    w.CString(messageId, kMaxMessageId, "message_id");
    return w.Pdu(command::kSubmitSmResp, status, sequence);
}

QByteArray EncodeDeliverSmResp(quint32 sequence, quint32 status)
{
    // The body is a fixed single NUL, the empty message_id, so encoding cannot fail and the PDU is
    // 17 octets long.
    return Serialize(Pdu { command::kDeliverSmResp, status, sequence, QByteArray(1, '\0') });
}

QByteArray EncodeEnquireLink(quint32 sequence) { return HeaderOnly(command::kEnquireLink, 0, sequence); }
QByteArray EncodeEnquireLinkResp(quint32 sequence) { return HeaderOnly(command::kEnquireLinkResp, 0, sequence); }
QByteArray EncodeUnbind(quint32 sequence) { return HeaderOnly(command::kUnbind, 0, sequence); }
QByteArray EncodeUnbindResp(quint32 sequence) { return HeaderOnly(command::kUnbindResp, 0, sequence); }
// Unlike the four above, this one carries a status, since the error is all it has to tell.
QByteArray EncodeGenericNack(quint32 sequence, quint32 status)
{
    return HeaderOnly(command::kGenericNack, status, sequence);
}

} // namespace smpp
