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

// An 8-bit text property of an object, "(absent)" when it has none.
inline std::string TextProp(IMAPIProp* object, ULONG tag) {
  mapi::Buffer<SPropValue> value;
  if (FAILED(HrGetOneProp(object, tag, value.Out()))) return "(absent)";
  return value->Value.lpszA;
}

inline HRESULT SetText(IMAPIProp* object, ULONG tag, std::string text) {
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.lpszA = text.data();
  return HrSetOneProp(object, &value);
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

  std::vector<MAPIUID> PstServices() {
    std::vector<MAPIUID> uids;
    ULONG count = 0;
    EXPECT_EQ(_job->GetPSTUIDS(ServiceAdmin().Get(), &uids, &count), S_OK);
    return uids;
  }

  // A target record on a new file in the backup directory.
  std::shared_ptr<OPST> NewTarget(const std::string& name) {
    std::filesystem::create_directories(quarvel::test::Home() / "backup");
    return Record(WindowsPathOf(quarvel::test::Home() / "backup" / name));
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

// The enron store as the job's current source, a target record (attached by the test) and the
// source's chain lokay-m / MLOKAY (Non-Privileged) / TW-Commercial Group below its top folder.
class EnronTreeTest : public RealStoreTest {
 protected:
  // Opens the source and attaches `target` to the profile.
  void OpenTree(std::shared_ptr<OPST> target) {
    _source = Source(quarvel::test::EnronPst(), "enron.pst");
    StartWith(_source);
    _target = std::move(target);
    ASSERT_EQ(_job->AddTargetPST(*_target), S_OK);
    IMsgStore* store = _source->_msgStore;
    _lokay = Subfolder(store, _source->_rootMAPIFolder, "lokay-m");
    ASSERT_TRUE(_lokay);
    _mlokay = Subfolder(store, _lokay.Get(), "MLOKAY (Non-Privileged)");
    ASSERT_TRUE(_mlokay);
    _commercial = Subfolder(store, _mlokay.Get(), "TW-Commercial Group");
    ASSERT_TRUE(_commercial);
  }

  std::shared_ptr<OPST> _source;
  std::shared_ptr<OPST> _target;
  mapi::ComPtr<IMAPIFolder> _lokay, _mlokay, _commercial;
};

}  // namespace QuarvelBackup::test
