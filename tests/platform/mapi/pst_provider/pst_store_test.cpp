// Reading a PST store through MAPI: enron.pst opened through a profile and a logon, walked
// through hierarchy and contents tables; messages, recipients and attachments; identifiers;
// access; one open file per file.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "pst/ltp/text.h"
#include "pst/messaging/pst_file.h"
#include "pst_service_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace mapi::test {
namespace {

// Fixture that gives a test its own copy of enron.pst, configured as the profile's first service,
// plus helpers that open objects by entry id, read one binary property and count messages down a
// folder tree. A test that configures further services reaches them by their position after this
// one, as the second argument of OpenStore.
class PstStoreTest : public PstServiceTest {
 protected:
  // The base SetUp has to run first, because creating and configuring a service below relies on
  // what it prepares. A failed ASSERT here stops the test body from running at all.
  void SetUp() override {
    PstServiceTest::SetUp();
    // A copy: stores opened with MDB_WRITE may change it.
    _file = quarvel::test::CopyInto(quarvel::test::EnronPst(), TempDir(), "enron.pst");
    ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(_file)), S_OK);
  }

  // Path of the private copy, kept so that a test can hand the same file to an outside tool after
  // changing it.
  std::filesystem::path _file;

  // Opens an entry and returns it as T. The cast is unchecked, so the caller must name the
  // interface that fits the id; the type parameter reports what was really opened. An empty id
  // opens the root folder. On failure the test is marked failed and a null pointer comes back, so
  // assert on the result before using it where that can happen.
  template <class T>
  ComPtr<T> Open(IMsgStore* store, const Bytes& entryId, ULONG flags = 0, ULONG* type = nullptr) {
    ComPtr<IUnknown> unk;
    ULONG objType = 0;
    // LPENTRYID points to non-const memory, so the const argument is copied first.
    Bytes id = entryId;
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which does not compile in a
    // function that returns a pointer.
    EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, flags,
                               &objType, unk.Out()),
              S_OK);
    if (type != nullptr) *type = objType;
    // Detach hands the reference held by unk over to the returned pointer, so unk no longer
    // releases it when it goes out of scope.
    return ComPtr<T>(static_cast<T*>(unk.Detach()));
  }

  // Reads one PT_BINARY property as bytes. A failed read gives an empty vector, so a missing
  // property and a zero-length one look the same to the caller.
  static Bytes BinaryProp(IMAPIProp* object, ULONG tag) {
    Buffer<SPropValue> value;
    if (HrGetOneProp(object, tag, value.Out()) != S_OK) return {};
    return BytesOf(*value);
  }

  // Walks the subtree of folder: "parent/child" -> message count, from the tables alone.
  void Walk(IMsgStore* store, IMAPIFolder* folder, const std::string& path, std::map<std::string, ULONG>* counts) {
    // Recursive: each call stores the count of its own folder under path, then descends into the
    // children. An ASSERT that fails here ends this level only, and the caller goes on with its
    // next row.
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
    ULONG messages = 0;
    // Counting the rows of the contents table, and not reading PR_CONTENT_COUNT, gives the check
    // after the recursion a second source to compare with.
    ASSERT_EQ(contents->GetRowCount(0, &messages), S_OK);
    (*counts)[path] = messages;
    ComPtr<IMAPITable> hierarchy;
    ASSERT_EQ(folder->GetHierarchyTable(0, hierarchy.Out()), S_OK);
    // Strings and binaries in a row are plain pointers. The RowSet is declared outside the loop so
    // that the memory behind them lasts as long as the rows are used.
    RowSet keep;
    for (const auto& row : AllRows(hierarchy.Get(), {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_CONTENT_COUNT, PR_SUBFOLDERS}, &keep)) {
      // A column without a value comes back with type PT_ERROR in its tag and an error code in its
      // value. Comparing the whole tag first keeps the code below from reading that code as a
      // pointer.
      ASSERT_EQ(row[0].ulPropTag, PR_ENTRYID);
      ASSERT_EQ(row[1].ulPropTag, PR_DISPLAY_NAME_A);
      auto child = Open<IMAPIFolder>(store, BytesOf(row[0]));
      ASSERT_TRUE(child);
      const std::string childPath = path + "/" + row[1].Value.lpszA;
      // Must come before the count check: this call fills counts[childPath]. Without it,
      // operator[] would create the entry with 0 and the comparison would be against that.
      Walk(store, child.Get(), childPath, counts);
      // The count the parent's hierarchy row announces must equal the rows found in the child's
      // own contents table, for example 47 for Personal.
      EXPECT_EQ(static_cast<ULONG>(row[2].Value.l), (*counts)[childPath]) << childPath;
      // Checks that the column is present; its value is not compared.
      EXPECT_EQ(row[3].ulPropTag, PR_SUBFOLDERS);
    }
  }
};

