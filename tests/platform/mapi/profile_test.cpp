/*
 * Takes profiles through their whole life, from creation over services and configuration to
 * deletion, and checks the results both through MAPI tables and by raw reads of the registry.
 * Tests first create a profile, then add a service, whose UID is the handle for configuring it,
 * opening its section or deleting it. Where configuration matters, a fake store provider
 * registered under the service's name receives the calls and counts them. The registry is the
 * state that everything shares, and the last test forks two children to show that it alone carries
 * a profile from one process to another.
 */
#include <gtest/gtest.h>

#include "platform/mapi/tag_array.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "fake_store_provider.h"
#include "mapi_test_support.h"

namespace mapi::test {
namespace {

class ProfileTest : public MapiTest {
 protected:
  // The base setup has to come first: MAPIAdminProfiles answers MAPI_E_NOT_INITIALIZED while MAPI
  // is not started.
  void SetUp() override {
    MapiTest::SetUp();
    ASSERT_EQ(MAPIAdminProfiles(0, _admin.Out()), S_OK);
  }

  // Creates profile `name` with one service of `kind`; returns the service's UID.
  MAPIUID AddService(const char* name, const char* kind, ComPtr<IMsgServiceAdmin>* services) {
    // The profile has to exist already, as AdminServices finds only created ones. A second call
    // for the same profile replaces the interface in `services` and adds another service beside
    // the first.
    EXPECT_EQ(_admin->AdminServices(name, nullptr, 0, 0, services->Out()), S_OK);
    EXPECT_EQ((*services)->CreateMsgService(kind, nullptr, 0, 0), S_OK);
    ComPtr<IMAPITable> table;
    EXPECT_EQ((*services)->GetMsgServiceTable(0, table.Out()), S_OK);
    RowSet keep;
    auto rows = AllRows(table.Get(), {PR_SERVICE_NAME_A, PR_SERVICE_UID}, &keep);
    EXPECT_FALSE(rows.empty());
    // The service table keeps creation order, so the last row is the service just made, also when
    // the profile had others before. Index 1 is PR_SERVICE_UID, the second column asked for.
    return rows.empty() ? MAPIUID{} : UidOf(rows.back()[1]);
  }

  // Returns the result instead of asserting it, so that tests can also expect a refusal. `uid` is
  // taken by value because the call needs a pointer to a modifiable UID.
  HRESULT Configure(IMsgServiceAdmin* services, MAPIUID uid, const char* path) {
    SPropValue prop{};
    prop.ulPropTag = PR_PST_PATH_A;
    // lpszA points to modifiable characters, hence the copy of `path`. It has to live until
    // ConfigureMsgService returns, because `prop` holds only the pointer.
    std::string text = path;
    prop.Value.lpszA = text.data();
    return services->ConfigureMsgService(&uid, 0, 0, 1, &prop);
  }

