// Accepting batches on PostgreSQL: each request counted in its count key's hour and stored, in one transaction.
#pragma once

#include "store/postgres/pgconnection.h"
#include "store/store.h"

#include <QHash>
#include <QList>

namespace relay_server::postgres {

using pg::Query;
using pg::Result;

// One AcceptBatch, or several given one after another while the one before
// them was committing: they become one transaction. Its statements are few
// whatever its size: one raises every count it can (a wave per request a
// count key has in the batch), one stores every message.
class AcceptJob final : public pg::Job {
public:
    AcceptJob(const pg::Connection& connection, const QList<Incoming>& batch, int limit, MessageState initial,
        Store::BatchDone done)
        : m_connection(connection)
        , m_batch(batch)
        , m_limit(limit)
        , m_initial(initial)
    {
        m_calls.append({ batch.size(), std::move(done) });
    }

    QList<Query> Round(int round, const QList<Result>& last) override;
    void Done(const QString& error) override;
    bool Absorb(pg::Job& later) override;

private:
    using Key = std::pair<QString, qint64>; // count key, hour
    struct Caller {
        qsizetype size;
        Store::BatchDone done;
    };
    // What a batch is merged up to; as the relay's own batches.
    static constexpr qsizetype kMaxMerged = 1000;

    QList<Query> Counts();
    QList<Query> Inserts(const QList<Result>& counted);

    const pg::Connection& m_connection;
    QList<Incoming> m_batch;
    int m_limit;
    MessageState m_initial;
    QList<Caller> m_calls;
    // Of the current try:
    QList<Key> m_keys; // each request's
    QList<int> m_wave; // each request's: its place among its key's requests to count, from 0; -1 when refused
    int m_waves = 0;
    QList<Key> m_onlyRefused; // keys with no request to count, whose counts are read
    QList<Verdict> m_verdicts;
    QHash<Key, int> m_before; // counts as they were before this batch, where known
    QList<qsizetype> m_inserted; // requests in the order their rows were inserted
};

} // namespace relay_server::postgres
