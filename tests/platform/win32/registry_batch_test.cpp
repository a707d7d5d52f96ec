// Several registry calls as one transaction (win32::RegistryBatch): what other threads and
// processes see of a batch's calls and when, what a failing call inside a batch undoes, and how
// batches end and join.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/registry.h"
#include "tests/platform/win32/child_process.h"

namespace {

using quarvel::test::ChildProcess;
using win32::RegistryBatch;
using win32::UniqueHKey;

bool KeyExists(const char* path) {
  UniqueHKey key;
  return RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// KeyExists as another thread (with a connection of its own) sees it.
bool KeyExistsElsewhere(const char* path) {
  bool exists = false;
  std::thread([&] { exists = KeyExists(path); }).join();
  return exists;
}

LONG SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The REG_DWORD value `name` of key `path`, or -1 when it cannot be read.
long long Dword(const char* path, const char* name) {
  UniqueHKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return -1;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return -1;
  }
  return value;
}

UniqueHKey Create(const char* path) {
  UniqueHKey key;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
            ERROR_SUCCESS)
      << path;
  return key;
}

TEST(RegistryBatchTest, WriteBatchIsSeenByOtherProcessesOnlyWhenCommittedAndAllAtOnce) {
  Create("Software\\Batch");  // the database exists before the child starts
  ChildProcess reader([](ChildProcess& self) {
    self.SignalReady();
    self.WaitForRelease();
    // The parent's batch has created its first key and not committed: nothing of it shows, and
    // reading does not wait for the writer.
    return KeyExists("Software\\Batch\\First") ? 1 : 0;
  });
  ASSERT_TRUE(reader.WaitReady());
  RegistryBatch batch(RegistryBatch::Kind::kWrite);
  UniqueHKey first = Create("Software\\Batch\\First");
  ASSERT_EQ(SetDword(first.get(), "n", 7), ERROR_SUCCESS);
  EXPECT_TRUE(KeyExists("Software\\Batch\\First"));  // the batch's own thread sees its changes
  EXPECT_FALSE(KeyExistsElsewhere("Software\\Batch\\First"));
  reader.Release();
  EXPECT_EQ(reader.Join(), 0);
  Create("Software\\Batch\\Second");
  ASSERT_EQ(batch.Commit(), ERROR_SUCCESS);
  EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);  // a second commit only repeats the result

  ChildProcess after([](ChildProcess&) {
    return KeyExists("Software\\Batch\\First") && KeyExists("Software\\Batch\\Second") &&
                   Dword("Software\\Batch\\First", "n") == 7
               ? 0
               : 1;
  });
  EXPECT_EQ(after.Join(), 0);
  // Calls after the commit run alone: another thread sees them at once.
  ASSERT_EQ(SetDword(first.get(), "n", 8), ERROR_SUCCESS);
  long long seen = -1;
  std::thread([&] { seen = Dword("Software\\Batch\\First", "n"); }).join();
  EXPECT_EQ(seen, 8);
}