  ComPtr<IProfAdmin> _admin;
};

TEST_F(ProfileTest, CreateListDefaultAndDelete) {
  ASSERT_EQ(_admin->CreateProfile("Work", nullptr, 0, 0), S_OK);
  ASSERT_EQ(_admin->CreateProfile("Outlook", nullptr, 0, 0), S_OK);
  // A taken name is refused, and so are names that cannot be one registry key: an empty one, and
  // one with a backslash, which separates keys in a registry path.
  EXPECT_EQ(_admin->CreateProfile("Work", nullptr, 0, 0), MAPI_E_NO_ACCESS);
  EXPECT_EQ(_admin->CreateProfile("", nullptr, 0, 0), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(_admin->CreateProfile("a\\b", nullptr, 0, 0), MAPI_E_INVALID_PARAMETER);
  EXPECT_TRUE(KeyExists(ProfileKeyPath("Work")));

  ASSERT_EQ(_admin->SetDefaultProfile("Work", 0), S_OK);
  // A failed call leaves the default as it was: the read below still finds "Work".
  EXPECT_EQ(_admin->SetDefaultProfile("Nobody", 0), MAPI_E_NOT_FOUND);
  auto value = ReadValue(kProfilesKey, "DefaultProfile");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, REG_SZ);
  EXPECT_EQ(value->Text(), "Work");

  ComPtr<IMAPITable> table;
  ASSERT_EQ(_admin->GetProfileTable(0, table.Out()), S_OK);
  RowSet keep;
  auto rows = AllRows(table.Get(), {PR_DISPLAY_NAME_A, PR_DEFAULT_PROFILE}, &keep);
  ASSERT_EQ(rows.size(), 2u);
  // "Work" was created first, yet "Outlook" is row 0, so this table does not follow creation order
  // as the service table does.
  EXPECT_STREQ(rows[0][0].Value.lpszA, "Outlook");
  EXPECT_EQ(rows[0][1].Value.b, 0);
  EXPECT_STREQ(rows[1][0].Value.lpszA, "Work");
  EXPECT_EQ(rows[1][1].Value.b, 1);

  ASSERT_EQ(_admin->DeleteProfile("Work", 0), S_OK);
  EXPECT_FALSE(KeyExists(ProfileKeyPath("Work")));
  // Deleting the default profile takes the DefaultProfile value with it, so the value never names
  // a profile that is gone.
  EXPECT_FALSE(ReadValue(kProfilesKey, "DefaultProfile"));
  EXPECT_EQ(_admin->DeleteProfile("Work", 0), MAPI_E_NOT_FOUND);
  EXPECT_EQ(_admin->AdminServices("Work", nullptr, 0, 0, ComPtr<IMsgServiceAdmin>().Out()), MAPI_E_NOT_FOUND);
}

// Uses plain TEST and not the fixture, because the fixture would start MAPI.
TEST(ProfileAdminWithoutMapi, NeedsMapiInitialize) {
  // A non-null start value that is never dereferenced: only with it does the null check below show
  // that the failing call cleared its output.
  LPPROFADMIN admin = reinterpret_cast<LPPROFADMIN>(1);
  EXPECT_EQ(MAPIAdminProfiles(0, &admin), MAPI_E_NOT_INITIALIZED);
  EXPECT_EQ(admin, nullptr);
}

TEST_F(ProfileTest, ServicesAndTheirSectionsInTheRegistry) {
  ASSERT_EQ(_admin->CreateProfile("P", nullptr, 0, 0), S_OK);
  ComPtr<IMsgServiceAdmin> services;
  const MAPIUID ansi = AddService("P", "MSPST MS", &services);
  const MAPIUID unicode = AddService("P", "MSUPST MS", &services);
  // Neither an unknown name nor a known one in other case is found: service names are compared
  // with case.
  EXPECT_EQ(services->CreateMsgService("MSEMS", nullptr, 0, 0), MAPI_E_NOT_FOUND);
  EXPECT_EQ(services->CreateMsgService("mspst ms", nullptr, 0, 0), MAPI_E_NOT_FOUND);

  ComPtr<IMAPITable> table;
  ASSERT_EQ(services->GetMsgServiceTable(0, table.Out()), S_OK);
  RowSet keep;
  auto rows = AllRows(table.Get(), {PR_DISPLAY_NAME_A, PR_SERVICE_NAME_A, PR_SERVICE_UID}, &keep);
  ASSERT_EQ(rows.size(), 2u);  // in creation order
  EXPECT_STREQ(rows[0][1].Value.lpszA, "MSPST MS");
  EXPECT_STREQ(rows[1][1].Value.lpszA, "MSUPST MS");
  EXPECT_EQ(rows[0][2].Value.bin.cb, 16u);
  // The UID that AddService read right after creation is still the service's UID in a table opened
  // later.
  EXPECT_TRUE(UidOf(rows[1][2]) == unicode);

  // The service section: key named by 32 lower-case hex digits, values named by tag.
  const std::string key = SectionPath("P", ansi);
  EXPECT_EQ(SectionKeyName(ansi).size(), 32u);
  // A value's name is its property tag in hex with the type before the identifier. Here 001e is
  // PT_STRING8 and 3d09 the identifier of PR_SERVICE_NAME, while the tag itself is 0x3D09001E.
  auto name = ReadValue(key, "001e3d09");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->type, REG_SZ);
  EXPECT_EQ(name->Text(), "MSPST MS");
  std::string upper = key;
  // Only the last 32 characters, the section's own name, are turned to upper case; the path before
  // them stays as it is.
  for (std::size_t i = upper.size() - 32; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(ReadValue(upper, "001E3D09")) << "section keys open by upper-case hex as well";
  auto uid = ReadValue(key, "01023d0c");
  ASSERT_TRUE(uid);
  EXPECT_EQ(uid->type, REG_BINARY);
  EXPECT_EQ(uid->data, std::vector<BYTE>(ansi.ab, ansi.ab + 16));
  EXPECT_FALSE(ReadValue(key, "001e3001")) << "no display name before configuration";

  // One store provider per service.
  ComPtr<IProviderAdmin> providers;
  // AdminProviders and DeleteMsgService take a pointer to a modifiable UID, which the const `ansi`
  // cannot give.
  MAPIUID service = ansi;
  ASSERT_EQ(services->AdminProviders(&service, 0, providers.Out()), S_OK);
  ComPtr<IMAPITable> providerTable;
  ASSERT_EQ(providers->GetProviderTable(0, providerTable.Out()), S_OK);
  RowSet keepProviders;
  auto providerRows = AllRows(providerTable.Get(), {PR_PROVIDER_UID, PR_RESOURCE_TYPE, PR_SERVICE_UID}, &keepProviders);
  // The profile holds two services, so a single row shows that the table is limited to the service
  // it was opened for.
  ASSERT_EQ(providerRows.size(), 1u);
  EXPECT_EQ(providerRows[0][1].Value.l, static_cast<LONG>(MAPI_STORE_PROVIDER));
  EXPECT_TRUE(UidOf(providerRows[0][2]) == ansi);
  const MAPIUID provider = UidOf(providerRows[0][0]);
  // The provider has a section of its own, named by its UID like that of a service. 0003 is
  // PT_LONG, which is stored as a REG_DWORD, and 3e03 is the identifier of PR_RESOURCE_TYPE.
  auto type = ReadValue(SectionPath("P", provider), "00033e03");
  ASSERT_TRUE(type);
  EXPECT_EQ(type->type, REG_DWORD);

  // The provider's section goes together with the service's. After that the UID is unknown to each
  // call that takes it.
  ASSERT_EQ(services->DeleteMsgService(&service), S_OK);
  EXPECT_FALSE(KeyExists(key));
  EXPECT_FALSE(KeyExists(SectionPath("P", provider)));
  EXPECT_EQ(services->DeleteMsgService(&service), MAPI_E_NOT_FOUND);
  EXPECT_EQ(services->AdminProviders(&service, 0, providers.Out()), MAPI_E_NOT_FOUND);
}

TEST_F(ProfileTest, ConfigureHandsThePathToTheRegisteredProvider) {
  ASSERT_EQ(_admin->CreateProfile("P", nullptr, 0, 0), S_OK);
  ComPtr<IMsgServiceAdmin> services;
  const MAPIUID ansi = AddService("P", "MSPST MS", &services);
  const MAPIUID unicode = AddService("P", "MSUPST MS", &services);

  // Without the built-in PST service nothing can configure the services.
  UnregisterStoreProvider("MSPST MS");
  UnregisterStoreProvider("MSUPST MS");
  EXPECT_EQ(Configure(services.Get(), ansi, "Z:\\tmp\\a.pst"), MAPI_E_NOT_FOUND) << "no provider registered";

  // One object serves both names, so its counters add up the calls for both services.
  auto fake = std::make_shared<FakeStoreProvider>();
  RegisterStoreProvider("MSPST MS", fake);
  RegisterStoreProvider("MSUPST MS", fake);
  ASSERT_EQ(Configure(services.Get(), ansi, "Z:\\tmp\\a.pst"), S_OK);
  ASSERT_EQ(Configure(services.Get(), unicode, "Z:\\tmp\\u.pst"), S_OK);
  EXPECT_EQ(fake->configureCalls, 2);
  // The fake keeps the properties of its latest call only, so this is the path of the second
  // service and not that of the first.
  ASSERT_EQ(fake->lastProps.size(), 1u);
  EXPECT_EQ(*fake->lastProps[0].AsString8(), "Z:\\tmp\\u.pst");
  EXPECT_EQ(Configure(services.Get(), ansi, "refused"), MAPI_E_CORRUPT_DATA);
  MAPIUID unknown{};
  EXPECT_EQ(Configure(services.Get(), unknown, "x"), MAPI_E_NOT_FOUND);

  // The format rule read straight from the registry: 8-bit text name only for the 8-bit file.
  auto ansiName = ReadValue(SectionPath("P", ansi), "001e3001");
  ASSERT_TRUE(ansiName);
  EXPECT_EQ(ansiName->type, REG_SZ);
  EXPECT_FALSE(ReadValue(SectionPath("P", ansi), "001f3001"));
  EXPECT_FALSE(ReadValue(SectionPath("P", unicode), "001e3001"));
  EXPECT_TRUE(ReadValue(SectionPath("P", unicode), "001f3001"));

  // The provider hears of each service that goes away, with its profile or alone.
  MAPIUID gone = ansi;
  ASSERT_EQ(services->DeleteMsgService(&gone), S_OK);
  // The count goes to 1 for the service deleted alone, then to 2 for the one still in the profile
  // when the whole profile is deleted.
  EXPECT_EQ(fake->deletedCalls, 1);
  ASSERT_EQ(_admin->DeleteProfile("P", 0), S_OK);
  EXPECT_EQ(fake->deletedCalls, 2);
}

TEST_F(ProfileTest, ProfileSectionAccessFlagsAndValueTypes) {
  ASSERT_EQ(_admin->CreateProfile("P", nullptr, 0, 0), S_OK);
  ComPtr<IMsgServiceAdmin> services;
  MAPIUID uid = AddService("P", "MSPST MS", &services);

  ComPtr<IProfSect> readOnly;
  // Flags of 0 open the section for reading only, so the write below is refused. It stays open to
  // see later what the writable one stores.
  ASSERT_EQ(services->OpenProfileSection(&uid, nullptr, 0, readOnly.Out()), S_OK);
  SPropValue number{};
  number.ulPropTag = PROP_TAG(PT_LONG, 0x6620);
  number.Value.l = -7;
  EXPECT_EQ(HrSetOneProp(readOnly.Get(), &number), MAPI_E_NO_ACCESS);

  ComPtr<IProfSect> section;
  ASSERT_EQ(services->OpenProfileSection(&uid, nullptr, MAPI_MODIFY | MAPI_FORCE_ACCESS, section.Out()), S_OK);
  ASSERT_EQ(HrSetOneProp(section.Get(), &number), S_OK);
  auto stored = ReadValue(SectionPath("P", uid), "00036620");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, REG_DWORD);
  // -7 in 32-bit two's complement is 0xFFFFFFF9, and a REG_DWORD is stored with its lowest byte
  // first.
  EXPECT_EQ(stored->data, (std::vector<BYTE>{0xF9, 0xFF, 0xFF, 0xFF}));

