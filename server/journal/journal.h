// The outage journal: requests the relay answered while its store could not commit, kept on disk until it can.
#pragma once

// One file, reserved to its full size when it is made, so a disk that fills
// later (the store's own) still has room for it. A header names the journal
// (a random key the store records its progress under) and the first entry
// id of the file's current round; entries follow, each with its own check,
// written a batch at a time and synced before any of the batch is answered.
// A batch torn by a crash (never answered) is ignored; damage anywhere else
// stops the relay, since what it holds was promised to clients.

#include "core/privatefile.h"
#include "store/store.h"

#include <QHash>
#include <QList>
#include <QString>

namespace relay_server {

// The room a journal reserves unless told otherwise: at 100 bytes (a short
// message) to 250 (the longest) a request, 60,000 to 170,000 requests, hours
// of a busy relay's traffic, for a fixed 16 MiB of disk. Past it requests are
// answered 0.
inline constexpr qint64 kDefaultJournalBytes = 16 * 1024 * 1024;
// The smallest reservation taken: the header's page and room for a few requests.
inline constexpr qint64 kMinJournalBytes = 8192;
// The largest: a start reads the whole file, and holds what it keeps, in memory.
inline constexpr qint64 kMaxJournalBytes = qint64(1) << 30;

struct JournalEntry {
    qint64 id = 0; // unique in its journal, ascending
    Incoming incoming;
};

class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens the journal at `path`, or makes it (PrivateMode(group)) and
    // reserves `bytes`; reads what an earlier run left there and locks it
    // for this process alone. False, with `error` saying why.
    bool Open(const QString& path, qint64 bytes, const FileGroup& group, QString* error);

    QString Path() const { return m_path; }
    // The journal's name in the store's record of how far it was replayed.
    QString Key() const { return m_key; }
    // What Open() found torn at the end and left out, empty when nothing.
    QString Ignored() const { return m_ignored; }

    bool IsEmpty() const { return m_entries.isEmpty(); }
    const QList<JournalEntry>& Entries() const { return m_entries; }
    // The requests it holds for a count key (Incoming::CountKey()) in `hour` (HourOf()).
    int Count(const QString& key, qint64 hour) const;

    // Bytes one request takes in the file.
    static qint64 EntrySize(const Incoming& incoming);
    // Bytes left for entries.
    qint64 Free() const { return m_capacity - m_end; }
    qint64 Capacity() const { return m_capacity; }

    // Appends `batch` in one write and syncs it; false, with `error` and
    // nothing kept, when it cannot (including when it does not fit).
    bool Append(const QList<Incoming>& batch, QString* error);
    // Forgets the entries up to `id`, which the store now holds; once none
    // is left the file starts a new round from its beginning.
    bool Release(qint64 id, QString* error);

private:
    bool Read(const QByteArray& data, QString* error);
    bool Reserve(qint64 bytes, QString* error);
    bool WriteHeader(qint64 firstId, QString* error);

    int m_fd = -1;
    QString m_path;
    QString m_key;
    QByteArray m_rawKey;
    qint64 m_capacity = 0; // the file's size
    qint64 m_firstId = 1; // of the current round
    qint64 m_nextId = 1;
    qint64 m_end = 0; // where the next entry goes
    QList<JournalEntry> m_entries;
    QHash<std::pair<QString, qint64>, int> m_counts;
    QString m_ignored;
};

} // namespace relay_server
