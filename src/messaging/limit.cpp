#include "messaging/limit.h"

#include "platform/core/conversion.h"

namespace limit {

bool Allows(QByteArrayView limitText) { return StrToInt(limitText) >= 2; }

QByteArray TakeReply(QByteArrayView arrival)
{
    const qsizetype nul = arrival.indexOf('\0');
    return (nul < 0 ? arrival : arrival.first(nul)).toByteArray();
}

QByteArray Shown(QByteArrayView limitText) { return Elided(limitText); }

} // namespace limit