TEST(RegistryBatchTest, FailingCallInsideBatchUndoesOnlyItselfAndKeepsItsError) {
  UniqueHKey key = Create("Software\\Batch\\Calls");
  UniqueHKey doomed = Create("Software\\Batch\\Doomed");
  {
    RegistryBatch batch(RegistryBatch::Kind::kWrite);
    ASSERT_EQ(SetDword(key.get(), "before", 1), ERROR_SUCCESS);
    // Failures found inside the transaction, each with the error it has without a batch.
    EXPECT_EQ(RegDeleteValueA(key.get(), "missing"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Batch\\Doomed"), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(doomed.get(), "x", 1), ERROR_KEY_DELETED);
    UniqueHKey missing;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Batch\\Doomed", 0, KEY_READ, missing.put()),
              ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(SetDword(key.get(), "after", 2), ERROR_SUCCESS);
    EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
  }
  EXPECT_EQ(Dword("Software\\Batch\\Calls", "before"), 1);
  EXPECT_EQ(Dword("Software\\Batch\\Calls", "after"), 2);
  EXPECT_FALSE(KeyExistsElsewhere("Software\\Batch\\Doomed"));
}

TEST(RegistryBatchTest, KeyCreatedAgainAfterDeletionInsideBatchIsNotTheOldKey) {
  // A key deleted and made again in one batch gets a new identity: a handle of the old one
  // stays deleted, also after a failed call rolled back part of the batch.
  UniqueHKey old = Create("Software\\Batch\\Again");
  RegistryBatch batch(RegistryBatch::Kind::kWrite);
  ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Batch\\Again"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(HKEY_CURRENT_USER, "none"), ERROR_FILE_NOT_FOUND);
  UniqueHKey fresh = Create("Software\\Batch\\Again");
  ASSERT_EQ(SetDword(fresh.get(), "v", 3), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(old.get(), "v", 4), ERROR_KEY_DELETED);
  ASSERT_EQ(batch.Commit(), ERROR_SUCCESS);
  EXPECT_EQ(Dword("Software\\Batch\\Again", "v"), 3);
  EXPECT_EQ(SetDword(old.get(), "v", 4), ERROR_KEY_DELETED);
}

TEST(RegistryBatchTest, WholeKeyReadsInsideBatchSeeTheBatchsOwnWrites) {
  UniqueHKey parent = Create("Software\\Batch\\Tree");
  RegistryBatch batch(RegistryBatch::Kind::kWrite);
  std::vector<win32::RegistrySubkey> subkeys;
  ASSERT_EQ(win32::RegReadSubkeys(HKEY_CURRENT_USER, "Software\\Batch\\Tree", &subkeys), ERROR_SUCCESS);
  EXPECT_TRUE(subkeys.empty());
  UniqueHKey child = Create("Software\\Batch\\Tree\\Child");
  ASSERT_EQ(win32::RegReadSubkeys(parent.get(), nullptr, &subkeys), ERROR_SUCCESS);
  ASSERT_EQ(subkeys.size(), 1u);
  EXPECT_TRUE(subkeys[0].values.empty());
  ASSERT_EQ(SetDword(child.get(), "v", 9), ERROR_SUCCESS);
  ASSERT_EQ(win32::RegReadSubkeys(HKEY_CURRENT_USER, "software\\batch\\TREE", &subkeys), ERROR_SUCCESS);
  ASSERT_EQ(subkeys.size(), 1u);
  ASSERT_EQ(subkeys[0].values.size(), 1u);
  EXPECT_EQ(subkeys[0].values[0].name, "v");
  // A failed write call is undone, yet what it might have changed is read again.
  EXPECT_EQ(RegDeleteValueA(child.get(), "missing"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Batch\\Tree\\Child"), ERROR_SUCCESS);
  ASSERT_EQ(win32::RegReadSubkeys(HKEY_CURRENT_USER, "Software\\Batch\\Tree", &subkeys), ERROR_SUCCESS);
  EXPECT_TRUE(subkeys.empty());
  EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
}

TEST(RegistryBatchTest, ReadBatchKeepsItsSnapshotUntilAWriteCallEndsIt) {
  UniqueHKey key = Create("Software\\Batch\\Read");
  ASSERT_EQ(SetDword(key.get(), "v", 1), ERROR_SUCCESS);
  RegistryBatch batch(RegistryBatch::Kind::kRead);
  EXPECT_EQ(Dword("Software\\Batch\\Read", "v"), 1);
  std::thread([] {
    UniqueHKey other;
    RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Batch\\Read", 0, KEY_ALL_ACCESS, other.put());
    SetDword(other.get(), "v", 2);
  }).join();
  EXPECT_EQ(Dword("Software\\Batch\\Read", "v"), 1);  // the batch's snapshot
  // A write call ends the read batch and runs alone: it is committed at once.
  ASSERT_EQ(SetDword(key.get(), "w", 5), ERROR_SUCCESS);
  long long seen = -1;
  std::thread([&] { seen = Dword("Software\\Batch\\Read", "w"); }).join();
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(Dword("Software\\Batch\\Read", "v"), 2);  // later reads see the hive as it is now
  EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
}

TEST(RegistryBatchTest, InnerBatchJoinsTheOuterOne) {
  RegistryBatch outer(RegistryBatch::Kind::kWrite);
  {
    RegistryBatch inner(RegistryBatch::Kind::kWrite);
    Create("Software\\Batch\\Inner");
    EXPECT_EQ(inner.Commit(), ERROR_SUCCESS);
  }
  {
    RegistryBatch reading(RegistryBatch::Kind::kRead);
    EXPECT_TRUE(KeyExists("Software\\Batch\\Inner"));
  }
  EXPECT_FALSE(KeyExistsElsewhere("Software\\Batch\\Inner"));  // still the outer's transaction
  ASSERT_EQ(outer.Commit(), ERROR_SUCCESS);
  EXPECT_TRUE(KeyExistsElsewhere("Software\\Batch\\Inner"));
}

TEST(RegistryBatchTest, WriteBatchInsideReadBatchEndsItAndItsCallsRunAlone) {
  RegistryBatch outer(RegistryBatch::Kind::kRead);
  EXPECT_FALSE(KeyExists("Software\\Batch\\Nested"));
  {
    RegistryBatch inner(RegistryBatch::Kind::kWrite);
    Create("Software\\Batch\\Nested");
    EXPECT_TRUE(KeyExistsElsewhere("Software\\Batch\\Nested"));
    EXPECT_EQ(inner.Commit(), ERROR_SUCCESS);
  }
  EXPECT_EQ(outer.Commit(), ERROR_SUCCESS);
}

TEST(RegistryBatchTest, ChildForkedDuringBatchRunsItsCallsAloneAndParentBatchGoesOn) {
  Create("Software\\Batch");
  RegistryBatch batch(RegistryBatch::Kind::kWrite);
  Create("Software\\Batch\\Parent");
  ChildProcess child([](ChildProcess&) {
    // Its own connection: the parent's uncommitted key is not there; the child's read does not
    // touch the parent's transaction.
    return KeyExists("Software\\Batch\\Parent") ? 1 : 0;
  });
  EXPECT_EQ(child.Join(), 0);
  Create("Software\\Batch\\Parent\\More");
  ASSERT_EQ(batch.Commit(), ERROR_SUCCESS);
  EXPECT_TRUE(KeyExistsElsewhere("Software\\Batch\\Parent\\More"));
}

TEST(RegistryBatchTest, BatchOnAnotherHomeLeavesThisHomesCallsAlone) {
  // A batch belongs to the hive of the $QUARVEL_HOME it was made in.
  const std::string original = getenv("QUARVEL_HOME");
  const std::string other = original + "/other-home";
  setenv("QUARVEL_HOME", other.c_str(), 1);
  RegistryBatch batch(RegistryBatch::Kind::kWrite);
  Create("Software\\Batch\\There");
  setenv("QUARVEL_HOME", original.c_str(), 1);
  Create("Software\\Batch\\Here");
  EXPECT_TRUE(KeyExistsElsewhere("Software\\Batch\\Here"));
  ASSERT_EQ(batch.Commit(), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists("Software\\Batch\\There"));
  setenv("QUARVEL_HOME", other.c_str(), 1);
  EXPECT_TRUE(KeyExistsElsewhere("Software\\Batch\\There"));
  setenv("QUARVEL_HOME", original.c_str(), 1);
}

}  // namespace
