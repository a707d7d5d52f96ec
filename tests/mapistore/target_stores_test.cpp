// Attaching target files to the temporary profile: the job errors of files that cannot be
// attached or opened, and of a migration whose source is Unicode already.
#include <gtest/gtest.h>

#include <string>

#include "tests/mapistore/store_test_support.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::TraceKind;

class TargetStoresTest : public RealStoreTest {};

TEST_F(TargetStoresTest, AnExistingTargetFileIsAttachedAndOpenedForWriting) {
  StartWith(Source(quarvel::test::SharedFixture("Empty.pst"), "source.pst"));
  // The copy keeps the source's file name but lies in another directory, so source and target
  // differ in their path alone.
  auto target = Record(WindowsPathOf(quarvel::test::CopyInto(quarvel::test::SharedFixture("Empty.pst"),
                                                             quarvel::test::Home() / "backup", "source.pst")));
  EXPECT_EQ(_job->AddTargetPST(*target), S_OK);
  EXPECT_NE(target->_msgStore, nullptr);
  EXPECT_NE(target->_rootMAPIFolder, nullptr);
  // One service belongs to the source and the other to the target.
  EXPECT_EQ(PstServices().size(), 2u);

  // Still open: nothing is opened again.
  _trace->Clear();
  // The trace was cleared just before, so the two checks below see the lines of this call and not
  // those of AddTargetPST.
  EXPECT_EQ(_job->ReOpenPSTMessageStore(*target), S_OK);
  EXPECT_TRUE(_trace->Has("Already open"));
  EXPECT_FALSE(_trace->Has("_msgStore = 0"));
  // Given back: both are opened again from the store's identifier.
  target->ReleaseMAPIFolder();
  // The folder is given back before the store it was opened from. With both gone, the call below
  // has to fetch both again.
  target->ReleaseMsgStore();
  EXPECT_EQ(_job->ReOpenPSTMessageStore(*target), S_OK);
  EXPECT_TRUE(_trace->Has("Root MAPI folder opened"));
  EXPECT_NE(target->_msgStore, nullptr);
  EXPECT_NE(target->_rootMAPIFolder, nullptr);
}

TEST_F(TargetStoresTest, ATargetFileTheServiceRefusesIsACannotAddError) {
  StartWith(Source(quarvel::test::SharedFixture("Empty.pst"), "source.pst"));
  auto target = Record(WindowsPathOf(quarvel::test::CopyInto(quarvel::test::SharedFixture("passworded.pst"),
                                                             quarvel::test::Home() / "backup", "locked.pst")));
  // A try block is used instead of EXPECT_THROW because the text of the exception is compared too.
  // FAIL ends the test if nothing is thrown.
  try {
    _job->AddTargetPST(*target);
    FAIL() << "expected CannotAddPSTFileException";
  } catch (const CannotAddPSTFileException& error) {
    EXPECT_EQ(std::string(error.what()), target->_PSTName);
  }
  EXPECT_TRUE(_trace->HasPart("The target PST file cannot be added to the MAPI profile. Error n° "));
}

TEST_F(TargetStoresTest, ATargetStoreThatCannotBeOpenedIsACannotGetStoreError) {
  StartWith(Source(quarvel::test::SharedFixture("Empty.pst"), "source.pst"));
  auto target = Record(WindowsPathOf(quarvel::test::CopyInto(quarvel::test::SharedFixture("Empty.pst"),
                                                             quarvel::test::Home() / "backup", "t.pst")));
  // The fault is armed after StartWith and counts from here, so the source is already open and the
  // first call to fail is the one for the target.
  mapi::testing::FailNthCall("IMAPISession::OpenMsgStore", 1, MAPI_E_CALL_FAILED);
  try {
    _job->AddNewPST(*target);
    FAIL() << "expected CannotGetMAPIMsgStorePtrException";
  } catch (const CannotGetMAPIMsgStorePtrException& error) {
    // The number is MAPI_E_CALL_FAILED, the armed result, written as hexadecimal digits.
    EXPECT_EQ(std::string(error.what()), "The target MsgStore LPMDB wasn't retrieved... Error n° 80004005");
  }
  // A failed open leaves no store pointer in the record. The fault hits one call, so the next
  // attempt gets through.
  EXPECT_EQ(target->_msgStore, nullptr);
  // The record keeps its service; opening it again works once the store can be opened.
  EXPECT_EQ(_job->ReOpenPSTMessageStore(*target), S_OK);
}

TEST_F(TargetStoresTest, AMigrationOfAUnicodeSourceCreatesNothing) {
  // The fixture's job is replaced by a migration job on the same trace. It gets the profile name
  // by hand before MAPIInit.
  _job = std::make_unique<StoreJob>(_trace, PSTBackup::kMigrationJob, false);
  _job->_profileName = "QUARVEL_PROFILE_TEST";
  ASSERT_EQ(_job->MAPIInit(), S_OK);
  // The fixture's profile exists already; the migration job works in it.
  StartWith(Source(quarvel::test::SharedFixture("Empty.pst"), "source.pst"));
  EXPECT_TRUE(_trace->Has("Force the outlook format to UNICODE"));
  auto target = Record(WindowsPathOf(quarvel::test::Home() / "target" / "source_2003.pst"));
  try {
    _job->AddNewPST(*target);
    FAIL() << "expected SourcePSTAlreadyInUNICODEFormatException";
  } catch (const SourcePSTAlreadyInUNICODEFormatException& error) {
    // The error number follows the text without a separator; 80070057 is E_INVALIDARG in
    // hexadecimal.
    EXPECT_STREQ(error.what(), "The source PST file is already in outlook 2003 format (UNICODE)80070057");
  }
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "The PST to migrate is already in UNICODE format"));
  // The one service left is the source's: the refusal leaves no target service in the profile and
  // no service identifier in the record.
  EXPECT_EQ(PstServices().size(), 1u);
  EXPECT_FALSE(target->_MAPI_SERVICE_UID);
}

}  // namespace
}  // namespace QuarvelBackup::test
