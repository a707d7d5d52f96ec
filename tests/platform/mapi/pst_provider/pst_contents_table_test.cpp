// Contents tables read from the folders' contents table contexts: for every column set, their
// rows are those of a table made, as it once was, by opening every message of the folder.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/prop_bag.h"
#include "platform/mapi/pst_provider/contents_rows.h"
#include "platform/mapi/pst_provider/object_props.h"
#include "platform/mapi/pst_provider/pst_folder.h"
#include "platform/mapi/table.h"
#include "pst/ltp/heap.h"
#include "pst/messaging/pst_file.h"
#include "pst/ndb/stored_node.h"
#include "pst_service_fixture.h"
#include "store_builder.h"
#include "tests/support/fixtures.h"

namespace mapi::test {
namespace {

const std::vector<ULONG> kDefaultColumns{PR_ENTRYID, PR_INSTANCE_KEY, PR_MESSAGE_CLASS_A, PR_SUBJECT_A,
                                         PR_MESSAGE_FLAGS, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME, PR_HASATTACH};

// The rows of a table, each value as a PropValue. Empty columns: the table's own.
std::vector<TableRow> Rows(IMAPITable* table, const std::vector<ULONG>& columns, LPSSortOrderSet sort = nullptr) {
  const TagArray tags(columns.empty() ? std::vector<ULONG>{PR_NULL} : columns);
  RowSet rows;
  EXPECT_EQ(HrQueryAllRows(table, columns.empty() ? nullptr : tags.Get(), nullptr, sort, 0, rows.Out()), S_OK);
  std::vector<TableRow> out;
  for (ULONG i = 0; i < rows.Count(); ++i) out.push_back(TableRowFromProps(rows[i].lpProps, rows[i].cValues));
  return out;
}

class PstContentsTableTest : public PstServiceTest {
 protected:
  void TearDown() override {
    testing::ClearFaults();
    PstServiceTest::TearDown();
  }

  ComPtr<IMAPIFolder> Open(IMsgStore* store, const SBinary& id) {
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    EXPECT_EQ(store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, &type, unk.Out()), S_OK);
    return ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk.Detach()));
  }

  // The table of folder's messages as it was made before the index was read: every message
  // opened for its small properties.
  static ComPtr<IMAPITable> TableOfOpenedMessages(pst_provider::PstFolder& folder, std::set<ULONG>* tags) {
    pst_provider::StoreContext& context = *folder.Context();
    std::lock_guard lock(context.pst->Mutex());
    auto opened = context.pst->File().OpenFolder(folder.Nid());
    EXPECT_TRUE(opened.ok());
    if (!opened.ok()) return {};
    auto ids = opened->MessageIds();
    EXPECT_TRUE(ids.ok());
    std::vector<TableRow> rows;
    for (const pst::Nid nid : ids.value()) {
      auto message = context.pst->File().OpenMessage(nid);
      EXPECT_TRUE(message.ok());
      if (!message.ok()) continue;
      TableRow row = pst_provider::MessageProps(context, message.value(), folder.Nid(), pst_provider::ValueSizes::kSmallOnly);
      pst_provider::PutProp(row, pst_provider::InstanceKeyOf(nid));
      for (const PropValue& v : row) tags->insert(v.Tag());
      rows.push_back(std::move(row));
    }
    return CreateTable(std::move(rows), kDefaultColumns);
  }

  // The folder "Box" of store.
  ComPtr<IMAPIFolder> BoxOf(IMsgStore* store) {
    Buffer<SPropValue> root;
    EXPECT_EQ(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, root.Out()), S_OK);
    if (!root) return {};
    auto top = Open(store, root->Value.bin);
    ComPtr<IMAPITable> hierarchy;
    EXPECT_EQ(top->GetHierarchyTable(0, hierarchy.Out()), S_OK);
    RowSet keep;
    for (const auto& row : AllRows(hierarchy.Get(), {PR_ENTRYID, PR_DISPLAY_NAME_A}, &keep)) {
      if (std::string(row[1].Value.lpszA) == "Box") return Open(store, row[0].Value.bin);
    }
    ADD_FAILURE() << "no folder Box";
    return {};
  }

  // Configures the service on a new Unicode store whose folder "Box" holds `messages` messages
  // ("message i", sent by one of seven senders), saved through the service in groups.
  void MakeBoxOf(std::size_t messages) {
    quarvel::test::FolderSpec box;
    box.name = "Box";
    quarvel::test::StoreBuilder builder(quarvel::test::PstFormat::kUnicode);
    builder.Add(box);
    const auto file = TempDir() / "box.pst";
    std::string why;
    ASSERT_EQ(builder.Build(file, &why), S_OK) << why;
    ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(file)), S_OK);
    auto store = OpenStore(MDB_WRITE);
    ASSERT_TRUE(store);
    auto folder = BoxOf(store.Get());
    ASSERT_TRUE(folder);
    auto* pstFolder = dynamic_cast<pst_provider::PstFolder*>(folder.Get());
    ASSERT_NE(pstFolder, nullptr);
    {
      pst_provider::OpenPst::Batch batch(*pstFolder->Context()->pst);
      for (std::size_t i = 0; i < messages; ++i) {
        ComPtr<IMessage> message;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, message.Out()), S_OK);
        std::string subject = "message " + std::to_string(i);
        std::string sender = "Sender " + std::to_string(i % 7);
        SPropValue values[2]{};
        values[0].ulPropTag = PR_SUBJECT_A;
        values[0].Value.lpszA = subject.data();
        values[1].ulPropTag = PR_SENDER_NAME_A;
        values[1].Value.lpszA = sender.data();
        ASSERT_EQ(message->SetProps(2, values, nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
      }
    }
    ULONG flags = 0;
    EXPECT_EQ(store->StoreLogoff(&flags), S_OK);
  }

  // Compares the contents table of every folder of store with the table of opened messages,
  // for the default columns, the engine's column sets, each column alone, all columns at
  // once, and sorted on a column the index lacks. Returns the number of messages seen.
  std::size_t CompareEveryFolder(IMsgStore* store) {
    Buffer<SPropValue> root;
    EXPECT_EQ(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, root.Out()), S_OK);
    if (!root) return 0;
    auto top = Open(store, root->Value.bin);
    ComPtr<IMAPITable> hierarchy;
    EXPECT_EQ(top->GetHierarchyTable(CONVENIENT_DEPTH, hierarchy.Out()), S_OK);
    RowSet keep;
    std::vector<Bytes> folderIds{BytesOf(*root)};
    for (const auto& row : AllRows(hierarchy.Get(), {PR_ENTRYID}, &keep)) folderIds.push_back(BytesOf(row[0]));
    std::size_t messages = 0;
    for (Bytes& id : folderIds) {
      SBinary bin{static_cast<ULONG>(id.size()), id.data()};
      auto folder = Open(store, bin);
      auto* pstFolder = dynamic_cast<pst_provider::PstFolder*>(folder.Get());
      EXPECT_NE(pstFolder, nullptr);
      if (pstFolder == nullptr) continue;
      std::set<ULONG> tags;
      auto expected = TableOfOpenedMessages(*pstFolder, &tags);
      std::vector<std::vector<ULONG>> columnSets{{},
                                                 {PR_ENTRYID, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME},
                                                 {PR_ENTRYID, PR_HASATTACH, PR_MESSAGE_SIZE},
                                                 {PR_SUBJECT_W, PR_MESSAGE_CLASS_W, PR_MESSAGE_FLAGS, PR_INSTANCE_KEY},
                                                 std::vector<ULONG>(tags.begin(), tags.end()),
                                                 // the same column twice, and a column twice by type
                                                 {PR_ENTRYID, PR_MESSAGE_SIZE, PR_ENTRYID, PR_MESSAGE_SIZE},
                                                 {PR_MESSAGE_FLAGS, PR_HASATTACH, PROP_TAG(PT_UNSPECIFIED, 0x0E07)},
                                                 // identifiers of the index asked in other types
                                                 {PROP_TAG(PT_UNSPECIFIED, 0x0FFF), PR_MESSAGE_SIZE},
                                                 {PROP_TAG(PT_I8, 0x0E08), PR_ENTRYID},
                                                 {PROP_TAG(PT_LONG, 0x3007), PROP_TAG(PT_ERROR, 0x0E08)},
                                                 // a column the index lacks among those it holds
                                                 {PR_ENTRYID, PR_SENDER_NAME_W, PR_LAST_MODIFICATION_TIME},
                                                 {PR_HASATTACH, PR_DISPLAY_TO_W, PR_MESSAGE_SIZE}};
      for (const ULONG tag : tags) columnSets.push_back({tag});
      for (const auto& columns : columnSets) {
        ComPtr<IMAPITable> table;
        EXPECT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
        EXPECT_EQ(Rows(table.Get(), columns), Rows(expected.Get(), columns))
            << "folder " << pstFolder->Nid() << ", " << columns.size() << " columns from " << std::hex
            << (columns.empty() ? 0 : columns[0]);
      }
      // Sorting reads a column of every row: the rows come in the old order.
      SSortOrderSet bySender{1, 0, 0, {{PR_SENDER_NAME_W, TABLE_SORT_DESCEND}}};
      ComPtr<IMAPITable> table;
      EXPECT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
      EXPECT_EQ(Rows(table.Get(), {PR_ENTRYID, PR_SENDER_NAME_W}, &bySender),
                Rows(expected.Get(), {PR_ENTRYID, PR_SENDER_NAME_W}, &bySender));
      ULONG count = 0;
      EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
      messages += count;
    }
    return messages;
  }
};

