// The relay server: listens, keeps each address's hourly limit, spools accepted requests, answers with what is left.
#pragma once

#include "clock.h"
#include "hourlylimits.h"
#include "log.h"
#include "options.h"
#include "spool.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTcpServer>
#include <memory>

namespace relay_server {

class ClientSession;
struct Request;

// More than Qt's default of 50, so a burst of clients is not refused by
// the kernel before the loop gets to them.
inline constexpr int kListenBacklog = 1024;

class RelayServer : public QObject {
    Q_OBJECT
public:
    RelayServer(Options options, const Clock& clock, LogSink log = StderrLog(), QObject* parent = nullptr);
    ~RelayServer() override;

    // Opens the spool and starts listening; logs why and gives false when
    // either fails.
    bool Start();
    // Stops accepting, drops every connection and flushes the spool.
    void Stop();

    QHostAddress Address() const { return m_server.serverAddress(); }
    quint16 Port() const { return m_server.serverPort(); }

private:
    void AcceptPending();
    int HandleRequest(const QHostAddress& client, const Request& request);
    void Forget(ClientSession* session);
    void ScheduleHourTurn();
    void OnHourTurn();

    Options m_options;
    const Clock& m_clock;
    Log m_log;
    QTcpServer m_server;
    HourlyLimits m_limits;
    Spool m_spool;
    QSet<ClientSession*> m_sessions;
    QHash<QString, int> m_openPerAddress;
    std::unique_ptr<QObject> m_hourTurns; // the scheduled turn dies with it
};

// The client's identity: its address, with an IPv4 address seen through an
// IPv6 socket written as plain IPv4.
QHostAddress ClientAddress(const QHostAddress& peer);

} // namespace relay_server
