#include "platform/win32/wal_durability.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace win32 {

namespace {

// The log file keeps the size it reached (rewritten from its start after a checkpoint) up to
// this bound; a longer one is cut back to it at the first commit after a checkpoint.
constexpr int kLogSizeLimit = 2 * 1024 * 1024;

bool InWalMode(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return false;
  }
  bool wal = false;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    wal = mode != nullptr && std::strcmp(mode, "wal") == 0;
  }
  sqlite3_finalize(statement);
  return wal;
}

// Syncs the data of the log file of `db` through a descriptor of its own: SQLite's file layer
// would sync the directory too at a handle's first sync, and the directory entry of a log is
// synced already when SQLite writes the header of a new log (before any commit goes into it).
bool SyncLog(sqlite3* db) {
  const sqlite3_filename database = sqlite3_db_filename(db, "main");
  if (database == nullptr) return false;
  const int fd = open(sqlite3_filename_wal(database), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // gone: checkpointed into the database and removed
  const bool synced = fdatasync(fd) == 0;
  close(fd);
  return synced;
}

}  // namespace

WalDurability::WalDurability(sqlite3* db) : _db(db), _wal(InWalMode(db)) {
  if (!_wal) return;
  sqlite3_db_config(_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_exec(_db, ("PRAGMA journal_size_limit=" + std::to_string(kLogSizeLimit)).c_str(), nullptr,
               nullptr, nullptr);
  sqlite3_wal_hook(_db, &WalDurability::OnCommit, this);
}

int WalDurability::OnCommit(void* self, sqlite3* db, const char* name, int frames) {
  auto* durability = static_cast<WalDurability*>(self);
  durability->_committed.store(true, std::memory_order_relaxed);
  durability->_frames.store(frames, std::memory_order_relaxed);
  // As SQLite's automatic checkpoint does (a busy database leaves it to a later commit); the
  // next write transaction of this process then starts the log again from its beginning.
  if (frames >= kCheckpointFrames) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

bool WalDurability::BeforeClose() {
  if (!_wal || !_committed.exchange(false)) return true;
  if (_frames.load(std::memory_order_relaxed) >= kCheckpointAtCloseFrames) {
    // Copies the log into the database (syncing both) and empties it, so that the next process
    // rebuilds no long index. A process that rebuilt the index counts no frame as copied yet
    // (it cannot know), so only an emptied log starts again from its beginning. Nobody waits
    // here: a log another process reads or writes right now is left for a later close.
    sqlite3_busy_timeout(_db, 0);
    int logFrames = -1;
    int copied = -1;
    const int rc = sqlite3_wal_checkpoint_v2(_db, "main", SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copied);
    // Every frame copied: the commits are durable in the database (the checkpoint synced it
    // after copying). Otherwise they are still in the log, synced below.
    if ((rc == SQLITE_OK || rc == SQLITE_BUSY) && logFrames >= 0 && copied == logFrames) return true;
  }
  return SyncLog(_db);
}

}  // namespace win32
