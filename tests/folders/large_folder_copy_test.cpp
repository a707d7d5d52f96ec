// The message copy and the size sum on a folder of more messages than one read of its contents
// table returns: every message is copied once, also when a batch's CopyMessages fails in the
// middle, every row counted once, and a second copy of the unchanged folder copies nothing and
// writes no key list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/eid.h"
#include "store_builder.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

// More than two batches (of 64 rows) of the copy and of the size sum.
constexpr int kMessages = 150;

class LargeFolderCopyTest : public SourceStoreTest {
 protected:
  std::filesystem::path SourceFile() override {
    quarvel::test::FolderSpec many;
    many.name = "Many";
    for (int i = 0; i < kMessages; ++i) {
      FILETIME modified{static_cast<DWORD>(1000 + i), 30000000};
      many.messages.push_back({"Message " + std::to_string(i), std::string(100 + i, 'x'), {}, {}, modified, {}});
    }
    quarvel::test::FolderSpec copies;
    copies.name = "Copies";
    quarvel::test::FolderSpec copies2;
    copies2.name = "Copies 2";
    quarvel::test::StoreBuilder builder(quarvel::test::PstFormat::kUnicode);
    builder.Add(many).Add(copies).Add(copies2);
    const auto file = quarvel::test::Home() / "generated" / "many.pst";
    std::filesystem::create_directories(file.parent_path());
    std::string why;
    EXPECT_EQ(builder.Build(file, &why), S_OK) << why;
    return file;
  }

  // Rows of a folder's contents table and the sum of their PR_MESSAGE_SIZE, read in one call.
  std::pair<ULONG, std::uint64_t> RowsAndSize(IMAPIFolder* folder) {
    mapi::ComPtr<IMAPITable> table;
    EXPECT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
    const mapi::TagArray columns{PR_MESSAGE_SIZE};
    mapi::RowSet rows;
    EXPECT_EQ(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), S_OK);
    std::uint64_t sum = 0;
    for (ULONG i = 0; i < rows.Count(); ++i) sum += static_cast<ULONG>(rows[i].lpProps[0].Value.l);
    return {rows.Count(), sum};
  }

  EID _eid;
};

TEST_F(LargeFolderCopyTest, EveryMessageIsCopiedOnceAndASecondCopyWritesNothing) {
  const auto source = Folder("Many");
  const auto target = Folder("Copies");
  ASSERT_TRUE(source && target);

  std::int64_t items = 0;
  ASSERT_EQ(_job->CopyItems(source.Get(), target.Get(), &items, 1, &_eid), S_OK);
  EXPECT_EQ(items, kMessages);
  EXPECT_EQ(_trace->Count("Message copied !"), static_cast<std::size_t>(kMessages));
  const auto [rows, size] = RowsAndSize(target.Get());
  EXPECT_EQ(rows, static_cast<ULONG>(kMessages));
  ASSERT_GT(size, 0u);

  std::uint64_t summed = 0;
  EXPECT_EQ(_job->DelFolderAttachsAndGetSomeInfos(target.Get(), &summed, false), S_OK);
  EXPECT_EQ(summed, size);

  // Nothing changed: no message is copied and the key list is not written again.
  mapi::testing::FailFromNthCall("IMAPIFolder::CopyMessages", 1, MAPI_E_CALL_FAILED);
  mapi::testing::FailFromNthCall("IMAPIFolder::SetProps", 1, MAPI_E_CALL_FAILED);
  items = 0;
  EXPECT_EQ(_job->CopyItems(source.Get(), target.Get(), &items, 1, &_eid), S_OK);
  EXPECT_EQ(items, kMessages);
  EXPECT_EQ(_trace->Count("Message not copied : already exists in dest file!"), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CopyMessages"), 0u);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::SetProps"), 0u);
  EXPECT_EQ(RowsAndSize(target.Get()).first, static_cast<ULONG>(kMessages));

  // What is said per message and the key-list dumps are above the normal level, so that a
  // trace file kept at the normal level does not grow with the number of messages.
  std::size_t normal = 0;
  for (const auto& line : _trace->Lines()) {
    if (line.level <= TAVTraceNetNS::TRACELVL_NORMAL) ++normal;
  }
  EXPECT_LT(normal, static_cast<std::size_t>(kMessages)) << "lines at the normal level";
}