// Compares the complete tree under the top folder with a fixed map, so a missing folder, an extra
// one or a wrong count fails. The counts add up to 1 + 14 + 7 + 2 + 47 = 71.
TEST_F(PstStoreTest, EnronTreeAndItsSeventyOneMessages) {
  auto store = OpenStore(0);
  ASSERT_TRUE(store);
  auto top = Open<IMAPIFolder>(store.Get(), BinaryProp(store.Get(), PR_IPM_SUBTREE_ENTRYID));
  ASSERT_TRUE(top);
  std::map<std::string, ULONG> counts;
  // The top folder gets the empty path, so its children's keys begin with a slash.
  Walk(store.Get(), top.Get(), "", &counts);
  const std::map<std::string, ULONG> expected = {
      {"", 0},
      {"/Deleted Items", 0},
      {"/lokay-m", 0},
      {"/lokay-m/MLOKAY (Non-Privileged)", 1},
      {"/lokay-m/MLOKAY (Non-Privileged)/TW-Commercial Group", 14},
      {"/lokay-m/MLOKAY (Non-Privileged)/Systems", 7},
      {"/lokay-m/MLOKAY (Non-Privileged)/Sent Items", 2},
      {"/lokay-m/MLOKAY (Non-Privileged)/Personal", 47},
  };
  EXPECT_EQ(counts, expected);

  // The root holds the top folder, the search root and the spam search folder.
  auto root = Open<IMAPIFolder>(store.Get(), {});
  ASSERT_TRUE(root);
  ComPtr<IMAPITable> hierarchy;
  ASSERT_EQ(root->GetHierarchyTable(0, hierarchy.Out()), S_OK);
  RowSet keep;
  std::set<std::string> names;
  for (const auto& row : AllRows(hierarchy.Get(), {PR_DISPLAY_NAME_A}, &keep)) names.insert(row[0].Value.lpszA);
  // Compared as a set: the order of the rows in the hierarchy table does not matter here.
  EXPECT_EQ(names, (std::set<std::string>{"Top of Personal Folders", "Search Root", "SPAM Search Folder 2"}));
}

// With CONVENIENT_DEPTH one table lists the descendants at every level. PR_DEPTH counts from the
// folder that was asked: its direct children have 1, and the top folder itself has no row. Keying
// by display name works because no name occurs twice in this tree.
TEST_F(PstStoreTest, ConvenientDepthListsTheSubtreeWithDepths) {
  auto store = OpenStore(0);
  auto top = Open<IMAPIFolder>(store.Get(), BinaryProp(store.Get(), PR_IPM_SUBTREE_ENTRYID));
  ComPtr<IMAPITable> table;
  ASSERT_EQ(top->GetHierarchyTable(CONVENIENT_DEPTH, table.Out()), S_OK);
  RowSet keep;
  std::map<std::string, LONG> depths;
  for (const auto& row : AllRows(table.Get(), {PR_DISPLAY_NAME_A, PR_DEPTH}, &keep)) depths[row[0].Value.lpszA] = row[1].Value.l;
  EXPECT_EQ(depths, (std::map<std::string, LONG>{{"Deleted Items", 1},
                                                 {"lokay-m", 1},
                                                 {"MLOKAY (Non-Privileged)", 2},
                                                 {"TW-Commercial Group", 3},
                                                 {"Systems", 3},
                                                 {"Sent Items", 3},
                                                 {"Personal", 3}}));
}

TEST_F(PstStoreTest, StorePropertiesAndIdentifiers) {
  auto store = OpenStore(0);
  ASSERT_TRUE(store);
  EXPECT_EQ(BinaryProp(store.Get(), PR_MDB_PROVIDER), Bytes(MSPST_UID_PROVIDER.ab, MSPST_UID_PROVIDER.ab + 16));
  const Bytes recordKey = BinaryProp(store.Get(), PR_RECORD_KEY);
  // The size is asserted because the entry id check below compares a 16-byte slice with this key.
  ASSERT_EQ(recordKey.size(), 16u);
  Buffer<SPropValue> name;
  ASSERT_EQ(HrGetOneProp(store.Get(), PR_DISPLAY_NAME_A, name.Out()), S_OK);
  EXPECT_STRNE(name->Value.lpszA, "");

  // Folder identifiers: 24 bytes, flags 0, the store's record key, the node id.
  const Bytes topId = BinaryProp(store.Get(), PR_IPM_SUBTREE_ENTRYID);
  ASSERT_EQ(topId.size(), 24u);
  // The 24 bytes split into 4 of flags, 16 of record key and 4 of node id, so the key is the range
  // from 4 up to but not including 20.
  EXPECT_EQ(Bytes(topId.begin() + 4, topId.begin() + 20), recordKey);
  ULONG type = 0;
  auto top = Open<IMAPIFolder>(store.Get(), topId, 0, &type);
  EXPECT_EQ(type, static_cast<ULONG>(MAPI_FOLDER));
  // Round trip: the folder reports the same id it was opened with.
  EXPECT_EQ(BinaryProp(top.Get(), PR_ENTRYID), topId);
  EXPECT_EQ(BinaryProp(top.Get(), PR_STORE_ENTRYID), BinaryProp(store.Get(), PR_ENTRYID));

  // The root folder is its own parent; the top folder's parent is the root.
  auto root = Open<IMAPIFolder>(store.Get(), {});
  const Bytes rootId = BinaryProp(root.Get(), PR_ENTRYID);
  EXPECT_EQ(BinaryProp(root.Get(), PR_PARENT_ENTRYID), rootId);
  EXPECT_EQ(BinaryProp(top.Get(), PR_PARENT_ENTRYID), rootId);

  // The two calls expect opposite answers and share this variable. It starts as FALSE and holds
  // TRUE after the first call, so a call that left it untouched would fail its check.
  ULONG same = FALSE;
  Bytes a = rootId;
  Bytes b = topId;
  // Size 0 with a null pointer stands for the root folder, so it must compare equal to the root's
  // explicit 24-byte id.
  ASSERT_EQ(store->CompareEntryIDs(24, reinterpret_cast<LPENTRYID>(a.data()), 0, nullptr, 0, &same), S_OK);
  EXPECT_EQ(same, static_cast<ULONG>(TRUE));
  ASSERT_EQ(store->CompareEntryIDs(24, reinterpret_cast<LPENTRYID>(a.data()), 24, reinterpret_cast<LPENTRYID>(b.data()), 0, &same), S_OK);
  EXPECT_EQ(same, static_cast<ULONG>(FALSE));
}

