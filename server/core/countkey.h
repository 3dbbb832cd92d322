// Whose count a client's requests and connections go into: an IPv4 address, or the network of an IPv6 one.
#pragma once

#include <QHostAddress>
#include <QString>

namespace relay_server {

// One IPv6 host is usually given a whole /64, so counting its addresses
// apart would give it 2^64 limits.
inline constexpr int kDefaultIpv6PrefixLength = 64;
inline constexpr int kMinIpv6PrefixLength = 1;
inline constexpr int kMaxIpv6PrefixLength = 128;

// An IPv4 address, also one seen through an IPv6 socket (::ffff:a.b.c.d),
// is its own key in dotted decimals ("192.0.2.7"), as stores before the
// prefix was counted wrote it. An IPv6 address gives its first
// `ipv6PrefixLength` bits (1 to 128, clamped) with the rest zero, in the
// shortest text with lowercase hex and the longest run of two or more zero
// groups as "::", then the length: "2001:db8:1:2::/64"; a zone id stays,
// as the link it names is a network of its own ("fe80::%eth0/64").
QString CountKey(const QHostAddress& address, int ipv6PrefixLength);

// The same from an address as a stored row keeps it (QHostAddress's text);
// a text that is no address is its own key.
QString CountKeyOfText(const QString& address, int ipv6PrefixLength);

} // namespace relay_server