TEST_F(PstContentsTableTest, RowsOfEnronAreThoseOfItsOpenedMessages) {
  const auto file = quarvel::test::CopyInto(quarvel::test::EnronPst(), TempDir(), "enron.pst");
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(file)), S_OK);
  auto store = OpenStore(0);
  ASSERT_TRUE(store);
  EXPECT_EQ(CompareEveryFolder(store.Get()), 71u);
}

// A folder whose index cannot be read has its messages opened: the same rows.
TEST_F(PstContentsTableTest, RowsOfADamagedIndexAreThoseOfTheOpenedMessages) {
  const auto file = quarvel::test::CopyInto(quarvel::test::EnronPst(), TempDir(), "enron.pst");
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(file)), S_OK);
  auto store = OpenStore(0);
  ASSERT_TRUE(store);
  testing::FailFromNthCall("PstService::ContentsIndex", 1, MAPI_E_CORRUPT_DATA);
  EXPECT_EQ(CompareEveryFolder(store.Get()), 71u);
  EXPECT_GT(testing::CallCount("PstService::ContentsIndex"), 0u);
}

// The engine reads a contents table one row at a time: a folder of thousands of messages gives
// the rows of its opened messages so, and when paged, sought, marked and sorted.
TEST_F(PstContentsTableTest, AFolderOfThousandsOfMessagesReadsAsItsOpenedMessages) {
  constexpr std::size_t kMessages = 2500;
  ASSERT_NO_FATAL_FAILURE(MakeBoxOf(kMessages));
  auto store = OpenStore(0);
  ASSERT_TRUE(store);
  auto box = BoxOf(store.Get());
  auto* pstBox = dynamic_cast<pst_provider::PstFolder*>(box.Get());
  ASSERT_NE(pstBox, nullptr);
  std::set<ULONG> tags;
  auto expected = TableOfOpenedMessages(*pstBox, &tags);
  const std::vector<ULONG> engine{PR_ENTRYID, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME};
  const auto all = Rows(expected.Get(), engine);
  ASSERT_EQ(all.size(), kMessages);

  ComPtr<IMAPITable> table;
  ASSERT_EQ(box->GetContentsTable(0, table.Out()), S_OK);
  ULONG count = 0;
  ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, kMessages);
  const TagArray columns(engine);
  ASSERT_EQ(table->SetColumns(columns.Get(), 0), S_OK);
  auto next = [&table](LONG n) {
    RowSet rows;
    EXPECT_EQ(table->QueryRows(n, 0, rows.Out()), S_OK);
    std::vector<TableRow> out;
    for (ULONG i = 0; rows && i < rows.Count(); ++i) out.push_back(TableRowFromProps(rows[i].lpProps, rows[i].cValues));
    return out;
  };
  std::vector<TableRow> one;
  for (std::size_t i = 0; i < kMessages; ++i) {
    auto row = next(1);
    ASSERT_EQ(row.size(), 1u) << i;
    one.push_back(std::move(row[0]));
  }
  EXPECT_EQ(one, all);
  EXPECT_TRUE(next(1).empty());
  const auto slice = [&all](std::size_t from, std::size_t n) {
    return std::vector<TableRow>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                 all.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  LONG sought = 0;
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 1500, &sought), S_OK);
  EXPECT_EQ(sought, 1500);
  BOOKMARK mark = 0;
  ASSERT_EQ(table->CreateBookmark(&mark), S_OK);
  EXPECT_EQ(next(64), slice(1500, 64));
  ASSERT_EQ(table->SeekRowApprox(1, 4), S_OK);
  EXPECT_EQ(next(1), slice(kMessages / 4, 1));
  ASSERT_EQ(table->SeekRow(mark, -10, &sought), S_OK);
  EXPECT_EQ(next(2), slice(1490, 2));
  ASSERT_EQ(table->SeekRow(BOOKMARK_END, -1, nullptr), S_OK);
  EXPECT_EQ(next(5), slice(kMessages - 1, 1));
  EXPECT_EQ(next(-3), slice(kMessages - 3, 3));
  ASSERT_EQ(table->FreeBookmark(mark), S_OK);

  // A column the index lacks comes from each message read; a sort reads it for every row.
  const std::vector<ULONG> sender{PR_ENTRYID, PR_SENDER_NAME_W, PR_SUBJECT_W};
  const TagArray senderColumns(sender);
  ASSERT_EQ(table->SetColumns(senderColumns.Get(), 0), S_OK);
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 2000, nullptr), S_OK);
  const auto bySenderUnsorted = Rows(expected.Get(), sender);
  EXPECT_EQ(next(3), std::vector<TableRow>(bySenderUnsorted.begin() + 2000, bySenderUnsorted.begin() + 2003));
  SSortOrderSet bySender{1, 0, 0, {{PR_SENDER_NAME_W, TABLE_SORT_ASCEND}}};
  EXPECT_EQ(Rows(table.Get(), sender, &bySender), Rows(expected.Get(), sender, &bySender));
}

