/*
 * Each test commits rows to a scratch SQLite database in WAL mode, runs `BeforeClose`, closes the
 * connection and then looks at what is left on disk. `WalDurability` sits in an inner block so
 * that it is destroyed while its connection is still open. Normally SQLite copies the log into the
 * database and deletes it when the last connection closes, so a log that survives the close is
 * itself a result. `Rows` then counts through a fresh connection, after the shared-memory index
 * has been removed, which shows what the files alone can restore. The last test checks the same
 * for the registry's own database.
 */
#include "platform/win32/wal_durability.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/win32/handle.h"
#include "platform/win32/registry.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using quarvel::test::Home;

// A WAL-mode connection as the registry and the job log open theirs.
sqlite3* OpenWal(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  return db;
}

// The assertion leaves only this helper; the calling test or loop goes on after a failure.
void Exec(sqlite3* db, const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

// Writes `commits` transactions of one row each (a frame or two each).
void Commit(sqlite3* db, int commits) {
  Exec(db, "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v TEXT)");
  // Outside a BEGIN each INSERT is its own transaction, so n commits append at least n frames to
  // the log.
  for (int i = 0; i < commits; ++i) Exec(db, "INSERT INTO t(v) VALUES('" + std::string(100, 'x') + "')");
}

std::int64_t Rows(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  // Stays -1 when the query fails, which tells an unreadable table from an empty one.
  std::int64_t rows = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    rows = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

fs::path Wal(const fs::path& file) { return file.string() + "-wal"; }

TEST(WalDurability, AShortLogStaysAndHoldsEveryCommitWithoutItsIndex) {
  const fs::path file = Home() / "short.db";
  sqlite3* db = OpenWal(file);
  {
    win32::WalDurability durability(db);
    Commit(db, 20);
    EXPECT_TRUE(durability.BeforeClose());
  }
  sqlite3_close(db);
  ASSERT_TRUE(fs::exists(Wal(file)));
  EXPECT_GT(fs::file_size(Wal(file)), 0u);
  // What a restart leaves: the log without its shared-memory index.
  fs::remove(file.string() + "-shm");
  EXPECT_EQ(Rows(file), 20);
}

TEST(WalDurability, ALongLogIsCopiedIntoTheDatabaseAndEmptiedAtClose) {
  const fs::path file = Home() / "long.db";
  sqlite3* db = OpenWal(file);
  {
    win32::WalDurability durability(db);
    Commit(db, win32::WalDurability::kCheckpointAtCloseFrames + 10);
    EXPECT_TRUE(durability.BeforeClose());
  }
  sqlite3_close(db);
  // `fs::file_size` throws for a missing file, so this also requires the emptied log to still
  // exist. With the log then deleted, the rows can only come from the database file.
  EXPECT_EQ(fs::file_size(Wal(file)), 0u);
  fs::remove(Wal(file));
  fs::remove(file.string() + "-shm");
  EXPECT_EQ(Rows(file), win32::WalDurability::kCheckpointAtCloseFrames + 10);
}

TEST(WalDurability, AReaderElsewhereKeepsTheLongLogAndDoesNotHoldUpTheClose) {
  const fs::path file = Home() / "read.db";
  sqlite3* db = OpenWal(file);
  Commit(db, 1);
  // Another connection reads an older state: the log cannot be emptied now. A close that
  // waited for it would wait the whole busy timeout (an hour: the test would time out).
  sqlite3_busy_timeout(db, 3600 * 1000);
  sqlite3* reader = OpenWal(file);
  Exec(reader, "BEGIN");
  ASSERT_EQ(Rows(file), 1);
  // BEGIN takes no snapshot by itself; the first step of this SELECT does. The statement stays
  // unfinished so that the snapshot is held throughout the close.
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT count(*) FROM t", -1, &read, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
  {
    win32::WalDurability durability(db);
    Commit(db, win32::WalDurability::kCheckpointAtCloseFrames + 10);
    EXPECT_TRUE(durability.BeforeClose());
  }
  sqlite3_close(db);
  // Must come before the reader closes, since its close may empty or delete the log.
  EXPECT_GT(fs::file_size(Wal(file)), 0u);
  sqlite3_finalize(read);
  Exec(reader, "COMMIT");
  sqlite3_close(reader);
  fs::remove(file.string() + "-shm");
  EXPECT_EQ(Rows(file), win32::WalDurability::kCheckpointAtCloseFrames + 11);
}

TEST(WalDurability, TheRegistryKeepsItsLogWhenItsConnectionCloses) {
  std::thread([] {
    win32::UniqueHKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Kept", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
  }).join();  // the thread's connection closes with it
  ASSERT_TRUE(fs::exists(Home() / "registry.db-wal"));
  fs::remove(Home() / "registry.db-shm");
  std::thread([] {
    win32::UniqueHKey key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Kept", 0, KEY_READ, key.put()), ERROR_SUCCESS);
  }).join();
}

}  // namespace