// Separates two kinds of refusal: an id of the wrong shape is invalid, while a well-formed one
// that leads to nothing in this store is not found.
TEST_F(PstStoreTest, BadEntryIdentifiersAreRefused) {
  auto store = OpenStore(0);
  Bytes otherStore = BinaryProp(store.Get(), PR_IPM_SUBTREE_ENTRYID);
  // Byte 10 lies inside the record key, bytes 4 to 19, so the id keeps its shape but names a
  // different store.
  otherStore[10] ^= 0xFF;
  Bytes missingNode = BinaryProp(store.Get(), PR_IPM_SUBTREE_ENTRYID);
  // The node id starts at byte 20. Overwriting its first two bytes leaves the record key matching
  // but points at a node this file does not have.
  missingNode[20] = 0xE2;
  missingNode[21] = 0xFF;
  struct Case {
    Bytes id;
    HRESULT expect;
  };
  // The first case is ten bytes long where a folder id has 24.
  const std::vector<Case> cases = {{Bytes(10, 1), MAPI_E_INVALID_ENTRYID},
                                   {otherStore, MAPI_E_NOT_FOUND},
                                   {missingNode, MAPI_E_NOT_FOUND}};
  for (const Case& c : cases) {
    Bytes id = c.id;
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0,
                               &type, unk.Out()),
              c.expect);
    // A refused call must leave the output pointer empty, so that a caller has nothing to release.
    EXPECT_FALSE(unk);
  }
}

// Reads each message in the folders below the top one through MAPI and compares its attachments
// with what the library's own PstFile reader returns for the same entry id.
TEST_F(PstStoreTest, ContentsColumnsMessagesAndAttachments) {
  auto store = OpenStore(0);
  // This second reader opens the sample itself while the store works on the copy. Entry ids from
  // the store can be used with it further down because the copy carries the same record key and
  // node ids.
  const auto enron = pst::PstFile::Open(quarvel::test::EnronPst());
  ASSERT_TRUE(enron.ok()) << enron.status().message();
  auto top = Open<IMAPIFolder>(store.Get(), BinaryProp(store.Get(), PR_IPM_SUBTREE_ENTRYID));
  ComPtr<IMAPITable> folders;
  // The listing leaves out the top folder itself. That folder holds no messages, so the total of
  // 71 at the end is still complete.
  ASSERT_EQ(top->GetHierarchyTable(CONVENIENT_DEPTH, folders.Out()), S_OK);
  RowSet folderRows;
  std::size_t messages = 0;
  std::size_t attachments = 0;
  for (const auto& folderRow : AllRows(folders.Get(), {PR_ENTRYID}, &folderRows)) {
    auto folder = Open<IMAPIFolder>(store.Get(), BytesOf(folderRow[0]));
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
    RowSet rows;
    for (const auto& row : AllRows(contents.Get(), {PR_ENTRYID, PR_MESSAGE_SIZE, PR_HASATTACH, PR_SUBJECT_W,
                                                    PR_SUBJECT_A, PR_LAST_MODIFICATION_TIME},
                                   &rows)) {
      ++messages;
      ASSERT_EQ(row[0].ulPropTag, PR_ENTRYID);
      // The size is checked before the id is used to open the message. Message ids have the same
      // 24-byte length as folder ids.
      ASSERT_EQ(row[0].Value.bin.cb, 24u);
      EXPECT_EQ(row[1].ulPropTag, PR_MESSAGE_SIZE);
      EXPECT_GT(row[1].Value.l, 0);
      // Asserted, since the value of this column is compared with the attachment table later in
      // the loop.
      ASSERT_EQ(row[2].ulPropTag, PR_HASATTACH);
      EXPECT_EQ(row[5].ulPropTag, PR_LAST_MODIFICATION_TIME);
      // The same subject as UTF-16 and as UTF-8.
      ASSERT_EQ(row[3].ulPropTag, PR_SUBJECT_W);
      ASSERT_EQ(row[4].ulPropTag, PR_SUBJECT_A);
      EXPECT_EQ(Utf16ToUtf8(row[3].Value.lpszW), std::string(row[4].Value.lpszA));

      auto message = Open<IMessage>(store.Get(), BytesOf(row[0]));
      ASSERT_TRUE(message);
      // The parent id stored for the message must lead back to the folder whose contents table
      // listed it.
      EXPECT_EQ(BinaryProp(message.Get(), PR_PARENT_ENTRYID), BytesOf(folderRow[0]));
      ComPtr<IMAPITable> recipients;
      ASSERT_EQ(message->GetRecipientTable(0, recipients.Out()), S_OK);
      RowSet recipientRows;
      // Only the presence of the row id and the recipient type is checked. A message without
      // recipients passes with no iterations.
      for (const auto& recipient : AllRows(recipients.Get(), {PR_ROWID, PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W}, &recipientRows)) {
        EXPECT_EQ(recipient[0].ulPropTag, PR_ROWID);
        EXPECT_EQ(recipient[1].ulPropTag, PR_RECIPIENT_TYPE);
      }

      ComPtr<IMAPITable> table;
      ASSERT_EQ(message->GetAttachmentTable(0, table.Out()), S_OK);
      RowSet attachRows;
      const auto attachList = AllRows(table.Get(), {PR_ATTACH_NUM, PR_ATTACH_METHOD}, &attachRows);
      // The flag in the contents row and the attachment table come by different routes and must
      // agree: set if and only if the table has rows.
      EXPECT_EQ(row[2].Value.b != 0, !attachList.empty());
      auto pstMessage = enron.value()->OpenMessage(pst::Bytes(BytesOf(row[0])));
      ASSERT_TRUE(pstMessage.ok());
      const auto pstIds = pstMessage->AttachmentIds();
      ASSERT_TRUE(pstIds.ok());
      // Equal sizes are a precondition of the loop below, which pairs the two lists by index.
      ASSERT_EQ(pstIds->size(), attachList.size());
      for (std::size_t i = 0; i < attachList.size(); ++i) {
        ++attachments;
        ComPtr<IAttach> attach;
        // Opened by the PR_ATTACH_NUM of its row and not by the loop index, as a client would do
        // it.
        ASSERT_EQ(message->OpenAttach(static_cast<ULONG>(attachList[i][0].Value.l), nullptr, 0, attach.Out()), S_OK);
        auto pstAttach = pstMessage->OpenAttachment((*pstIds)[i]);
        ASSERT_TRUE(pstAttach.ok());
        auto data = pstAttach->Data();
        if (!data.ok()) continue;  // an attachment without binary data
        EXPECT_EQ(BinaryProp(attach.Get(), PR_ATTACH_DATA_BIN), Bytes(data->ReadAll().value()));
      }
      ComPtr<IAttach> none;
      // In a stored message the numbers run from 0, so the size of the list is the first unused
      // number. With two attachments, 0 and 1 open and 2 is not found; with none, 0 is already
      // refused.
      EXPECT_EQ(message->OpenAttach(static_cast<ULONG>(attachList.size()), nullptr, 0, none.Out()), MAPI_E_NOT_FOUND);
    }
  }
  EXPECT_EQ(messages, 71u);
  // Guards against the attachment loop passing without having compared anything.
  EXPECT_GT(attachments, 0u);
}

