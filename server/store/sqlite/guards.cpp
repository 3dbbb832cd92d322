/*
 * Holds an exclusive flock on the store file while a StoreLock lives, and feeds StateCounts from
 * temporary triggers. An update of state or a delete on that connection calls StateMoved, which
 * adds the move to the pending counts. They stay pending until StateCounts commits or drops them.
 */
#include "store/sqlite/guards.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace relay_server::sqlite {

namespace {

// With ids counted to 10, row 12 leaving queued is skipped: it would subtract a row never added.
void StateMoved(sqlite3_context* context, int, sqlite3_value** values)
{
    auto* counts = static_cast<StateCounts*>(sqlite3_user_data(context));
    // A row past the counted ones is counted as it is when it is reached.
    if (sqlite3_value_int64(values[0]) <= counts->CountedTo())
        counts->Move(StateCounts::Index(values[1]), StateCounts::Index(values[2]));
}

// A delete passes NULL as the new state, index -1, so it only subtracts.
const char* const kStateTriggers = R"sql(
CREATE TEMP TRIGGER state_counts_moved AFTER UPDATE OF state ON main.messages WHEN old.state IS NOT new.state
BEGIN
    SELECT relay_state_moved(old.id, old.state, new.state);
END;
CREATE TEMP TRIGGER state_counts_gone AFTER DELETE ON main.messages
BEGIN
    SELECT relay_state_moved(old.id, old.state, NULL);
END;
)sql";

} // namespace

StoreLock::~StoreLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool StoreLock::Take(const QString& path, QString* error)
{
    // Without O_CLOEXEC a child process could inherit the descriptor and keep the lock after this
    // one closes.
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        *error = QStringLiteral("cannot open store %1: %2").arg(path, qt_error_string(errno));
        return false;
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    *error = errno == EWOULDBLOCK
        ? QStringLiteral("store %1 is in use by another relay; relays share a PostgreSQL store, never an SQLite one")
              .arg(path)
        : QStringLiteral("cannot lock store %1: %2").arg(path, qt_error_string(errno));
    return false;
}

// SQLite gets no destructor for counts, so the caller keeps ownership and it must outlive the
// triggers' use.
bool KeepStateCountsOn(sqlite3* db, StateCounts* counts)
{
    return sqlite3_create_function_v2(db, "relay_state_moved", 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, counts, StateMoved,
               nullptr, nullptr, nullptr)
        == SQLITE_OK
        && sqlite3_exec(db, kStateTriggers, nullptr, nullptr, nullptr) == SQLITE_OK;
}

QString DamagedStore(const QString& path, const QString& damage)
{
    // One arg() call fills both places, so a %2 within the path stays as it is.
    return QStringLiteral("store %1 is damaged (%2); it was left as it is: restore it from a backup, or recover "
                          "what it holds with the sqlite3 shell's .recover")
        .arg(path, damage);
}

} // namespace relay_server::sqlite
