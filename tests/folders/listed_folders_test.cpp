// The listed-folders pass over a list built on the enron store: list order, entries already
// backed up inside another one, errors that end one folder and failures that end the pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/eid.h"
#include "folders/async_item_count.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

class ListedFoldersTest : public SourceStoreTest {
 protected:
  void SetUp() override {
    SourceStoreTest::SetUp();
    // Every folder's default target is the source itself, so each backup ends with an error
    // before anything is created.
    const std::string& path = _source->_PSTName;
    _source->_backupPath = path.substr(0, path.rfind('\\'));
    _source->_backupName = path.substr(path.rfind('\\') + 1);
  }
  EID* AddEntry(const std::string& path) {
    OwnedBinary id;
    EXPECT_EQ(_job->GetEntryID(Folder(path).Get(), &id), S_OK);
    auto eid = std::make_unique<EID>();
    eid->OwnEID(std::move(id));
    return _source->_EIDsToBackup.Add(std::move(eid));
  }
};

TEST_F(ListedFoldersTest, AnErrorEndsOnlyItsFolderAndTreatedEntriesAreSkipped) {
  AddEntry("lokay-m/MLOKAY (Non-Privileged)/Systems");
  AddEntry("lokay-m/MLOKAY (Non-Privileged)/Personal")->_treated = true;
  AddEntry("lokay-m/MLOKAY (Non-Privileged)/Sent Items");
  EXPECT_EQ(_job->BackupFromEIDs(), MAPI_E_UNABLE_TO_COMPLETE);
  EXPECT_TRUE(_trace->Has("nb of folders to backup : 3"));
  EXPECT_TRUE(_trace->Has("Openning folder: Systems"));
  EXPECT_TRUE(_trace->Has("Won't do this one"));
  EXPECT_FALSE(_trace->Has("Openning folder: Personal"));
  EXPECT_TRUE(_trace->Has("Openning folder: Sent Items"));
  EXPECT_LT(_trace->IndexOf("Openning folder: Systems"), _trace->IndexOf("Openning folder: Sent Items"));
  EXPECT_EQ(_trace->Count("FOLDER TO BACKUP !"), 2u);
  // The item counter was started over the list (and ended with the pass).
  EXPECT_NE(_source->_aSyncCountItem, nullptr);
}

TEST_F(ListedFoldersTest, AnEntryThatCannotBeOpenedEndsThePass) {
  AddEntry("lokay-m/MLOKAY (Non-Privileged)/Systems");
  OwnedBinary unknown;
  ASSERT_EQ(unknown.Assign(std::vector<BYTE>(24, 0xEE)), S_OK);
  auto eid = std::make_unique<EID>();
  eid->OwnEID(std::move(unknown));
  _source->_EIDsToBackup.Add(std::move(eid));
  AddEntry("lokay-m/MLOKAY (Non-Privileged)/Sent Items");
  EXPECT_EQ(_job->BackupFromEIDs(), E_INVALIDARG);
  EXPECT_TRUE(_trace->Has(TAVTraceNetNS::TraceKind::ExitError,
                          "An error occured while openning a MAPIFolder from an EID to backup."));
  EXPECT_FALSE(_trace->Has("Openning folder: Sent Items"));
}

}  // namespace
}  // namespace QuarvelBackup::test
