// The PST services of the temporary profile as the job sees them: the list of their
// identifiers, the format a service's section tells, and finding the store of a service.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/mapistore/mapistore_test_support.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::TraceKind;

// Sets up services in the temporary profile through a service administration of its own and then
// asks the job what it finds there. GetPSTUIDS yields the identifiers, SetServiceUID puts one into
// a record, and GetPSTVersion or OpenPSTMsgStoreFromMAPIUD starts from that record. The fixture
// supplies started MAPI and an empty profile but no session, so the tests that look for a store or
// switch a source log on themselves. The records name a path that is used only as text, since no
// PST file is prepared.
class ServicesTest : public StoreJobTest {};

TEST_F(ServicesTest, EveryPstServiceIsListedHoweverManyThereAre) {
  auto services = ServiceAdmin();
  std::vector<MAPIUID> uids;
  // Starts at a value that cannot be right, so the 0 below shows that an empty profile still has
  // its count written.
  ULONG count = 99;
  EXPECT_EQ(_job->GetPSTUIDS(services.Get(), &uids, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(_trace->Has("Nb of Mapi services to check: 0"));

  // Both formats are mixed: i = 0, 2, 4, 6 create four MSPST services and i = 1, 3, 5 create three
  // MSUPST ones, and all seven have to be listed.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(services->CreateMsgService(i % 2 ? "MSUPST MS" : "MSPST MS", nullptr, 0, 0), S_OK);
  EXPECT_EQ(_job->GetPSTUIDS(services.Get(), &uids, &count), S_OK);
  ASSERT_EQ(count, 7u);
  ASSERT_EQ(uids.size(), 7u);
  // In table order, each the identifier of its row.
  mapi::ComPtr<IMAPITable> table;
  ASSERT_EQ(services->GetMsgServiceTable(0, table.Out()), S_OK);
  const mapi::TagArray columns{PR_SERVICE_UID};
  mapi::RowSet rows;
  // The same table is read here without the job, which gives an independent list to compare with,
  // row by row.
  ASSERT_EQ(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), S_OK);
  ASSERT_EQ(rows.Count(), 7u);
  for (ULONG i = 0; i < 7; ++i) {
    EXPECT_EQ(std::memcmp(rows[i].lpProps[0].Value.bin.lpb, uids[i].ab, 16), 0) << i;
  }
  // The trace uses this text for both formats, so the MSUPST services count as well; the earlier
  // call on the empty profile added none.
  EXPECT_EQ(_trace->Count("MSPST found"), 7u);

  // A missing administration and a missing list are both refused with E_INVALIDARG.
  EXPECT_EQ(_job->GetPSTUIDS(nullptr, &uids, &count), E_INVALIDARG);
  EXPECT_EQ(_job->GetPSTUIDS(services.Get(), nullptr, &count), E_INVALIDARG);
  // The two faults hit the two steps in turn. This one stops the call at fetching the table; the
  // next call gets past that and fails at reading the rows. Both codes reach the caller unchanged,
  // and each step has its own trace text.
  mapi::testing::FailNthCall("IMsgServiceAdmin::GetMsgServiceTable", 1, MAPI_E_CALL_FAILED);
  EXPECT_EQ(_job->GetPSTUIDS(services.Get(), &uids, &count), MAPI_E_CALL_FAILED);
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "Error while retrieving informations from the serviceadmin."));
  mapi::testing::FailNthCall("HrQueryAllRows", 1, MAPI_E_CALL_FAILED);
  EXPECT_EQ(_job->GetPSTUIDS(services.Get(), &uids, &count), MAPI_E_CALL_FAILED);
  EXPECT_TRUE(_trace->Has("HrQueryAllRows failed"));
}

TEST_F(ServicesTest, TheFormatIsReadFromTheServiceSectionOfTheTemporaryProfile) {
  auto services = ServiceAdmin();
  ASSERT_EQ(services->CreateMsgService("MSPST MS", nullptr, 0, 0), S_OK);
  std::vector<MAPIUID> uids;
  ULONG count = 0;
  ASSERT_EQ(_job->GetPSTUIDS(services.Get(), &uids, &count), S_OK);
  ASSERT_EQ(count, 1u);
  auto record = Record("Z:\\nowhere\\a.pst");

  // No service yet.
  EXPECT_EQ(_job->GetPSTVersion(*record), 1);
  EXPECT_TRUE(_trace->Has("No MAPIUID : no type ! = > MSPST"));

  // A section without the 8-bit display name: Unicode.
  ASSERT_EQ(record->SetServiceUID(&uids[0]), S_OK);
  // The service was created as "MSPST MS" and still reads as Unicode: the value in its section
  // decides, not the name it was created under.
  EXPECT_EQ(_job->GetPSTVersion(*record), 0);
  EXPECT_TRUE(_trace->Has("Key 001e3000 does not exists: MSUPST"));

  // With it: 8-bit. A value of another type does not count.
  mapi::ComPtr<IProfSect> section;
  // MAPI_MODIFY is needed because the property is written to the section next.
  ASSERT_EQ(services->OpenProfileSection(&uids[0], nullptr, MAPI_MODIFY, section.Out()), S_OK);
  char name[] = "Personal Folders";
  SPropValue value{};
  value.ulPropTag = PR_DISPLAY_NAME_A;
  value.Value.lpszA = name;
  ASSERT_EQ(HrSetOneProp(section.Get(), &value), S_OK);
  EXPECT_EQ(_job->GetPSTVersion(*record), 1);
  EXPECT_TRUE(_trace->Has("Key 001e3000 exists: MSPST"));

  // Another profile's services are never looked at: the section must be in the job's profile.
  const std::string profile = _job->_profileName;
  _job->_profileName = "QUARVEL_PROFILE_OTHER";
  // The record still holds a valid identifier, but no such section exists under the other profile
  // name. The 1 is thus the fallback for an unknown type, not the 8-bit value found a moment ago.
  EXPECT_EQ(_job->GetPSTVersion(*record), 1);
  EXPECT_TRUE(_trace->Has("Unknown type assuming it is a MSPST for compatibility purposes..."));
  // TearDown deletes the profile named here, so the real name has to be back before the test ends
  // or the temporary profile would be left behind.
  _job->_profileName = profile;
}

