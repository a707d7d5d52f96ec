// PstWriter::AddStoredMessage: a message read as stored from one file becomes a message of a
// folder of another, listed in its contents table with the values of its properties, counted
// (unread by its flags), read back whole; a failed or undone one changes nothing.
#include <gtest/gtest.h>

#include "pst/messaging/property_ids.h"
#include "pst/messaging/pst_file.h"
#include "pst/messaging/pst_writer.h"
#include "pst/messaging/stored_value.h"
#include "pst/ndb/check.h"
#include "pst/ndb/stored_node.h"
#include "tests/support/temp_home.h"

namespace pst::test {
namespace {

std::int32_t Int32Of(PropertyContext& pc, PropTag tag) {
  auto value = pc.Get(PropIdOf(tag));
  if (!value.ok()) return -1;
  auto bytes = value->ReadAll();
  return bytes.ok() && bytes->size() == 4 ? static_cast<std::int32_t>((*bytes)[0] | (*bytes)[1] << 8) : -1;
}

TEST(StoredMessageTest, AMessageCopiedAsStoredIsListedCountedAndReadBack) {
  const auto dir = quarvel::test::MakeTempDir();
  std::vector<StoredTree> trees;
  {
    auto source = PstWriter::Create(dir / "source.pst", Format::kUnicode);
    ASSERT_TRUE(source.ok());
    for (const std::int32_t flags : {0, 1}) {  // unread, read
      MessageInput input;
      input.properties = {TextProp(tags::PR_SUBJECT, flags ? "read" : "unread"),
                          TextProp(tags::PR_BODY, std::string(30000, flags ? 'r' : 'u')),
                          Int32Prop(tags::PR_MESSAGE_FLAGS, flags)};
      input.recipients.push_back({TextProp(tags::PR_DISPLAY_NAME, "A"), Int32Prop(tags::PR_RECIPIENT_TYPE, 1)});
      auto nid = (*source)->CreateMessage((*source)->top_folder(), input);
      ASSERT_TRUE(nid.ok());
      auto tree = (*source)->database().ReadStoredTree(*nid);
      ASSERT_TRUE(tree.ok()) << tree.status().message();
      trees.push_back(std::move(tree).value());
    }
    ASSERT_TRUE((*source)->Commit().ok());
  }
  const auto path = dir / "target.pst";
  {
    auto target = PstWriter::Create(path, Format::kUnicode);
    ASSERT_TRUE(target.ok());
    PstWriter& w = **target;
    // Not a folder: refused, nothing changes.
    EXPECT_EQ(w.AddStoredMessage(kNidMessageStore, trees[0]).status().code(), Code::kInvalidArgument);
    for (const StoredTree& tree : trees) ASSERT_TRUE(w.AddStoredMessage(w.top_folder(), tree).ok());
    // Undone to a savepoint: the message, its row and its count go.
    auto mark = w.Savepoint();
    ASSERT_TRUE(mark.ok());
    ASSERT_TRUE(w.AddStoredMessage(w.top_folder(), trees[0]).ok());
    ASSERT_TRUE(w.RollbackToSavepoint(*mark).ok());
    ASSERT_TRUE(w.ReleaseSavepoint(*mark).ok());
    ASSERT_TRUE(w.Commit().ok());
  }
  const CheckReport report = CheckNodeDatabaseFile(path);
  EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems.front());
  auto file = PstFile::Open(path);
  ASSERT_TRUE(file.ok());
  auto top = (*file)->TopFolder();
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->content_count(), 2);
  EXPECT_EQ(Int32Of(top->properties(), tags::PR_CONTENT_UNREAD), 1);
  auto ids = top->MessageIds();
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 2u);
  auto table = top->OpenContentsTable();
  ASSERT_TRUE(table.ok());
  for (std::size_t m = 0; m < 2; ++m) {
    auto message = (*file)->OpenMessage((*ids)[m]);
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(message->subject(), m == 0 ? "unread" : "read");
    EXPECT_EQ(message->body(), std::string(30000, m == 0 ? 'u' : 'r'));
    auto recipients = message->Recipients();
    ASSERT_TRUE(recipients.ok());
    ASSERT_EQ(recipients->size(), 1u);
    EXPECT_EQ((*recipients)[0].display_name(), "A");
    // The contents table row holds the message's subject.
    auto row = table->ReadRow(m);
    ASSERT_TRUE(row.ok());
    auto values = table->RowValues(*row);
    ASSERT_TRUE(values.ok());
    bool subject = false;
    for (const PropertyValue& v : *values) {
      if (v.id() != PropIdOf(tags::PR_SUBJECT)) continue;
      subject = true;
      auto bytes = v.ReadAll();
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(bytes->size(), m == 0 ? 12u : 8u);  // UTF-16 of "unread", "read"
    }
    EXPECT_TRUE(subject);
  }
}

}  // namespace
}  // namespace pst::test
