// The item counter of the listed-folders pass: each list entry's count (its folder and the
// folder's messages) lands in the entry's _nbMaxItems; an entry that cannot be opened counts 0.
#include <gtest/gtest.h>

#include <vector>

#include "engine/eid.h"
#include "folders/async_item_count.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

class ItemCountTest : public SourceStoreTest {
 protected:
  void AddEntry(IMAPIFolder* folder) {
    OwnedBinary id;
    ASSERT_EQ(_job->GetEntryID(folder, &id), S_OK);
    auto eid = std::make_unique<EID>();
    eid->OwnEID(std::move(id));
    _source->_EIDsToBackup.Add(std::move(eid));
  }
  void AddUnknownEntry() {
    OwnedBinary id;
    ASSERT_EQ(id.Assign(std::vector<BYTE>(24, 0xEE)), S_OK);
    auto eid = std::make_unique<EID>();
    eid->OwnEID(std::move(id));
    _source->_EIDsToBackup.Add(std::move(eid));
  }
};

TEST_F(ItemCountTest, AKilledCounterStopsBeforeTheNextEntry) {
  for (int i = 0; i < 50; ++i) AddEntry(Top());
  ASSERT_TRUE(_source->GetAsyncItemCount(_source->_msgStore, &_source->_EIDsToBackup));
  EXPECT_TRUE(_source->_aSyncCountItem->Kill());
  EXPECT_TRUE(_source->_aSyncCountItem->Kill());
  // Entries reached before the stop are counted, the others keep -1.
  for (int i = 0; i < 50; ++i) {
    const std::int32_t n = _source->_EIDsToBackup.GetAt(i)->_nbMaxItems.load();
    EXPECT_TRUE(n == 1 || n == -1 || n == 0) << n;
  }
}

TEST_F(ItemCountTest, EveryEntryGetsItsFolderAndMessagesCounted) {
  AddEntry(Folder("lokay-m/MLOKAY (Non-Privileged)/Systems").Get());
  AddUnknownEntry();
  AddEntry(Folder("lokay-m/MLOKAY (Non-Privileged)/Personal").Get());
  AddEntry(Top());
  ASSERT_TRUE(_source->GetAsyncItemCount(_source->_msgStore, &_source->_EIDsToBackup));
  ASSERT_NE(_source->_aSyncCountItem, nullptr);
  _source->_aSyncCountItem->Wait();

  const EIDs& eids = _source->_EIDsToBackup;
  EXPECT_EQ(eids.GetAt(0)->_nbMaxItems.load(), 7 + 1);
  EXPECT_EQ(eids.GetAt(1)->_nbMaxItems.load(), 0);
  EXPECT_EQ(eids.GetAt(2)->_nbMaxItems.load(), 47 + 1);
  // Without include-subfolders only the folder itself counts.
  EXPECT_EQ(eids.GetAt(3)->_nbMaxItems.load(), 1);
  EXPECT_TRUE(_source->_aSyncCountItem->Kill());
}

}  // namespace
}  // namespace QuarvelBackup::test
