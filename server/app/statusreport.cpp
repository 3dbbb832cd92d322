#include "app/statusreport.h"

#include "app/openstore.h"

#include <QEventLoop>
#include <QTimer>

namespace relay_server {

namespace {

// A database that never answers must not hold --status for ever.
constexpr std::chrono::seconds kStatusTimeout { 30 };

} // namespace

bool StatusReport(const QString& storePath, const QByteArray& password, const QDateTime& now, QString* text)
{
    OpenedStore opened = OpenStore(storePath, StoreAccess::ReadOnly, password);
    if (!opened.store) {
        *text = opened.error;
        return false;
    }
    bool read = false;
    bool answered = false;
    QEventLoop loop;
    opened.store->ReadStatus(now, kStatusTop, [&](const StoreStatus& status, bool ok) {
        answered = true;
        loop.quit();
        read = ok;
        if (!ok)
            return;
        QString out = QStringLiteral("store %1\nmessages by state:\n").arg(storePath);
        for (const auto& [state, count] : status.byState)
            out += QStringLiteral("  %1 %2\n").arg(StateName(state), -14).arg(count);
        const QDateTime hour = NextHourStart(now).addSecs(-3600);
        out += QStringLiteral("busiest addresses in the hour from %1:\n").arg(hour.toString(Qt::ISODate));
        for (const auto& [address, count] : status.busiest)
            out += QStringLiteral("  %1 %2\n").arg(address, -40).arg(count);
        if (status.busiest.isEmpty())
            out += QStringLiteral("  none\n");
        out += QStringLiteral("SMSC links:\n");
        for (const LinkStatus& link : status.links) {
            const QString since = link.since.toString(Qt::ISODate);
            if (link.bound)
                out += QStringLiteral("  %1 bound as a %2 since %3, %4 in flight (as of %5)\n")
                           .arg(link.relay, link.detail, since)
                           .arg(link.inFlight)
                           .arg(link.updated.toString(Qt::ISODate));
            else
                out += QStringLiteral("  %1 not bound since %2: %3 (as of %4)\n")
                           .arg(link.relay, since, link.detail, link.updated.toString(Qt::ISODate));
        }
        if (status.links.isEmpty())
            out += QStringLiteral("  none: delivery was never on\n");
        *text = out;
    });
    // SQLite answers before returning; PostgreSQL later, in the loop.
    if (!answered) {
        QTimer::singleShot(kStatusTimeout, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!read && text->isEmpty())
        *text = QStringLiteral("cannot read store %1").arg(storePath);
    return read;
}

} // namespace relay_server
