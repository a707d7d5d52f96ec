// Helpers of the tests of the job's MAPI session, profile and store operations: a job object
// with those operations opened up, registry reads, and counting of MAPI calls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/job_errors.h"
#include "engine/opst.h"
#include "engine/pst_array.h"
#include "engine/pst_backup.h"
#include "host/capturing_trace.h"
#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi.h"
#include "platform/win32/registry.h"

namespace QuarvelBackup::test {

class StoreJob : public PSTBackup {
 public:
  using PSTBackup::PSTBackup;

  using PSTBackup::_bMAPIInitialized;
  using PSTBackup::_currentPSTSource;
  using PSTBackup::_lpMAPISession;
  using PSTBackup::_profileName;
  using PSTBackup::_pstFilepath;
  using PSTBackup::_pstSources;
  using PSTBackup::_pstTargetArray;
  using PSTBackup::_sourcePSTDisplayName;
  using PSTBackup::_stop;

  using PSTBackup::AddNewPST;
  using PSTBackup::AddPSTFileToProfile;
  using PSTBackup::AddTargetPST;
  using PSTBackup::ChangeTargetTopFolderName;
  using PSTBackup::CloseMAPISession;
  using PSTBackup::CreateMAPIFolder;
  using PSTBackup::CreateMAPIFolderTree;
  using PSTBackup::CreateProfile;
  using PSTBackup::DeleteProfile;
  using PSTBackup::GetDefaultTargetPSTName;
  using PSTBackup::GetEntryID;
  using PSTBackup::GetParentFolderID;
  using PSTBackup::GetPSTUIDS;
  using PSTBackup::GetPSTVersion;
  using PSTBackup::MAPIDeInit;
  using PSTBackup::MAPIInit;
  using PSTBackup::OpenMAPISession;
  using PSTBackup::OpenMapiFolder;
  using PSTBackup::OpenPSTMsgStoreFromMAPIUD;
  using PSTBackup::OpenRootMapiFolder;
  using PSTBackup::PSTFileAccessible;
  using PSTBackup::ReOpenPSTMessageStore;
  using PSTBackup::ReplacePSTFileFromUID;
  using PSTBackup::ReplaceSourcePST;
};

// Registry key of a profile.
inline std::string ProfileKey(const std::string& profile) {
  return std::string("Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles\\") +
         profile;
}

inline bool KeyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Starts counting the calls of a MAPI method (a fault armed far away, never reached).
inline void CountCalls(const std::string& method) { mapi::testing::FailNthCall(method, 1000000, E_FAIL); }

// A job object with MAPI started, its temporary profile created and no session; everything is
// given back at the end of the test.
class StoreJobTest : public testing::Test {
 protected:
  void SetUp() override {
    _job = std::make_unique<StoreJob>(_trace);
    _job->_profileName = "QUARVEL_PROFILE_TEST";
    ASSERT_EQ(_job->MAPIInit(), S_OK);
    ASSERT_TRUE(_job->CreateProfile(_job->_profileName));
  }
  void TearDown() override {
    mapi::testing::ClearFaults();
    _job->CloseMAPISession();
    _job->MAPIDeInit();
    _job->DeleteProfile(_job->_profileName);
  }

  // The service administration of the job's profile.
  mapi::ComPtr<IMsgServiceAdmin> ServiceAdmin() {
    mapi::ComPtr<IProfAdmin> admin;
    EXPECT_EQ(MAPIAdminProfiles(0, admin.Out()), S_OK);
    mapi::ComPtr<IMsgServiceAdmin> services;
    EXPECT_EQ(admin->AdminServices(_job->_profileName.c_str(), nullptr, 0, 0, services.Out()), S_OK);
    return services;
  }

  // A new record for `path` with the job's trace.
  std::shared_ptr<OPST> Record(const std::string& path) {
    auto record = std::make_shared<OPST>(_trace);
    record->_PSTName = path;
    return record;
  }

  std::shared_ptr<TAVTraceNetNS::CapturingTrace> _trace = std::make_shared<TAVTraceNetNS::CapturingTrace>();
  std::unique_ptr<StoreJob> _job;
};

}  // namespace QuarvelBackup::test
