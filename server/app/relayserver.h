// The whole relay, wired: the store the options name, the front that takes clients, the spool, delivery, metrics.
#pragma once

#include "app/options.h"
#include "core/clock.h"
#include "core/log.h"

#include <QHostAddress>
#include <QObject>
#include <functional>
#include <memory>

namespace relay_server {

class Delivery;
class Listener;
class MetricsServer;
class SpoolExport;
class Store;

class RelayServer : public QObject {
    Q_OBJECT
public:
    RelayServer(Options options, const Clock& clock, LogSink log = StderrLog(), QObject* parent = nullptr);
    ~RelayServer() override;

    // Opens the store and the spool and starts listening; logs why and
    // gives false when any of them fails.
    bool Start();
    // Whether Start() failed on an option the store records otherwise, a
    // bad option (exit status 2) rather than a store that cannot be used.
    bool Misconfigured() const { return m_misconfigured; }
    // Stops accepting, commits what was taken, drops every connection and
    // flushes the spool. With delivery on and `stopped` given, it first lets
    // the SMSC answer what is in flight and unbinds, then calls `stopped`;
    // without it delivery stops at once and its claims wait for the next
    // start.
    void Stop(std::function<void()> stopped = {});

    QHostAddress Address() const;
    quint16 Port() const;
    // The metrics endpoint's port, 0 when it is off.
    quint16 MetricsPort() const;

signals:
    // The relay cannot go on (its store was found damaged after it
    // started); the error is logged.
    void Failed();

private:
    // Everything Start() opened, closed in the reverse order.
    void Close();
    void FinishStop(int dropped);

    Options m_options;
    bool m_misconfigured = false;
    const Clock& m_clock;
    Log m_log;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<SpoolExport> m_export;
    std::unique_ptr<Listener> m_listener;
    std::unique_ptr<MetricsServer> m_metrics;
    std::unique_ptr<Delivery> m_delivery;
};

} // namespace relay_server
