// The message copy and the target post-processing on real folders of the enron store, along the
// paths that need no change of the source: empty folders, failed copies, stops, size sums.
#include <gtest/gtest.h>

#include <string>

#include "engine/eid.h"
#include "engine/job_errors.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::TraceKind;

constexpr const char* kSentItems = "lokay-m/MLOKAY (Non-Privileged)/Sent Items";
constexpr const char* kSystems = "lokay-m/MLOKAY (Non-Privileged)/Systems";

class MessageCopyTest : public SourceStoreTest {
 protected:
  // The sum of PR_MESSAGE_SIZE over a folder's contents table.
  std::uint64_t SizeSum(IMAPIFolder* folder) {
    mapi::ComPtr<IMAPITable> table;
    EXPECT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
    const mapi::TagArray columns{PR_MESSAGE_SIZE};
    mapi::RowSet rows;
    EXPECT_EQ(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), S_OK);
    std::uint64_t sum = 0;
    // Value.l is signed. Casting to ULONG before widening keeps a size of 2 GiB or more from being
    // sign-extended into a huge 64-bit number.
    for (ULONG i = 0; i < rows.Count(); ++i) sum += static_cast<ULONG>(rows[i].lpProps[0].Value.l);
    return sum;
  }
  EID _eid;
};

// The counter starts at 4 to show that a copy without messages leaves the caller's number as it
// was, neither reset nor raised. Top() serves as the empty source.
TEST_F(MessageCopyTest, AnEmptySourceFolderCopiesNothingAndWritesNoList) {
  // The fault would begin only at the millionth call, which this test never reaches, so SetProps
  // is not made to fail here. The same large number is used in the tests below wherever a call is
  // to be counted and not broken.
  mapi::testing::FailFromNthCall("IMAPIFolder::SetProps", 1000000, E_FAIL);
  std::int64_t items = 4;
  EXPECT_EQ(_job->CopyItems(Top(), Folder(kSentItems).Get(), &items, 1, &_eid), S_OK);
  EXPECT_EQ(items, 4);
  EXPECT_TRUE(_trace->Has("No items to copy"));
  EXPECT_TRUE(_trace->Has("Prop is null : no items"));
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::SetProps"), 0u);

  EXPECT_EQ(_job->CopyItems(nullptr, Top(), &items, 1, &_eid), E_INVALIDARG);
  EXPECT_EQ(_job->CopyItems(Top(), nullptr, &items, 1, &_eid), E_INVALIDARG);
  EXPECT_TRUE(_trace->Has(TraceKind::ExitError, "MAPI_E_INVALID_PARAMETER"));
}

// A failed message does not fail the job: CopyItems still returns S_OK and goes on to the next
// one. The item counter covers messages that were tried, not those that arrived, so it reaches 7
// although no "Message copied !" is traced. Seven CopyMessages calls for seven messages also show
// that a failed one is not tried again.
TEST_F(MessageCopyTest, AMessageThatCannotBeCopiedKeepsItsKeyOutOfTheList) {
  mapi::testing::FailFromNthCall("IMAPIFolder::CopyMessages", 1, MAPI_E_CALL_FAILED);
  mapi::testing::FailFromNthCall("IMAPIFolder::SetProps", 1000000, E_FAIL);
  std::int64_t items = 0;
  EXPECT_EQ(_job->CopyItems(Folder(kSystems).Get(), Folder(kSentItems).Get(), &items, 1, &_eid), S_OK);
  EXPECT_EQ(items, 7);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CopyMessages"), 7u);
  EXPECT_EQ(_trace->Count("Dump current Message"), 7u);
  EXPECT_EQ(_trace->Count("Message copied !"), 0u);
  EXPECT_TRUE(_trace->Has("Number of messages to copy: 7"));
  EXPECT_TRUE(_trace->Has("Nb of items copied: 7"));
  // No key was added, so nothing is written.
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::SetProps"), 0u);
}

// The stop comes out as an exception, not as a return code, and raising it uses up the request:
// IsStopRequested is false afterwards, although _stop was set to true before the call.
TEST_F(MessageCopyTest, AStopRequestEndsTheCopyBeforeTheFirstMessage) {
  mapi::testing::FailFromNthCall("IMAPIFolder::CopyMessages", 1000000, E_FAIL);
  _job->_stop = true;
  std::int64_t items = 0;
  EXPECT_THROW(_job->CopyItems(Folder(kSystems).Get(), Folder(kSentItems).Get(), &items, 1, &_eid), HaltJobException);
  EXPECT_FALSE(_job->IsStopRequested());
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CopyMessages"), 0u);
  EXPECT_EQ(items, 0);
}

// Each case breaks the first call of one method on the way to the first message. The store's error
// code must come back unchanged, along with the trace text that belongs to that step.
TEST_F(MessageCopyTest, FailuresBeforeTheFirstMessageAreReturned) {
  const struct {
    const char* method;
    const char* trace;
  } cases[] = {{"IMAPIFolder::GetProps", "Error while retrieving backuped items prop."},
               {"IMAPIFolder::GetContentsTable", "Error while retrieving Hierarchy table of a MapiFolder of PST file."},
               {"IMAPITable::SetColumns", "SetColumns failed"},
               {"IMAPITable::GetRowCount", "GetRowCount failed"},
               {"IMAPITable::QueryRows", "HrQueryAllRows failed"}};
  // Both folders are opened before a fault is set, so the faults strike the calls CopyItems makes
  // and not those that look up the folders.
  const auto source = Folder(kSystems);
  const auto target = Folder(kSentItems);
  for (const auto& c : cases) {
    mapi::testing::ClearFaults();
    mapi::testing::FailNthCall(c.method, 1, MAPI_E_CALL_FAILED);
    std::int64_t items = 0;
    EXPECT_EQ(_job->CopyItems(source.Get(), target.Get(), &items, 1, &_eid), MAPI_E_CALL_FAILED) << c.method;
    EXPECT_TRUE(_trace->Has(TraceKind::ExitError, c.trace)) << c.method;
  }
}

