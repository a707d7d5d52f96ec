/*
 * Runs profile logon and the resulting session against a fake store provider. The fixture builds a
 * profile from a list of PST paths, and the tests log on to it and work through the session's
 * tables, sections and stores. What ConfigureMsgService wrote comes back as store rows, entry
 * identifiers and section properties, and the fake records the flags of its last open so a test
 * can see what reached it. Two tests stand outside the fixture because they deal with starting
 * MAPI itself.
 */
#include <gtest/gtest.h>

#include <memory>

#include "fake_store_provider.h"
#include "mapi_test_support.h"

namespace mapi::test {
namespace {

// The order in SetUp matters: the base class goes first, since MAPIAdminProfiles succeeds only
// while MAPI is started, and the provider is registered before a test makes a profile. A failed
// ASSERT in SetUp keeps googletest from running the test body, so tests use _admin unchecked.
class SessionTest : public MapiTest {
 protected:
  void SetUp() override {
    MapiTest::SetUp();
    _fake = std::make_shared<FakeStoreProvider>();
    RegisterStoreProvider("MSPST MS", _fake);
    ASSERT_EQ(MAPIAdminProfiles(0, _admin.Out()), S_OK);
  }

  // A profile with one configured service per path (and one left unconfigured).
  void MakeProfile(const char* name, const std::vector<std::string>& paths) {
    ASSERT_EQ(_admin->CreateProfile(name, nullptr, 0, 0), S_OK);
    ComPtr<IMsgServiceAdmin> services;
    ASSERT_EQ(_admin->AdminServices(name, nullptr, 0, 0, services.Out()), S_OK);
    // The loop runs once more than there are paths: two paths give three services, and an empty
    // list gives one. The extra service stays without a path.
    for (std::size_t i = 0; i <= paths.size(); ++i) {
      ASSERT_EQ(services->CreateMsgService("MSPST MS", nullptr, 0, 0), S_OK);
    }
    ComPtr<IMAPITable> table;
    ASSERT_EQ(services->GetMsgServiceTable(0, table.Out()), S_OK);
    RowSet keep;
    auto rows = AllRows(table.Get(), {PR_SERVICE_UID}, &keep);
    ASSERT_EQ(rows.size(), paths.size() + 1);
    // Row i is given paths[i], which leaves the last row as the unconfigured one; tests that read
    // row 0 as the first path depend on this order.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      MAPIUID uid = UidOf(rows[i][0]);
      std::string path = paths[i];
      SPropValue prop{};
      prop.ulPropTag = PR_PST_PATH_A;
      prop.Value.lpszA = path.data();
      ASSERT_EQ(services->ConfigureMsgService(&uid, 0, 0, 1, &prop), S_OK);
    }
  }

