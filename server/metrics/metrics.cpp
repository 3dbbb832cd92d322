#include "metrics/metrics.h"

#include "core/netlist.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace relay_server {

namespace {

// A scraper sends a request line and a few headers, at once after it
// connects; anything longer, or slower, is not one. Connections that sent a
// partial request held every slot for 5 s, so the time is short.
constexpr int kMaxRequestBytes = 8192;
constexpr int kRequestTimeoutMs = 1000;
// Scrapes are rare; a flood of connections must not cost the relay memory.
// At the cap the connection waiting longest for its request makes room, so
// slow scrapers cannot keep a prompt one out.
constexpr int kMaxOpenScrapes = 16;

void Metric(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

void Sample(QByteArray& out, const QByteArray& name, double value)
{
    out += name + ' ' + QByteArray::number(value, 'g', 15) + '\n';
}

// A label's value as the text format quotes it.
QByteArray LabelValue(const QString& value)
{
    QByteArray out;
    for (char c : value.toUtf8()) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c == '\n' ? QByteArray("\\n") : QByteArray(1, c);
    }
    return out;
}

QByteArray Response(const QByteArray& status, const QByteArray& body, const QByteArray& type = "text/plain")
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

QByteArray RenderMetrics(const RelayCounters& c, const DeliveryGauges& delivery, const StoreStatus* status)
{
    QByteArray out;
    Metric(out, "tarvingo_requests_accepted_total", "counter", "Requests counted and stored.");
    Sample(out, "tarvingo_requests_accepted_total", double(c.accepted));
    Metric(out, "tarvingo_requests_journalled_total", "counter",
        "Requests accepted into the outage journal while the store could not commit.");
    Sample(out, "tarvingo_requests_journalled_total", double(c.journalled));
    Metric(out, "tarvingo_requests_refused_total", "counter", "Requests not counted, by reason.");
    Sample(out, "tarvingo_requests_refused_total{reason=\"over_limit\"}", double(c.overLimit));
    Sample(out, "tarvingo_requests_refused_total{reason=\"not_a_number\"}", double(c.notANumber));
    Sample(out, "tarvingo_requests_refused_total{reason=\"store_failed\"}", double(c.storeFailed));
    Metric(out, "tarvingo_connections_open", "gauge", "Client connections open now.");
    Sample(out, "tarvingo_connections_open", c.openConnections);
    Metric(
        out, "tarvingo_connections_refused_total", "counter", "Client connections closed at once by a cap or --allow.");
    Sample(out, "tarvingo_connections_refused_total", double(c.connectionsRefused));
    Metric(out, "tarvingo_connections_idle_closed_total", "counter",
        "Idle client connections closed at the cap to let a new client in.");
    Sample(out, "tarvingo_connections_idle_closed_total", double(c.idleClosed));
    Metric(out, "tarvingo_store_commit_seconds", "histogram", "Time from a batch's commit to its answer.");
    for (size_t i = 0; i < kCommitBuckets.size(); ++i)
        Sample(out,
            "tarvingo_store_commit_seconds_bucket{le=\"" + QByteArray::number(kCommitBuckets[i], 'g', 6) + "\"}",
            double(c.commitBuckets[i]));
    Sample(out, "tarvingo_store_commit_seconds_bucket{le=\"+Inf\"}", double(c.commits));
    Sample(out, "tarvingo_store_commit_seconds_sum", c.commitSeconds);
    Sample(out, "tarvingo_store_commit_seconds_count", double(c.commits));
    Metric(out, "tarvingo_store_batch_requests", "histogram", "Requests each commit held.");
    for (size_t i = 0; i < kBatchBuckets.size(); ++i)
        Sample(out, "tarvingo_store_batch_requests_bucket{le=\"" + QByteArray::number(kBatchBuckets[i]) + "\"}",
            double(c.batchBuckets[i]));
    Sample(out, "tarvingo_store_batch_requests_bucket{le=\"+Inf\"}", double(c.commits));
    Sample(out, "tarvingo_store_batch_requests_sum", double(c.batchRequests));
    Sample(out, "tarvingo_store_batch_requests_count", double(c.commits));
    Metric(out, "tarvingo_store_up", "gauge", "1 when the store answered this scrape.");
    Sample(out, "tarvingo_store_up", status ? 1 : 0);
    // On a shared store each relay's own moves, labelled as its own.
    const QByteArray relay
        = status && !status->relay.isEmpty() ? "relay=\"" + LabelValue(status->relay) + "\"," : QByteArray();
    if (status) {
        Metric(out, "tarvingo_messages", "gauge",
            status->relay.isEmpty() ? "Messages in the store, by state."
                                    : "Messages moved into a state by this relay less those it moved out; summed "
                                      "over the relays, the store's messages by state.");
        for (const auto& [state, count] : status->byState)
            Sample(out, "tarvingo_messages{" + relay + "state=\"" + StateName(state).toLatin1() + "\"}", double(count));
    }
    if (delivery.on) {
        Metric(out, "tarvingo_smpp_link_up", "gauge", "1 while this relay is bound to the SMSC.");
        Sample(out, "tarvingo_smpp_link_up", delivery.bound ? 1 : 0);
        Metric(out, "tarvingo_smpp_in_flight", "gauge", "Submits waiting for the SMSC's response.");
        Sample(out, "tarvingo_smpp_in_flight", delivery.inFlight);
        const DeliveryGauges& d = delivery;
        Metric(out, "tarvingo_smpp_deliver_sm_total", "counter", "deliver_sm taken from the SMSC, by kind.");
        Sample(out, "tarvingo_smpp_deliver_sm_total{kind=\"receipt\"}", double(d.receipts));
        Sample(out, "tarvingo_smpp_deliver_sm_total{kind=\"unmatched_receipt\"}", double(d.unmatchedReceipts));
        Sample(out, "tarvingo_smpp_deliver_sm_total{kind=\"unreadable_receipt\"}", double(d.unreadableReceipts));
        Sample(out, "tarvingo_smpp_deliver_sm_total{kind=\"not_receipt\"}", double(d.notReceipts));
        Metric(out, "tarvingo_smpp_link_drops_total", "counter", "SMSC links this relay dropped, by reason.");
        Sample(out, "tarvingo_smpp_link_drops_total{reason=\"not_reading\"}", double(d.dropsNotReading));
        if (status) {
            qint64 waiting = 0;
            for (const auto& [state, count] : status->byState)
                waiting += state == MessageState::Queued || state == MessageState::Submitted ? count : 0;
            Metric(out, "tarvingo_smpp_queue_depth", "gauge", "Messages queued or submitted, not yet accepted.");
            Sample(out,
                relay.isEmpty() ? QByteArray("tarvingo_smpp_queue_depth")
                                : "tarvingo_smpp_queue_depth{" + relay.chopped(1) + "}",
                double(waiting));
        }
    }
    return out;
}

MetricsServer::MetricsServer(Log& log, Render render, QObject* parent)
    : QObject(parent)
    , m_render(std::move(render))
    , m_log(log)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            if (m_open.size() >= kMaxOpenScrapes) {
                if (m_waiting.isEmpty()) {
                    socket->abort();
                    socket->deleteLater();
                    continue;
                }
                QTcpSocket* oldest = m_waiting.takeFirst();
                m_log.Warning(Repeated::SlowScrape, {},
                    QStringLiteral("metrics: %1 sent no request yet, closed to let %2 in")
                        .arg(HostPort(oldest->peerAddress(), oldest->peerPort()),
                            HostPort(socket->peerAddress(), socket->peerPort())));
                oldest->abort();
            }
            m_open.insert(socket);
            m_waiting.append(socket);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnReadable(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                m_open.remove(socket);
                m_waiting.removeOne(socket);
                socket->deleteLater();
            });
            QTimer::singleShot(kRequestTimeoutMs, socket, [socket] { socket->abort(); });
        }
    });
}

