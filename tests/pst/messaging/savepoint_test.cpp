// Grouped commits and savepoints of the messaging writer on a real node database: thousands of
// messages committed in groups give the folder's table, counts and hierarchy row right;
// undoing to a savepoint in the middle of a group (or a change failing half-way) leaves the
// earlier messages, folders, tables and counts of the group as they were.
#include <gtest/gtest.h>

#include "pst/messaging/property_bag.h"
#include "pst/messaging/property_ids.h"
#include "pst/messaging/pst_file.h"
#include "pst/messaging/pst_writer.h"
#include "pst/messaging/store_check.h"
#include "pst/messaging/stored_value.h"
#include "pst/ndb/check.h"
#include "pst/ndb/file.h"
#include "tests/pst/messaging/borrowed_database.h"

namespace pst {
namespace {

using test::Borrowed;

using namespace pst::prop_type;

// A file in memory whose writes fail, once armed, from the n-th on.
class FailingFile : public MemoryFile {
 public:
  FailingFile() : MemoryFile(Bytes{}) {}
  Status Write(std::uint64_t offset, const Bytes& data) override {
    if (_left != 0 && --_left == 0) {
      _left = 1;
      return Status(Code::kIoError, "injected write failure");
    }
    return MemoryFile::Write(offset, data);
  }
  void FailFrom(std::uint64_t n) { _left = n; }  // 0: never

 private:
  std::uint64_t _left = 0;
};

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

MessageInput Mail(const std::string& subject, bool read) {
  MessageInput m;
  m.properties = {TextProp(tags::PR_SUBJECT, subject), TextProp(tags::PR_MESSAGE_CLASS, "IPM.Note"),
                  Int32Prop(tags::PR_MESSAGE_FLAGS, read ? 1 : 0)};
  m.recipients.push_back({TextProp(tags::PR_DISPLAY_NAME, "To " + subject), Int32Prop(tags::PR_RECIPIENT_TYPE, 1)});
  return m;
}

// What a folder should show: its messages in table order with their subjects, and its unread
// count.
struct Expected {
  std::vector<Nid> messages;
  std::vector<std::string> subjects;
  int unread = 0;
};

// Folder `folder` of `file` lists exactly `e` in its contents table, its counts say so, and
// its row in its parent's hierarchy table carries the same counts.
void ExpectFolder(PstFile& file, Nid parent, Nid folder, const Expected& e, const std::string& where) {
  auto f = file.OpenFolder(folder);
  ASSERT_TRUE(f.ok()) << where << ": " << f.status().message();
  EXPECT_EQ(*f->MessageIds(), e.messages) << where;
  auto table = f->OpenContentsTable();
  ASSERT_TRUE(table.ok()) << where;
  ASSERT_EQ(table->RowCount(), e.messages.size()) << where;
  for (std::size_t r = 0; r < table->RowCount(); ++r) {
    auto values = table->RowValues(*table->ReadRow(r));
    ASSERT_TRUE(values.ok()) << where;
    EXPECT_EQ(TextOf(*values, PropIdOf(tags::PR_SUBJECT)), e.subjects[r]) << where << ": row " << r;
  }
  const int count = static_cast<int>(e.messages.size());
  EXPECT_EQ(Int32Of(f->properties(), PropIdOf(tags::PR_CONTENT_COUNT)), count) << where;
  EXPECT_EQ(Int32Of(f->properties(), PropIdOf(tags::PR_CONTENT_UNREAD)), e.unread) << where;
  auto hierarchy = file.OpenFolder(parent)->OpenHierarchyTable();
  ASSERT_TRUE(hierarchy.ok()) << where;
  auto row = hierarchy->FindRow(folder);
  ASSERT_TRUE(row.ok()) << where << ": no hierarchy row";
  auto values = hierarchy->RowValues(*hierarchy->ReadRow(*row));
  EXPECT_EQ(Int32Of(*values, PropIdOf(tags::PR_CONTENT_COUNT)), count) << where;
  EXPECT_EQ(Int32Of(*values, PropIdOf(tags::PR_CONTENT_UNREAD)), e.unread) << where;
}

class GroupedCommitsTest : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    auto file = std::make_unique<FailingFile>();
    _file = file.get();
    auto db = NodeWriter::Create(std::move(file), GetParam());
    ASSERT_TRUE(db.ok()) << db.status().message();
    auto writer = PstWriter::CreateOn(std::move(db).value());
    ASSERT_TRUE(writer.ok()) << writer.status().message();
    _w = std::move(writer).value();
    auto reader = PstFile::Open(std::make_unique<Borrowed>(_w->database()));
    ASSERT_TRUE(reader.ok()) << reader.status().message();
    _reader = std::move(reader).value();
  }