  std::shared_ptr<FakeStoreProvider> _fake;
  ComPtr<IProfAdmin> _admin;
};

TEST_F(SessionTest, LogonChoosesTheProfile) {
  MakeProfile("Named", {});
  MakeProfile("Other", {});
  struct Case {
    const char* profile;
    ULONG flags;
    bool withDefault;
    HRESULT expect;
  };
  // A name that is given is not replaced by the default: "Missing" fails although "Other" is set.
  // A null name needs the default, so cases 2 and 3 differ only in withDefault and end in failure
  // and success. With MAPI_NT_SERVICE a null name fails even with a default, and MAPI_LOGON_UI
  // does not rescue a logon that has no profile.
  const std::vector<Case> cases = {
      {"Named", MAPI_EXTENDED | MAPI_NEW_SESSION, false, S_OK},
      {"Missing", MAPI_EXTENDED | MAPI_NEW_SESSION, true, MAPI_E_LOGON_FAILED},
      {nullptr, MAPI_EXTENDED | MAPI_ALLOW_OTHERS, false, MAPI_E_LOGON_FAILED},
      {nullptr, MAPI_EXTENDED | MAPI_ALLOW_OTHERS, true, S_OK},
      {nullptr, MAPI_EXTENDED | MAPI_ALLOW_OTHERS | MAPI_NEW_SESSION | MAPI_LOGON_UI, true, S_OK},
      {nullptr, MAPI_EXTENDED | MAPI_LOGON_UI, false, MAPI_E_LOGON_FAILED},
      {"", MAPI_EXTENDED | MAPI_NEW_SESSION, true, MAPI_E_LOGON_FAILED},
      {nullptr, MAPI_EXTENDED | MAPI_NT_SERVICE | MAPI_NEW_SESSION, true, MAPI_E_LOGON_FAILED},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The default outlasts a pass, so each case sets or clears it: case 1 sets "Other", and case 2
    // has to start with none.
    ASSERT_EQ(_admin->SetDefaultProfile(cases[i].withDefault ? "Other" : nullptr, 0), S_OK);
    ComPtr<IMAPISession> session;
    EXPECT_EQ(MAPILogonEx(0, cases[i].profile, "", cases[i].flags, session.Out()), cases[i].expect) << "case " << i;
    EXPECT_EQ(static_cast<bool>(session), cases[i].expect == S_OK) << "case " << i;
    if (session) {
      EXPECT_EQ(session->Logoff(0, 0, 0), S_OK);
    }
  }
}

// Uses plain TEST so that no fixture has started MAPI. It also needs tests run earlier in the same
// process to have balanced their MAPIInitialize calls.
TEST(SessionWithoutMapi, LogonNeedsMapiInitialize) {
  LPMAPISESSION session = nullptr;
  EXPECT_EQ(MAPILogonEx(0, "Any", "", MAPI_EXTENDED, &session), MAPI_E_NOT_INITIALIZED);
}

// The count goes to 1 and 2 with the first two starts, and the two refused calls must leave it
// there. One MAPIUninitialize leaves 1, so the admin call still works; the next leaves 0, so it
// fails. Had a refused call been counted, that failure would not come.
TEST(MapiInitialize, CountedAndCheckingItsArguments) {
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_NO_COINIT | MAPI_NT_SERVICE};
  ASSERT_EQ(MAPIInitialize(&init), S_OK);
  MAPIINIT_0 threads{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
  ASSERT_EQ(MAPIInitialize(&threads), S_OK);
  MAPIINIT_0 badVersion{7, 0};
  EXPECT_EQ(MAPIInitialize(&badVersion), MAPI_E_VERSION);
  MAPIINIT_0 badFlags{MAPI_INIT_VERSION, 0x4000};
  EXPECT_EQ(MAPIInitialize(&badFlags), MAPI_E_UNKNOWN_FLAGS);
  ComPtr<IProfAdmin> admin;
  MAPIUninitialize();
  EXPECT_EQ(MAPIAdminProfiles(0, admin.Out()), S_OK) << "one start is still counted";
  MAPIUninitialize();
  EXPECT_EQ(MAPIAdminProfiles(0, admin.Out()), MAPI_E_NOT_INITIALIZED);
  MAPIUninitialize();  // one too many does nothing
  // A null argument is accepted. The start must also count from 0: if the surplus MAPIUninitialize
  // had gone to -1, this call would only reach 0.
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  EXPECT_EQ(MAPIAdminProfiles(0, admin.Out()), S_OK);
  // Released by hand while MAPI is still started; left to its destructor, the object would go
  // after the MAPIUninitialize below.
  admin.Reset();
  MAPIUninitialize();
}

TEST_F(SessionTest, StoresTableListsConfiguredStores) {
  MakeProfile("P", {"Z:\\a.pst", "Z:\\b.pst"});
  ComPtr<IMAPISession> session;
  ASSERT_EQ(MAPILogonEx(0, "P", "", MAPI_EXTENDED | MAPI_NEW_SESSION, session.Out()), S_OK);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(session->GetMsgStoresTable(0, table.Out()), S_OK);
  RowSet keep;
  auto rows = AllRows(table.Get(), {PR_ENTRYID, PR_MDB_PROVIDER, PR_IPM_SUBTREE_ENTRYID, PR_DISPLAY_NAME_A}, &keep);
  ASSERT_EQ(rows.size(), 2u) << "the unconfigured service has no store";
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string path = i == 0 ? "Z:\\a.pst" : "Z:\\b.pst";
    const SPropValue& id = rows[i][0];
    EXPECT_EQ(Bytes(id.Value.bin.lpb, id.Value.bin.lpb + id.Value.bin.cb), FakeStoreEntryId(path));
    EXPECT_TRUE(UidOf(rows[i][1]) == MSPST_UID_PROVIDER);
    EXPECT_EQ(Bytes(rows[i][2].Value.bin.lpb, rows[i][2].Value.bin.lpb + rows[i][2].Value.bin.cb), FakeSubtreeId(path));
    EXPECT_STREQ(rows[i][3].Value.lpszA, "Personal Folders");
  }
}