// A table shows the rows of its folder as they were when it was made, whatever changes the
// folder's file afterwards and when every other object of the store is gone.
TEST_F(PstContentsTableTest, ATableKeepsTheRowsOfItsFolderAsMadeWhenTheFileChangesOrCloses) {
  constexpr std::size_t kMessages = 20;
  ASSERT_NO_FATAL_FAILURE(MakeBoxOf(kMessages));
  // Columns the index holds (one it lacks, here the subject, is read from the message when read).
  const std::vector<ULONG> columns{PR_ENTRYID, PR_MESSAGE_FLAGS, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME};
  const TagArray tags(columns);
  auto store = OpenStore(MDB_WRITE);
  ASSERT_TRUE(store);
  auto box = BoxOf(store.Get());
  ASSERT_TRUE(box);
  ComPtr<IMAPITable> before;
  ASSERT_EQ(box->GetContentsTable(0, before.Out()), S_OK);
  const auto rows = Rows(before.Get(), columns);
  ASSERT_EQ(rows.size(), kMessages);

  ComPtr<IMAPITable> changed;  // made before the change, read in part before and after it
  ASSERT_EQ(box->GetContentsTable(0, changed.Out()), S_OK);
  ComPtr<IMAPITable> closed;  // read only once the file is closed
  ASSERT_EQ(box->GetContentsTable(0, closed.Out()), S_OK);
  ASSERT_EQ(changed->SetColumns(tags.Get(), 0), S_OK);
  RowSet first;
  ASSERT_EQ(changed->QueryRows(2, 0, first.Out()), S_OK);
  ASSERT_EQ(first.Count(), 2u);
  EXPECT_EQ(TableRowFromProps(first[1].lpProps, first[1].cValues), rows[1]);

  ComPtr<IMessage> message;
  ULONG type = 0;
  const PropValue* id = FindProp(rows[3], PR_ENTRYID);
  ASSERT_NE(id, nullptr);
  Bytes entryId = *id->AsBinary();
  ASSERT_EQ(box->OpenEntry(static_cast<ULONG>(entryId.size()), reinterpret_cast<LPENTRYID>(entryId.data()), nullptr,
                           MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(message.Out())),
            S_OK);
  std::string subject = "a subject longer than the one before";
  SPropValue value{};
  value.ulPropTag = PR_SUBJECT_A;
  value.Value.lpszA = subject.data();
  ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
  ASSERT_EQ(message->SaveChanges(0), S_OK);
  message.Reset();
  ComPtr<IMessage> added;
  ASSERT_EQ(box->CreateMessage(nullptr, 0, added.Out()), S_OK);
  ASSERT_EQ(added->SaveChanges(0), S_OK);
  added.Reset();

  ComPtr<IMAPITable> after;
  ASSERT_EQ(box->GetContentsTable(0, after.Out()), S_OK);
  const auto now = Rows(after.Get(), columns);
  ASSERT_EQ(now.size(), kMessages + 1);
  const auto same = std::find_if(now.begin(), now.end(), [&](const TableRow& row) { return row[0] == rows[3][0]; });
  ASSERT_NE(same, now.end());
  EXPECT_NE(*same, rows[3]);

  RowSet rest;
  ASSERT_EQ(changed->QueryRows(100, 0, rest.Out()), S_OK);
  std::vector<TableRow> read{TableRowFromProps(first[0].lpProps, first[0].cValues),
                             TableRowFromProps(first[1].lpProps, first[1].cValues)};
  for (ULONG i = 0; i < rest.Count(); ++i) read.push_back(TableRowFromProps(rest[i].lpProps, rest[i].cValues));
  EXPECT_EQ(read, rows);
  EXPECT_EQ(Rows(changed.Get(), columns), rows);

  // Every object of the store gone: the file closes, the tables keep their rows.
  ComPtr<IMAPITable> made;
  ASSERT_EQ(box->GetContentsTable(0, made.Out()), S_OK);
  box.Reset();
  ULONG flags = 0;
  EXPECT_EQ(store->StoreLogoff(&flags), S_OK);
  store.Reset();
  EXPECT_EQ(Provider()->Registry()->OpenCount(), 0u);
  EXPECT_EQ(Rows(closed.Get(), columns), rows);
  EXPECT_EQ(Rows(made.Get(), columns), now);
}