  // The committed file, read on its own: both checks pass.
  std::unique_ptr<PstFile> Committed() {
    MemoryFile image(_file->data());
    const CheckReport r = CheckNodeDatabase(image);
    EXPECT_TRUE(r.problems.empty()) << Lines(r.problems);
    auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(_file->data()));
    EXPECT_TRUE(db.ok()) << db.status().message();
    if (!db.ok()) return nullptr;
    EXPECT_EQ(Lines(CheckStore(**db)), "");
    auto file = PstFile::Open(std::move(db).value());
    EXPECT_TRUE(file.ok()) << file.status().message();
    return file.ok() ? std::move(file).value() : nullptr;
  }

  Nid Add(Nid folder, Expected& e, const std::string& subject, bool read) {
    auto m = _w->CreateMessage(folder, Mail(subject, read));
    EXPECT_TRUE(m.ok()) << m.status().message();
    if (!m.ok()) return 0;
    e.messages.push_back(*m);
    e.subjects.push_back(subject);
    e.unread += read ? 0 : 1;
    return *m;
  }

  FailingFile* _file = nullptr;
  std::unique_ptr<PstWriter> _w;
  std::unique_ptr<PstFile> _reader;  // reads through the writer
};

TEST_P(GroupedCommitsTest, ThousandsOfMessagesCommittedInGroupsGiveTheRightTable) {
  constexpr int kMessages = 3000;
  constexpr int kGroup = 500;
  const Nid folder = *_w->CreateFolder(_w->top_folder(), "Inbox", "IPF.Note");
  Expected e;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_NE(Add(folder, e, "message " + std::to_string(i), i % 3 == 0), 0u);
    if ((i + 1) % kGroup == 0) {
      ASSERT_TRUE(_w->Commit().ok());
    }
    // Mid-group, reads through the writer see every message so far.
    if (i == kGroup + kGroup / 2) ExpectFolder(*_reader, _w->top_folder(), folder, e, "mid-group");
  }
  auto file = Committed();
  ASSERT_TRUE(file);
  ExpectFolder(*file, _w->top_folder(), folder, e, "committed");
}

// A group: messages and a folder made and a message changed (A), a savepoint, more of each
// (B, read through the writer, which writes the tables read), undone, then C, one Commit.
TEST_P(GroupedCommitsTest, UndoingToASavepointKeepsTheGroupBeforeIt) {
  const Nid inbox = *_w->CreateFolder(_w->top_folder(), "Inbox");
  Expected in;
  const Nid first = Add(inbox, in, "first", false);
  ASSERT_TRUE(_w->Commit().ok());
  // A.
  Add(inbox, in, "a1", true);
  Add(inbox, in, "a2", false);
  ASSERT_TRUE(_w->SetMessageProperties(first, {TextProp(tags::PR_SUBJECT, "first, edited")}).ok());
  in.subjects[0] = "first, edited";
  const Nid archive = *_w->CreateFolder(_w->top_folder(), "Archive");
  Expected ar;
  Add(archive, ar, "kept", false);
  const auto sp = _w->Savepoint();
  ASSERT_TRUE(sp.ok()) << sp.status().message();
  // B.
  Expected in_b = in;
  Add(inbox, in_b, "b1", false);
  ASSERT_TRUE(_w->SetMessageProperties(first, {TextProp(tags::PR_SUBJECT, "undone"), Int32Prop(tags::PR_MESSAGE_FLAGS, 1)}).ok());
  in_b.subjects[0] = "undone";
  in_b.unread -= 1;
  ExpectFolder(*_reader, _w->top_folder(), inbox, in_b, "inside B");
  Add(inbox, in_b, "b2", true);
  const Nid dropped = *_w->CreateFolder(archive, "Dropped");
  Expected dr;
  Add(dropped, dr, "in a dropped folder", false);
  // A table changed before the savepoint and only written (by this read) after it.
  ExpectFolder(*_reader, _w->top_folder(), archive, ar, "archive inside B");
  ASSERT_TRUE(_w->SetFolderProperties(archive, {TextProp(tags::PR_DISPLAY_NAME, "Renamed")}).ok());
  ASSERT_TRUE(_w->RollbackToSavepoint(*sp).ok());
  ExpectFolder(*_reader, _w->top_folder(), inbox, in, "after the undo");
  EXPECT_EQ(_w->database().FindNode(dropped).status().code(), Code::kNotFound);
  // C.
  Add(inbox, in, "c1", false);
  ASSERT_TRUE(_w->ReleaseSavepoint(*sp).ok());
  ASSERT_TRUE(_w->Commit().ok());
  auto file = Committed();
  ASSERT_TRUE(file);
  ExpectFolder(*file, _w->top_folder(), inbox, in, "inbox");
  ExpectFolder(*file, _w->top_folder(), archive, ar, "archive");
  EXPECT_EQ(file->OpenFolder(archive)->display_name(), "Archive");
  EXPECT_TRUE(file->OpenFolder(archive)->SubfolderIds()->empty());
  // No node of the undone folder (its tables included) is left.
  const auto all = file->database().AllNodes();
  ASSERT_TRUE(all.ok());
  for (const NodeEntry& n : all.value()) EXPECT_NE(n.nid >> 5, dropped >> 5) << "node " << n.nid;
}

