// The parts delivery claims, settles and follows, and the links it records.
#include "store/sqlite/sqlitebackend.h"

#include <algorithm>

namespace relay_server::sqlite {

QByteArray InsertQueuedParts(int rows)
{
    return ValueRows("INSERT INTO parts (message_id, number, total, reference, state, not_before, changed_at) VALUES ",
        rows, kPartParameters, [](const auto& p) -> QByteArray {
            return p(1) + ", " + p(2) + ", " + p(3) + ", " + p(1) + " % 256, 'queued', " + p(4) + ", " + p(4);
        });
}

bool SqliteStore::InsertParts(std::span<const QueuedMessage> messages)
{
    // One statement for up to kPartRows parts: a statement a part cost intake
    // more than the message's own row while delivering.
    int rows = 0;
    std::array<std::pair<const QueuedMessage*, int>, kPartRows> pending; // message, number
    const auto flush = [&] {
        Statement& insert = m_insertParts[rows - 1];
        for (int r = 0; r < rows; ++r) {
            const auto& [message, number] = pending[r];
            const int p = r * kPartParameters;
            insert.Bind(p + 1, message->id).Bind(p + 2, number).Bind(p + 3, message->parts).Bind(p + 4, message->at);
        }
        rows = 0;
        return insert.Run();
    };
    for (const QueuedMessage& message : messages) {
        for (int number = 1; number <= message.parts; ++number) {
            pending[rows++] = { &message, number };
            if (rows == kPartRows && !flush())
                return false;
        }
    }
    return rows == 0 || flush();
}

bool SqliteStore::PrepareDelivery(sqlite3* db)
{
    return std::all_of(m_insertParts.begin(), m_insertParts.end(),
               [db, rows = 0](Statement& insert) mutable { return insert.Prepare(db, InsertQueuedParts(++rows)); })
        && m_due.Prepare(db, kDueParts)
        && m_claim.Prepare(db,
            "UPDATE parts SET state = 'submitted', attempts = attempts + 1, claimed_by = ?2, lease_until = ?3, "
            "changed_at = ?4 WHERE id = ?1")
        && m_followParts.Prepare(db,
            "SELECT state, attempts, smsc_id, last_error, changed_at FROM parts WHERE message_id = ?1 ORDER BY number")
        && m_follow.Prepare(db,
            "UPDATE messages SET state = ?2, attempts = ?3, smsc_id = ?4, last_error = coalesce(?5, last_error), "
            "submitted_at = CASE WHEN ?3 > 0 THEN coalesce(submitted_at, ?6) END, "
            "smsc_accepted_at = CASE WHEN ?7 THEN coalesce(smsc_accepted_at, ?6) END, "
            "finished_at = CASE WHEN ?8 THEN coalesce(finished_at, ?6) END, changed_at = ?6 "
            "WHERE id = ?1 AND state <> 'failed'")
        && m_settle.Prepare(db,
            "UPDATE parts SET state = ?2, smsc_id = CASE WHEN ?2 = 'smsc_accepted' THEN ?3 ELSE smsc_id END, "
            "last_error = CASE WHEN ?2 = 'smsc_accepted' THEN last_error ELSE ?3 END, not_before = ?4, "
            "claimed_by = NULL, lease_until = NULL, changed_at = ?5, attempts = max(attempts - ?6, 0) "
            "WHERE id = ?1")
        && m_settling.Prepare(db, "SELECT message_id FROM parts WHERE id = ?1 AND state = 'submitted'")
        && m_failSiblings.Prepare(db,
            "UPDATE parts SET state = 'failed', last_error = 'another part of the message failed', changed_at = ?2 "
            "WHERE message_id = ?1 AND state = 'queued'")
        && m_receipt.Prepare(db, kReceiptMatch)
        && m_release.Prepare(db,
            "UPDATE parts SET state = 'queued', not_before = ?2, claimed_by = NULL, lease_until = NULL, "
            "changed_at = ?2 WHERE state = 'submitted' AND claimed_by = ?1 RETURNING message_id")
        && m_expire.Prepare(db, kExpireQueued)
        && m_recordLink.Prepare(db,
            "INSERT INTO links (relay, bound, detail, since, in_flight, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT (relay) DO UPDATE SET bound = excluded.bound, detail = excluded.detail, "
            "since = excluded.since, in_flight = excluded.in_flight, updated_at = excluded.updated_at");
}

bool SqliteStore::Follow(const QList<qint64>& ids, qint64 now, const QString& error)
{
    QList<qint64> unique = ids;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    for (qint64 id : std::as_const(unique)) {
        // Summed up here rather than by one UPDATE ... FROM an aggregate,
        // which SQLite ran through a temporary table and a sort each time:
        // that was most of what a response and a claim cost.
        int parts = 0;
        int failed = 0;
        int delivered = 0;
        int accepted = 0; // or delivered
        qint64 attempts = 0;
        QByteArray ids;
        bool anyId = false;
        QByteArray lastError; // of a failed part before others, the latest first, the first part on a tie
        bool anyError = false;
        bool errorFailed = false;
        qint64 errorChanged = 0;
        m_followParts.Bind(1, id);
        int step = SQLITE_ROW;
        while ((step = m_followParts.Step()) == SQLITE_ROW) {
            ++parts;
            const QByteArray state = m_followParts.Blob(0);
            const bool isFailed = state == "failed";
            failed += isFailed ? 1 : 0;
            delivered += state == "delivered" ? 1 : 0;
            accepted += state == "delivered" || state == "smsc_accepted" ? 1 : 0;
            attempts = std::max(attempts, m_followParts.Int(1));
            if (!m_followParts.IsNull(2)) {
                if (anyId)
                    ids += ' ';
                ids += m_followParts.Blob(2);
                anyId = true;
            }
            const qint64 changed = m_followParts.Int(4);
            if (!m_followParts.IsNull(3)
                && (!anyError || (isFailed && !errorFailed) || (isFailed == errorFailed && changed > errorChanged))) {
                lastError = m_followParts.Blob(3);
                anyError = true;
                errorFailed = isFailed;
                errorChanged = changed;
            }
        }
        m_followParts.Reset();
        if (step != SQLITE_DONE)
            return false;
        if (parts == 0)
            continue;
        // Failed once a part is, delivered once all are, accepted once all
        // are at least accepted, submitted once a part was tried.
        const char* state = failed > 0 ? "failed"
            : delivered == parts       ? "delivered"
            : accepted == parts        ? "smsc_accepted"
            : attempts > 0             ? "submitted"
                                       : "queued";
        m_follow.Bind(1, id).BindInPlace(2, state).Bind(3, attempts).Bind(6, now);
        if (anyId)
            m_follow.BindInPlace(4, ids);
        if (!error.isEmpty())
            m_follow.Bind(5, error);
        else if (anyError)
            m_follow.BindInPlace(5, lastError);
        m_follow.Bind(7, accepted == parts && failed == 0 ? 1 : 0);
        m_follow.Bind(8, failed > 0 || delivered == parts ? 1 : 0);
        if (!m_follow.Run())
            return false;
    }
    return true;
}

bool SqliteStore::ClaimRows(
    const QString& relay, int max, qint64 at, std::chrono::seconds lease, QList<PartToSend>* parts)
{
    m_due.Bind(1, at).Bind(2, max);
    int step = SQLITE_ROW;
    while ((step = m_due.Step()) == SQLITE_ROW) {
        PartToSend part;
        part.id = m_due.Int(0);
        part.message = m_due.Int(1);
        part.number = int(m_due.Int(2));
        part.total = int(m_due.Int(3));
        part.reference = int(m_due.Int(4));
        part.attempts = int(m_due.Int(5)) + 1;
        part.acceptedAt = QDateTime::fromSecsSinceEpoch(m_due.Int(6), Qt::UTC);
        part.request = RequestFromFields(m_due.Blob(7), m_due.Blob(10), m_due.Blob(9), FormFromName(m_due.Text(8)));
        *parts << part;
    }
    m_due.Reset();
    if (step != SQLITE_DONE)
        return false;
    QList<qint64> messages;
    messages.reserve(parts->size());
    for (const PartToSend& part : std::as_const(*parts)) {
        if (!m_claim.Bind(1, part.id).Bind(2, relay).Bind(3, at + lease.count()).Bind(4, at).Run())
            return false;
        messages << part.message;
    }
    return Follow(messages, at, {});
}

void SqliteStore::ClaimParts(
    const QString& relay, int max, const QDateTime& now, std::chrono::seconds lease, Parts done)
{
    QList<PartToSend> parts;
    const bool ok = Transaction([&] { return ClaimRows(relay, max, now.toSecsSinceEpoch(), lease, &parts); });
    done(ok ? parts : QList<PartToSend> {}, ok);
}

bool SqliteStore::SettleRows(const QList<Settlement>& settlements, qint64 at)
{
    QList<qint64> messages;
    for (const Settlement& s : settlements) {
        const QString state = s.outcome == PartOutcome::Accepted ? QStringLiteral("smsc_accepted")
            : s.outcome == PartOutcome::Failed                   ? QStringLiteral("failed")
                                                                 : QStringLiteral("queued");
        // Read, then written by its id: an UPDATE ... RETURNING built a
        // temporary table for every response.
        messages.clear();
        if (!m_settling.Bind(1, s.part).Ints(&messages))
            return false;
        if (messages.isEmpty())
            continue; // no longer submitted: settled already, or its claim given back
        m_settle.Bind(1, s.part).Bind(2, state).Bind(3, s.detail).Bind(4, s.when.toSecsSinceEpoch()).Bind(5, at);
        m_settle.Bind(6, s.outcome == PartOutcome::Unsent ? 1 : 0);
        if (!m_settle.Run())
            return false;
        for (qint64 message : std::as_const(messages)) {
            if (s.outcome == PartOutcome::Failed && !m_failSiblings.Bind(1, message).Bind(2, at).Run())
                return false;
        }
        if (!Follow(messages, at, s.outcome == PartOutcome::Accepted ? QString() : s.detail))
            return false;
    }
    return true;
}

void SqliteStore::SettleParts(
    const QList<Settlement>& settlements, const QDateTime& now, std::function<void(bool)> done)
{
    done(Transaction([&] { return SettleRows(settlements, now.toSecsSinceEpoch()); }));
}

bool SqliteStore::ReceiptRows(const QList<ReceiptRecord>& receipts, qint64 at, QList<int>* matched)
{
    QList<qint64> messages;
    for (const ReceiptRecord& r : receipts) {
        messages.clear();
        m_receipt.Bind(1, r.smscId).Bind(2, r.delivered ? QStringLiteral("delivered") : QStringLiteral("failed"));
        m_receipt.Bind(3, r.detail).Bind(4, at);
        if (!m_receipt.Ints(&messages))
            return false;
        *matched << int(messages.size());
        if (!Follow(messages, at, r.delivered ? QString() : r.detail))
            return false;
    }
    return true;
}

void SqliteStore::RecordReceipts(
    const QList<ReceiptRecord>& receipts, const QDateTime& now, std::function<void(const QList<int>&)> done)
{
    QList<int> matched;
    matched.reserve(receipts.size());
    const bool ok = Transaction([&] { return ReceiptRows(receipts, now.toSecsSinceEpoch(), &matched); });
    done(ok ? matched : QList<int>(receipts.size(), -1));
}

void SqliteStore::WriteDeliveryTurn(
    const DeliveryTurn& turn, const QDateTime& now, std::function<void(const DeliveryTurnDone&)> done)
{
    const qint64 at = now.toSecsSinceEpoch();
    DeliveryTurnDone result;
    result.matched.reserve(turn.receipts.size());
    const bool together = Transaction([&] {
        return SettleRows(turn.settlements, at) && ReceiptRows(turn.receipts, at, &result.matched)
            && (turn.claim <= 0 || ClaimRows(turn.relay, turn.claim, at, turn.lease, &result.parts));
    });
    if (together) {
        result.settled = true;
        result.claimed = true;
        done(result);
        return;
    }
    // Rolled back whole: each part again on its own, so that one which
    // cannot be written holds the others back no more than it used to.
    Store::WriteDeliveryTurn(turn, now, std::move(done));
}

void SqliteStore::ReleaseClaims(const QString& relay, const QDateTime& now, std::function<void(int)> done)
{
    const qint64 at = now.toSecsSinceEpoch();
    int released = 0;
    const bool ok = Transaction([&] {
        QList<qint64> messages;
        if (!m_release.Bind(1, relay).Bind(2, at).Ints(&messages))
            return false;
        released = int(messages.size());
        return Follow(messages, at, {});
    });
    done(ok ? released : -1);
}

void SqliteStore::ExpireQueued(
    const QDateTime& acceptedBefore, const QString& reason, const QDateTime& now, std::function<void(int)> done)
{
    const qint64 at = now.toSecsSinceEpoch();
    int expired = 0;
    const bool ok = Transaction([&] {
        QList<qint64> messages;
        if (!m_expire.Bind(1, acceptedBefore.toSecsSinceEpoch()).Bind(2, reason).Bind(3, at).Ints(&messages))
            return false;
        expired = int(messages.size());
        return Follow(messages, at, {});
    });
    done(ok ? expired : -1);
}

void SqliteStore::RecordLink(const LinkStatus& link, std::function<void(bool)> done)
{
    done(m_recordLink.Bind(1, link.relay)
             .Bind(2, link.bound ? 1 : 0)
             .Bind(3, link.detail)
             .Bind(4, link.since.toSecsSinceEpoch())
             .Bind(5, link.inFlight)
             .Bind(6, link.updated.toSecsSinceEpoch())
             .Run());
}

} // namespace relay_server::sqlite