// Asks the store for its complete name map, looks the names up again and expects the same ids in
// the same order.
TEST_F(PstStoreTest, NamedPropertiesRoundTripThroughTheNameMap) {
  auto store = OpenStore(0);
  LPSPropTagArray tags = nullptr;
  ULONG count = 0;
  Buffer<LPMAPINAMEID> names;
  // A null tag array asks for the names of all mapped ids. The store then allocates the array of
  // tags itself and returns it through tags.
  ASSERT_EQ(store->GetNamesFromIDs(&tags, nullptr, 0, &count, names.Out()), S_OK);
  // Takes ownership of the array the store allocated, so that it is freed even when a later ASSERT
  // leaves the test.
  Buffer<SPropTagArray> allTags(tags);
  ASSERT_GT(count, 0u);
  ASSERT_EQ(allTags->cValues, count);
  Buffer<SPropTagArray> ids;
  // With flags 0 this is a pure lookup, which a store opened without write access allows.
  ASSERT_EQ(store->GetIDsFromNames(count, names.Get(), 0, ids.Out()), S_OK);
  ASSERT_EQ(ids->cValues, count);
  for (ULONG i = 0; i < count; ++i) {
    // Only the id halves are compared, because a name maps to an id and says nothing about the
    // value's type.
    EXPECT_EQ(PROP_ID(ids->aulPropTag[i]), PROP_ID(allTags->aulPropTag[i]));
    // MAPI reserves ids from 0x8000 upwards for named properties.
    EXPECT_GE(PROP_ID(ids->aulPropTag[i]), 0x8000u);
  }

  // A name the store never mapped: an error entry, and mapping it is a change.
  GUID set{0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  char16_t text[] = u"NotInThisStore";
  MAPINAMEID unknown{};
  unknown.lpguid = &set;
  unknown.ulKind = MNID_STRING;
  unknown.Kind.lpwstrName = text;
  LPMAPINAMEID list[] = {&unknown};
  // One unknown name does not fail the call: it succeeds with a warning, and the entry for that
  // name has type PT_ERROR.
  ASSERT_EQ(store->GetIDsFromNames(1, list, 0, ids.Out()), MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(PROP_TYPE(ids->aulPropTag[0]), PT_ERROR);
  // MAPI_CREATE would add the name to the map, and this store was opened without MDB_WRITE.
  EXPECT_EQ(store->GetIDsFromNames(1, list, MAPI_CREATE, ids.Out()), MAPI_E_NO_ACCESS);
}

// Every message of a store: subject, body and attachment bytes, as text to compare.
std::multiset<std::string> Contents(IMsgStore* store, bool ansiText) {
  // A multiset ignores the order of messages and the folder they are in but still counts equal
  // ones. That lets a tree be compared with a copy that has everything in one folder.
  std::multiset<std::string> out;
  Buffer<SPropValue> topId;
  EXPECT_EQ(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, topId.Out()), S_OK);
  std::vector<Bytes> folders = {Bytes(topId->Value.bin.lpb, topId->Value.bin.lpb + topId->Value.bin.cb)};
  // Breadth-first walk: the vector is the work list and grows while it is being read. The loop
  // uses an index because push_back may reallocate and would invalidate iterators.
  for (std::size_t f = 0; f < folders.size(); ++f) {
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    Bytes id = folders[f];
    EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0, &type,
                               unk.Out()),
              S_OK);
    // A borrowed pointer: unk keeps the reference, so folder is valid until the end of this
    // iteration.
    auto* folder = static_cast<IMAPIFolder*>(unk.Get());
    ComPtr<IMAPITable> hierarchy;
    EXPECT_EQ(folder->GetHierarchyTable(0, hierarchy.Out()), S_OK);
    RowSet children;
    for (const auto& row : AllRows(hierarchy.Get(), {PR_ENTRYID}, &children)) folders.push_back(BytesOf(row[0]));
    ComPtr<IMAPITable> contents;
    EXPECT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
    RowSet rows;
    for (const auto& row : AllRows(contents.Get(), {PR_ENTRYID}, &rows)) {
      ComPtr<IUnknown> m;
      Bytes mid = BytesOf(row[0]);
      EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(mid.size()), reinterpret_cast<LPENTRYID>(mid.data()), nullptr, 0,
                                 &type, m.Out()),
                S_OK);
      auto* message = static_cast<IMessage*>(m.Get());
      std::string text;
      for (const ULONG tag : {PR_SUBJECT_A, PR_BODY_A}) {
        Buffer<SPropValue> value;
        // An absent subject or body becomes an empty string, so absent and empty compare as equal.
        std::string piece = HrGetOneProp(message, tag, value.Out()) == S_OK ? value->Value.lpszA : "";
        // 8-bit files hold windows-1252: compare with what that code page keeps.
        if (ansiText) piece = pst::CodePageToUtf8(pst::Utf8ToWindows1252(piece), 1252);
        // The bar marks the end of each piece, so that subject "ab" with body "c" differs from
        // subject "a" with body "bc".
        text += piece + "|";
      }
      ComPtr<IMAPITable> attachments;
      EXPECT_EQ(message->GetAttachmentTable(0, attachments.Out()), S_OK);
      RowSet attachRows;
      for (const auto& a : AllRows(attachments.Get(), {PR_ATTACH_NUM}, &attachRows)) {
        ComPtr<IAttach> attach;
        EXPECT_EQ(message->OpenAttach(a[0].Value.ul, nullptr, 0, attach.Out()), S_OK);
        Buffer<SPropValue> data;
        // An attachment without binary data adds nothing to the text.
        if (HrGetOneProp(attach.Get(), PR_ATTACH_DATA_BIN, data.Out()) == S_OK) {
          // Built with an explicit length, because attachment data may contain zero bytes.
          text += std::string(reinterpret_cast<const char*>(data->Value.bin.lpb), data->Value.bin.cb) + "|";
        }
      }
      out.insert(text);
    }
  }
  return out;
}