// A large contents table rewritten after appends, an edited row and an undone write: the
// blocks it keeps from its earlier version hold exactly the rows that did not change.
TEST_P(GroupedCommitsTest, ALargeTableKeepsOnlyTheBlocksOfUnchangedRows) {
  const Nid folder = *_w->CreateFolder(_w->top_folder(), "Inbox", "IPF.Note");
  Expected e;
  std::vector<Nid> ids;
  for (int i = 0; i < 400; ++i) ids.push_back(Add(folder, e, "m" + std::to_string(i), i % 2 == 0));
  ASSERT_TRUE(_w->Commit().ok());
  // Written inside a savepoint (by a read), then undone: the node is back to the commit.
  auto sp = _w->Savepoint();
  ASSERT_TRUE(sp.ok());
  Expected undone = e;
  for (int i = 0; i < 150; ++i) Add(folder, undone, "undone " + std::to_string(i), false);
  ExpectFolder(*_reader, _w->top_folder(), folder, undone, "inside the savepoint");
  ASSERT_TRUE(_w->SetMessageProperties(ids[3], {TextProp(tags::PR_SUBJECT, "undone edit")}).ok());
  ASSERT_TRUE(_w->RollbackToSavepoint(*sp).ok());
  ASSERT_TRUE(_w->ReleaseSavepoint(*sp).ok());
  for (int i = 0; i < 120; ++i) Add(folder, e, "after " + std::to_string(i), true);
  ASSERT_TRUE(_w->Commit().ok());
  ExpectFolder(*Committed(), _w->top_folder(), folder, e, "after the undo");
  // An edited row in the middle: the rows before it keep their blocks, the rest are written.
  ASSERT_TRUE(_w->SetMessageProperties(ids[250], {TextProp(tags::PR_SUBJECT, "edited, a longer subject than before")}).ok());
  e.subjects[250] = "edited, a longer subject than before";
  for (int i = 0; i < 30; ++i) Add(folder, e, "last " + std::to_string(i), false);
  ASSERT_TRUE(_w->Commit().ok());
  ExpectFolder(*Committed(), _w->top_folder(), folder, e, "after the edit");
  ExpectFolder(*_reader, _w->top_folder(), folder, e, "through the writer");
}

// A change that fails half-way (the disk fails under it) is undone by itself; the earlier
// changes of the transaction stay and commit.
TEST_P(GroupedCommitsTest, AChangeThatFailsHalfWayLeavesTheEarlierOnes) {
  const Nid inbox = *_w->CreateFolder(_w->top_folder(), "Inbox");
  ASSERT_TRUE(_w->Commit().ok());
  Expected in;
  Add(inbox, in, "one", false);
  Add(inbox, in, "two", true);
  for (std::uint64_t fail = 1; fail <= 3; ++fail) {
    _file->FailFrom(fail);
    MessageInput big = Mail("failed", false);
    big.attachments.push_back({{BinaryProp(tags::PR_ATTACH_DATA, Bytes(3 * 8192, 7))}, nullptr});
    EXPECT_EQ(_w->CreateMessage(inbox, big).status().code(), Code::kIoError) << fail;
    _file->FailFrom(0);
  }
  ExpectFolder(*_reader, _w->top_folder(), inbox, in, "after the failures");
  Add(inbox, in, "three", false);
  ASSERT_TRUE(_w->Commit().ok());
  auto file = Committed();
  ASSERT_TRUE(file);
  ExpectFolder(*file, _w->top_folder(), inbox, in, "committed");
}

// The bytes of property `tag` of folder `folder` of `file`; empty when it has none.
Bytes FolderValue(PstFile& file, Nid folder, PropTag tag) {
  auto f = file.OpenFolder(folder);
  EXPECT_TRUE(f.ok()) << f.status().message();
  if (!f.ok()) return {};
  for (const PcRecord& record : f->properties().records()) {
    if (record.tag() != tag) continue;
    auto value = f->properties().Load(record);
    EXPECT_TRUE(value.ok()) << value.status().message();
    return value.ok() ? *value->ReadAll() : Bytes{};
  }
  return {};
}