// A watcher of an open file is told once, before the first change after it came (the change
// finds it told), and when the file closes; a watcher gone is forgotten.
TEST_F(PstContentsTableTest, AWatcherIsToldOnceBeforeItsFileChangesOrCloses) {
  struct Counting final : pst_provider::OpenPst::Watcher {
    void BeforeChange() override { ++told; }
    int told = 0;
  };
  const auto file = quarvel::test::CopyInto(quarvel::test::EnronPst(), TempDir(), "enron.pst");
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(file)), S_OK);
  auto opened = Provider()->Registry()->Open(file.string(), true);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  std::shared_ptr<pst_provider::OpenPst> pst = std::move(opened).value();
  auto changed = std::make_shared<Counting>();
  auto gone = std::make_shared<Counting>();
  auto closed = std::make_shared<Counting>();
  {
    std::lock_guard lock(pst->Mutex());
    pst->Watch(changed);
    pst->Watch(gone);
    gone.reset();
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(pst->Apply([&] {
                       EXPECT_EQ(changed->told, 1);
                       return pst::Status::Ok();
                     }).ok());
    }
    pst->Watch(closed);
  }
  EXPECT_EQ(changed->told, 1);
  EXPECT_EQ(closed->told, 0);
  pst.reset();
  EXPECT_EQ(Provider()->Registry()->OpenCount(), 0u);
  EXPECT_EQ(closed->told, 1);
}

// A store whose folder "Box" holds messages of long Unicode subjects, which fill several pages
// of the index's heap, with the page holding a middle message's subject damaged on disk (the
// block's CRC no longer matches): the index's rows and its integer and time columns read, that
// page's text does not. The page holds none of the table's header, row index or rows (checked
// here through the PST library).
const std::vector<ULONG> kEngineColumns{PR_ENTRYID, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME};
const std::vector<ULONG> kTargetColumns{PR_ENTRYID, PR_HASATTACH, PR_MESSAGE_SIZE};
const std::vector<ULONG> kSubjectColumns{PR_ENTRYID, PR_SUBJECT_W, PR_MESSAGE_SIZE};

// A store whose folder kFolder holds messages and folder "Other" none, its file damaged on
// disk by the fixture that derives from this one before the service is configured on it.
class PstContentsTableDamageTest : public PstContentsTableTest {
 protected:
  static constexpr const char* kFolder = "Box";