// Copies the messages of the source tree into a new Unicode store and a new ANSI store, reopens
// each and compares the contents, then lets outside tools count what they find.
TEST_F(PstStoreTest, CopyMessagesCopiesEveryMessageIntoNewStores) {
  const auto dir = TempDir();
  const std::vector<std::pair<const char*, std::filesystem::path>> targets = {{"MSUPST MS", dir / "unicode.pst"},
                                                                             {"MSPST MS", dir / "ansi.pst"}};
  // The fixture's enron.pst is service 0, so these two become 1 and 2. That is why the stores
  // below are opened with t + 1.
  for (const auto& [kind, path] : targets) ASSERT_EQ(Configure(CreateService(kind), WindowsPath(path)), S_OK);
  auto source = OpenStore(0);
  // Taken before anything is copied, so it describes the source in its initial state.
  const auto expected = Contents(source.Get(), false);
  ASSERT_EQ(expected.size(), 71u);
  auto top = Open<IMAPIFolder>(source.Get(), BinaryProp(source.Get(), PR_IPM_SUBTREE_ENTRYID));
  ComPtr<IMAPITable> folders;
  ASSERT_EQ(top->GetHierarchyTable(CONVENIENT_DEPTH, folders.Out()), S_OK);
  RowSet folderRows;
  const auto tree = AllRows(folders.Get(), {PR_ENTRYID}, &folderRows);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    SCOPED_TRACE(targets[t].first);
    auto target = OpenStore(MDB_WRITE, t + 1);
    // Everything goes into the target's top folder, so the source's folder structure is not
    // rebuilt.
    auto destination = Open<IMAPIFolder>(target.Get(), BinaryProp(target.Get(), PR_IPM_SUBTREE_ENTRYID));
    for (const auto& folderRow : tree) {
      auto folder = Open<IMAPIFolder>(source.Get(), BytesOf(folderRow[0]));
      ComPtr<IMAPITable> contents;
      ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
      RowSet rows;
      std::vector<SBinary> ids;
      // This copies the SBinary and not the bytes it points to. The rows must stay alive until
      // CopyMessages has returned.
      for (const auto& row : AllRows(contents.Get(), {PR_ENTRYID}, &rows)) ids.push_back(row[0].Value.bin);
      // Some folders, such as Deleted Items, have no messages. For them the list has zero entries,
      // and the copy must still return S_OK.
      ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
      ASSERT_EQ(folder->CopyMessages(&list, nullptr, destination.Get(), 0, nullptr, 0), S_OK);
    }
    // Folder and store are both released, since either one would keep the file open. The
    // comparison then works on what was written and not on state left in memory.
    destination.Reset();
    target.Reset();
    auto reread = OpenStore(0, t + 1);
    const bool ansi = std::string(targets[t].first) == "MSPST MS";
    // For the ANSI target the source text is put through the same windows-1252 conversion, so
    // characters that code page cannot hold do not count as differences.
    EXPECT_EQ(Contents(reread.Get(), ansi), ansi ? Contents(source.Get(), true) : expected);
    // Released before the outside tools read the file.
    reread.Reset();
    // Independent readers take the copy: readpst, and pffexport finds the 71 messages and the
    // 70 attachment files it finds in enron.pst.
    ExportCounts counts;
    // An ASSERT that fails inside the helper only leaves the helper. This wrapper ends the test as
    // well, so the counts are not compared half filled.
    ASSERT_NO_FATAL_FAILURE(ReadWithIndependentTools(targets[t].second, TempDir(), &counts));
    EXPECT_EQ(counts.messages, 71u);
    EXPECT_EQ(counts.attachmentFiles, 70u);
  }
}

