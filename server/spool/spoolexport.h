// The spool as an export of the store: committed rows written as lines, the last one written recorded.
#pragma once

// The store holds every counted request once; the spool gets each at least
// once. A kill between writing lines and recording them repeats those lines
// at the next start, the only way a line repeats. A failed write is retried
// and never takes back a count.

#include "spool/spool.h"

#include <QObject>
#include <QTimer>

namespace relay_server {

class Log;
class Store;

class SpoolExport : public QObject {
public:
    SpoolExport(Store& store, Log& log, QObject* parent = nullptr);

    // Opens the spool and writes what the store holds past its mark.
    bool Start(const QString& path, QString* error, const FileGroup& group = {});
    // New rows are committed: write them.
    void Kick();
    // Writes what the store holds past the spool, then closes it.
    void Stop();

private:
    void WriteNext();

    Store& m_store;
    Log& m_log;
    Spool m_spool;
    QTimer m_retry;
    qint64 m_written = -1; // the last row in the spool; -1 until the mark is read
    bool m_busy = false; // a read or write is on its way
    bool m_again = false; // rows were committed meanwhile
    bool m_failing = false; // the last write failed
    bool m_stopping = false; // Stop() goes on by itself, not in the loop
};

} // namespace relay_server
