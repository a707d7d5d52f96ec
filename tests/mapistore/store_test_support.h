// Helpers of the tests on real PST files: source and target records on copies of fixtures,
// switching sources into the shared service, and the PST services of the job's profile.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/paths.h"
#include "tests/mapistore/mapistore_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace QuarvelBackup::test {

inline std::string WindowsPathOf(const std::filesystem::path& host) {
  return win32::WindowsPathFromHost(host.string()).value();
}

class RealStoreTest : public StoreJobTest {
 protected:
  // A source record on a copy of a fixture, probed as the job driver does.
  std::shared_ptr<OPST> Source(const std::filesystem::path& fixture, const std::string& name) {
    auto record = Record(WindowsPathOf(quarvel::test::CopyInto(fixture, quarvel::test::Home() / "mail", name)));
    EXPECT_TRUE(_job->PSTFileAccessible(*record));
    return record;
  }

  // Attaches `record` as the job's first source, logs on and opens it.
  void StartWith(const std::shared_ptr<OPST>& record) {
    ASSERT_EQ(_job->AddPSTFileToProfile(*record, _job->_profileName), S_OK);
    _job->_currentPSTSource = record;
    ASSERT_EQ(_job->OpenMAPISession(_job->_profileName), S_OK);
    ASSERT_EQ(SwitchTo(record), S_OK);
  }

  // Makes `record` the current source on the shared service and opens it.
  HRESULT SwitchTo(const std::shared_ptr<OPST>& record) {
    const MAPIUID shared = *_job->_currentPSTSource->_MAPI_SERVICE_UID;
    _job->_currentPSTSource = record;
    EXPECT_EQ(record->SetServiceUID(&shared), S_OK);
    return _job->ReplaceSourcePST(record.get());
  }

  mapi::ComPtr<IMsgServiceAdmin> ServiceAdmin() {
    mapi::ComPtr<IProfAdmin> admin;
    EXPECT_EQ(MAPIAdminProfiles(0, admin.Out()), S_OK);
    mapi::ComPtr<IMsgServiceAdmin> services;
    EXPECT_EQ(admin->AdminServices(_job->_profileName.c_str(), nullptr, 0, 0, services.Out()), S_OK);
    return services;
  }

  std::vector<MAPIUID> PstServices() {
    std::vector<MAPIUID> uids;
    ULONG count = 0;
    EXPECT_EQ(_job->GetPSTUIDS(ServiceAdmin().Get(), &uids, &count), S_OK);
    return uids;
  }

  // The subfolder of `parent` named `name`, or null.
  mapi::ComPtr<IMAPIFolder> Subfolder(IMsgStore* store, IMAPIFolder* parent, const std::string& name) {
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
      EXPECT_EQ(_job->OpenMapiFolder(store, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), &folder), S_OK);
    }
    return folder;
  }
};

}  // namespace QuarvelBackup::test