  // Builds _file: kFolder holds `messages` messages of subjects of subjectLength characters.
  void Build(std::size_t messages, std::size_t subjectLength) {
    quarvel::test::FolderSpec box;
    box.name = kFolder;
    for (std::size_t i = 0; i < messages; ++i) {
      quarvel::test::MessageSpec message;
      message.subject = "message " + std::to_string(i) + " " + std::string(subjectLength, static_cast<char>('a' + i % 26));
      // Unicode text, which the index holds (8-bit text it leaves to the message).
      message.props = {PropValue::Unicode(PR_SUBJECT_W, std::u16string(message.subject.begin(), message.subject.end())),
                       PropValue::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note")};
      message.modified = FILETIME{static_cast<DWORD>(1000 + i), 0x01D00000};
      if (i % 3 == 0) message.attachments = {{"a.txt", Bytes(100 + i, 'a')}};
      box.messages.push_back(std::move(message));
    }
    quarvel::test::FolderSpec other;
    other.name = "Other";
    quarvel::test::StoreBuilder builder(quarvel::test::PstFormat::kUnicode);
    builder.Add(box).Add(other);
    _file = TempDir() / "damaged.pst";
    std::string why;
    ASSERT_EQ(builder.Build(_file, &why), S_OK) << why;
  }

  void ConfigureOnFile() { ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(_file)), S_OK); }

  // The index of folder kFolder in the file as it is on disk.
  static pst::Result<pst::TableContext> FolderIndex(pst::PstFile& file) {
    PST_ASSIGN_OR_RETURN(const std::vector<pst::NodeEntry> nodes, file.database().AllNodes());
    for (const pst::NodeEntry& node : nodes) {
      if (pst::TypeOf(node.nid) != pst::NidType::kNormalFolder) continue;
      PST_ASSIGN_OR_RETURN(pst::Folder folder, file.OpenFolder(node.nid));
      if (folder.display_name() == kFolder) return folder.OpenContentsTable();
    }
    return pst::NotFound(std::string("no folder ") + kFolder);
  }

  // _file as it is on disk, and the index of its folder kFolder (read through file).
  void OpenFolderIndex(std::unique_ptr<pst::PstFile>& file, std::optional<pst::TableContext>& index) {
    auto opened = pst::PstFile::Open(_file);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    file = std::move(opened).value();
    auto found = FolderIndex(*file);
    ASSERT_TRUE(found.ok()) << found.status().message();
    index.emplace(std::move(found).value());
  }

  // Every stored copy in _file of a block stored as stored, one byte changed in the middle of
  // its data (its CRC then fails).
  void DamageEveryCopyOf(const pst::Bytes& block) {
    const std::string stored(block.begin(), block.end());
    std::fstream stream(_file, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::size_t copies = 0;
    for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), stored.begin(), stored.end())) != bytes.end();) {
      const std::size_t offset = static_cast<std::size_t>(at - bytes.begin()) + stored.size() / 2;
      stream.seekp(static_cast<std::streamoff>(offset));
      stream.put(static_cast<char>(bytes[offset] ^ 0x5A));
      ++copies;
      at += static_cast<std::ptrdiff_t>(stored.size());
    }
    ASSERT_GT(copies, 0u);
  }

  // The folder named name of store.
  ComPtr<IMAPIFolder> FolderNamed(IMsgStore* store, const std::string& name) {
    ComPtr<IUnknown> root;
    ULONG type = 0;
    EXPECT_EQ(store->OpenEntry(0, nullptr, nullptr, 0, &type, root.Out()), S_OK);
    if (!root) return {};
    ComPtr<IMAPITable> hierarchy;
    EXPECT_EQ(static_cast<IMAPIFolder*>(root.Get())->GetHierarchyTable(CONVENIENT_DEPTH, hierarchy.Out()), S_OK);
    RowSet keep;
    for (const auto& row : AllRows(hierarchy.Get(), {PR_ENTRYID, PR_DISPLAY_NAME_A}, &keep)) {
      if (row[1].Value.lpszA == name) return Open(store, row[0].Value.bin);
    }
    ADD_FAILURE() << "no folder " << name;
    return {};
  }

  // The damaged folder of store, as the provider's folder (*pstFolder).
  ComPtr<IMAPIFolder> DamagedFolder(IMsgStore* store, pst_provider::PstFolder** pstFolder) {
    auto folder = FolderNamed(store, kFolder);
    *pstFolder = dynamic_cast<pst_provider::PstFolder*>(folder.Get());
    EXPECT_NE(*pstFolder, nullptr);
    return folder;
  }

  // A store opened with `flags`, its damaged folder (also as the provider's folder), and a
  // table of that folder's opened messages, the rows a table shows once it has found the
  // damage, with the tags of their values.
  struct Damaged {
    ComPtr<IMsgStore> store;
    ComPtr<IMAPIFolder> folder;
    pst_provider::PstFolder* pstFolder = nullptr;
    std::set<ULONG> tags;
    ComPtr<IMAPITable> expected;
  };
  void OpenDamaged(ULONG flags, Damaged& out) {
    out.store = OpenStore(flags);
    ASSERT_TRUE(out.store);
    out.folder = DamagedFolder(out.store.Get(), &out.pstFolder);
    ASSERT_NE(out.pstFolder, nullptr);
    out.expected = TableOfOpenedMessages(*out.pstFolder, &out.tags);
  }

  // The rows of the folder's index read straight from it, made with context.
  static pst::Result<std::shared_ptr<pst_provider::ContentsIndexRows>> IndexRowsOf(
      pst_provider::PstFolder& folder, const std::shared_ptr<pst_provider::StoreContext>& context) {
    std::lock_guard lock(context->pst->Mutex());
    PST_ASSIGN_OR_RETURN(pst::Folder opened, context->pst->File().OpenFolder(folder.Nid()));
    return pst_provider::ContentsIndexRows::Make(context, opened, false);
  }

  // The file changes (a message added to another folder: a change of the damaged one would
  // rewrite its index) after a table of the damaged folder read its first row with the
  // engine's columns, before any read found the damage: the rows held then are those of the
  // opened messages, for the engine's columns and for `columns`.
  void ExpectATableToldOfAChangeHoldsTheOpenedMessages(const std::vector<ULONG>& columns) {
    Damaged damaged;
    ASSERT_NO_FATAL_FAILURE(OpenDamaged(MDB_WRITE, damaged));
    auto& [store, folder, pstFolder, tags, expected] = damaged;
    ComPtr<IMAPITable> table;
    ASSERT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
    const TagArray engineTags(kEngineColumns);
    ASSERT_EQ(table->SetColumns(engineTags.Get(), 0), S_OK);
    RowSet first;
    ASSERT_EQ(table->QueryRows(1, 0, first.Out()), S_OK);
    ASSERT_EQ(first.Count(), 1u);

    ComPtr<IMessage> added;
    auto other = FolderNamed(store.Get(), "Other");
    ASSERT_TRUE(other);
    ASSERT_EQ(other->CreateMessage(nullptr, 0, added.Out()), S_OK);
    ASSERT_EQ(added->SaveChanges(0), S_OK);
    added.Reset();
    EXPECT_EQ(Rows(table.Get(), kEngineColumns), Rows(expected.Get(), kEngineColumns));
    EXPECT_EQ(Rows(table.Get(), columns), Rows(expected.Get(), columns));
  }

  std::filesystem::path _file;
};

// Folder kFolder's index with one heap page of its subjects damaged.
class PstContentsTableDamagedTextTest : public PstContentsTableDamageTest {
 protected:
  static constexpr std::size_t kMessages = 12;

