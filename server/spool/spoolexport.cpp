#include "spool/spoolexport.h"

#include "core/log.h"
#include "store/store.h"

#include <chrono>
#include <utility>

namespace relay_server {

namespace {

// Rows per spool write: enough that a busy loop turn's batch is one write,
// few enough that catching up after a long outage never stalls the loop.
constexpr int kExportBatch = 512;
// How soon a spool write that failed (a full disk) is tried again.
constexpr std::chrono::milliseconds kSpoolRetry { 1000 };

} // namespace

SpoolExport::SpoolExport(Store& store, Log& log, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_log(log)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(kSpoolRetry);
    connect(&m_retry, &QTimer::timeout, this, &SpoolExport::Kick);
}

bool SpoolExport::Start(const QString& path, QString* error, const FileGroup& group)
{
    if (!m_spool.Open(path, error, group))
        return false;
    Kick();
    return true;
}

// Rows past one write's worth would otherwise wait in the store for the next
// start: a stop under load commits a full batch just before this.
void SpoolExport::Stop()
{
    m_stopping = true;
    qint64 written = 0;
    do {
        written = m_written;
        Kick();
    } while (!m_busy && m_written != written);
    m_retry.stop();
    m_spool.Close();
}

void SpoolExport::Kick()
{
    if (!m_spool.IsOpen())
        return;
    if (m_busy) {
        m_again = true;
        return;
    }
    m_busy = true;
    m_again = false;
    if (m_written >= 0) {
        WriteNext();
        return;
    }
    m_store.ReadExportMark([this](qint64 id) {
        if (id < 0) {
            m_busy = false;
            m_log.Error(QStringLiteral("cannot read what the spool holds from the store; trying again shortly"));
            m_retry.start();
            return;
        }
        m_written = id;
        WriteNext();
    });
}

void SpoolExport::WriteNext()
{
    m_store.ReadAfter(m_written, kExportBatch, [this](const QList<StoredMessage>& rows, bool ok) {
        QString error;
        if (!ok)
            error = QStringLiteral("cannot read the store");
        QByteArray lines;
        for (const StoredMessage& row : rows)
            lines += SpoolLine(row.time, QHostAddress(row.address), row.request);
        if (ok && !lines.isEmpty() && !m_spool.Append(lines, &error))
            ok = false;
        if (!ok) {
            m_busy = false;
            // Once per outage: the retries would repeat it every second.
            if (!std::exchange(m_failing, true))
                m_log.Error(QStringLiteral("cannot write the spool: %1; its lines wait in the store, trying again "
                                           "every %2 ms")
                                .arg(error)
                                .arg(kSpoolRetry.count()));
            m_retry.start();
            return;
        }
        if (std::exchange(m_failing, false))
            m_log.Info(QStringLiteral("the spool is written again"));
        if (rows.isEmpty()) {
            m_busy = false;
            if (m_again)
                Kick();
            return;
        }
        m_written = rows.last().id;
        const bool more = rows.size() == kExportBatch;
        m_store.RecordExportMark(m_written, [this, more](bool recorded) {
            m_busy = false;
            // Lines written but not recorded are written again at the next
            // start, so this costs repeats, never a loss.
            if (!recorded)
                m_log.Warning(QStringLiteral("cannot record in the store what the spool holds"));
            // A later turn of the loop goes on, so catching up on many rows
            // leaves the clients their turns.
            if ((more || m_again) && !m_stopping)
                QTimer::singleShot(0, this, &SpoolExport::Kick);
        });
    });
}

} // namespace relay_server
