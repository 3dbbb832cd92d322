// Delivery receipts: which message a receipt deliver_sm speaks of and whether its fate is final.
#pragma once

// A receipt is a deliver_sm with esm_class 0x04. Its message id is in the receipted_message_id TLV, and
// otherwise in the text, which SMSCs write in the layout SMPP 3.4 suggests:
//
//   id:IIIIIIIIII sub:SSS dlvrd:DDD submit date:YYMMDDhhmm done date:YYMMDDhhmm stat:DDDDDDD err:E text: ...
//
// The state comes from the message_state TLV when present, else from stat. Keys are matched without regard
// to case, since SMSCs differ ("Text:", "ID:"), and only before "text:", since the text after it is the
// recipient's message and may hold anything.

#include "pdu.h"
#include "result.h"

#include <QByteArray>
#include <optional>

namespace smpp {

enum class Outcome {
    Delivered,
    Failed, // expired, deleted, undeliverable or rejected: the state word says which
    NotFinal, // accepted, en route or unknown: another receipt may follow
};

struct Receipt {
    QByteArray messageId;
    Outcome outcome = Outcome::NotFinal;
    QByteArray state; // the stat word: "DELIVRD", "UNDELIV", ..., also when it came from message_state
    QByteArray err; // the text's err: value, empty when absent
    std::optional<NetworkError> networkError;
};

bool IsReceipt(const ShortMessage& deliver);
Result<Receipt> ParseReceipt(const ShortMessage& deliver);

} // namespace smpp