// The counter starts at 500 because the sum must be added to it, not stored over it. The expected
// value comes from the contents table, and the OpenEntry count of 0 shows that the job gets the
// sizes without opening messages too.
TEST_F(MessageCopyTest, SizesAreAddedToTheCounterWithoutOpeningAnyMessage) {
  const auto folder = Folder(kSystems);
  const std::uint64_t expected = SizeSum(folder.Get());
  ASSERT_GT(expected, 0u);
  mapi::testing::FailFromNthCall("IMAPIFolder::OpenEntry", 1000000, E_FAIL);
  std::uint64_t size = 500;
  EXPECT_EQ(_job->DelFolderAttachsAndGetSomeInfos(folder.Get(), &size, false), S_OK);
  EXPECT_EQ(size, 500 + expected);
  EXPECT_TRUE(_trace->Has("No need to search for deletion of attachments"));
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::OpenEntry"), 0u);

  // Past 4 GiB the counter keeps counting.
  size = 0xFFFFFFF0ull;
  // 0xFFFFFFF0 is 16 below 4 GiB, so a folder of 16 bytes or more carries past 32 bits. A 32-bit
  // step in the sum or in the traced text would wrap and fail here.
  EXPECT_EQ(_job->DelFolderAttachsAndGetSomeInfos(folder.Get(), &size, false), S_OK);
  EXPECT_EQ(size, 0xFFFFFFF0ull + expected);
  EXPECT_TRUE(_trace->Has("Message size sum: " + std::to_string(0xFFFFFFF0ull + expected)));

  EXPECT_EQ(_job->DelFolderAttachsAndGetSomeInfos(nullptr, &size, true), E_INVALIDARG);
  EXPECT_EQ(_job->DelFolderAttachsAndGetSomeInfos(folder.Get(), nullptr, true), E_INVALIDARG);
}

TEST_F(MessageCopyTest, AnEmptyFolderWithAttachmentsExcludedSaysNoMessageTwice) {
  std::uint64_t size = 7;
  EXPECT_EQ(_job->DelFolderAttachsAndGetSomeInfos(Top(), &size, true), S_OK);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(_trace->Count("No message"), 2u);
}

// The request is already set when the call begins, so the exception leaves the size at 0, and as
// in the copy it clears the request.
TEST_F(MessageCopyTest, AStopRequestHaltsTheSizeSum) {
  _job->_stop = true;
  std::uint64_t size = 0;
  EXPECT_THROW(_job->DelFolderAttachsAndGetSomeInfos(Folder(kSystems).Get(), &size, false), HaltJobException);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(_job->IsStopRequested());
}

// Only the first SetProps is set to fail. A second one, for the date, would succeed and raise the
// count to 2, so the count of 1 proves that SetInfos gives up right after the size.
TEST_F(MessageCopyTest, AFailedSizeWriteStoresNoDateAndSavesNothing) {
  mapi::testing::FailNthCall("IMAPIFolder::SetProps", 1, MAPI_E_CALL_FAILED);
  mapi::testing::FailFromNthCall("IMAPIFolder::SaveChanges", 1000000, E_FAIL);
  EXPECT_EQ(_job->SetInfos(Top(), 5, "2007/3/5/9/7"), MAPI_E_CALL_FAILED);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::SetProps"), 1u);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::SaveChanges"), 0u);
  EXPECT_EQ(_job->SetInfos(nullptr, 5, "x"), E_INVALIDARG);
  EXPECT_EQ(_job->SetInfos(Top(), 5, nullptr), E_INVALIDARG);
}

TEST(BackupDateText, FieldsHaveNoLeadingZeros) {
  // SYSTEMTIME lists year, month, weekday, day, hour, minute, second, milliseconds. The third
  // number is thus the weekday, left at 0, and {2007, 3, 0, 5, 9, 7} is 5 March 2007, 09:07. The
  // text ends with the minute.
  const struct {
    SYSTEMTIME when;
    const char* text;
  } cases[] = {{SYSTEMTIME{2007, 3, 0, 5, 9, 7, 0, 0}, "2007/3/5/9/7"},
               {SYSTEMTIME{2007, 3, 0, 9, 14, 5, 0, 0}, "2007/3/9/14/5"},
               {SYSTEMTIME{2026, 12, 0, 31, 0, 0, 0, 0}, "2026/12/31/0/0"}};
  for (const auto& c : cases) EXPECT_EQ(FolderJob::BackupDateText(c.when), c.text);
}

// A size of -1 in the signed field reads as 0xFFFFFFFF. Column 1 has the property id of the
// message size but the type PT_ERROR, so its error code must not be taken for a size. Index 2 lies
// past the row's two columns and also gives 0.
TEST(RowMessageSize, ErrorColumnsCountAsZeroAndSizesAreUnsigned) {
  SPropValue values[2]{};
  values[0].ulPropTag = PR_MESSAGE_SIZE;
  values[0].Value.l = -1;
  values[1].ulPropTag = PROP_TAG(PT_ERROR, 0x0E08);
  values[1].Value.err = MAPI_E_NOT_FOUND;
  const SRow row{0, 2, values};
  EXPECT_EQ(FolderJob::RowMessageSize(row, 0), 0xFFFFFFFFll);
  EXPECT_EQ(FolderJob::RowMessageSize(row, 1), 0);
  EXPECT_EQ(FolderJob::RowMessageSize(row, 2), 0);
}

}  // namespace
}  // namespace QuarvelBackup::test
