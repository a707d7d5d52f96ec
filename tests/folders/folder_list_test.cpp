// The list of folders to back up kept on a store's top folder: whole 24-byte entries in list
// order, trailing bytes ignored, an absent list adds nothing.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/eid.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

// Checks how the stored list of folders becomes EIDs entries, on the store SourceStoreTest opens.
// AppendListedFolders is fed byte vectors directly, while GetBackupFoldersEIDs reads the property
// from the top folder. Injected faults show which entries remain when a step fails.
class FolderListTest : public SourceStoreTest {};

TEST_F(FolderListTest, EntriesAreCutAt24BytesAndTrailingBytesAreIgnored) {
  // Each byte equals its index, so the cuts are visible: entry 0 holds 0 to 23, entry 1 holds 24
  // to 47, and bytes 48 and 49 are dropped.
  std::vector<BYTE> value(50);
  std::iota(value.begin(), value.end(), BYTE{0});
  EIDs eids(_trace);
  EXPECT_EQ(_job->AppendListedFolders(value, &eids), S_OK);
  ASSERT_EQ(eids.Count(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto bytes = eids.GetAt(i)->Bytes();
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(bytes.front(), 24 * i);
    EXPECT_EQ(bytes.back(), 24 * i + 23);
    EXPECT_FALSE(eids.GetAt(i)->_treated);
  }

  EIDs none(_trace);
  // One byte short of an entry is an empty list, not an error.
  EXPECT_EQ(_job->AppendListedFolders(std::vector<BYTE>(23), &none), S_OK);
  EXPECT_EQ(none.Count(), 0);
  EXPECT_EQ(_job->AppendListedFolders(value, nullptr), E_INVALIDARG);
}

TEST_F(FolderListTest, AnAbsentListAddsNothing) {
  EIDs eids(_trace);
  EXPECT_EQ(_job->GetBackupFoldersEIDs(Top(), &eids), S_OK);
  EXPECT_EQ(eids.Count(), 0);
  EXPECT_TRUE(_trace->Has("No EIDs to work on"));
  EXPECT_EQ(_job->GetBackupFoldersEIDs(nullptr, &eids), E_INVALIDARG);
}

TEST_F(FolderListTest, AFailedReadIsReturned) {
  mapi::testing::FailNthCall("IMAPIFolder::GetProps", 1, MAPI_E_CALL_FAILED);
  EIDs eids(_trace);
  EXPECT_EQ(_job->GetBackupFoldersEIDs(Top(), &eids), MAPI_E_CALL_FAILED);
  EXPECT_EQ(eids.Count(), 0);
}

TEST_F(FolderListTest, AFailedAllocationKeepsTheEntriesAlreadyAppended) {
  EIDs eids(_trace);
  // 72 bytes make three entries; the second allocation fails, so one entry stays and the error is
  // returned.
  mapi::testing::FailNthCall("MAPIAllocateBuffer", 2, MAPI_E_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(_job->AppendListedFolders(std::vector<BYTE>(72), &eids), MAPI_E_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(eids.Count(), 1);
  EXPECT_TRUE(_trace->Has(TAVTraceNetNS::TraceKind::Error, "MAPIAllocateBuffer failed"));
}

}  // namespace
}  // namespace QuarvelBackup::test
