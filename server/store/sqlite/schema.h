// The SQLite store's schema: the steps from each version to the next, run when a relay opens an older store.
#pragma once

#include "store/sqlite/sqlitestore.h"

#include <QString>

struct sqlite3;

namespace relay_server::sqlite {

// The states a message never leaves, as SQL.
inline constexpr char kFinalStates[] = "('delivered', 'failed', 'recorded')";

// Brings the store from schema version `from` to kSqliteSchemaVersion, each
// step in one transaction with the version it reaches; false, with `error`
// set, when a step fails.
bool Migrate(sqlite3* db, int from, QString* error);

} // namespace relay_server::sqlite
