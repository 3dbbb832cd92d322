// The type of number and numbering plan an SMPP address carries.
#pragma once

#include <QtGlobal>

namespace smpp {

namespace ton {
inline constexpr quint8 kUnknown = 0;
inline constexpr quint8 kInternational = 1;
inline constexpr quint8 kAlphanumeric = 5;
} // namespace ton
namespace npi {
inline constexpr quint8 kUnknown = 0;
inline constexpr quint8 kIsdn = 1; // E.164
} // namespace npi

} // namespace smpp