  void SetUp() override {
    PstContentsTableDamageTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Build(kMessages, 1500));
    ASSERT_NO_FATAL_FAILURE(DamageMiddleSubjectPage());
    ASSERT_NO_FATAL_FAILURE(ConfigureOnFile());
  }

  void DamageMiddleSubjectPage() {
    pst::Bytes stored;
    {
      std::unique_ptr<pst::PstFile> file;
      std::optional<pst::TableContext> index;
      ASSERT_NO_FATAL_FAILURE(OpenFolderIndex(file, index));
      ASSERT_EQ(index->RowCount(), kMessages);
      const pst::ColumnDesc* subject = index->FindColumn(PR_SUBJECT_W);
      ASSERT_NE(subject, nullptr);
      auto row = index->RowView(kMessages / 2);
      ASSERT_TRUE(row.ok());
      const std::uint8_t* cell = row->data() + subject->offset;
      const std::uint32_t hnid = cell[0] | cell[1] << 8 | cell[2] << 16 | static_cast<std::uint32_t>(cell[3]) << 24;
      ASSERT_TRUE(pst::IsHid(hnid));
      const std::uint32_t page = pst::HidPage(hnid);
      ASSERT_GT(page, 0u);
      auto tree = file->database().ReadStoredTree(index->nid());
      ASSERT_TRUE(tree.ok()) << tree.status().message();
      ASSERT_LT(page, tree->root.blocks.size());
      stored = tree->root.blocks[page].data;
    }
    ASSERT_NO_FATAL_FAILURE(DamageEveryCopyOf(stored));
    // The damage is where it should be: the index opens, its rows and the columns held in them
    // check, its subjects fail.
    std::unique_ptr<pst::PstFile> file;
    std::optional<pst::TableContext> index;
    ASSERT_NO_FATAL_FAILURE(OpenFolderIndex(file, index));
    std::vector<pst::ColumnDesc> inRow;
    for (const ULONG tag : {PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_FLAGS}) {
      ASSERT_NE(index->FindColumn(tag), nullptr);
      inRow.push_back(*index->FindColumn(tag));
    }
    EXPECT_TRUE(index->CheckCells(inRow).ok());
    const pst::ColumnDesc subject = *index->FindColumn(PR_SUBJECT_W);
    EXPECT_EQ(index->CheckCells(std::span(&subject, 1)).code(), pst::Code::kCorrupt);
  }
};

// The engine's columns are read from the index; the first read of a subject finds the damage,
// and the rows of the opened messages are shown from then on, for every column set.
TEST_F(PstContentsTableDamagedTextTest, ADamagedSubjectPageLeavesTheEngineColumnsAndShowsTheOpenedMessages) {
  Damaged damaged;
  ASSERT_NO_FATAL_FAILURE(OpenDamaged(0, damaged));
  auto& [store, folder, pstFolder, tags, expected] = damaged;
  const auto engine = Rows(expected.Get(), kEngineColumns);
  ASSERT_EQ(engine.size(), kMessages);

  // The index itself opens: its text is checked only when read.
  auto indexed = IndexRowsOf(*pstFolder, pstFolder->Context());
  ASSERT_TRUE(indexed.ok()) << indexed.status().message();
  indexed.value().reset();

  ComPtr<IMAPITable> table;
  ASSERT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
  EXPECT_EQ(Rows(table.Get(), kEngineColumns), engine);
  EXPECT_EQ(Rows(table.Get(), kTargetColumns), Rows(expected.Get(), kTargetColumns));
  const auto subjects = Rows(table.Get(), kSubjectColumns);
  EXPECT_EQ(subjects, Rows(expected.Get(), kSubjectColumns));
  std::set<std::string> read;
  for (const TableRow& row : subjects) {
    const PropValue* subject = FindProp(row, PR_SUBJECT_W);
    if (subject != nullptr && subject->AsUtf8()) read.insert(subject->AsUtf8()->substr(0, 10));
  }
  ASSERT_EQ(read.size(), kMessages) << "a row without its subject";
  EXPECT_EQ(*read.rbegin(), "message 9 ");
  EXPECT_EQ(Rows(table.Get(), kEngineColumns), engine);

  // A table whose first read takes a whole row, then the engine's columns.
  ComPtr<IMAPITable> full;
  ASSERT_EQ(folder->GetContentsTable(0, full.Out()), S_OK);
  const std::vector<ULONG> every(tags.begin(), tags.end());
  const TagArray all(every);
  ASSERT_EQ(full->SetColumns(all.Get(), 0), S_OK);
  RowSet first;
  ASSERT_EQ(full->QueryRows(1, 0, first.Out()), S_OK);
  ASSERT_EQ(first.Count(), 1u);
  EXPECT_EQ(TableRowFromProps(first[0].lpProps, first[0].cValues), Rows(expected.Get(), every)[0]);
  EXPECT_EQ(Rows(full.Get(), kEngineColumns), engine);
}

// The file changes before any read took a subject: the rows held then are those of the opened
// messages.
TEST_F(PstContentsTableDamagedTextTest, ATableToldOfAChangeHoldsTheOpenedMessages) {
  ExpectATableToldOfAChangeHoldsTheOpenedMessages(kSubjectColumns);
}

// The subjects' check fails once the store's context is gone (every object of the store
// released, the file open or closed): the rows of the messages cannot be made, and every read
// from then on fails with the damage.
TEST_F(PstContentsTableDamagedTextTest, AFailedCheckWithoutTheStoreFailsEveryLaterRead) {
  auto store = OpenStore(0);
  ASSERT_TRUE(store);
  pst_provider::PstFolder* pstFolder = nullptr;
  auto folder = DamagedFolder(store.Get(), &pstFolder);
  ASSERT_NE(pstFolder, nullptr);
  auto context = std::make_shared<pst_provider::StoreContext>(*pstFolder->Context());
  auto made = IndexRowsOf(*pstFolder, context);
  ASSERT_TRUE(made.ok()) << made.status().message();
  const std::shared_ptr<pst_provider::ContentsIndexRows> rows = std::move(made).value();
  context.reset();
  TableRow row;
  EXPECT_EQ(rows->ReadColumns(0, kEngineColumns, &row), S_OK);
  EXPECT_NE(FindProp(row, PR_MESSAGE_SIZE), nullptr);
  EXPECT_EQ(rows->ReadColumns(0, kSubjectColumns, &row), MAPI_E_CORRUPT_STORE);
  EXPECT_EQ(rows->ReadColumns(1, kEngineColumns, &row), MAPI_E_CORRUPT_STORE);
  EXPECT_EQ(rows->ReadRow(0, &row), MAPI_E_CORRUPT_STORE);

  // A table left when the file closes: told then, it finds the damage with no store left.
  ComPtr<IMAPITable> table;
  ASSERT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
  folder.Reset();
  ULONG flags = 0;
  EXPECT_EQ(store->StoreLogoff(&flags), S_OK);
  store.Reset();
  EXPECT_EQ(Provider()->Registry()->OpenCount(), 0u);
  const TagArray engineTags(kEngineColumns);
  ASSERT_EQ(table->SetColumns(engineTags.Get(), 0), S_OK);
  RowSet read;
  EXPECT_EQ(table->QueryRows(1, 0, read.Out()), MAPI_E_CORRUPT_STORE);
}