// Goes through the changing calls on a folder and store opened without write access and expects a
// refusal from each, then checks how a second logon fares while the file is held for reading.
TEST_F(PstStoreTest, ChangesNeedWriteAccess) {
  auto store = OpenStore(0);
  auto top = Open<IMAPIFolder>(store.Get(), BinaryProp(store.Get(), PR_IPM_SUBTREE_ENTRYID));
  SPropValue value{};
  value.ulPropTag = PR_PSTPLUGIN;
  value.Value.l = 1;
  EXPECT_EQ(top->SetProps(1, &value, nullptr), MAPI_E_NO_ACCESS);
  Buffer<MAPIERROR> error;
  // The error text belongs to the object whose call failed, so it is asked of top and before
  // another call on it fails.
  ASSERT_EQ(top->GetLastError(MAPI_E_NO_ACCESS, 0, error.Out()), S_OK);
  EXPECT_NE(std::string(error->lpszError).find("without write access"), std::string::npos) << error->lpszError;
  const TagArray tags{PR_PSTPLUGIN};
  EXPECT_EQ(top->DeleteProps(tags.Get(), nullptr), MAPI_E_NO_ACCESS);
  ComPtr<IMAPIFolder> created;
  EXPECT_EQ(top->CreateFolder(FOLDER_GENERIC, "New", nullptr, nullptr, OPEN_IF_EXISTS, created.Out()), MAPI_E_NO_ACCESS);
  ComPtr<IMessage> message;
  EXPECT_EQ(top->CreateMessage(nullptr, 0, message.Out()), MAPI_E_NO_ACCESS);
  EXPECT_EQ(store->SetProps(1, &value, nullptr), MAPI_E_NO_ACCESS);
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  // Size 0 names the root folder. Asking for MAPI_MODIFY alone is refused, while adding
  // MAPI_BEST_ACCESS in the next call accepts a read-only folder.
  EXPECT_EQ(store->OpenEntry(0, nullptr, nullptr, MAPI_MODIFY, &type, unk.Out()), MAPI_E_NO_ACCESS);
  EXPECT_EQ(store->OpenEntry(0, nullptr, nullptr, MAPI_MODIFY | MAPI_BEST_ACCESS, &type, unk.Out()), S_OK);
  // The file is held for reading: a store asking for MDB_WRITE alone is refused, one that
  // settles for the best access gets a read-only store.
  ComPtr<IMsgStore> writer;
  // A new session takes the place of the fixture's. The variable store still holds the file for
  // reading, which is what the busy result below depends on.
  ASSERT_EQ(MAPILogonEx(0, "Pst", "", MAPI_EXTENDED | MAPI_NEW_SESSION, _session.Out()), S_OK);
  Bytes id = BinaryProp(store.Get(), PR_ENTRYID);
  EXPECT_EQ(_session->OpenMsgStore(0, static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                                   MDB_WRITE, writer.Out()),
            MAPI_E_BUSY);
  ASSERT_EQ(_session->OpenMsgStore(0, static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                                   MDB_WRITE | MAPI_BEST_ACCESS, writer.Out()),
            S_OK);
  auto readOnlyTop = Open<IMAPIFolder>(writer.Get(), BinaryProp(writer.Get(), PR_IPM_SUBTREE_ENTRYID));
  // The open call returned S_OK, so a refused change is what shows that the store it gave is
  // read-only.
  EXPECT_EQ(readOnlyTop->SetProps(1, &value, nullptr), MAPI_E_NO_ACCESS);
  ULONG logoffFlags = 0;
  EXPECT_EQ(store->StoreLogoff(&logoffFlags), S_OK);
}

