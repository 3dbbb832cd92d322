// The store on SQLite: one file beside the relay, for a relay on its own.
#pragma once

// Only app/ includes this; callers know the Store interface alone.

#include "store/store.h"

namespace relay_server {

// The schema this relay writes; PRAGMA user_version holds it in the file.
inline constexpr int kSqliteSchemaVersion = 3;

OpenedStore OpenSqliteStore(const QString& path, StoreAccess access);

} // namespace relay_server