TEST_F(SessionTest, OpenMsgStoreDelegatesToTheProvider) {
  MakeProfile("P", {"Z:\\a.pst"});
  ComPtr<IMAPISession> session;
  ASSERT_EQ(MAPILogonEx(0, "P", "", MAPI_EXTENDED | MAPI_NEW_SESSION, session.Out()), S_OK);
  Bytes id = FakeStoreEntryId("Z:\\a.pst");

  ComPtr<IMsgStore> store;
  ASSERT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                                  MDB_TEMPORARY | MDB_NO_DIALOG, store.Out()),
            S_OK);
  EXPECT_EQ(_fake->lastOpenFlags, MDB_TEMPORARY | MDB_NO_DIALOG);
  Buffer<SPropValue> subtree;
  ASSERT_EQ(HrGetOneProp(store.Get(), PR_IPM_SUBTREE_ENTRYID, subtree.Out()), S_OK);
  EXPECT_EQ(subtree->Value.bin.cb, 24u);

  // The same identifier through OpenEntry is a store, opened with write access.
  ULONG type = 0;
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(session->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                               MAPI_BEST_ACCESS, &type, unknown.Out()),
            S_OK);
  EXPECT_EQ(type, MAPI_STORE);
  EXPECT_NE(_fake->lastOpenFlags & MDB_WRITE, 0u);

  // These bytes name no store of the profile. Both ways of opening must refuse them with the same
  // error, and the failed OpenMsgStore must leave store empty although it held an open store
  // before.
  Bytes unknownId = {0, 0, 0, 0, 'X', 'Y', 'Z'};
  EXPECT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(unknownId.size()), reinterpret_cast<LPENTRYID>(unknownId.data()),
                                  nullptr, 0, store.Out()),
            MAPI_E_UNKNOWN_ENTRYID);
  EXPECT_FALSE(store);
  EXPECT_EQ(session->OpenEntry(static_cast<ULONG>(unknownId.size()), reinterpret_cast<LPENTRYID>(unknownId.data()),
                               nullptr, MAPI_BEST_ACCESS, &type, unknown.Out()),
            MAPI_E_UNKNOWN_ENTRYID);
  EXPECT_EQ(session->OpenMsgStore(0, 0, nullptr, nullptr, 0, store.Out()), MAPI_E_INVALID_PARAMETER);

  // Without a registered provider the store cannot be served.
  UnregisterStoreProvider("MSPST MS");
  // The profile still lists this identifier, hence MAPI_E_NOT_FOUND and not
  // MAPI_E_UNKNOWN_ENTRYID. The session was logged on before the provider was removed, so opening
  // has to go by the registrations as they stand at that moment.
  EXPECT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                                  0, store.Out()),
            MAPI_E_NOT_FOUND);
}

