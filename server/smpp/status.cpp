/*
 * Answers two separate questions about a command_status: how a sender should treat it, and how to
 * print it. Classify decides by a switch and StatusName by a search of kNames, and neither
 * consults the other. A new status therefore needs its own entry in each place where the default
 * answer, permanent or plain hex, does not suit it.
 */
#include "status.h"

#include <array>
#include <utility>

namespace smpp {

namespace {

using namespace status;

// One token gives both the value and its spelling, so the two cannot drift apart. The pair type is
// written out because std::array deduces its element type from the initializers.
#define SMPP_STATUS(name)                                                                                              \
    std::pair<quint32, const char*> { name, #name }
constexpr std::array kNames {
    SMPP_STATUS(ESME_ROK),
    SMPP_STATUS(ESME_RINVMSGLEN),
    SMPP_STATUS(ESME_RINVCMDLEN),
    SMPP_STATUS(ESME_RINVCMDID),
    SMPP_STATUS(ESME_RINVBNDSTS),
    SMPP_STATUS(ESME_RALYBND),
    SMPP_STATUS(ESME_RINVPRTFLG),
    SMPP_STATUS(ESME_RINVREGDLVFLG),
    SMPP_STATUS(ESME_RSYSERR),
    SMPP_STATUS(ESME_RINVSRCADR),
    SMPP_STATUS(ESME_RINVDSTADR),
    SMPP_STATUS(ESME_RINVMSGID),
    SMPP_STATUS(ESME_RBINDFAIL),
    SMPP_STATUS(ESME_RINVPASWD),
    SMPP_STATUS(ESME_RINVSYSID),
    SMPP_STATUS(ESME_RCANCELFAIL),
    SMPP_STATUS(ESME_RREPLACEFAIL),
    SMPP_STATUS(ESME_RMSGQFUL),
    SMPP_STATUS(ESME_RINVSERTYP),
    SMPP_STATUS(ESME_RINVESMCLASS),
    SMPP_STATUS(ESME_RSUBMITFAIL),
    SMPP_STATUS(ESME_RINVSRCTON),
    SMPP_STATUS(ESME_RINVSRCNPI),
    SMPP_STATUS(ESME_RINVDSTTON),
    SMPP_STATUS(ESME_RINVDSTNPI),
    SMPP_STATUS(ESME_RINVSYSTYP),
    SMPP_STATUS(ESME_RTHROTTLED),
    SMPP_STATUS(ESME_RINVSCHED),
    SMPP_STATUS(ESME_RINVEXPIRY),
    SMPP_STATUS(ESME_RX_T_APPN),
    SMPP_STATUS(ESME_RX_P_APPN),
    SMPP_STATUS(ESME_RX_R_APPN),
    SMPP_STATUS(ESME_RINVOPTPARSTREAM),
    SMPP_STATUS(ESME_ROPTPARNOTALLWD),
    SMPP_STATUS(ESME_RINVPARLEN),
    SMPP_STATUS(ESME_RMISSINGOPTPARAM),
    SMPP_STATUS(ESME_RINVOPTPARAMVAL),
    SMPP_STATUS(ESME_RDELIVERYFAILURE),
    SMPP_STATUS(ESME_RUNKNOWNERR),
};
#undef SMPP_STATUS

} // namespace

StatusClass Classify(quint32 commandStatus)
{
    switch (commandStatus) {
    case ESME_ROK:
        return StatusClass::Ok;
    case ESME_RTHROTTLED:
    case ESME_RMSGQFUL:
    case ESME_RSYSERR:
    case ESME_RX_T_APPN:
    // The link lost its bind under the request; a new bind may take it.
    case ESME_RINVBNDSTS:
    // Some SMSCs refuse a bind this way while they are busy or hold too many binds.
    case ESME_RBINDFAIL:
        return StatusClass::Temporary;
    // A constant added to status.h lands here, and its message is not retried, until it gets a
    // case above.
    default:
        return StatusClass::Permanent;
    }
}

QByteArray StatusName(quint32 commandStatus)
{
    for (const auto& [value, name] : kNames) {
        if (value == commandStatus)
            return name;
    }
    // Padding gives a fixed width: 0x401 becomes "401", then "00000401". A quint32 has at most
    // eight hex digits, so nothing is cut.
    return "0x" + QByteArray::number(commandStatus, 16).rightJustified(8, '0');
}

} // namespace smpp