  // The read-only view sees the change at once (sections write through).
  Buffer<SPropValue> value;
  ASSERT_EQ(HrGetOneProp(readOnly.Get(), PROP_TAG(PT_LONG, 0x6620), value.Out()), S_OK);
  EXPECT_EQ(value->Value.l, -7);
  EXPECT_EQ(HrGetOneProp(readOnly.Get(), PR_PST_PATH_A, value.Out()), MAPI_E_NOT_FOUND);
  // The buffer held the value from the call before; a failing call leaves it empty, not with old
  // data.
  EXPECT_FALSE(value);

  const mapi::TagArray tags{PROP_TAG(PT_LONG, 0x6620), PR_SUBJECT_A};
  ULONG count = 0;
  Buffer<SPropValue> values;
  // One absent property does not fail the call. The result is a warning, and `values` has an entry
  // for each tag asked for, in the same order, so the absent one is found at its own index as a
  // PT_ERROR value.
  ASSERT_EQ(section->GetProps(tags.Get(), 0, &count, values.Out()),
            MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(values[1].ulPropTag, CHANGE_PROP_TYPE(PR_SUBJECT_A, PT_ERROR));
  EXPECT_EQ(values[1].Value.err, MAPI_E_NOT_FOUND);

  // A value replaces any other type of its identifier: _W removes the _A text.
  char16_t wide[] = u"Wide";
  SPropValue name{};
  name.ulPropTag = PR_DISPLAY_NAME_W;
  name.Value.lpszW = wide;
  char ansiText[] = "Narrow";
  SPropValue ansiName{};
  ansiName.ulPropTag = PR_DISPLAY_NAME_A;
  ansiName.Value.lpszA = ansiText;
  // The narrow text is written first and must be gone after the wide one is set. If both stayed,
  // the two could disagree about one property.
  ASSERT_EQ(HrSetOneProp(section.Get(), &ansiName), S_OK);
  ASSERT_EQ(HrSetOneProp(section.Get(), &name), S_OK);
  EXPECT_FALSE(ReadValue(SectionPath("P", uid), "001e3001"));
  // Only the wide text is stored now, so a request for the 8-bit tag is answered by conversion.
  ASSERT_EQ(HrGetOneProp(section.Get(), PR_DISPLAY_NAME_A, value.Out()), S_OK);
  EXPECT_STREQ(value->Value.lpszA, "Wide");

  Buffer<SPropProblemArray> problems;
  const mapi::TagArray gone{PROP_TAG(PT_LONG, 0x6620), PR_SUBJECT_A};
  // Deleting an absent property is no failure either: the call returns S_OK, removes what exists,
  // and lists the other tag by its index in the request, here 1.
  ASSERT_EQ(section->DeleteProps(gone.Get(), problems.Out()), S_OK);
  ASSERT_TRUE(problems);
  ASSERT_EQ(problems->cProblem, 1u);
  EXPECT_EQ(problems->aProblem[0].ulIndex, 1u);
  EXPECT_FALSE(ReadValue(SectionPath("P", uid), "00036620"));

  MAPIUID missing{};
  EXPECT_EQ(services->OpenProfileSection(&missing, nullptr, MAPI_MODIFY, section.Out()), MAPI_E_NOT_FOUND);
  // A section is handed out only as an interface it has; the UID is valid here, so the interface
  // identifier alone causes the refusal.
  EXPECT_EQ(services->OpenProfileSection(&uid, &IID_IMAPITable, 0, section.Out()), MAPI_E_INTERFACE_NOT_SUPPORTED);
}

TEST_F(ProfileTest, SetPropsReportsWhatItCannotStoreAndStoresTheRest) {
  ASSERT_EQ(_admin->CreateProfile("P", nullptr, 0, 0), S_OK);
  ComPtr<IMsgServiceAdmin> services;
  MAPIUID uid = AddService("P", "MSPST MS", &services);
  ComPtr<IProfSect> section;
  ASSERT_EQ(services->OpenProfileSection(&uid, nullptr, MAPI_MODIFY, section.Out()), S_OK);

  FILETIME times[1] = {{1, 2}};
  char text[] = "kept";
  // Entries 0 and 3 can be stored, 1 and 2 cannot. With a storable one after the bad ones, the
  // test sees that SetProps goes on past a problem.
  SPropValue props[4] = {};
  props[0].ulPropTag = PROP_TAG(PT_LONG, 0x6621);
  props[0].Value.l = 5;
  props[1].ulPropTag = PROP_TAG(PT_MV_SYSTIME, 0x6622);  // no registry form
  props[1].Value.MVft = SDateTimeArray{1, times};
  props[2].ulPropTag = PROP_TAG(PT_ERROR, 0x6623);  // not a value
  props[3].ulPropTag = PROP_TAG(PT_STRING8, 0x6624);
  props[3].Value.lpszA = text;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass finds everything stored already
    SCOPED_TRACE(pass);
    Buffer<SPropProblemArray> problems;
    // S_OK does not mean that everything was stored: a caller has to look at the problem array as
    // well.
    ASSERT_EQ(section->SetProps(4, props, problems.Out()), S_OK);
    ASSERT_TRUE(problems);
    ASSERT_EQ(problems->cProblem, 2u);
    std::vector<std::pair<ULONG, SCODE>> reported;
    for (ULONG i = 0; i < problems->cProblem; ++i) {
      reported.emplace_back(problems->aProblem[i].ulIndex, problems->aProblem[i].scode);
    }
    // Problems may come in any order, so they are sorted by index before the comparison. The two
    // refusals differ: a real type without a registry form, and a type that is no value at all.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::pair<ULONG, SCODE>>{{1, MAPI_E_TYPE_NO_SUPPORT}, {2, MAPI_E_INVALID_TYPE}}));
    ASSERT_TRUE(ReadValue(SectionPath("P", uid), "00036621"));
    // 1040 is PT_MV_SYSTIME: the refused value must not leave anything under its name.
    EXPECT_FALSE(ReadValue(SectionPath("P", uid), "10406622"));
    const auto stored = ReadValue(SectionPath("P", uid), "001e6624");
    ASSERT_TRUE(stored);
    // Text is stored with its terminator, so "kept" takes five bytes.
    EXPECT_EQ(stored->data, (std::vector<BYTE>{'k', 'e', 'p', 't', 0}));
  }
}

TEST_F(ProfileTest, SectionOpenerThroughQueryInterface) {
  ASSERT_EQ(_admin->CreateProfile("P", nullptr, 0, 0), S_OK);
  ComPtr<IMsgServiceAdmin> services;
  MAPIUID uid = AddService("P", "MSPST MS", &services);
  // The opener is a second interface of the administration object, reached by its own identifier.
  ComPtr<IOpenSectionHack> opener = services.As<IOpenSectionHack>(IID_IOpenSectionHack);
  ASSERT_TRUE(opener);
  ComPtr<IProfSect> section;
  ASSERT_EQ(opener->OpenSection(&uid, 0, section.Out()), S_OK);
  SPropValue flag{};
  flag.ulPropTag = PROP_TAG(PT_BOOLEAN, 0x6621);
  flag.Value.b = 1;
  EXPECT_EQ(HrSetOneProp(section.Get(), &flag), S_OK) << "the opener gives write access";
  MAPIUID missing{};
  EXPECT_EQ(opener->OpenSection(&missing, 0, section.Out()), MAPI_E_NOT_FOUND);
  // The same opener sits 0x48 bytes into the administration object, where clients written for
  // the mail client's MAPI look for it.
  IOpenSectionHack* atOffset = nullptr;
  // The pointer is copied out as bytes, since no declared member stands at this offset. The offset
  // is part of the contract: a change in the object's layout that moves the pointer breaks this
  // check.
  std::memcpy(&atOffset, reinterpret_cast<const BYTE*>(services.Get()) + 0x48, sizeof atOffset);
  EXPECT_EQ(atOffset, opener.Get());
  // The opener outlives the administration object it came from.
  services.Reset();
  // The reset gives up the test's own reference to the administration object, and the opener still
  // has to find the section.
  EXPECT_EQ(opener->OpenSection(&uid, 0, section.Out()), S_OK);
}

TEST_F(ProfileTest, InjectedFailureLeavesNoService) {
  ASSERT_EQ(_admin->CreateProfile("P", nullptr, 0, 0), S_OK);
  ComPtr<IMsgServiceAdmin> services;
  ASSERT_EQ(_admin->AdminServices("P", nullptr, 0, 0, services.Out()), S_OK);
  // Arms the first call from here on, with the code it is to return. The fixture's teardown
  // disarms what is left.
  mapi::testing::FailNthCall("IMsgServiceAdmin::CreateMsgService", 1, MAPI_E_CALL_FAILED);
  EXPECT_EQ(services->CreateMsgService("MSPST MS", nullptr, 0, 0), MAPI_E_CALL_FAILED);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(services->GetMsgServiceTable(0, table.Out()), S_OK);
  // Starts at a value the table cannot have, so that a GetRowCount that writes nothing would not
  // pass as zero rows.
  ULONG count = 99;
  ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 0u);
}