// Folder kFolder's index with its row matrix's second block damaged (of three or more): the
// index opens and its matrix's shape checks, its first and last rows read, the rows of the
// damaged block do not.
class PstContentsTableDamagedMatrixTest : public PstContentsTableDamageTest {
 protected:
  static constexpr std::size_t kMessages = 300;

  void SetUp() override {
    PstContentsTableDamageTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Build(kMessages, 4));
    ASSERT_NO_FATAL_FAILURE(DamageSecondMatrixBlock());
    ASSERT_NO_FATAL_FAILURE(ConfigureOnFile());
  }

  void DamageSecondMatrixBlock() {
    pst::Bytes stored;
    {
      std::unique_ptr<pst::PstFile> file;
      std::optional<pst::TableContext> index;
      ASSERT_NO_FATAL_FAILURE(OpenFolderIndex(file, index));
      ASSERT_EQ(index->RowCount(), kMessages);
      auto node = file->database().OpenNode(index->nid());
      ASSERT_TRUE(node.ok()) << node.status().message();
      auto heap = pst::Heap::Open(std::shared_ptr<pst::Node>(std::move(node).value()));
      ASSERT_TRUE(heap.ok()) << heap.status().message();
      auto header = heap->Read(heap->user_root());
      ASSERT_TRUE(header.ok()) << header.status().message();
      auto info = pst::TableInfo::DecodeFrom(*header, index->nid());
      ASSERT_TRUE(info.ok()) << info.status().message();
      ASSERT_FALSE(pst::IsHid(info->rows_hnid)) << "the row matrix is a heap item";
      auto tree = file->database().ReadStoredTree(index->nid());
      ASSERT_TRUE(tree.ok()) << tree.status().message();
      const pst::StoredNode* matrix = tree->root.FindSubnode(info->rows_hnid);
      ASSERT_NE(matrix, nullptr);
      ASSERT_GE(matrix->blocks.size(), 3u);
      stored = matrix->blocks[1].data;
    }
    ASSERT_NO_FATAL_FAILURE(DamageEveryCopyOf(stored));
    std::unique_ptr<pst::PstFile> file;
    std::optional<pst::TableContext> index;
    ASSERT_NO_FATAL_FAILURE(OpenFolderIndex(file, index));
    EXPECT_TRUE(index->CheckMatrixShape().ok());
    EXPECT_TRUE(index->RowView(0).ok());
    EXPECT_TRUE(index->RowView(kMessages - 1).ok());
    std::size_t damaged = 0;
    for (std::size_t r = 0; r < kMessages; ++r) {
      const auto row = index->RowView(r);
      if (!row.ok()) {
        EXPECT_EQ(row.status().code(), pst::Code::kCorrupt);
        ++damaged;
      }
    }
    EXPECT_GT(damaged, 0u);
  }
};

// The table opens over the damaged matrix; its first read of a damaged row finds the damage,
// and the rows of the opened messages are shown from then on: every row, in order, for the
// engine's columns (read as plain values), the post-processing's, and column sets read as rows.
TEST_F(PstContentsTableDamagedMatrixTest, ADamagedMatrixBlockOpensAndShowsTheOpenedMessages) {
  Damaged damaged;
  ASSERT_NO_FATAL_FAILURE(OpenDamaged(0, damaged));
  auto& [store, folder, pstFolder, tags, expected] = damaged;

  const std::vector<std::vector<ULONG>> columnSets{kEngineColumns, kTargetColumns, kSubjectColumns,
                                                   std::vector<ULONG>(tags.begin(), tags.end())};
  for (const auto& columns : columnSets) {
    SCOPED_TRACE(columns.size());
    ComPtr<IMAPITable> table;
    ASSERT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
    ULONG count = 0;
    EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, kMessages);
    const auto rows = Rows(table.Get(), columns);
    ASSERT_EQ(rows.size(), kMessages);
    EXPECT_EQ(rows, Rows(expected.Get(), columns));
    // Read again, from the held rows alone.
    EXPECT_EQ(Rows(table.Get(), columns), rows);
  }

  // The source itself: plain values from the index until a read of the damaged block, which
  // leaves the plain way to the held rows for that row and every later one.
  auto made = IndexRowsOf(*pstFolder, pstFolder->Context());
  ASSERT_TRUE(made.ok()) << made.status().message();
  const std::shared_ptr<pst_provider::ContentsIndexRows> source = std::move(made).value();
  const auto engine = Rows(expected.Get(), kEngineColumns);
  std::vector<SPropValue> values(kEngineColumns.size());
  std::size_t plain = 0;
  for (std::size_t r = 0; r < kMessages; ++r) {
    const HRESULT hr = source->ReadPlainColumns(r, kEngineColumns, values.data());
    if (hr == S_OK) {
      ASSERT_EQ(plain, r) << "a plain row after the switch";
      EXPECT_EQ(TableRowFromProps(values.data(), static_cast<ULONG>(values.size())), engine[r]) << r;
      ++plain;
      continue;
    }
    ASSERT_EQ(hr, S_FALSE) << r;
    TableRow row;
    ASSERT_EQ(source->ReadColumns(r, kEngineColumns, &row), S_OK) << r;
    EXPECT_EQ(row.size(), 3u);
    for (const PropValue& value : row) EXPECT_EQ(FindProp(engine[r], value.Tag()) != nullptr, true) << r;
  }
  EXPECT_GT(plain, 0u);
  EXPECT_LT(plain, kMessages);
  TableRow first;
  EXPECT_EQ(source->ReadPlainColumns(0, kEngineColumns, values.data()), S_FALSE);
  ASSERT_EQ(source->ReadColumns(0, kEngineColumns, &first), S_OK);
  EXPECT_NE(FindProp(first, PR_MESSAGE_SIZE), nullptr);
}