TEST_F(SessionTest, ProviderSectionThroughTheSessionAndLogoff) {
  MakeProfile("P", {"Z:\\a.pst"});
  ComPtr<IMAPISession> session;
  ASSERT_EQ(MAPILogonEx(0, "P", "", MAPI_EXTENDED | MAPI_NEW_SESSION, session.Out()), S_OK);

  // What a client does to find a store's file: service table, provider table, section.
  ComPtr<IMsgServiceAdmin> services;
  ASSERT_EQ(session->AdminServices(0, services.Out()), S_OK);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(services->GetMsgServiceTable(0, table.Out()), S_OK);
  RowSet keep;
  auto rows = AllRows(table.Get(), {PR_DISPLAY_NAME_A, PR_SERVICE_NAME_A, PR_SERVICE_UID}, &keep);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_STREQ(rows[0][0].Value.lpszA, "Personal Folders");
  MAPIUID serviceUid = UidOf(rows[0][2]);
  ComPtr<IProviderAdmin> providers;
  ASSERT_EQ(services->AdminProviders(&serviceUid, 0, providers.Out()), S_OK);
  ComPtr<IMAPITable> providerTable;
  ASSERT_EQ(providers->GetProviderTable(0, providerTable.Out()), S_OK);
  RowSet keepProviders;
  auto providerRows = AllRows(providerTable.Get(), {PR_PROVIDER_UID}, &keepProviders);
  ASSERT_EQ(providerRows.size(), 1u);
  MAPIUID providerUid = UidOf(providerRows[0][0]);
  ComPtr<IProfSect> section;
  // The section is found by the provider's identifier, not the service's: the service leads to the
  // provider table, and that gives the key to the section.
  ASSERT_EQ(services->OpenProfileSection(&providerUid, nullptr, MAPI_MODIFY | MAPI_FORCE_ACCESS, section.Out()), S_OK);
  Buffer<SPropValue> path;
  ASSERT_EQ(HrGetOneProp(section.Get(), PR_PST_PATH_A, path.Out()), S_OK);
  EXPECT_STREQ(path->Value.lpszA, "Z:\\a.pst");
  ASSERT_EQ(session->OpenProfileSection(&providerUid, nullptr, 0, section.Out()), S_OK);

  ASSERT_EQ(session->Logoff(0, 0, 0), S_OK);
  // The ComPtr keeps the session object alive after Logoff, so these calls still reach it and must
  // be refused.
  EXPECT_EQ(session->GetMsgStoresTable(0, table.Out()), MAPI_E_END_OF_SESSION);
  EXPECT_EQ(session->AdminServices(0, services.Out()), MAPI_E_END_OF_SESSION);
}

