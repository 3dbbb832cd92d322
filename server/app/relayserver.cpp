#include "app/relayserver.h"

#include "app/openstore.h"
#include "delivery/delivery.h"
#include "delivery/intake.h"
#include "metrics/metrics.h"
#include "relay/listener.h"
#include "spool/spoolexport.h"

#include <QSysInfo>

namespace relay_server {

namespace {

ListenerSettings SettingsFor(const Options& options)
{
    ListenerSettings settings;
    settings.listen = options.listen;
    settings.port = options.port;
    settings.limit = options.limit;
    settings.maxPerAddress = options.maxPerAddress;
    settings.ipv6PrefixLength = options.ipv6PrefixLength;
    settings.maxConnections = options.maxConnections;
    settings.fragmentTimeout = options.fragmentTimeout;
    settings.keepDays = options.keepDays;
    settings.proxyFrom = options.proxyFrom;
    settings.allow = options.allow;
    settings.initial = options.delivery.on ? MessageState::Queued : MessageState::Recorded;
    settings.keepUnexported = !options.spoolPath.isEmpty();
    if (options.delivery.on)
        settings.check = CheckIntake;
    return settings;
}

} // namespace

RelayServer::RelayServer(Options options, const Clock& clock, LogSink log, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_clock(clock)
    , m_log(std::move(log))
{
}

RelayServer::~RelayServer() { Stop(); }

QHostAddress RelayServer::Address() const { return m_listener ? m_listener->Address() : QHostAddress(); }

quint16 RelayServer::Port() const { return m_listener ? m_listener->Port() : 0; }

quint16 RelayServer::MetricsPort() const { return m_metrics ? m_metrics->Port() : 0; }

bool RelayServer::Start()
{
    const bool postgres = IsPostgresLocation(m_options.storePath);
    if (!postgres) {
        if (const QString warning = ExposureWarning(m_options.storePath, QStringLiteral("store"), m_options.fileGroup);
            !warning.isEmpty())
            m_log.Warning(warning);
    }
    OpenedStore opened = OpenStore(m_options.storePath, StoreAccess::ReadWrite, m_options.storePassword,
        SqliteSettings { m_options.fileGroup, m_options.storeCheckWait }, m_options.ipv6PrefixLength);
    if (!opened.store) {
        m_log.Error(opened.error);
        m_misconfigured = opened.misconfigured;
        return false;
    }
    m_store = std::move(opened.store);
    if (m_store->WhenChecked([this](const QString& damage) {
            if (damage.isEmpty()) {
                m_log.Info(QStringLiteral("store %1 checked: no damage").arg(m_options.storePath));
                return;
            }
            m_log.Error(damage);
            emit Failed();
        }))
        m_log.Info(QStringLiteral("store %1 is still being checked for damage; the check goes on beside the relay")
                       .arg(m_options.storePath));
    if (!m_options.spoolPath.isEmpty()) {
        if (const QString warning = ExposureWarning(m_options.spoolPath, QStringLiteral("spool"), m_options.fileGroup);
            !warning.isEmpty())
            m_log.Warning(warning);
        m_export = std::make_unique<SpoolExport>(*m_store, m_log);
        QString error;
        if (!m_export->Start(m_options.spoolPath, &error, m_options.fileGroup)) {
            m_log.Error(QStringLiteral("cannot open spool %1: %2").arg(m_options.spoolPath, error));
            Close();
            return false;
        }
    }
    ListenerSettings settings = SettingsFor(m_options);
    settings.committed = [this] {
        if (m_export)
            m_export->Kick();
        if (m_delivery)
            m_delivery->Kick();
    };
    m_listener = std::make_unique<Listener>(std::move(settings), *m_store, m_clock, m_log);
    if (!m_listener->Listen()) {
        Close();
        return false;
    }
    // Before the loop runs again, so the first request is already counted as
    // this relay's; the same name its SMSC link goes by.
    m_store->NameRelay(QStringLiteral("%1:%2").arg(QSysInfo::machineHostName()).arg(Port()));
    if (m_options.metrics) {
        m_metrics = std::make_unique<MetricsServer>(m_log, [this](std::function<void(const QByteArray&)> answer) {
            DeliveryGauges gauges;
            if (m_delivery) {
                const DeliveryCounters& c = m_delivery->Counters();
                gauges = DeliveryGauges { true, m_delivery->IsBound(), m_delivery->InFlight(), c.receipts,
                    c.unmatchedReceipts, c.unreadableReceipts, c.notReceipts, c.dropsNotReading };
            }
            const RelayCounters counters = m_listener ? m_listener->Counters() : RelayCounters {};
            if (!m_store) {
                answer(RenderMetrics(counters, gauges, nullptr));
                return;
            }
            m_store->ReadStatus(m_clock.NowUtc(), 0, [counters, gauges, answer](const StoreStatus& status, bool ok) {
                answer(RenderMetrics(counters, gauges, ok ? &status : nullptr));
            });
        });
        QString error;
        if (!m_metrics->Listen(m_options.metricsAddress, m_options.metricsPort, &error)) {
            m_log.Error(QStringLiteral("cannot serve metrics on %1: %2")
                            .arg(HostPort(m_options.metricsAddress, m_options.metricsPort), error));
            Close();
            return false;
        }
        // An IPv6 address in a URL goes in brackets: "http://[::]:9464".
        m_log.Info(
            QStringLiteral("metrics on http://%1/metrics").arg(HostPort(m_options.metricsAddress, m_metrics->Port())));
    }
    if (m_options.delivery.on) {
        // Stable across restarts on the same host and port, so a restarted
        // relay takes back its own claims at once.
        const QString relay = QStringLiteral("%1:%2").arg(QSysInfo::machineHostName()).arg(Port());
        m_delivery = std::make_unique<Delivery>(m_options.delivery, relay, *m_store, m_clock, m_log);
        if (!m_delivery->Start()) {
            Close();
            return false;
        }
    }
    if (!m_options.proxyFrom.IsEmpty())
        m_log.Info(QStringLiteral("PROXY headers expected from %1").arg(m_options.proxyFrom.ToString()));
    if (!m_options.allow.IsEmpty())
        m_log.Info(QStringLiteral("admitting clients from %1 only").arg(m_options.allow.ToString()));
    m_log.Info(
        QStringLiteral(
            "listening on %1, limit %2 per address (IPv6: per /%3 network) and hour, store %4, spool %5, delivery %6")
            .arg(HostPort(Address(), Port()))
            .arg(m_options.limit)
            .arg(m_options.ipv6PrefixLength)
            .arg(m_options.storePath, m_options.spoolPath.isEmpty() ? QStringLiteral("none") : m_options.spoolPath,
                m_options.delivery.on ? QStringLiteral("smpp") : QStringLiteral("none")));
    m_listener->Begin();
    return true;
}

void RelayServer::Close()
{
    m_delivery.reset();
    m_metrics.reset();
    m_listener.reset();
    m_export.reset();
    m_store.reset();
}

void RelayServer::Stop(std::function<void()> stopped)
{
    const int dropped = m_listener ? m_listener->Stop() : -1;
    if (m_delivery && stopped) {
        m_delivery->Stop([this, dropped, stopped] {
            FinishStop(dropped);
            stopped();
        });
        return;
    }
    FinishStop(dropped);
    if (stopped)
        stopped();
}

void RelayServer::FinishStop(int dropped)
{
    m_metrics.reset();
    m_delivery.reset();
    if (m_export)
        m_export->Stop();
    m_export.reset();
    m_store.reset();
    m_listener.reset();
    if (dropped >= 0)
        m_log.Info(QStringLiteral("stopped, %1 connections dropped").arg(dropped));
}

} // namespace relay_server
