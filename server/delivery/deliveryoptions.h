// Delivery's settings: the SMSC, the account and the link's times, filled in by app/ from the command line.
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>

namespace relay_server {

// Back-offs double from the first up to this many times it: with the
// default second, a dead SMSC is tried once a minute.
inline constexpr int kMaxBackoffFactor = 60;

// SMPP delivery. The defaults suit a real SMSC; tests shorten the times.
struct DeliveryOptions {
    bool on = false; // --deliver smpp
    QString host;
    quint16 port = 0;
    bool tls = false;
    QString caFile; // empty: the system's certificate store
    QByteArray systemId;
    QByteArray password; // read from a file, never from the command line; never logged
    QByteArray systemType;
    QByteArray sourceAddr; // empty: the SMSC's default sender
    // Submits waiting for their response. 10 is what SMSCs commonly allow
    // an account; more only earns throttling.
    int window = 10;
    // Temporary errors are retried this long after the message arrived, then it fails.
    std::chrono::milliseconds maxAge = std::chrono::hours(24);
    // An idle link is asked whether it lives this often; NATs and SMSCs drop
    // quiet links after a few minutes.
    std::chrono::milliseconds keepAlive = std::chrono::seconds(30);
    // A request without a response by then is lost: the link is dropped.
    std::chrono::milliseconds responseTimeout = std::chrono::seconds(30);
    // The first wait after a failure; each further one doubles, up to 60 times it.
    std::chrono::milliseconds backoff = std::chrono::seconds(1);
    // How long a claimed part is this relay's alone. Far above the response
    // timeout, so only a relay that died loses its claims.
    std::chrono::seconds lease = std::chrono::seconds(120);
};

} // namespace relay_server
