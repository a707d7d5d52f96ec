// A recipient's own identifiers travel with its message: PR_ENTRYID (how a mail client finds the
// address again: an address-book or one-off entry id), PR_RECORD_KEY, PR_SEARCH_KEY and
// PR_OBJECT_TYPE are values of the recipient, not of the store it is in. Every message of
// enron.pst, copied with CopyMessages and with the copy through MAPI calls, keeps them.
#include <string>
#include <vector>

#include "platform/mapi/pst_provider/message_copy.h"
#include "pst_service_fixture.h"
#include "tests/support/fixtures.h"

namespace mapi::test {
namespace {

class RecipientCopyTest : public PstServiceTest {
 protected:
  static std::string HexOf(const SBinary& bin) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = std::to_string(bin.cb) + ":";
    for (ULONG i = 0; i < bin.cb; ++i) {
      out += kDigits[bin.lpb[i] >> 4];
      out += kDigits[bin.lpb[i] & 15];
    }
    return out;
  }

  // The identifiers of each recipient of message, one line per recipient ("-" for a missing one).
  static std::string RecipientIds(IMessage* message) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(message->GetRecipientTable(0, table.Out()), S_OK);
    RowSet rows;
    std::string out;
    for (const auto& row : AllRows(table.Get(), {PR_ENTRYID, PR_RECORD_KEY, PR_SEARCH_KEY, PR_OBJECT_TYPE}, &rows)) {
      for (const SPropValue& value : row) {
        if (PROP_TYPE(value.ulPropTag) == PT_ERROR) {
          out += "- ";
        } else if (PROP_TYPE(value.ulPropTag) == PT_LONG) {
          out += std::to_string(value.Value.l) + " ";
        } else {
          out += HexOf(value.Value.bin) + " ";
        }
      }
      out += "\n";
    }
    return out;
  }

  // RecipientIds of every message of the top folder of store, in order.
  static std::vector<std::string> TopFolderRecipients(IMsgStore* store) {
    auto top = Open<IMAPIFolder>(store, TopId(store));
    ComPtr<IMAPITable> contents;
    EXPECT_EQ(top->GetContentsTable(0, contents.Out()), S_OK);
    RowSet rows;
    std::vector<std::string> out;
    for (const auto& row : AllRows(contents.Get(), {PR_ENTRYID}, &rows)) {
      auto message = Open<IMessage>(top.Get(), BytesOf(row[0]));
      out.push_back(message ? RecipientIds(message.Get()) : "not opened");
    }
    return out;
  }
};

TEST_F(RecipientCopyTest, RecipientsKeepTheirEntryIdsRecordKeysAndSearchKeys) {
  const auto dir = TempDir();
  const auto enron = quarvel::test::CopyInto(quarvel::test::EnronPst(), dir, "enron.pst");
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(enron)), S_OK);
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(dir / "fast.pst")), S_OK);
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(dir / "mapi.pst")), S_OK);
  auto source = OpenStore(0);
  auto fastStore = OpenStore(MDB_WRITE, 1);
  auto mapiStore = OpenStore(MDB_WRITE, 2);
  ASSERT_TRUE(source && fastStore && mapiStore);
  auto fast = Open<IMAPIFolder>(fastStore.Get(), TopId(fastStore.Get()));
  auto mapi = Open<IMAPIFolder>(mapiStore.Get(), TopId(mapiStore.Get()));
  auto top = Open<IMAPIFolder>(source.Get(), TopId(source.Get()));
  ComPtr<IMAPITable> folders;
  ASSERT_EQ(top->GetHierarchyTable(CONVENIENT_DEPTH, folders.Out()), S_OK);
  RowSet folderRows;
  std::vector<std::string> expected;
  std::size_t withEntryIds = 0;
  for (const auto& folderRow : AllRows(folders.Get(), {PR_ENTRYID}, &folderRows)) {
    auto folder = Open<IMAPIFolder>(source.Get(), BytesOf(folderRow[0]));
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
    RowSet rows;
    for (const auto& row : AllRows(contents.Get(), {PR_ENTRYID}, &rows)) {
      auto message = Open<IMessage>(folder.Get(), BytesOf(row[0]));
      ASSERT_TRUE(message);
      expected.push_back(RecipientIds(message.Get()));
      if (expected.back().rfind("- ", 0) != 0 && !expected.back().empty()) ++withEntryIds;
      SBinary id = row[0].Value.bin;
      ENTRYLIST one{1, &id};
      ASSERT_EQ(folder->CopyMessages(&one, nullptr, fast.Get(), 0, nullptr, 0), S_OK);
      ASSERT_EQ(pst_provider::CopyMessageInto(message.Get(), mapi.Get()), S_OK);
    }
  }
  ASSERT_EQ(expected.size(), 71u);
  // The sample's recipients carry one-off entry ids: the check below is not about empty values.
  EXPECT_GT(withEntryIds, 60u);
  fast.Reset();
  mapi.Reset();
  EXPECT_EQ(TopFolderRecipients(fastStore.Get()), expected);
  EXPECT_EQ(TopFolderRecipients(mapiStore.Get()), expected);
}

}  // namespace
}  // namespace mapi::test
