// SMPP 3.4 command_status values and whether a failed request is worth retrying.
#pragma once

#include <QByteArray>

namespace smpp {

// The names are SMPP 3.4's own, so a log line or an SMSC's manual can be searched for them.
namespace status {
inline constexpr quint32 ESME_ROK = 0x00000000;
inline constexpr quint32 ESME_RINVMSGLEN = 0x00000001; // message length invalid
inline constexpr quint32 ESME_RINVCMDLEN = 0x00000002; // command length invalid
inline constexpr quint32 ESME_RINVCMDID = 0x00000003; // command id unknown
inline constexpr quint32 ESME_RINVBNDSTS = 0x00000004; // wrong bind state for the command
inline constexpr quint32 ESME_RALYBND = 0x00000005; // already bound
inline constexpr quint32 ESME_RINVPRTFLG = 0x00000006; // priority flag invalid
inline constexpr quint32 ESME_RINVREGDLVFLG = 0x00000007; // registered delivery flag invalid
inline constexpr quint32 ESME_RSYSERR = 0x00000008; // SMSC system error
inline constexpr quint32 ESME_RINVSRCADR = 0x0000000A; // source address invalid
inline constexpr quint32 ESME_RINVDSTADR = 0x0000000B; // destination address invalid
inline constexpr quint32 ESME_RINVMSGID = 0x0000000C; // message id invalid
inline constexpr quint32 ESME_RBINDFAIL = 0x0000000D; // bind failed
inline constexpr quint32 ESME_RINVPASWD = 0x0000000E; // password invalid
inline constexpr quint32 ESME_RINVSYSID = 0x0000000F; // system id invalid
inline constexpr quint32 ESME_RCANCELFAIL = 0x00000011;
inline constexpr quint32 ESME_RREPLACEFAIL = 0x00000013;
inline constexpr quint32 ESME_RMSGQFUL = 0x00000014; // message queue full
inline constexpr quint32 ESME_RINVSERTYP = 0x00000015; // service type invalid
inline constexpr quint32 ESME_RINVESMCLASS = 0x00000043;
inline constexpr quint32 ESME_RSUBMITFAIL = 0x00000045; // submit_sm failed
inline constexpr quint32 ESME_RINVSRCTON = 0x00000048;
inline constexpr quint32 ESME_RINVSRCNPI = 0x00000049;
inline constexpr quint32 ESME_RINVDSTTON = 0x00000050;
inline constexpr quint32 ESME_RINVDSTNPI = 0x00000051;
inline constexpr quint32 ESME_RINVSYSTYP = 0x00000053;
inline constexpr quint32 ESME_RTHROTTLED = 0x00000058; // sending faster than allowed
inline constexpr quint32 ESME_RINVSCHED = 0x00000061;
inline constexpr quint32 ESME_RINVEXPIRY = 0x00000062;
inline constexpr quint32 ESME_RX_T_APPN = 0x00000064; // ESME receiver temporary application error
inline constexpr quint32 ESME_RX_P_APPN = 0x00000065; // ESME receiver permanent application error
inline constexpr quint32 ESME_RX_R_APPN = 0x00000066; // ESME receiver reject message error
inline constexpr quint32 ESME_RINVOPTPARSTREAM = 0x000000C0; // TLV stream malformed
inline constexpr quint32 ESME_ROPTPARNOTALLWD = 0x000000C1;
inline constexpr quint32 ESME_RINVPARLEN = 0x000000C2; // TLV length invalid
inline constexpr quint32 ESME_RMISSINGOPTPARAM = 0x000000C3;
inline constexpr quint32 ESME_RINVOPTPARAMVAL = 0x000000C4;
inline constexpr quint32 ESME_RDELIVERYFAILURE = 0x000000FE;
inline constexpr quint32 ESME_RUNKNOWNERR = 0x000000FF;
} // namespace status

enum class StatusClass {
    Ok,
    Temporary, // the same request may succeed later: retry with back-off
    Permanent, // it never will: fail the message at once
};

// Temporary: throttling, a full queue, system errors, a lost bind, a bind refused without a reason
// (ESME_RBINDFAIL) and our own temporary application error.
// A response that never comes is temporary too, but that is the session's clock, not a status. Every other
// non-zero status, vendor codes included, is permanent: a retry of a request the SMSC does not understand
// only repeats the refusal.
StatusClass Classify(quint32 commandStatus);

// "ESME_RTHROTTLED", or "0x00000401" for a value without a name.
QByteArray StatusName(quint32 commandStatus);

} // namespace smpp
