// Choosing the starting folders of a store, on the enron store (never configured): the walk
// over unmarked folders, the choice of pass by the per-source step, and the refusals that come
// before anything is copied.
#include <gtest/gtest.h>

#include <string>

#include "engine/job_errors.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::TraceKind;

// Drives the folder walk, the whole-store pass and the per-source step BackupFile on a store
// without marks, and checks which way each goes. TargetIsTheSource makes the pass end in
// SourceAndTargetAreSameFile, so a test can see that the whole-store pass was chosen without
// copying anything. The chosen way is then read from the source's flags, the trace and the counts
// of MAPI calls.
class FolderWalkTest : public SourceStoreTest {
 protected:
  // Makes the default target file of the source the source file itself.
  void TargetIsTheSource() {
    // Splits at the last backslash: a path ending in "\mail\source.pst" gives a folder ending in
    // "\mail" and the name "source.pst".
    const std::string& path = _source->_PSTName;
    _source->_backupPath = path.substr(0, path.rfind('\\'));
    _source->_backupName = path.substr(path.rfind('\\') + 1);
  }
};

TEST_F(FolderWalkTest, AWalkOverUnmarkedFoldersVisitsEveryFolderAndBacksNothingUp) {
  // The millionth call is never reached, so this fault does not fire; the test only uses the call
  // count checked at the end.
  mapi::testing::FailFromNthCall("IMAPIFolder::CreateFolder", 1000000, E_FAIL);
  EXPECT_EQ(_job->SeekFoldersToBackup(Top()), S_OK);
  // The names come from several levels of the tree, so the walk must go below unmarked folders
  // too.
  for (const char* name : {"Deleted Items", "lokay-m", "MLOKAY (Non-Privileged)", "TW-Commercial Group", "Systems",
                           "Sent Items", "Personal"}) {
    EXPECT_TRUE(_trace->Has(std::string("Nothing to be done with ") + name)) << name;
  }
  EXPECT_TRUE(_trace->Has("No subfolders to look for"));
  EXPECT_FALSE(_trace->Has("FOLDER TO BACKUP !"));
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CreateFolder"), 0u);
  EXPECT_EQ(_job->SeekFoldersToBackup(nullptr), E_INVALIDARG);
}

TEST_F(FolderWalkTest, AFailureBelowEndsTheWalkWithItsCode) {
  // The first hierarchy table is that of the top folder, so the second call fails further down and
  // its code has to come back up unchanged.
  mapi::testing::FailNthCall("IMAPIFolder::GetHierarchyTable", 2, MAPI_E_CALL_FAILED);
  EXPECT_EQ(_job->SeekFoldersToBackup(Top()), MAPI_E_CALL_FAILED);
  EXPECT_TRUE(_trace->Has(TraceKind::ExitError, "An error occured in a SeekFoldersToBackup call !"));
}

TEST_F(FolderWalkTest, TheWholeStorePassRefusesToWriteIntoItsOwnSource) {
  TargetIsTheSource();
  mapi::testing::FailFromNthCall("IMAPIFolder::CreateFolder", 1000000, E_FAIL);
  try {
    _job->BackupAllFolders(Top());
    ADD_FAILURE() << "no error";
  } catch (const SourceAndTargetAreSameFile& e) {
    EXPECT_EQ(std::string(e.what()),
              "The source PST file and target PST file have are the same file : " + _source->_PSTName);
  }
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CreateFolder"), 0u);
  // Either no target array was made or it is empty: the refusal comes before a target is added.
  EXPECT_TRUE(_job->_pstTargetArray == nullptr || _job->_pstTargetArray->GetCount() == 0);
}

TEST_F(FolderWalkTest, ABackupOfAStoreNeverConfiguredTakesTheWholeStorePass) {
  TargetIsTheSource();
  EXPECT_THROW(_job->BackupFile(_source->_backupPath, _source->_backupName), SourceAndTargetAreSameFile);
  EXPECT_TRUE(_source->_backupAllPST);
  EXPECT_FALSE(_source->_onlyKnownEIDs);
  EXPECT_EQ(_source->_EIDsToBackup.Count(), 0);
  EXPECT_TRUE(_trace->Has("We are backuping all the PST file"));
  EXPECT_TRUE(_trace->Has("No EIDs to work on"));
  // TearDown closes the session once more, so CloseMAPISession has to accept one that is already
  // closed.
  EXPECT_EQ(_job->_lpMAPISession, nullptr);  // the step closed the session on its way out
}

TEST_F(FolderWalkTest, AMigrationTakesTheWholeStorePassWithoutReadingTheList) {
  _job->_typeBackup = PSTBackup::kMigrationJob;
  TargetIsTheSource();
  EXPECT_THROW(_job->BackupFile(_source->_backupPath, _source->_backupName), SourceAndTargetAreSameFile);
  EXPECT_TRUE(_source->_backupAllPST);
  EXPECT_FALSE(_source->_onlyKnownEIDs);
  // The backup test above sees this line when the list is read and found absent; here its absence
  // shows that a migration skips that read.
  EXPECT_FALSE(_trace->Has("No EIDs to work on"));
  EXPECT_TRUE(_trace->Has("We are backuping all the PST file"));
}

TEST_F(FolderWalkTest, AnUnreadableConfigurationEndsTheStep) {
  // Fails the first property read of the step, which must surface as the job's own exception and
  // not as a store without marks.
  mapi::testing::FailNthCall("IMAPIFolder::GetProps", 1, MAPI_E_CALL_FAILED);
  try {
    _job->BackupFile(_source->_backupPath, _source->_backupName);
    ADD_FAILURE() << "no error";
  } catch (const ErrorWhileGettingFolderBackupStatusPSTException& e) {
    EXPECT_EQ(std::string(e.what()), "An error occured while reading the folder backup property.");
  }
  EXPECT_EQ(_job->_lpMAPISession, nullptr);
}

TEST_F(FolderWalkTest, AStopRequestHaltsTheStepBeforeAnyRead) {
  _job->_stop = true;
  mapi::testing::FailFromNthCall("IMAPIFolder::GetProps", 1000000, E_FAIL);
  EXPECT_THROW(_job->BackupFile(_source->_backupPath, _source->_backupName), HaltJobException);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::GetProps"), 0u);
  // The stop request is used up when the exception leaves BackupFile, so it does not linger on the
  // job object.
  EXPECT_FALSE(_job->IsStopRequested());
}

}  // namespace
}  // namespace QuarvelBackup::test