TEST_F(ServicesTest, AStoreIsFoundOnlyForAServiceOfTheProfileAndOnlyThroughASession) {
  auto record = Record("Z:\\nowhere\\a.pst");
  MAPIUID unknown{};
  // Any identifier that belongs to no service of the profile will do, and the profile has no
  // services at this point.
  unknown.ab[0] = 0x42;
  ASSERT_EQ(record->SetServiceUID(&unknown), S_OK);
  EXPECT_EQ(_job->OpenPSTMsgStoreFromMAPIUD(*record, true), E_INVALIDARG);
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "failed: MAPI_E_INVALID_PARAMETER"));
  EXPECT_EQ(_job->ReOpenPSTMessageStore(*record), E_INVALIDARG);

  ASSERT_EQ(_job->OpenMAPISession(_job->_profileName), S_OK);
  // Same record and same identifier as before the logon: the code changes from E_INVALIDARG to
  // MAPI_E_NOT_FOUND only because there is a session now.
  EXPECT_EQ(_job->OpenPSTMsgStoreFromMAPIUD(*record, true), MAPI_E_NOT_FOUND);
  EXPECT_EQ(record->_msgStore, nullptr);

  // A service that has no file yet has no store entry identifier.
  auto services = ServiceAdmin();
  ASSERT_EQ(services->CreateMsgService("MSUPST MS", nullptr, 0, 0), S_OK);
  std::vector<MAPIUID> uids;
  ULONG count = 0;
  ASSERT_EQ(_job->GetPSTUIDS(services.Get(), &uids, &count), S_OK);
  ASSERT_EQ(record->SetServiceUID(&uids[0]), S_OK);
  EXPECT_EQ(_job->OpenPSTMsgStoreFromMAPIUD(*record, false), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "HrGetOneProp failed"));
  EXPECT_EQ(record->_msgStore, nullptr);

  // A record that never got a store cannot be opened again from its empty identifier.
  EXPECT_LT(_job->ReOpenPSTMessageStore(*record), 0);
  EXPECT_TRUE(_trace->Has("_msgStore = 0"));
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "OpenMsgStore failed"));

  // Fails the step before any provider can be looked at; the caller gets this code and not
  // MAPI_E_NOT_FOUND.
  mapi::testing::FailNthCall("IMsgServiceAdmin::AdminProviders", 1, MAPI_E_CALL_FAILED);
  EXPECT_EQ(_job->OpenPSTMsgStoreFromMAPIUD(*record, false), MAPI_E_CALL_FAILED);
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "AdminProviders failed"));
}

TEST_F(ServicesTest, SwitchingWithoutAServiceFailsWithAnAddSourceError) {
  ASSERT_EQ(_job->OpenMAPISession(_job->_profileName), S_OK);
  auto source = Record("Z:\\nowhere\\a.pst");
  // The record becomes the current source without ever being given a service identifier, which is
  // what makes the switch fail.
  _job->_currentPSTSource = source;
  try {
    _job->ReplaceSourcePST(source.get());
    FAIL() << "expected AddSourcePSTException";
  } catch (const AddSourcePSTException& error) {
    // The message is built from the record's path and the job's profile name, so both must be set
    // for it to be of use.
    EXPECT_EQ(std::string(error.what()),
              "Can not add the pst file Z:\\nowhere\\a.pst to 'QUARVEL_PROFILE_TEST' profile.");
  }
  EXPECT_FALSE(_job->IsBackupRunning());
  try {
    // A null source ends in the same exception type but with its own text, as there is no path to
    // name.
    _job->ReplaceSourcePST(nullptr);
    FAIL() << "expected AddSourcePSTException";
  } catch (const AddSourcePSTException& error) {
    EXPECT_STREQ(error.what(), "No PST source given");
  }
}

}  // namespace
}  // namespace QuarvelBackup::test
