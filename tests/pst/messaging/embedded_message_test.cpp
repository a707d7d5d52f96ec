// Messages built in memory: attachments by value and embedded messages nested two deep, and a
// damaged attachment reference.
#include <gtest/gtest.h>

#include "pst/ltp/le.h"
#include "pst/messaging/message.h"
#include "pst/messaging/property_ids.h"
#include "tests/pst/ltp/memory_node.h"

namespace pst::test {
namespace {

using namespace pst::prop_type;

// Builds message nodes in memory and opens them directly with Message::OpenNode, without a file or
// node database. MessageNode nests one message inside an attachment of another, and the tests
// follow the chain from message to attachment ids, attachment and embedded message. The same two
// node ids recur at each level, which works because a subnode id has to be unique only within its
// owner.
constexpr Nid kAttachmentNid = 0x8025;
constexpr Nid kEmbeddedNid = 0x200061;  // the subnode holding an embedded message

std::shared_ptr<MemoryNode> AttachmentTable(const std::vector<Nid>& attachments) {
  TestTable t;
  t.columns = {{tags::PR_LTP_ROW_ID, 0, 4, 0}};
  for (const Nid a : attachments) {
    t.rows.push_back({U32(a)});
    t.row_ids.push_back(a);
  }
  auto node = MakeTableContext(kNidAttachmentTable, t);
  return node;
}

// A message with subject `subject`; when `inner` is given, one attachment embedding it.
std::shared_ptr<MemoryNode> MessageNode(Nid nid, const char* subject, std::shared_ptr<MemoryNode> inner) {
  auto message = MakePropertyContext(nid, {{PropIdOf(tags::PR_SUBJECT), kUnicode, Utf16(subject)},
                                           {PropIdOf(tags::PR_MESSAGE_CLASS), kUnicode, Utf16("IPM.Note")}});
  // Without an inner message there is no attachment table at all, and AttachmentIds then gives an
  // empty list, not an error.
  if (inner) {
    // The object value is two words, the subnode id and a size. The id is kEmbeddedNid whatever id
    // the inner node has, which lets a test build a reference that leads nowhere.
    auto attachment = MakePropertyContext(
        kAttachmentNid, {{PropIdOf(tags::PR_ATTACH_METHOD), kInt32, U32(tags::ATTACH_EMBEDDED_MSG)},
                         {PropIdOf(tags::PR_DISPLAY_NAME), kUnicode, Utf16("inner")},
                         {PropIdOf(tags::PR_ATTACH_DATA_OBJ), kObject, Concat({U32(kEmbeddedNid), U32(100)})}});
    // The inner message belongs to the attachment, not to the outer message, so the reference is
    // looked up among the attachment's own subnodes.
    attachment->AddSubnode(inner);
    message->AddSubnode(attachment);
    message->AddSubnode(AttachmentTable({kAttachmentNid}));
  }
  return message;
}

TEST(EmbeddedMessage, IsOpenedToAnyDepth) {
  auto deepest = MessageNode(kEmbeddedNid, "third", nullptr);
  auto middle = MessageNode(kEmbeddedNid, "second", deepest);
  auto outer = MessageNode(0x200024, "first", middle);
  auto message = Message::OpenNode(outer);
  ASSERT_TRUE(message.ok()) << message.status().message();
  std::vector<std::string> subjects;
  // Depths 0 and 1 each step into an attachment. Depth 2 records "third", finds no attachments and
  // breaks, leaving message at the innermost one for the check after the loop.
  for (int depth = 0; depth < 3; ++depth) {
    subjects.push_back(message->subject().value_or("?"));
    auto ids = message->AttachmentIds();
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    if (ids->empty()) break;
    auto attachment = message->OpenAttachment((*ids)[0]);
    ASSERT_TRUE(attachment.ok()) << attachment.status().message();
    EXPECT_TRUE(attachment->is_embedded_message());
    EXPECT_EQ(attachment->method(), tags::ATTACH_EMBEDDED_MSG);
    // No file name property was set, so the name comes from PR_DISPLAY_NAME.
    EXPECT_EQ(attachment->filename(), "inner");
    EXPECT_EQ(attachment->Data().status().code(), Code::kNotFound);
    auto inner = attachment->OpenEmbeddedMessage();
    ASSERT_TRUE(inner.ok()) << inner.status().message();
    message = std::move(inner);
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(message->Recipients()->empty());
}

TEST(EmbeddedMessage, ReferenceToAMissingSubnodeIsReported) {
  auto outer = MessageNode(0x200024, "first", MessageNode(0x1234, "lost", nullptr));  // not kEmbeddedNid
  auto message = Message::OpenNode(outer);
  ASSERT_TRUE(message.ok());
  // Opening the attachment succeeds despite the dangling reference; the error appears when the
  // embedded message is asked for.
  auto attachment = message->OpenAttachment(kAttachmentNid);
  ASSERT_TRUE(attachment.ok());
  EXPECT_EQ(attachment->OpenEmbeddedMessage().status().code(), Code::kNotFound);
}

TEST(EmbeddedMessage, PlainSubjectDropsThePrefixMarker) {
  // The byte after the marker is the prefix length plus one: "RE: " has four characters, hence 5.
  // Both bytes go and the prefix stays.
  EXPECT_EQ(PlainSubject("\x01\x05RE: hello"), "RE: hello");
  EXPECT_EQ(PlainSubject("plain"), "plain");
  // A marker with no length byte after it is left as it is.
  EXPECT_EQ(PlainSubject("\x01"), "\x01");
}

}  // namespace
}  // namespace pst::test