// One process creates and configures a profile; another lists it and deletes it.
TEST_F(ProfileTest, LifeCycleAcrossTwoProcesses) {
  // Registered before the forks, so that both children inherit the provider. Registrations live in
  // process memory and not in the registry.
  auto fake = std::make_shared<FakeStoreProvider>();
  RegisterStoreProvider("MSPST MS", fake);

  const pid_t creator = fork();
  ASSERT_GE(creator, 0);
  // A failed gtest assertion in the child would be recorded only in the child's copy of the test
  // state. The child reports by exit code instead; each step runs only while `code` is 0, so the
  // code names the first step that failed.
  if (creator == 0) {
    int code = 0;
    ComPtr<IProfAdmin> admin;
    ComPtr<IMsgServiceAdmin> services;
    if (MAPIAdminProfiles(0, admin.Out()) != S_OK) code = 1;
    if (code == 0 && admin->CreateProfile("Shared", nullptr, 0, 0) != S_OK) code = 2;
    if (code == 0 && admin->SetDefaultProfile("Shared", 0) != S_OK) code = 3;
    if (code == 0 && admin->AdminServices("Shared", nullptr, 0, 0, services.Out()) != S_OK) code = 4;
    if (code == 0 && services->CreateMsgService("MSPST MS", nullptr, 0, 0) != S_OK) code = 5;
    ComPtr<IMAPITable> table;
    RowSet rows;
    if (code == 0 && (services->GetMsgServiceTable(0, table.Out()) != S_OK ||
                      HrQueryAllRows(table.Get(), nullptr, nullptr, nullptr, 0, rows.Out()) != S_OK ||
                      rows.Count() != 1)) {
      code = 6;
    }
    if (code == 0) {
      const SPropValue* uid = PpropFindProp(rows[0].lpProps, rows[0].cValues, PR_SERVICE_UID);
      if (uid == nullptr || Configure(services.Get(), UidOf(*uid), "Z:\\data\\shared.pst") != S_OK) code = 7;
    }
    // _exit leaves at once, without returning into the test runner or running exit handlers, which
    // belong to the parent.
    _exit(code);
  }
  int status = 0;
  // Waiting here puts the children in order: the second starts only when the first has finished
  // the profile.
  ASSERT_EQ(waitpid(creator, &status, 0), creator);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // After fork each process has its own copy of the fake, so the child's call does not show in
  // this one.
  EXPECT_EQ(fake->configureCalls, 0) << "configured in the other process";

  // Forked from the parent, which never touched the profile, so what this child lists can only
  // come from what the first one stored.
  const pid_t lister = fork();
  ASSERT_GE(lister, 0);
  if (lister == 0) {
    int code = 0;
    ComPtr<IProfAdmin> admin;
    ComPtr<IMAPITable> profiles;
    RowSet rows;
    // No columns are requested, so the table's default ones apply: the display name is at index 0
    // and the default flag at index 1.
    if (MAPIAdminProfiles(0, admin.Out()) != S_OK || admin->GetProfileTable(0, profiles.Out()) != S_OK ||
        HrQueryAllRows(profiles.Get(), nullptr, nullptr, nullptr, 0, rows.Out()) != S_OK || rows.Count() != 1 ||
        std::string(rows[0].lpProps[0].Value.lpszA) != "Shared" || rows[0].lpProps[1].Value.b != 1) {
      code = 10;
    }
    // The store the other process configured is in the session's store table.
    ComPtr<IMAPISession> session;
    ComPtr<IMAPITable> stores;
    RowSet storeRows;
    // No profile name is passed; "Shared" is both the default profile and the only one.
    if (code == 0 && (MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_ALLOW_OTHERS, session.Out()) != S_OK ||
                      session->GetMsgStoresTable(0, stores.Out()) != S_OK ||
                      HrQueryAllRows(stores.Get(), nullptr, nullptr, nullptr, 0, storeRows.Out()) != S_OK ||
                      storeRows.Count() != 1)) {
      code = 11;
    }
    if (code == 0) {
      // The entry identifier is compared with the one the fake makes for the path, so the path
      // given in the first child must have come through the profile unchanged.
      const SPropValue* id = PpropFindProp(storeRows[0].lpProps, storeRows[0].cValues, PR_ENTRYID);
      if (id == nullptr || Bytes(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb) !=
                               FakeStoreEntryId("Z:\\data\\shared.pst")) {
        code = 12;
      }
    }
    // The session goes before the profile it was opened on is deleted.
    session.Reset();
    if (code == 0 && admin->DeleteProfile("Shared", 0) != S_OK) code = 13;
    _exit(code);
  }
  ASSERT_EQ(waitpid(lister, &status, 0), lister);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Checked in the parent, a third process, which sees both the deleted key and the removed
  // default.
  EXPECT_FALSE(KeyExists(ProfileKeyPath("Shared")));
  EXPECT_FALSE(ReadValue(kProfilesKey, "DefaultProfile"));
}

}  // namespace
}  // namespace mapi::test