MetricsServer::~MetricsServer()
{
    for (QTcpSocket* socket : std::as_const(m_open)) {
        socket->disconnect(this);
        delete socket;
    }
}

bool MetricsServer::Listen(const QHostAddress& address, quint16 port, QString* error)
{
    if (m_server.listen(address, port))
        return true;
    *error = m_server.errorString();
    return false;
}

void MetricsServer::OnReadable(QTcpSocket* socket)
{
    if (socket->property("answered").toBool())
        return;
    const QByteArray head = socket->peek(kMaxRequestBytes + 1);
    if (!head.contains("\r\n\r\n")) {
        if (head.size() > kMaxRequestBytes) {
            socket->write(Response("431 Request Header Fields Too Large", {}));
            socket->disconnectFromHost();
        }
        return;
    }
    socket->setProperty("answered", true);
    m_waiting.removeOne(socket);
    const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
    if (line.size() != 3 || !line[2].startsWith("HTTP/1.")) {
        socket->write(Response("400 Bad Request", {}));
        socket->disconnectFromHost();
        return;
    }
    if (line[0] != "GET") {
        socket->write(Response("405 Method Not Allowed", {}));
        socket->disconnectFromHost();
        return;
    }
    if (line[1] != "/metrics") {
        socket->write(Response("404 Not Found", "try /metrics\n"));
        socket->disconnectFromHost();
        return;
    }
    m_render([socket = QPointer(socket)](const QByteArray& body) {
        if (!socket)
            return;
        socket->write(Response("200 OK", body, "text/plain; version=0.0.4; charset=utf-8"));
        socket->disconnectFromHost();
    });
}

} // namespace relay_server
