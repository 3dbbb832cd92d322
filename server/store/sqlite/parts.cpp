// The parts delivery claims, settles and follows, and the links it records.
#include "store/sqlite/sqlitebackend.h"

#include <algorithm>

namespace relay_server::sqlite {

// Moves message parts through the states queued, submitted, smsc_accepted, delivered and failed,
// and keeps the message row in step with them. Claims, settlements, receipts, releases and
// expiries change parts rows first, then sum the message's parts in a PartsSum and write the
// result through FollowSum, all in one transaction. The callback runs after that transaction has
// committed or rolled back, so it never reports rows that were undone. The statements are members
// shared by these methods, so PrepareDelivery has to succeed before they run, and a statement
// being read is reset before it is bound again.
QByteArray InsertQueuedParts(int rows)
{
    return ValueRows("INSERT INTO parts (message_id, number, total, reference, state, not_before, changed_at) VALUES ",
        rows, kPartParameters, [](const auto& p) -> QByteArray {
            // The reference is the message id modulo 256, so all parts of a message share it:
            // message 1000 gets 232. The time is used twice, which makes a new part due at once.
            return p(1) + ", " + p(2) + ", " + p(3) + ", " + p(1) + " % 256, 'queued', " + p(4) + ", " + p(4);
        });
}

// Opens no transaction of its own. Parts of different messages may share a statement: 20 parts run
// as one insert of 16 and one of 4, the latter from m_insertParts[3]. A message with no parts adds
// no row.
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
        // Emptied before the run, so the loop fills pending from the start again.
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

// In m_follow the times are set once and kept by coalesce, but go back to NULL when their
// condition no longer holds, and a NULL error keeps the one already there. Its WHERE makes failed
// final: a part settled later cannot revive the message.
bool SqliteStore::PrepareDelivery(sqlite3* db)
{
    // The counter in the lambda gives entry n - 1 the text for n rows, which is what InsertParts
    // relies on when it picks a statement by row count.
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
        && m_settling.Prepare(db,
            "SELECT message_id, total, attempts, smsc_id, last_error FROM parts WHERE id = ?1 AND state = 'submitted'")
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

void SqliteStore::PartsSum::Add(QByteArrayView state, qint64 tried, std::optional<QByteArrayView> smscId,
    std::optional<QByteArrayView> error, qint64 changed)
{
    ++parts;
    const bool isFailed = state == "failed";
    failed += isFailed ? 1 : 0;
    delivered += state == "delivered" ? 1 : 0;
    accepted += state == "delivered" || state == "smsc_accepted" ? 1 : 0;
    // The message's attempts are those of its most tried part, not a total: parts tried once and
    // three times give 3.
    attempts = std::max(attempts, tried);
    if (smscId) {
        if (anyId)
            ids += ' ';
        ids += *smscId;
        anyId = true;
    }
    // With a queued part's error from time 200 and a failed part's from 100, the failed one is
    // kept, and a queued part's error from 300 does not displace it.
    if (error && (!anyError || (isFailed && !errorFailed) || (isFailed == errorFailed && changed > errorChanged))) {
        // Copied, since the view may point into a row that is gone after the next step or reset.
        lastError = error->toByteArray();
        anyError = true;
        errorFailed = isFailed;
        errorChanged = changed;
    }
}

// With three parts, one delivered, one smsc_accepted and one queued for a retry, delivered is 1
// and accepted is 2, so neither equals 3 and the message is submitted because of the earlier
// attempt.
bool SqliteStore::FollowSum(qint64 id, const PartsSum& sum, qint64 now, const QString& error)
{
    // A message without parts keeps its row as it is, and that counts as success.
    if (sum.parts == 0)
        return true;
    // Failed once a part is, delivered once all are, accepted once all
    // are at least accepted, submitted once a part was tried.
    const char* state = sum.failed > 0 ? "failed"
        : sum.delivered == sum.parts   ? "delivered"
        : sum.accepted == sum.parts    ? "smsc_accepted"
        : sum.attempts > 0             ? "submitted"
                                       : "queued";
    m_follow.Bind(1, id).BindInPlace(2, state).Bind(3, sum.attempts).Bind(6, now);
    if (sum.anyId)
        m_follow.BindInPlace(4, sum.ids);
    // The caller's error goes before the one found in the parts.
    if (!error.isEmpty())
        m_follow.Bind(5, error);
    else if (sum.anyError)
        m_follow.BindInPlace(5, sum.lastError);
    m_follow.Bind(7, sum.accepted == sum.parts && sum.failed == 0 ? 1 : 0);
    m_follow.Bind(8, sum.failed > 0 || sum.delivered == sum.parts ? 1 : 0);
    return m_follow.Run();
}

bool SqliteStore::Follow(const QList<qint64>& ids, qint64 now, const QString& error)
{
    // One change can touch several parts of a message and so name it more than once: 7, 3, 7
    // becomes 3, 7, and each message is summed and written once.
    QList<qint64> unique = ids;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    for (qint64 id : std::as_const(unique)) {
        // Summed up here rather than by one UPDATE ... FROM an aggregate,
        // which SQLite ran through a temporary table and a sort each time:
        // that was most of what a response and a claim cost.
        PartsSum sum;
        m_followParts.Bind(1, id);
        int step = SQLITE_ROW;
        while ((step = m_followParts.Step()) == SQLITE_ROW)
            sum.Add(m_followParts.View(0), m_followParts.Int(1), m_followParts.ViewOrNull(2),
                m_followParts.ViewOrNull(3), m_followParts.Int(4));
        // Reset on failure too, as SQLite refuses to bind a statement that is still being stepped.
        m_followParts.Reset();
        if (step != SQLITE_DONE || !FollowSum(id, sum, now, error))
            return false;
    }
    return true;
}

// Expects an empty parts list, because alone is filled beside it and both are read with the same
// index.
bool SqliteStore::ClaimRows(
    const QString& relay, int max, qint64 at, std::chrono::seconds lease, QList<PartToSend>* parts)
{
    // A part alone in its message is the message: its row follows from
    // what the claim read, with no read of its parts again.
    QVarLengthArray<std::optional<PartsSum>, 16> alone;
    // Due means queued with not_before reached, or submitted with a lease that has run out, so a
    // part another relay left unfinished is taken here too.
    m_due.Bind(1, at).Bind(2, max);
    int step = SQLITE_ROW;
    while ((step = m_due.Step()) == SQLITE_ROW) {
        PartToSend part;
        // The column numbers follow the select list of kDueParts and have to change with it.
        part.id = m_due.Int(0);
        part.message = m_due.Int(1);
        part.number = int(m_due.Int(2));
        part.total = int(m_due.Int(3));
        part.reference = int(m_due.Int(4));
        // The row still holds the old number; m_claim adds the same one below.
        part.attempts = int(m_due.Int(5)) + 1;
        part.acceptedAt = QDateTime::fromSecsSinceEpoch(m_due.Int(6), Qt::UTC);
        part.request = RequestFromFields(m_due.Blob(7), m_due.Blob(10), m_due.Blob(9), FormFromName(m_due.Text(8)));
        alone.append(std::nullopt);
        // Summed as submitted whatever the row says now, since that is the state the claim leaves
        // it in.
        if (part.total == 1)
            alone.back().emplace().Add("submitted", part.attempts, m_due.ViewOrNull(11), m_due.ViewOrNull(12), at);
        *parts << part;
    }
    // The scan ends before the first claim is written, because the claims change the state and
    // lease it selects by.
    m_due.Reset();
    if (step != SQLITE_DONE)
        return false;
    QList<qint64> messages;
    messages.reserve(parts->size());
    for (qsizetype i = 0; i < parts->size(); ++i) {
        const PartToSend& part = parts->at(i);
        // Claimed at 1000 with a lease of 60 seconds, the part is due again from 1060 unless it is
        // settled or released first.
        if (!m_claim.Bind(1, part.id).Bind(2, relay).Bind(3, at + lease.count()).Bind(4, at).Run())
            return false;
        if (!alone[i]) {
            messages << part.message;
            continue;
        }
        if (!FollowSum(part.message, *alone[i], at, {}))
            return false;
    }
    // Messages of several parts wait until all claims are written, so one sum covers every part
    // taken here.
    return Follow(messages, at, {});
}

void SqliteStore::ClaimParts(
    const QString& relay, int max, const QDateTime& now, std::chrono::seconds lease, Parts done)
{
    QList<PartToSend> parts;
    const bool ok = Transaction([&] { return ClaimRows(relay, max, now.toSecsSinceEpoch(), lease, &parts); });
    // After a rollback the list is empty, so no part is handed out without its claim.
    done(ok ? parts : QList<PartToSend> {}, ok);
}

bool SqliteStore::SettleRows(const QList<Settlement>& settlements, qint64 at)
{
    for (const Settlement& s : settlements) {
        const bool accepted = s.outcome == PartOutcome::Accepted;
        // Any outcome but Accepted and Failed queues the part again, due from the settlement's
        // time.
        const QByteArray state = accepted      ? QByteArrayLiteral("smsc_accepted")
            : s.outcome == PartOutcome::Failed ? QByteArrayLiteral("failed")
                                               : QByteArrayLiteral("queued");
        // The SMSC id when the part was accepted, the error text otherwise.
        const QByteArray detail = s.detail.toUtf8();
        // Read, then written by its id: an UPDATE ... RETURNING built a
        // temporary table for every response.
        m_settling.Bind(1, s.part);
        const int step = m_settling.Step();
        if (step != SQLITE_ROW) {
            m_settling.Reset();
            if (step != SQLITE_DONE)
                return false;
            continue; // no longer submitted: settled already, or its claim given back
        }
        const qint64 message = m_settling.Int(0);
        const bool alone = m_settling.Int(1) == 1;
        // A part alone in its message is the message: its row follows from
        // the part as the settle below leaves it, with no read of it again.
        PartsSum sum;
        if (alone) {
            // Has to match the attempts expression in m_settle. An Unsent part claimed for the
            // first time goes from 1 back to 0, so its message reads queued again, not submitted.
            const qint64 attempts = std::max<qint64>(m_settling.Int(2) - (s.outcome == PartOutcome::Unsent ? 1 : 0), 0);
            const std::optional<QByteArrayView> given(detail);
            sum.Add(state, attempts, accepted ? given : m_settling.ViewOrNull(3),
                accepted ? m_settling.ViewOrNull(4) : given, at);
        }
        // Only after the sum has taken the old id and error, which are views into this row.
        m_settling.Reset();
        // constData(): an empty detail is an empty text, not NULL.
        m_settle.Bind(1, s.part).BindInPlace(2, state).BindInPlace(
            3, QByteArrayView(detail.constData(), detail.size()));
        m_settle.Bind(4, s.when.toSecsSinceEpoch());
        m_settle.Bind(5, at).Bind(6, s.outcome == PartOutcome::Unsent ? 1 : 0);
        if (!m_settle.Run())
            return false;
        const QString error = accepted ? QString() : s.detail;
        if (alone) {
            if (!FollowSum(message, sum, at, error))
                return false;
            continue;
        }
        // Only siblings still queued are stopped; those already submitted settle on their own.
        if (s.outcome == PartOutcome::Failed && !m_failSiblings.Bind(1, message).Bind(2, at).Run())
            return false;
        // The error is passed along because the stopped siblings now carry a general text with the
        // same time, which could win the tie in the sum.
        if (!Follow({ message }, at, error))
            return false;
    }
    return true;
}

void SqliteStore::SettleParts(
    const QList<Settlement>& settlements, const QDateTime& now, std::function<void(bool)> done)
{
    done(Transaction([&] { return SettleRows(settlements, now.toSecsSinceEpoch()); }));
}

// Adds one count for each receipt, in their order. A receipt matches only parts in smsc_accepted,
// so a repeat of one already recorded counts 0.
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
    // -1 stands for a failed write, apart from 0 for a receipt that matched no part.
    done(ok ? matched : QList<int>(receipts.size(), -1));
}

void SqliteStore::WriteDeliveryTurn(
    const DeliveryTurn& turn, const QDateTime& now, std::function<void(const DeliveryTurnDone&)> done)
{
    const qint64 at = now.toSecsSinceEpoch();
    DeliveryTurnDone result;
    result.matched.reserve(turn.receipts.size());
    // The order matters: a part accepted in this turn has its SMSC id stored before the receipts
    // look for it, and a part queued again with its time reached can be claimed at once. A claim
    // of 0 or less is skipped and still reported as claimed.
    const bool together = Transaction([&] {
        return SettleRows(turn.settlements, at) && ReceiptRows(turn.receipts, at, &result.matched)
            && (turn.claim <= 0 || ClaimRows(turn.relay, turn.claim, at, turn.lease, &result.parts));
    });
    // Only a committed result is passed on; after a rollback its counts and parts may describe
    // rows that no longer stand.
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

// The parts are due again at once but keep the attempt the claim counted, so their message stays
// submitted. The result counts parts, not messages.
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
        // The reason goes before an earlier error: "expired" over "busy" becomes "expired: busy".
        // Parts already submitted are left alone.
        if (!m_expire.Bind(1, acceptedBefore.toSecsSinceEpoch()).Bind(2, reason).Bind(3, at).Ints(&messages))
            return false;
        expired = int(messages.size());
        // No error is passed, so the message takes the text just written to its parts.
        return Follow(messages, at, {});
    });
    done(ok ? expired : -1);
}

// A single statement that replaces the relay's one row, so it needs no transaction around it.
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
