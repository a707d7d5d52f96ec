// A MAPI fixture for tests of the PST message service: a profile with one PST service
// configured on a file, a session on it and the opened store.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mapi_test_support.h"
#include "platform/mapi/pst_provider/pst_service.h"
#include "platform/win32/paths.h"
#include "tests/support/temp_home.h"

namespace mapi::test {

class PstServiceTest : public MapiTest {
 protected:
  void SetUp() override {
    MapiTest::SetUp();
    ASSERT_EQ(MAPIAdminProfiles(0, _admin.Out()), S_OK);
    ASSERT_EQ(_admin->CreateProfile("Pst", nullptr, 0, 0), S_OK);
    ASSERT_EQ(_admin->AdminServices("Pst", nullptr, 0, 0, _services.Out()), S_OK);
  }
  void TearDown() override {
    if (_session) _session->Logoff(0, 0, 0);
    _session.Reset();
    _services.Reset();
    _admin.Reset();
    MapiTest::TearDown();
    std::error_code ignored;
    for (const auto& dir : _tempDirs) std::filesystem::remove_all(dir, ignored);
  }

  // A new temporary directory, removed with everything in it when the test ends.
  std::filesystem::path TempDir() {
    _tempDirs.push_back(quarvel::test::MakeTempDir());
    return _tempDirs.back();
  }

  // The object of entryId opened from container (a store or a folder), as a T.
  template <class T, class C>
  static ComPtr<T> Open(C* container, const Bytes& entryId) {
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    Bytes id = entryId;
    EXPECT_EQ(container->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0,
                                   &type, unk.Out()),
              S_OK);
    return ComPtr<T>(static_cast<T*>(unk.Detach()));
  }

  // The entry identifier of store's top folder (PR_IPM_SUBTREE_ENTRYID).
  static Bytes TopId(IMsgStore* store);

  static std::string WindowsPath(const std::filesystem::path& host) {
    return win32::WindowsPathFromHost(host.string()).value_or("");
  }

  // Creates a service of kind serviceName and returns its identifier.
  MAPIUID CreateService(const char* serviceName) {
    EXPECT_EQ(_services->CreateMsgService(serviceName, nullptr, 0, 0), S_OK);
    ComPtr<IMAPITable> table;
    EXPECT_EQ(_services->GetMsgServiceTable(0, table.Out()), S_OK);
    RowSet keep;
    auto rows = AllRows(table.Get(), {PR_SERVICE_UID}, &keep);
    return rows.empty() ? MAPIUID{} : UidOf(rows.back()[0]);
  }

  HRESULT Configure(const MAPIUID& service, const std::string& windowsPath) {
    MAPIUID uid = service;
    std::string path = windowsPath;
    SPropValue prop{};
    prop.ulPropTag = PR_PST_PATH_A;
    prop.Value.lpszA = path.data();
    return _services->ConfigureMsgService(&uid, 0, 0, 1, &prop);
  }

  std::shared_ptr<pst_provider::PstStoreProvider> Provider(const char* serviceName = "MSUPST MS") {
    return std::dynamic_pointer_cast<pst_provider::PstStoreProvider>(FindStoreProvider(serviceName));
  }

  // Logs on to the profile and opens its first store (or store number index) with flags.
  ComPtr<IMsgStore> OpenStore(ULONG flags, std::size_t index = 0) {
    ComPtr<IMsgStore> store;
    if (!_session) {
      EXPECT_EQ(MAPILogonEx(0, "Pst", "", MAPI_EXTENDED | MAPI_NEW_SESSION, _session.Out()), S_OK);
    }
    if (!_session) return store;
    ComPtr<IMAPITable> table;
    EXPECT_EQ(_session->GetMsgStoresTable(0, table.Out()), S_OK);
    RowSet keep;
    auto rows = AllRows(table.Get(), {PR_ENTRYID}, &keep);
    if (rows.size() <= index) {
      ADD_FAILURE() << "no store " << index << " in the profile";
      return store;
    }
    const SBinary& id = rows[index][0].Value.bin;
    EXPECT_EQ(_session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, flags, store.Out()), S_OK);
    return store;
  }

  ComPtr<IProfAdmin> _admin;
  ComPtr<IMsgServiceAdmin> _services;
  ComPtr<IMAPISession> _session;
  std::vector<std::filesystem::path> _tempDirs;
};

// The bytes of a binary value.
inline Bytes BytesOf(const SPropValue& value) {
  return Bytes(value.Value.bin.lpb, value.Value.bin.lpb + value.Value.bin.cb);
}

// What pffexport wrote of a file: its messages and its attachment files.
struct ExportCounts {
  std::size_t messages = 0;
  std::size_t attachmentFiles = 0;
};

// Reads `file` with the independent readers, into the fresh folder `out`: readpst must read it,
// and pffexport must export it; `counts` gets what pffexport wrote.
inline void ReadWithIndependentTools(const std::filesystem::path& file, const std::filesystem::path& out,
                                     ExportCounts* counts) {
  EXPECT_EQ(std::system(("readpst -q -o '" + out.string() + "' '" + file.string() + "' > /dev/null 2>&1").c_str()), 0);
  const auto exported = out / "pff";
  ASSERT_EQ(std::system(("pffexport -q -t '" + exported.string() + "' '" + file.string() + "' > /dev/null 2>&1").c_str()),
            0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(exported.string() + ".export")) {
    if (!entry.is_regular_file()) continue;
    counts->messages += entry.path().filename() == "Message.txt" ? 1 : 0;
    counts->attachmentFiles += entry.path().parent_path().filename() == "Attachments" ? 1 : 0;
  }
}

inline Bytes PstServiceTest::TopId(IMsgStore* store) {
  Buffer<SPropValue> value;
  EXPECT_EQ(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, value.Out()), S_OK);
  return value ? BytesOf(*value) : Bytes{};
}

}  // namespace mapi::test
