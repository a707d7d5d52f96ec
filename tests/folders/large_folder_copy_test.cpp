// The message copy and the size sum on a folder of more messages than one read of the size sum
// returns: every message is copied once, a message that cannot be copied is left out alone and
// taken by the next copy, every row is counted once, and a second copy of the unchanged folder
// copies nothing and writes the same key list again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/eid.h"
#include "store_builder.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

// More than two reads (of 64 rows) of the size sum.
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

TEST_F(LargeFolderCopyTest, EveryMessageIsCopiedOnceAndASecondCopyCopiesNothing) {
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

  // Nothing changed: no message is copied, and the key list is written again as it was. (A
  // fault far away arms the count of calls.)
  mapi::testing::FailFromNthCall("IMAPIFolder::CopyMessages", 1, MAPI_E_CALL_FAILED);
  mapi::testing::FailNthCall("IMAPIFolder::SetProps", 1000000, MAPI_E_CALL_FAILED);
  items = 0;
  EXPECT_EQ(_job->CopyItems(source.Get(), target.Get(), &items, 1, &_eid), S_OK);
  EXPECT_EQ(items, kMessages);
  EXPECT_EQ(_trace->Count("Message not copied : already exists in dest file!"), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CopyMessages"), 0u);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::SetProps"), 1u);
  EXPECT_EQ(RowsAndSize(target.Get()).first, static_cast<ULONG>(kMessages));
}

TEST_F(LargeFolderCopyTest, AMessageThatCannotBeCopiedIsLeftOutAloneAndTakenByTheNextCopy) {
  const auto source = Folder("Many");
  const auto target = Folder("Copies");
  ASSERT_TRUE(source && target);
  mapi::testing::FailNthCall("IMAPIFolder::CreateMessage", 76, MAPI_E_CALL_FAILED);
  std::int64_t items = 0;
  ASSERT_EQ(_job->CopyItems(source.Get(), target.Get(), &items, 1, &_eid), S_OK);
  EXPECT_EQ(items, kMessages);
  EXPECT_EQ(_trace->Count("Message copied !"), static_cast<std::size_t>(kMessages - 1));
  EXPECT_EQ(_trace->Count("Dump current Message"), 1u);
  EXPECT_EQ(RowsAndSize(target.Get()).first, static_cast<ULONG>(kMessages - 1));

  mapi::testing::ClearFaults();
  mapi::testing::FailNthCall("IMAPIFolder::CopyMessages", 1000000, MAPI_E_CALL_FAILED);  // counts the calls
  items = 0;
  ASSERT_EQ(_job->CopyItems(source.Get(), target.Get(), &items, 1, &_eid), S_OK);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CopyMessages"), 1u);
  EXPECT_EQ(RowsAndSize(target.Get()).first, static_cast<ULONG>(kMessages));
}

TEST_F(LargeFolderCopyTest, AFailedReadInTheMiddleOfTheFolderIsReturned) {
  const auto source = Folder("Many");
  const auto target = Folder("Copies");
  ASSERT_TRUE(source && target);
  // The copy reads one row at a time: its 100th read fails. The size sum's second read fails,
  // past its first 64 rows. (The copies themselves are refused, so that only the copy's own
  // reads are counted.)
  mapi::testing::FailFromNthCall("IMAPIFolder::CopyMessages", 1, MAPI_E_CALL_FAILED);
  mapi::testing::FailNthCall("IMAPITable::QueryRows", 100, MAPI_E_CALL_FAILED);
  std::int64_t items = 0;
  EXPECT_EQ(_job->CopyItems(source.Get(), target.Get(), &items, 1, &_eid), MAPI_E_CALL_FAILED);
  EXPECT_EQ(items, 99);
  EXPECT_TRUE(_trace->Has(TAVTraceNetNS::TraceKind::ExitError, "HrQueryAllRows failed"));

  mapi::testing::ClearFaults();
  mapi::testing::FailNthCall("IMAPITable::QueryRows", 2, MAPI_E_CALL_FAILED);
  std::uint64_t summed = 0;
  EXPECT_EQ(_job->DelFolderAttachsAndGetSomeInfos(source.Get(), &summed, false), MAPI_E_CALL_FAILED);
}

}  // namespace
}  // namespace QuarvelBackup::test
