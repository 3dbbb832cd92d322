// The store on SQLite: one file beside the relay, for a relay on its own.
#pragma once

// Only app/ includes this; callers know the Store interface alone.

#include "core/privatefile.h"
#include "store/store.h"

#include <chrono>

namespace relay_server {

// The schema this relay writes; PRAGMA user_version holds it in the file.
inline constexpr int kSqliteSchemaVersion = 6;

// A store it finds is checked for damage (SQLite's integrity check) before
// it is used. The check reads every page, about a second per million
// messages; a start waits this long for it, and past that the check goes
// on beside the running relay, which stops once it finds damage.
inline constexpr std::chrono::milliseconds kDefaultCheckWait { 10000 };

struct SqliteSettings {
    FileGroup group; // who besides the relay's user may read a store it creates
    std::chrono::milliseconds checkWait = kDefaultCheckWait;
};

OpenedStore OpenSqliteStore(const QString& path, StoreAccess access, const SqliteSettings& settings = {});

// How SQLite runs the statements that must keep to their indexes on a big
// store (the claim, the count at start of rows another program added, an
// address's count, a receipt's match, the busiest of an hour, the purge of
// old counts and of old messages and its bound, the expiry of queued parts):
// name and EXPLAIN QUERY PLAN's lines. Empty when the store cannot be opened.
QList<std::pair<QString, QString>> SqliteQueryPlans(const QString& path);

} // namespace relay_server
