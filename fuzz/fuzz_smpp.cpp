// Fuzzes the SMPP decoding of everything an SMSC can send (bind responses,
// submit_sm_resp, deliver_sm and its receipt text, enquire_link,
// generic_nack), and the receipt parser: never a crash, and the same PDUs
// whether the bytes come whole or in two pieces.
#include "smpp/decodeany.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (smpp::DecodeAny(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size))) < 0)
        std::abort();
    return 0;
}