// Changes a folder and the store in an inner block, lets go of everything, then opens the file
// again to see which changes were kept.
TEST_F(PstStoreTest, FolderPropertiesAndNewFoldersPersist) {
  // Declared outside the block because the second half finds the same folder by this id after
  // reopening.
  Bytes topId;
  {
    auto store = OpenStore(MDB_WRITE);
    auto top = Open<IMAPIFolder>(store.Get(), BinaryProp(store.Get(), PR_IPM_SUBTREE_ENTRYID), MAPI_MODIFY);
    std::string date = "2024-05-01";
    SPropValue values[3] = {};
    values[0].ulPropTag = PR_PSTPLUGIN;
    values[0].Value.l = 3;
    values[1].ulPropTag = PR_HOLLIN_LASTDATE;
    values[1].Value.lpszA = date.data();
    values[2].ulPropTag = PR_CONTENT_COUNT;  // computed: a problem, not a failure
    values[2].Value.l = 99;
    Buffer<SPropProblemArray> problems;
    // Two of the three values are accepted. The call still returns S_OK and reports
    // PR_CONTENT_COUNT as the single entry in the problem array.
    EXPECT_EQ(top->SetProps(3, values, problems.Out()), S_OK);
    ASSERT_TRUE(problems);
    ASSERT_EQ(problems->cProblem, 1u);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
    Buffer<SPropValue> read;
    ASSERT_EQ(HrGetOneProp(top.Get(), PR_PSTPLUGIN, read.Out()), S_OK);  // visible at once
    EXPECT_EQ(read->Value.l, 3);

    ComPtr<IMAPIFolder> made;
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, "Archive", "old mail", nullptr, 0, made.Out()), S_OK);
    EXPECT_EQ(BinaryProp(made.Get(), PR_PARENT_ENTRYID), BinaryProp(top.Get(), PR_ENTRYID));
    ComPtr<IMAPIFolder> again;
    // Folder names are compared without regard to case, so "archive" collides with the existing
    // "Archive".
    EXPECT_EQ(top->CreateFolder(FOLDER_GENERIC, "archive", nullptr, nullptr, 0, again.Out()), MAPI_E_COLLISION);
    // With OPEN_IF_EXISTS the same clash opens the existing folder, which the next check proves by
    // comparing entry ids.
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, "ARCHIVE", nullptr, nullptr, OPEN_IF_EXISTS, again.Out()), S_OK);
    EXPECT_EQ(BinaryProp(again.Get(), PR_ENTRYID), BinaryProp(made.Get(), PR_ENTRYID));
    const TagArray gone{PR_HOLLIN_LASTDATE};
    // Removes the date that was set above, so the reopened file must not have it.
    EXPECT_EQ(top->DeleteProps(gone.Get(), nullptr), S_OK);
    EXPECT_EQ(top->SaveChanges(0), S_OK);
    topId = BinaryProp(top.Get(), PR_ENTRYID);
    std::string renamed = "Renamed store";
    SPropValue name{};
    name.ulPropTag = PR_DISPLAY_NAME_A;
    name.Value.lpszA = renamed.data();
    EXPECT_EQ(store->SetProps(1, &name, nullptr), S_OK);
  }
  // Everything released: the file is read again from disk.
  EXPECT_EQ(Provider()->Registry()->OpenCount(), 0u);
  auto store = OpenStore(0);
  auto top = Open<IMAPIFolder>(store.Get(), topId);
  Buffer<SPropValue> read;
  ASSERT_EQ(HrGetOneProp(store.Get(), PR_DISPLAY_NAME_A, read.Out()), S_OK);
  EXPECT_STREQ(read->Value.lpszA, "Renamed store");
  ASSERT_EQ(HrGetOneProp(top.Get(), PR_PSTPLUGIN, read.Out()), S_OK);
  EXPECT_EQ(read->Value.l, 3);
  // The property was set and deleted before the file was closed; finding it here would mean the
  // deletion was not stored.
  EXPECT_EQ(HrGetOneProp(top.Get(), PR_HOLLIN_LASTDATE, read.Out()), MAPI_E_NOT_FOUND);
  ComPtr<IMAPITable> hierarchy;
  ASSERT_EQ(top->GetHierarchyTable(0, hierarchy.Out()), S_OK);
  RowSet rows;
  std::set<std::string> names;
  for (const auto& row : AllRows(hierarchy.Get(), {PR_DISPLAY_NAME_A, PR_COMMENT_A}, &rows)) {
    names.insert(row[0].Value.lpszA);
    if (std::string(row[0].Value.lpszA) == "Archive") {
      ASSERT_EQ(row[1].ulPropTag, PR_COMMENT_A);
      EXPECT_STREQ(row[1].Value.lpszA, "old mail");
    }
  }
  // One new folder and not three: the attempts with other spellings added nothing, and the first
  // spelling is the one kept.
  EXPECT_EQ(names, (std::set<std::string>{"Deleted Items", "lokay-m", "Archive"}));
  // An independent reader still reads the changed file.
  const auto out = TempDir();
  // The quotes keep paths with spaces in one piece for the shell. readpst must be on the path, and
  // an exit status of 0 is the whole check, as its output is discarded.
  EXPECT_EQ(std::system(("readpst -q -o '" + out.string() + "' '" + _file.string() + "' > /dev/null 2>&1").c_str()), 0);
}

