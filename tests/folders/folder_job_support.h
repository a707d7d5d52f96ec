// Helpers of the folder and copy tests: a job object with the folder and copy operations opened
// up, and a fixture that opens a copy of a PST file as the job's current source through the
// job's own session, profile and PST service.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/opst.h"
#include "engine/pst_array.h"
#include "engine/pst_backup.h"
#include "host/capturing_trace.h"
#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi.h"
#include "platform/win32/paths.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace QuarvelBackup::test {

class FolderJob : public PSTBackup {
 public:
  using PSTBackup::PSTBackup;

  using PSTBackup::_currentPSTSource;
  using PSTBackup::_profileName;
  using PSTBackup::_readOnly;
  using PSTBackup::_stop;

  using PSTBackup::_lpMAPISession;
  using PSTBackup::_pstTargetArray;
  using PSTBackup::_typeBackup;

  using PSTBackup::AddPSTFileToProfile;
  using PSTBackup::BackupAllFolders;
  using PSTBackup::BackupFromEIDs;
  using PSTBackup::BackupCurrentFolder;
  using PSTBackup::BackupDateText;
  using PSTBackup::BackupFile;
  using PSTBackup::BackupFolder;
  using PSTBackup::CopyItems;
  using PSTBackup::DelFolderAttachsAndGetSomeInfos;
  using PSTBackup::FolderCounters;
  using PSTBackup::ReportFolderPercent;
  using PSTBackup::ReportStopDates;
  using PSTBackup::RowMessageSize;
  using PSTBackup::_refreshEventString;
  using PSTBackup::_iCurrentSize;
  using PSTBackup::_iIntervalCount;
  using PSTBackup::SeekFoldersToBackup;
  using PSTBackup::SetInfos;
  using PSTBackup::AppendListedFolders;
  using PSTBackup::CheckAddInfosProp;
  using PSTBackup::CheckDeleteAttachmentsProp;
  using PSTBackup::CheckHollinOnFolder;
  using PSTBackup::CheckIncludeSubFoldProp;
  using PSTBackup::CheckNoBackupProp;
  using PSTBackup::CheckPSTPluginOnRoot;
  using PSTBackup::CloseMAPISession;
  using PSTBackup::CreateProfile;
  using PSTBackup::DeleteProfile;
  using PSTBackup::GetBackupFoldersEIDs;
  using PSTBackup::GetDisplayName;
  using PSTBackup::GetPSTUIDS;
  using PSTBackup::GetEntryID;
  using PSTBackup::GetFolderClass;
  using PSTBackup::GetFolderParams;
  using PSTBackup::GetTargetPSTNameProp;
  using PSTBackup::MAPIDeInit;
  using PSTBackup::MAPIInit;
  using PSTBackup::OpenMAPISession;
  using PSTBackup::OpenMapiFolder;
  using PSTBackup::OpenPSTMsgStoreFromMAPIUD;
  using PSTBackup::PSTFileAccessible;
};

// Runs the PST structure check on a host file; empty when it passes, else its report.
inline std::string PstCheck(const std::filesystem::path& file) {
#ifdef QUARVEL_PST_CHECK_TOOL
  const std::filesystem::path report = quarvel::test::Home() / "pst-check.txt";
  const std::string command =
      std::string("'") + QUARVEL_PST_CHECK_TOOL + "' '" + file.string() + "' > '" + report.string() + "' 2>&1";
  if (std::system(command.c_str()) == 0) return "";
  std::ifstream in(report);
  std::ostringstream text;
  text << in.rdbuf();
  return "check failed: " + text.str();
#else
  (void)file;
  return "";
#endif
}

inline std::string WindowsPathOf(const std::filesystem::path& host) {
  return win32::WindowsPathFromHost(host.string()).value();
}

// A job with MAPI started, its profile made and a copy of a PST file opened as its current
// source (store and top folder open); everything is given back at the end of the test.
class SourceStoreTest : public testing::Test {
 protected:
  // The file copied and opened; enron.pst unless a test fixture says otherwise.
  virtual std::filesystem::path SourceFile() { return quarvel::test::EnronPst(); }

  void SetUp() override {
    _job = std::make_unique<FolderJob>(_trace);
    _job->_profileName = "QUARVEL_PROFILE_FOLDERS";
    ASSERT_EQ(_job->MAPIInit(), S_OK);
    ASSERT_TRUE(_job->CreateProfile(_job->_profileName));
    _source = std::make_shared<OPST>(_trace);
    _source->_PSTName =
        WindowsPathOf(quarvel::test::CopyInto(SourceFile(), quarvel::test::Home() / "mail", "source.pst"));
    ASSERT_TRUE(_job->PSTFileAccessible(*_source));
    ASSERT_EQ(_job->AddPSTFileToProfile(*_source, _job->_profileName), S_OK);
    _job->_currentPSTSource = _source;
    ASSERT_EQ(_job->OpenMAPISession(_job->_profileName), S_OK);
    ASSERT_EQ(_job->OpenPSTMsgStoreFromMAPIUD(*_source, true), S_OK);
    ASSERT_NE(_source->_rootMAPIFolder, nullptr);
  }

  void TearDown() override {
    mapi::testing::ClearFaults();
    _source->ReleaseMAPIFolder();
    _source->ReleaseMsgStore();
    _job->CloseMAPISession();
    _job->MAPIDeInit();
    _job->DeleteProfile(_job->_profileName);
    // Once MAPI has let go of them, the files the test wrote pass the structure check.
    for (const auto& file : _checkAtEnd) EXPECT_EQ(PstCheck(file), "") << file;
  }

  IMAPIFolder* Top() const { return _source->_rootMAPIFolder; }

  // The subfolder of `parent` named `name`, or null.
  mapi::ComPtr<IMAPIFolder> Subfolder(IMAPIFolder* parent, const std::string& name) {
    mapi::ComPtr<IMAPITable> table;
    EXPECT_EQ(parent->GetHierarchyTable(0, table.Out()), S_OK);
    const mapi::TagArray columns{PR_ENTRYID, PR_DISPLAY_NAME_A};
    mapi::RowSet rows;
    EXPECT_EQ(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), S_OK);
    mapi::ComPtr<IMAPIFolder> folder;
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SPropValue& display = rows[i].lpProps[1];
      if (display.ulPropTag != PR_DISPLAY_NAME_A || name != display.Value.lpszA) continue;
      const SBinary& id = rows[i].lpProps[0].Value.bin;
      EXPECT_EQ(_job->OpenMapiFolder(_source->_msgStore, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), &folder), S_OK);
    }
    return folder;
  }

  // The folder at a "/"-separated path of display names below the top folder, or null.
  mapi::ComPtr<IMAPIFolder> Folder(const std::string& path) {
    mapi::ComPtr<IMAPIFolder> folder = mapi::ComPtr<IMAPIFolder>::Share(Top());
    std::size_t start = 0;
    while (folder && start <= path.size()) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      folder = Subfolder(folder.Get(), path.substr(start, end - start));
      start = end + 1;
    }
    return folder;
  }

  std::shared_ptr<TAVTraceNetNS::CapturingTrace> _trace = std::make_shared<TAVTraceNetNS::CapturingTrace>();
  std::unique_ptr<FolderJob> _job;
  std::shared_ptr<OPST> _source;
  // Host files checked at the end of the test.
  std::vector<std::filesystem::path> _checkAtEnd;
};

}  // namespace QuarvelBackup::test
