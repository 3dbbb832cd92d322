/*
 * Decides by the log's length whether a commit is followed by no checkpoint, the thread's or the
 * loop's.
 */
#include "store/sqlite/connection.h"

namespace relay_server::sqlite {

int AfterCommit(Checkpointer* thread, sqlite3* db, const char* name, int pages)
{
    if (pages < kCheckpointPages)
        return SQLITE_OK;
    if (!thread) {
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    if (pages >= kCheckpointOnLoopPages || (pages >= kRestartPages && thread->TakeCopied()))
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    else
        thread->Ask();
    // An error from the hook would fail the statement though its commit stands.
    return SQLITE_OK;
}

} // namespace relay_server::sqlite
