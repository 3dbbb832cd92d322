// The relay's metrics: their Prometheus text, and the small HTTP server a scraper reads them from.
#pragma once

// Off unless --metrics ADDR:PORT is given. The endpoint speaks just enough
// HTTP/1.1 for a scraper: one GET of /metrics per connection, answered and
// closed.

#include "core/log.h"
#include "relay/counters.h"
#include "store/store.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTcpServer>
#include <functional>

class QTcpSocket;

namespace relay_server {

struct DeliveryGauges {
    bool on = false;
    bool bound = false;
    int inFlight = 0;
    // Since the start: deliver_sm by kind, and links dropped at the SMSC's write cap.
    quint64 receipts = 0;
    quint64 unmatchedReceipts = 0;
    quint64 unreadableReceipts = 0;
    quint64 notReceipts = 0;
    quint64 dropsNotReading = 0;
};

// The text a scrape gets; `status` from the store (messages by state), or
// null when the store could not be read, which the text then says.
QByteArray RenderMetrics(const RelayCounters& counters, const DeliveryGauges& delivery, const StoreStatus* status);

class MetricsServer : public QObject {
    Q_OBJECT
public:
    // Calls `render` once per scrape, which answers through its argument
    // (the store may answer later).
    using Render = std::function<void(std::function<void(const QByteArray& body)> answer)>;
    MetricsServer(Log& log, Render render, QObject* parent = nullptr);
    ~MetricsServer() override;

    bool Listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 Port() const { return m_server.serverPort(); }

private:
    void OnReadable(QTcpSocket* socket);

    Render m_render;
    QTcpServer m_server;
    Log& m_log;
    QSet<QTcpSocket*> m_open;
    QList<QTcpSocket*> m_waiting; // no request read yet, oldest first
};

} // namespace relay_server