// Edits one stored message in four steps, with a new subject, an attachment removed, a recipient
// added and a save, then reads it back through a second store.
TEST_F(PstStoreTest, StoredMessagesChangeInPlace) {
  // The first message with attachments, changed through a store opened for writing.
  auto store = OpenStore(MDB_WRITE);
  auto top = Open<IMAPIFolder>(store.Get(), BinaryProp(store.Get(), PR_IPM_SUBTREE_ENTRYID));
  ComPtr<IMAPITable> folders;
  ASSERT_EQ(top->GetHierarchyTable(CONVENIENT_DEPTH, folders.Out()), S_OK);
  RowSet folderRows;
  Bytes messageId;
  ULONG attachments = 0;
  for (const auto& folderRow : AllRows(folders.Get(), {PR_ENTRYID}, &folderRows)) {
    auto folder = Open<IMAPIFolder>(store.Get(), BytesOf(folderRow[0]));
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
    RowSet rows;
    for (const auto& row : AllRows(contents.Get(), {PR_ENTRYID, PR_HASATTACH}, &rows)) {
      // The empty check makes the first match stick; later messages with attachments do not
      // replace it.
      if (messageId.empty() && row[1].ulPropTag == PR_HASATTACH && row[1].Value.b != 0) messageId = BytesOf(row[0]);
    }
  }
  ASSERT_FALSE(messageId.empty());
  {
    auto message = Open<IMessage>(store.Get(), messageId, MAPI_MODIFY);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(message->GetAttachmentTable(0, table.Out()), S_OK);
    ASSERT_EQ(table->GetRowCount(0, &attachments), S_OK);
    // At least one is needed, both for the deletion and for the expected attachments - 1 at the
    // end.
    ASSERT_GT(attachments, 0u);
    std::string subject = "Changed subject";
    SPropValue value{};
    value.ulPropTag = PR_SUBJECT_A;
    value.Value.lpszA = subject.data();
    EXPECT_EQ(message->SetProps(1, &value, nullptr), S_OK);
    EXPECT_EQ(message->DeleteAttach(0, 0, nullptr, 0), S_OK);
    // Number 0 stays unused after the deletion: the remaining attachments are not renumbered to
    // fill the gap, even when there are several.
    EXPECT_EQ(message->DeleteAttach(0, 0, nullptr, 0), MAPI_E_NOT_FOUND);
    std::string name = "Added Person";
    SPropValue recipient[2] = {};
    recipient[0].ulPropTag = PR_DISPLAY_NAME_A;
    recipient[0].Value.lpszA = name.data();
    recipient[1].ulPropTag = PR_RECIPIENT_TYPE;
    recipient[1].Value.l = 2;
    Buffer<ADRLIST> list = Buffer<ADRLIST>::Allocate(static_cast<ULONG>(CbNewADRLIST(1)));
    list->cEntries = 1;
    // One entry with two properties. It points at the local array, which therefore has to live
    // until ModifyRecipients returns.
    list->aEntries[0] = {0, 2, recipient};
    // MODRECIP_ADD appends to the recipients already there instead of replacing them.
    EXPECT_EQ(message->ModifyRecipients(MODRECIP_ADD, list.Get()), S_OK);
    // Changes to a message are held in the open object until this call; releasing it unsaved would
    // discard them.
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  }
  store.Reset();
  top.Reset();
  auto reread = OpenStore(0);
  auto message = Open<IMessage>(reread.Get(), messageId);
  Buffer<SPropValue> subject;
  ASSERT_EQ(HrGetOneProp(message.Get(), PR_SUBJECT_A, subject.Out()), S_OK);
  EXPECT_STREQ(subject->Value.lpszA, "Changed subject");
  ComPtr<IMAPITable> table;
  ASSERT_EQ(message->GetAttachmentTable(0, table.Out()), S_OK);
  ULONG left = 0;
  ASSERT_EQ(table->GetRowCount(0, &left), S_OK);
  EXPECT_EQ(left, attachments - 1);
  ComPtr<IMAPITable> recipients;
  ASSERT_EQ(message->GetRecipientTable(0, recipients.Out()), S_OK);
  RowSet rows;
  bool found = false;
  for (const auto& row : AllRows(recipients.Get(), {PR_DISPLAY_NAME_A, PR_RECIPIENT_TYPE}, &rows)) {
    // Searches the whole table, so the test does not depend on where the new recipient was placed.
    found = found || (std::string(row[0].Value.lpszA) == "Added Person" && row[1].Value.l == 2);
  }
  EXPECT_TRUE(found);
}

// Four stores on the same file each count the messages from a thread of their own. A wrong total
// in any slot shows that the shared file was not read correctly under concurrent use.
TEST_F(PstStoreTest, StoresOnOneFileAreReadFromSeveralThreads) {
  std::vector<ComPtr<IMsgStore>> stores;
  for (int i = 0; i < 4; ++i) stores.push_back(OpenStore(0));
  // Sized before the first thread starts and never resized after that. Each thread adds to its own
  // element, so no lock is needed.
  std::vector<std::size_t> found(stores.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < stores.size(); ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      IMsgStore* store = stores[t].Get();
      Buffer<SPropValue> top;
      // Errors inside a thread just end it. Its count then stays below 71, and the check after the
      // join reports the failure.
      if (HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, top.Out()) != S_OK) return;
      ComPtr<IUnknown> unk;
      ULONG type = 0;
      if (store->OpenEntry(top->Value.bin.cb, reinterpret_cast<LPENTRYID>(top->Value.bin.lpb), nullptr, 0, &type,
                           unk.Out()) != S_OK) {
        return;
      }
      ComPtr<IMAPITable> folders;
      if (static_cast<IMAPIFolder*>(unk.Get())->GetHierarchyTable(CONVENIENT_DEPTH, folders.Out()) != S_OK) return;
      const TagArray columns{PR_ENTRYID};
      RowSet rows;
      if (HrQueryAllRows(folders.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()) != S_OK) return;
      for (ULONG i = 0; i < rows.Count(); ++i) {
        // Refers to memory owned by rows, which stays in scope for the whole loop.
        const SBinary& id = rows[i].lpProps[0].Value.bin;
        ComPtr<IUnknown> folder;
        if (store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, &type, folder.Out()) != S_OK) return;
        ComPtr<IMAPITable> contents;
        if (static_cast<IMAPIFolder*>(folder.Get())->GetContentsTable(0, contents.Out()) != S_OK) return;
        ULONG count = 0;
        if (contents->GetRowCount(0, &count) != S_OK) return;
        found[t] += count;
      }
    });
  }
  // All threads must have finished before found is read.
  for (auto& thread : threads) thread.join();
  for (const std::size_t count : found) EXPECT_EQ(count, 71u);
}

// Follows the registry's count of open files through the life of two stores and a folder. The
// count is of files and not of stores, and the file is closed when the last object that uses it is
// released.
TEST_F(PstStoreTest, OneOpenFilePerFileWhileAnyObjectHoldsIt) {
  auto registry = Provider()->Registry();
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->OpenCount(), 0u);  // Configure let the file go
  auto first = OpenStore(MDB_WRITE);
  auto second = OpenStore(0);  // a reader shares the file held for writing
  EXPECT_EQ(registry->OpenCount(), 1u);
  // Opened through the second store, so it keeps the file in use after both store pointers are
  // gone.
  auto root = Open<IMAPIFolder>(second.Get(), {});
  first.Reset();
  second.Reset();
  EXPECT_EQ(registry->OpenCount(), 1u);  // the folder keeps it open
  root.Reset();
  EXPECT_EQ(registry->OpenCount(), 0u);
}

}  // namespace
}  // namespace mapi::test
