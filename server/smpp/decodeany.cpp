/*
 * Decodes the same bytes twice, once fed whole and once in two pieces through a second splitter,
 * then compares the counts, since where a stream is cut must not change what comes out of it.
 */
#include "decodeany.h"

#include "pdu.h"
#include "receipt.h"
#include "text.h"

namespace smpp {

namespace {

int DecodeAll(const QList<Pdu>& pdus)
{
    int decoded = 0;
    for (const Pdu& pdu : pdus) {
        const Result<Body> body = Decode(pdu);
        if (!body)
            continue;
        ++decoded;
        if (const auto* deliver = std::get_if<DeliverSm>(&body.value())) {
            // The results are dropped: these calls are here to run the text and receipt readers on
            // the same input.
            DecodeText(deliver->dataCoding, deliver->esmClass, deliver->shortMessage);
            if (IsReceipt(*deliver))
                ParseReceipt(*deliver);
        }
    }
    return decoded;
}

} // namespace

int DecodeAny(QByteArrayView bytes)
{
    StreamSplitter whole;
    const int decoded = DecodeAll(whole.Feed(bytes));

    // A cut at a point the bytes choose, so the fuzzer reaches the splitter's partial paths too.
    const qsizetype cut = bytes.isEmpty() ? 0 : quint8(bytes[0]) % (bytes.size() + 1);
    StreamSplitter pieces;
    int decodedInPieces = DecodeAll(pieces.Feed(bytes.first(cut)));
    decodedInPieces += DecodeAll(pieces.Feed(bytes.sliced(cut)));
    // No count is negative, so -1 can only mean that the two feedings disagreed.
    return decoded == decodedInPieces ? decoded : -1;
}

} // namespace smpp
