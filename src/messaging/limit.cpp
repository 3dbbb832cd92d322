#include "messaging/limit.h"

#include "platform/conversion.h"

namespace limit {

bool Allows(QByteArrayView limitText) { return StrToInt(limitText) >= 2; }

QByteArray TakeReply(QByteArrayView arrival)
{
    const qsizetype nul = arrival.indexOf('\0');
    return (nul < 0 ? arrival : arrival.first(nul)).toByteArray();
}

} // namespace limit

namespace limit {

QByteArray Shown(QByteArrayView limitText)
{
    constexpr qsizetype kShown = 32;
    if (limitText.size() <= kShown)
        return limitText.toByteArray();
    return limitText.first(kShown).toByteArray() + "\x85"; // "…" in Windows-1251
}

} // namespace limit