// The road a backup job takes from a new PST service to its store: the service identifier found
// by comparing the service lists before and after CreateMsgService, the format read from the
// registry, the service table restricted to that identifier, its provider's section, the store
// entry identifier in it, and OpenMsgStore.
TEST_F(SessionTest, FromNewServiceToOpenStore) {
  ASSERT_EQ(_admin->CreateProfile("QUARVEL_PROFILE_633012345678901234", nullptr, 0, 0), S_OK);
  const char* profile = "QUARVEL_PROFILE_633012345678901234";
  ComPtr<IMsgServiceAdmin> services;
  ASSERT_EQ(_admin->AdminServices(profile, nullptr, 0, 0, services.Out()), S_OK);
  // Opens a new table on each call, so services created since the last one are seen, and copies
  // the identifiers out before the rows are freed. EXPECT is used because ASSERT cannot return
  // from a lambda that yields a value.
  auto pstUids = [&]() {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(services->GetMsgServiceTable(0, table.Out()), S_OK);
    RowSet keep;
    std::vector<MAPIUID> uids;
    for (const auto& row : AllRows(table.Get(), {PR_SERVICE_NAME_A, PR_SERVICE_UID}, &keep)) {
      const std::string name = row[0].Value.lpszA;
      if (name == "MSPST MS" || name == "MSUPST MS") uids.push_back(UidOf(row[1]));
    }
    return uids;
  };
  ASSERT_EQ(services->CreateMsgService("MSPST MS", nullptr, 0, 0), S_OK);
  const auto before = pstUids();
  ASSERT_EQ(services->CreateMsgService("MSPST MS", nullptr, 0, 0), S_OK);
  const auto after = pstUids();
  ASSERT_EQ(after.size(), 2u);
  // The older service must keep its place with the new one behind it; that allows after[1] to be
  // taken as the fresh identifier.
  ASSERT_TRUE(after[0] == before[0]);
  MAPIUID fresh = after[1];
  std::string path = "Z:\\backup\\Mail.pst";
  SPropValue pathProp{};
  pathProp.ulPropTag = PR_PST_PATH_A;
  pathProp.Value.lpszA = path.data();
  ASSERT_EQ(services->ConfigureMsgService(&fresh, 0, 0, 1, &pathProp), S_OK);

  // The format indicator: the service section's key, named in upper-case hex, holds 001e3001.
  char hex[33];
  // Sixteen bytes become 32 hex digits, and the terminator fills the 33rd place.
  HexFromBin(fresh.ab, 16, hex);
  auto text = ReadValue(ProfileKeyPath(profile) + "\\" + hex, "001e3001");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->type, REG_SZ);

  ComPtr<IMAPISession> session;
  ASSERT_EQ(MAPILogonEx(0, profile, "", MAPI_EXTENDED | MAPI_NEW_SESSION, session.Out()), S_OK);
  ComPtr<IMsgServiceAdmin> sessionServices;
  ASSERT_EQ(session->AdminServices(0, sessionServices.Out()), S_OK);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(sessionServices->GetMsgServiceTable(0, table.Out()), S_OK);
  SPropValue uidValue{};
  uidValue.ulPropTag = PR_SERVICE_UID;
  // Points into fresh without copying, so fresh must stay in place until Restrict has been called.
  uidValue.Value.bin = SBinary{16, fresh.ab};
  SRestriction byUid{};
  byUid.rt = RES_CONTENT;
  byUid.res.resContent = SContentRestriction{FL_SUBSTRING | FL_IGNORECASE | FL_LOOSE, PR_SERVICE_UID, &uidValue};
  ASSERT_EQ(table->Restrict(&byUid, 0), S_OK);
  RowSet serviceRows;
  auto rows = AllRows(table.Get(), {PR_DISPLAY_NAME_A, PR_SERVICE_NAME_A, PR_SERVICE_UID}, &serviceRows);
  ASSERT_EQ(rows.size(), 1u);
  MAPIUID serviceUid = UidOf(rows[0][2]);
  EXPECT_TRUE(serviceUid == fresh);

  ComPtr<IProviderAdmin> providers;
  ASSERT_EQ(sessionServices->AdminProviders(&serviceUid, 0, providers.Out()), S_OK);
  ComPtr<IMAPITable> providerTable;
  ASSERT_EQ(providers->GetProviderTable(0, providerTable.Out()), S_OK);
  RowSet providerRows;
  auto provider = AllRows(providerTable.Get(), {PR_PROVIDER_UID}, &providerRows);
  ASSERT_EQ(provider.size(), 1u);
  MAPIUID providerUid = UidOf(provider[0][0]);
  ComPtr<IProfSect> section;
  ASSERT_EQ(sessionServices->OpenProfileSection(&providerUid, nullptr, MAPI_MODIFY | MAPI_FORCE_ACCESS, section.Out()),
            S_OK);
  Buffer<SPropValue> entryId;
  ASSERT_EQ(HrGetOneProp(section.Get(), PR_ENTRYID, entryId.Out()), S_OK);

  ComPtr<IMsgStore> store;
  ASSERT_EQ(session->OpenMsgStore(0, entryId->Value.bin.cb, reinterpret_cast<LPENTRYID>(entryId->Value.bin.lpb),
                                  nullptr, MDB_WRITE | MAPI_BEST_ACCESS, store.Out()),
            S_OK);
  EXPECT_EQ(_fake->lastOpenFlags, MDB_WRITE | MAPI_BEST_ACCESS);
  Buffer<SPropValue> name;
  ASSERT_EQ(HrGetOneProp(store.Get(), PR_DISPLAY_NAME_A, name.Out()), S_OK);
  EXPECT_STREQ(name->Value.lpszA, "Personal Folders");
}

}  // namespace
}  // namespace mapi::test