// The file changes before any read reached the damaged block: the read of every row finds it,
// and the rows held then are those of the opened messages.
TEST_F(PstContentsTableDamagedMatrixTest, ATableToldOfAChangeHoldsTheOpenedMessages) {
  ExpectATableToldOfAChangeHoldsTheOpenedMessages(kTargetColumns);
}

// Stores of both formats made by the fixture builder, with a subject too long for the index's
// heap, messages with and without attachments, and one without a modification time.
class PstContentsTableFormatTest : public PstContentsTableTest,
                                   public ::testing::WithParamInterface<quarvel::test::PstFormat> {};

TEST_P(PstContentsTableFormatTest, RowsOfABuiltStoreAreThoseOfItsOpenedMessages) {
  const bool unicode = GetParam() == quarvel::test::PstFormat::kUnicode;
  quarvel::test::FolderSpec box;
  box.name = "Box";
  for (int i = 0; i < 12; ++i) {
    quarvel::test::MessageSpec message;
    message.subject = i == 3 ? std::string(5000, 's') : "message " + std::to_string(i);
    message.body = "body " + std::to_string(i);
    message.recipients = {{"Ann", "ann@example.com"}};
    if (i % 3 == 0) message.attachments = {{"a.txt", Bytes(100 + i, 'a')}};
    if (i != 5) message.modified = FILETIME{static_cast<DWORD>(1000 + i), 0x01D00000};
    message.props = {PropValue::String8(PROP_TAG(PT_STRING8, 0x0C1A), "Sender " + std::to_string(i % 4))};
    box.messages.push_back(message);
  }
  quarvel::test::FolderSpec empty;
  empty.name = "Empty";
  box.subfolders.push_back(empty);
  quarvel::test::StoreBuilder builder(GetParam());
  builder.Add(box);
  const auto file = TempDir() / "built.pst";
  std::string why;
  ASSERT_EQ(builder.Build(file, &why), S_OK) << why;
  ASSERT_EQ(Configure(CreateService(unicode ? "MSUPST MS" : "MSPST MS"), WindowsPath(file)), S_OK);
  auto store = OpenStore(0);
  ASSERT_TRUE(store);
  EXPECT_EQ(CompareEveryFolder(store.Get()), 12u);
}

INSTANTIATE_TEST_SUITE_P(Formats, PstContentsTableFormatTest,
                         ::testing::Values(quarvel::test::PstFormat::kAnsi, quarvel::test::PstFormat::kUnicode),
                         [](const auto& info) {
                           return std::string(info.param == quarvel::test::PstFormat::kUnicode ? "Unicode" : "Ansi");
                         });

// The completion hook of the core table: called once per row, only for rows read whose
// column set names a tag they lack, and for every row before a sort or a restriction.
TEST(RowCompleterTest, CompletesOnlyTheRowsReadThatLackAColumn) {
  std::vector<TableRow> rows;
  for (LONG i = 0; i < 4; ++i) rows.push_back({PropValue::Long(PR_MESSAGE_SIZE, i)});
  std::vector<int> calls(4, 0);
  auto complete = [&calls](std::size_t index, TableRow& row) {
    ++calls[index];
    pst_provider::PutProp(row, PropValue::Long(PR_MESSAGE_FLAGS, static_cast<LONG>(10 + index)));
  };
  auto table = CreateTable(rows, {PR_MESSAGE_SIZE}, complete);
  EXPECT_EQ(Rows(table.Get(), {PR_MESSAGE_SIZE}).size(), 4u);
  EXPECT_EQ(calls, (std::vector<int>{0, 0, 0, 0}));
  const TagArray both{PR_MESSAGE_SIZE, PR_MESSAGE_FLAGS};
  ASSERT_EQ(table->SetColumns(both.Get(), 0), S_OK);
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 1, nullptr), S_OK);
  RowSet two;
  ASSERT_EQ(table->QueryRows(2, 0, two.Out()), S_OK);
  ASSERT_EQ(two.Count(), 2u);
  EXPECT_EQ(two[1].lpProps[1].Value.l, 12);
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 1, 0}));
  SSortOrderSet byFlags{1, 0, 0, {{PR_MESSAGE_FLAGS, TABLE_SORT_DESCEND}}};
  const auto sorted = Rows(table.Get(), {PR_MESSAGE_SIZE, PR_MESSAGE_FLAGS}, &byFlags);
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 1, 1}));
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0][0], PropValue::Long(PR_MESSAGE_SIZE, 3));
  // A completer that adds nothing: the row keeps reading MAPI_E_NOT_FOUND and is not asked again.
  int plain = 0;
  auto none = CreateTable(rows, {PR_MESSAGE_SIZE}, [&plain](std::size_t, TableRow&) { ++plain; });
  Rows(none.Get(), {PR_MESSAGE_SIZE, PR_SUBJECT_W});
  const auto again = Rows(none.Get(), {PR_MESSAGE_SIZE, PR_SUBJECT_W});
  EXPECT_EQ(plain, 4);
  EXPECT_EQ(again[0][1], PropValue::Error(PR_SUBJECT_W, MAPI_E_NOT_FOUND));
}

}  // namespace
}  // namespace mapi::test