// 200 KiB that differ from `seed` to seed: a value kept in a subnode of many blocks.
Bytes LargeValue(std::uint8_t seed) {
  Bytes value(200 * 1024);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return value;
}

// A folder's large binary value (a backup's key list) is left in the file between changes:
// counting new messages, undoing to a savepoint and committing keep it, and a value set again
// is compared with the one in the file.
TEST_P(GroupedCommitsTest, AFolderKeepsALargeValueLeftInTheFile) {
  constexpr PropTag kList = MakeTag(0x700D, kBinary);
  const Nid inbox = *_w->CreateFolder(_w->top_folder(), "Inbox");
  const Bytes first = LargeValue(1);
  Bytes second = LargeValue(2);
  second.resize(second.size() - 32);
  ASSERT_TRUE(_w->SetFolderProperties(inbox, {BinaryProp(kList, first)}).ok());
  Expected in;
  Add(inbox, in, "one", false);
  {
    // Written to the node (by this read) under a savepoint that is then undone: the value set
    // before the savepoint stays the folder's.
    const auto before = _w->Savepoint();
    ASSERT_TRUE(before.ok()) << before.status().message();
    EXPECT_EQ(FolderValue(*_reader, inbox, kList), first);
    ASSERT_TRUE(_w->RollbackToSavepoint(*before).ok());
    ASSERT_TRUE(_w->ReleaseSavepoint(*before).ok());
  }
  ASSERT_TRUE(_w->Commit().ok());
  EXPECT_EQ(FolderValue(*Committed(), inbox, kList), first);
  EXPECT_TRUE(*_w->FolderHoldsValue(inbox, kList, first));
  EXPECT_FALSE(*_w->FolderHoldsValue(inbox, kList, second));
  EXPECT_FALSE(*_w->FolderHoldsValue(inbox, MakeTag(0x700E, kBinary), first));
  // Counted messages write the folder again, with the value read from the file.
  Add(inbox, in, "two", true);
  ASSERT_TRUE(_w->SetFolderProperties(inbox, {BinaryProp(kList, first)}).ok());  // unchanged
  ASSERT_TRUE(_w->Commit().ok());
  {
    auto file = Committed();
    ASSERT_TRUE(file);
    ExpectFolder(*file, _w->top_folder(), inbox, in, "counted");
    EXPECT_EQ(FolderValue(*file, inbox, kList), first);
  }
  // A new value written to the node under a savepoint and undone: the earlier one is back.
  const auto sp = _w->Savepoint();
  ASSERT_TRUE(sp.ok()) << sp.status().message();
  ASSERT_TRUE(_w->SetFolderProperties(inbox, {BinaryProp(kList, second)}).ok());
  EXPECT_EQ(FolderValue(*_reader, inbox, kList), second);
  ASSERT_TRUE(_w->RollbackToSavepoint(*sp).ok());
  ASSERT_TRUE(_w->ReleaseSavepoint(*sp).ok());
  EXPECT_EQ(FolderValue(*_reader, inbox, kList), first);
  Add(inbox, in, "three", false);
  ASSERT_TRUE(_w->Commit().ok());
  {
    auto file = Committed();
    ASSERT_TRUE(file);
    ExpectFolder(*file, _w->top_folder(), inbox, in, "undone");
    EXPECT_EQ(FolderValue(*file, inbox, kList), first);
  }
  // Replaced, then removed.
  ASSERT_TRUE(_w->SetFolderProperties(inbox, {BinaryProp(kList, second)}).ok());
  ASSERT_TRUE(_w->Commit().ok());
  EXPECT_EQ(FolderValue(*Committed(), inbox, kList), second);
  EXPECT_TRUE(*_w->FolderHoldsValue(inbox, kList, second));
  ASSERT_TRUE(_w->SetFolderProperties(inbox, {}, {PropIdOf(kList)}).ok());
  Add(inbox, in, "four", true);
  ASSERT_TRUE(_w->Commit().ok());
  auto file = Committed();
  ASSERT_TRUE(file);
  ExpectFolder(*file, _w->top_folder(), inbox, in, "removed");
  EXPECT_TRUE(FolderValue(*file, inbox, kList).empty());
  EXPECT_FALSE(*_w->FolderHoldsValue(inbox, kList, second));
}

INSTANTIATE_TEST_SUITE_P(Formats, GroupedCommitsTest, ::testing::Values(Format::kUnicode, Format::kAnsi));

}  // namespace
}  // namespace pst
