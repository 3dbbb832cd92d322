// The PostgreSQL store's statements: each prepared once per connection, called by number.
#pragma once

#include "store/postgres/pgconnection.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace relay_server::postgres {

enum Statement {
    kCount,
    kTake,
    kCounts,
    kInsert,
    kReadAfter,
    kReadMark,
    kRecordMark,
    kSetState,
    kPurgeMessages,
    kPurgeCounts,
    kByState,
    kBusiest,
    kLinks,
    kRecordLink,
    kClaim,
    kLockMessages,
    kFollow,
    kSettle,
    kFailSiblings,
    kReceipt,
    kRelease,
    kExpire,
    kStatements
};

// Every statement's SQL and parameter types, in the order of Statement.
QList<pg::Prepared> Statements();

pg::Query Call(Statement statement, QList<pg::Value> values);

// The distinct ids of a result's first column, in order.
QList<qint64> Ids(const pg::Result& result);

// The messages of `ids` brought along after their parts changed, then the commit.
QList<pg::Query> FollowAndCommit(const QList<qint64>& ids, const QDateTime& at, const QString& error);

} // namespace relay_server::postgres
