// How the host's SQLite databases (the registry hive, the job log) keep their write-ahead log
// between processes and make a connection's commits durable once, when it closes.
//
// Both databases run in WAL mode with synchronous=NORMAL: a commit appends frames to the log
// and is not synced by itself. SQLite's default close checkpoints the log into the database
// (syncing both), deletes the log and its index, and the next process creates them again (a
// new log is synced with its directory): four syncs a process for each database. Instead, a
// WalDurability leaves the log in place at close and syncs it once, when the connection
// committed anything: after a power loss, every commit of a connection that was closed is
// still in the log, as it was in the database with the checkpoint at close. A connection that
// only read syncs nothing.
//
// Each process reads the whole log when it opens the database (SQLite rebuilds the log's index
// in shared memory, gone with the last process), ~2.5 us a frame. So a connection that
// committed and closes with kCheckpointAtCloseFrames frames or more in the log checkpoints it
// into the database and empties it; a commit that brings the log to kCheckpointFrames (a
// connection open for long) checkpoints it too. A checkpoint costs a sync of the database and,
// at the next commit, one of the log's new header (with its directory).
#pragma once

#include <atomic>

struct sqlite3;

namespace win32 {

// The page size of a new host database, set before its first write: every process reads the
// whole log at open, and the time a frame takes there (a read, a checksum and an index entry)
// shrinks with the page (~2.6 us at 4 KiB, ~1.5 us at 1 KiB), while these databases' rows are
// small and their transactions touch the same few pages either way.
inline constexpr int kHostDatabasePageSize = 1024;
inline constexpr const char* kHostDatabasePageSizePragma = "PRAGMA page_size=1024";

class WalDurability {
 public:
  // 256 KiB of log at 1 KiB pages, ~0.4 ms of reading at each open when full; a no-change
  // backup adds ~45 frames to the registry's log and ~21 to the job log's.
  static constexpr int kCheckpointAtCloseFrames = 256;
  // SQLite's own automatic checkpoint bound.
  static constexpr int kCheckpointFrames = 1000;

  // REQUIRES: `db` is open; its journal mode is set already (a database that could not enter WAL
  // mode keeps SQLite's own behaviour: its commits sync their rollback journal). Installs the
  // connection's WAL hook, which replaces SQLite's automatic checkpoint (the connection must
  // not install another hook nor set wal_autocheckpoint).
  explicit WalDurability(sqlite3* db);
  WalDurability(const WalDurability&) = delete;
  WalDurability& operator=(const WalDurability&) = delete;

  // When a write transaction was committed through the connection: syncs the write-ahead log,
  // or, when it is long, checkpoints it into the database and empties it. Call it right before
  // closing the connection (it sets the connection's busy timeout to 0). False when the sync
  // failed.
  bool BeforeClose();

 private:
  static int OnCommit(void* self, sqlite3* db, const char* name, int frames);

  sqlite3* _db;
  bool _wal = false;
  std::atomic<bool> _committed{false};
  std::atomic<int> _frames{0};  // frames in the log after this connection's last commit
};

}  // namespace win32
