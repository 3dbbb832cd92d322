/*
 * Turns a receipt deliver_sm into a Receipt, or into an Error naming the field at fault.
 * ParseReceipt picks the text, drops the quoted message, then takes id and state from the TLVs
 * first and through FieldValue second. Either source of the state leads to a kStates row, which
 * gives both outcome and word.
 */
#include "receipt.h"

#include <array>

namespace smpp {

namespace {

struct StateWord {
    MessageState state;
    const char* word;
    Outcome outcome;
};

constexpr std::array kStates {
    StateWord { MessageState::Enroute, "ENROUTE", Outcome::NotFinal },
    StateWord { MessageState::Delivered, "DELIVRD", Outcome::Delivered },
    StateWord { MessageState::Expired, "EXPIRED", Outcome::Failed },
    StateWord { MessageState::Deleted, "DELETED", Outcome::Failed },
    StateWord { MessageState::Undeliverable, "UNDELIV", Outcome::Failed },
    StateWord { MessageState::Accepted, "ACCEPTD", Outcome::NotFinal },
    StateWord { MessageState::Unknown, "UNKNOWN", Outcome::NotFinal },
    StateWord { MessageState::Rejected, "REJECTD", Outcome::Failed },
};

// The value after `key` ("stat:") up to the next space, where the key starts the text or follows a space.
std::optional<QByteArray> FieldValue(const QByteArray& lowered, const QByteArray& original, const char* key)
{
    const QByteArray k(key);
    // A hit inside a longer word is passed over and the search goes on: for "id:" in "smsid:5
    // id:7" the hit at 3 follows 's', while the one at 8 follows a space and yields "7".
    for (qsizetype at = lowered.indexOf(k); at >= 0; at = lowered.indexOf(k, at + 1)) {
        if (at > 0 && lowered[at - 1] != ' ')
            continue;
        const qsizetype start = at + k.size();
        qsizetype end = original.indexOf(' ', start);
        if (end < 0)
            end = original.size();
        return original.mid(start, end - start);
    }
    return std::nullopt;
}

} // namespace

bool IsReceipt(const ShortMessage& deliver) { return deliver.esmClass & kEsmDeliveryReceipt; }

Result<Receipt> ParseReceipt(const ShortMessage& deliver)
{
    if (!IsReceipt(deliver))
        return Error { Fault::BadValue, "esm_class" };

    QByteArray text = deliver.shortMessage;
    if (text.isEmpty()) {
        if (const Tlv* payload = FindTlv(deliver.tlvs, tlv::kMessagePayload))
            text = payload->value;
    }
    // Lower-casing keeps every byte's position, so an index found in one array holds in the other;
    // both are cut at the same place for that reason.
    QByteArray lowered = text.toLower();
    const qsizetype textKey = lowered.indexOf(" text:");
    if (textKey >= 0) {
        text.truncate(textKey);
        lowered.truncate(textKey);
    }

    Receipt r;
    r.networkError = NetworkErrorOf(deliver.tlvs);
    r.err = FieldValue(lowered, text, "err:").value_or(QByteArray());

    if (std::optional<QByteArray> id = ReceiptedMessageId(deliver.tlvs))
        r.messageId = *id;
    else if (std::optional<QByteArray> textId = FieldValue(lowered, text, "id:"))
        r.messageId = *textId;
    // Catches a missing id and an empty one alike: for "id: sub:001" FieldValue returns an empty
    // array, not nullopt.
    if (r.messageId.isEmpty())
        return Error { Fault::BadValue, "receipted message id" };

    const StateWord* found = nullptr;
    if (std::optional<MessageState> state = MessageStateOf(deliver.tlvs)) {
        for (const StateWord& s : kStates) {
            if (s.state == *state)
                found = &s;
        }
        // A TLV state outside the table is refused without falling back to stat.
        if (!found)
            return Error { Fault::BadValue, "message_state" };
    } else {
        // A missing stat becomes an empty array, which equals no word and ends in the error below.
        const QByteArray stat = FieldValue(lowered, text, "stat:").value_or(QByteArray()).toUpper();
        for (const StateWord& s : kStates) {
            if (stat == s.word)
                found = &s;
        }
        if (!found)
            return Error { Fault::BadValue, "stat" };
    }
    r.outcome = found->outcome;
    r.state = found->word;
    return r;
}

} // namespace smpp
