// Whether delivery can take a request, and in how many SMS parts: checked as it arrives and again at submit.
#pragma once

#include "smpp/pdu.h"
#include "smpp/text.h"
#include "store/store.h"

#include <QByteArrayView>
#include <QList>
#include <QString>

namespace relay_server {

enum class Undeliverable {
    None,
    NotANumber, // the recipient is no number an SMSC takes
    TooManyParts, // the text takes more parts than a phone joins
};

// A request as delivery reads it: its recipient as an address, its text in parts.
struct Deliverable {
    Undeliverable why = Undeliverable::None;
    smpp::Address destination;
    QList<smpp::Part> parts;
};

// `request` as the client wrote it, split with concatenation reference `reference`.
Deliverable ReadDeliverable(QByteArrayView request, quint8 reference);

// What a refusal is stored and logged as.
QString RefusalText(Undeliverable why);

// Sets `incoming`'s parts, or its refusal when delivery can never take it.
void CheckIntake(Incoming& incoming);

} // namespace relay_server
