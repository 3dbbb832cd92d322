// Reading the PROXY protocol header a TCP balancer puts before its client's bytes.
#pragma once

// HAProxy's PROXY protocol, version 1 (one text line) and version 2 (binary).
// The decoder is given every byte of the connection so far, from its first,
// and decides as soon as the bytes allow: a stream that cannot be a header
// is refused at the first byte that shows it, so a client that talks to the
// relay directly is not kept waiting.
//
// What a version 2 header may carry, and what is made of it:
// - LOCAL (the balancer's own connection, a health check): the peer itself.
// - PROXY over TCP on IPv4 or IPv6: the source address and port.
// - PROXY with an unspecified family, like version 1's UNKNOWN: the peer.
// - PROXY over UDP or a Unix socket: refused. The relay speaks TCP and
//   counts by IP address; taking the balancer's address instead would make
//   all its clients share one limit without anyone noticing.
// TLVs are skipped unread.

#include <QByteArrayView>
#include <QHostAddress>
#include <QString>

namespace relay_server {

// Version 1 lines are at most 107 bytes with their CRLF.
inline constexpr qsizetype kMaxProxyV1 = 107;
// A version 2 header declares its length. The addresses take at most 216
// bytes and a balancer's TLVs far less than the rest; a bigger header is
// refused, so a connection costs at most this much before it is judged.
inline constexpr qsizetype kMaxProxyHeader = 2048;

struct ProxyHeader {
    enum class Outcome { NeedMore, Done, Invalid };
    Outcome outcome = Outcome::NeedMore;
    qsizetype length = 0; // Done: the header's bytes, which the client's follow
    bool fromPeer = false; // Done: LOCAL or UNKNOWN, the client is the connection's peer
    QHostAddress source; // Done and not fromPeer: the client
    quint16 sourcePort = 0;
    QString reason; // Invalid: what was wrong, for the log: "a version 1 header ending in a bare LF"
};

ProxyHeader DecodeProxyHeader(QByteArrayView bytes);

// Whether a connection's first bytes are "PROXY " or the version 2
// signature: a header from a peer that may not send one.
bool StartsWithProxySignature(QByteArrayView bytes);

} // namespace relay_server