TEST_F(LargeFolderCopyTest, ABatchThatFailsInTheMiddleIsFinishedMessageByMessageWithoutSecondCopies) {
  const auto source = Folder("Many");
  const auto target = Folder("Copies");
  ASSERT_TRUE(source && target);
  // The 3rd message of the first batch and the 10th of the second (the 76th overall, counting
  // the retried one) cannot be made the first time.
  mapi::testing::FailNthCall("IMAPIFolder::CreateMessage", 3, MAPI_E_CALL_FAILED);
  mapi::testing::FailNthCall("IMAPIFolder::CreateMessage", 76, MAPI_E_CALL_FAILED);
  std::int64_t items = 0;
  ASSERT_EQ(_job->CopyItems(source.Get(), target.Get(), &items, 1, &_eid), S_OK);
  EXPECT_EQ(items, kMessages);
  EXPECT_EQ(_trace->Count("Message copied !"), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(_trace->Count("Dump current Message"), 0u);
  EXPECT_TRUE(_trace->HasPart("CopyMessages of 64 messages failed"));
  EXPECT_EQ(RowsAndSize(target.Get()).first, static_cast<ULONG>(kMessages));

  // A message that fails again on its own is left out, and only it.
  mapi::testing::ClearFaults();
  const auto again = Folder("Copies 2");
  ASSERT_TRUE(again);
  mapi::testing::FailNthCall("IMAPIFolder::CreateMessage", 5, MAPI_E_CALL_FAILED);  // in the batch
  mapi::testing::FailNthCall("IMAPIFolder::CreateMessage", 6, MAPI_E_CALL_FAILED);  // on its own
  items = 0;
  ASSERT_EQ(_job->CopyItems(source.Get(), again.Get(), &items, 1, &_eid), S_OK);
  EXPECT_EQ(items, kMessages);
  EXPECT_EQ(_trace->Count("Dump current Message"), 1u);
  EXPECT_EQ(RowsAndSize(again.Get()).first, static_cast<ULONG>(kMessages - 1));
  // The next copy takes the one left out, and nothing else.
  items = 0;
  ASSERT_EQ(_job->CopyItems(source.Get(), again.Get(), &items, 1, &_eid), S_OK);
  EXPECT_EQ(RowsAndSize(again.Get()).first, static_cast<ULONG>(kMessages));
}

TEST_F(LargeFolderCopyTest, AFailedReadInTheMiddleOfTheFolderIsReturned) {
  const auto source = Folder("Many");
  const auto target = Folder("Copies");
  ASSERT_TRUE(source && target);
  // The third read of the copy and the second of the size sum fail, past the first batches.
  // (The copies themselves are refused, so that only the copy's own reads are counted.)
  mapi::testing::FailFromNthCall("IMAPIFolder::CopyMessages", 1, MAPI_E_CALL_FAILED);
  mapi::testing::FailNthCall("IMAPITable::QueryRows", 3, MAPI_E_CALL_FAILED);
  std::int64_t items = 0;
  EXPECT_EQ(_job->CopyItems(source.Get(), target.Get(), &items, 1, &_eid), MAPI_E_CALL_FAILED);
  EXPECT_EQ(items, 128);
  EXPECT_TRUE(_trace->Has(TAVTraceNetNS::TraceKind::ExitError, "HrQueryAllRows failed"));

  mapi::testing::ClearFaults();
  mapi::testing::FailNthCall("IMAPITable::QueryRows", 2, MAPI_E_CALL_FAILED);
  std::uint64_t summed = 0;
  EXPECT_EQ(_job->DelFolderAttachsAndGetSomeInfos(source.Get(), &summed, false), MAPI_E_CALL_FAILED);
}

}  // namespace
}  // namespace QuarvelBackup::test
