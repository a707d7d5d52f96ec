// An 8-bit (ANSI) store built by hand, read end to end: 8-bit text in windows-1252, two-byte
// row numbers in tables, named properties, recipients and an attachment whose data spans blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "pst/messaging/pst_file.h"
#include "pst/messaging/property_ids.h"
#include "pst/messaging/walk.h"
#include "pst/ndb/file.h"
#include "tests/pst/ltp/memory_node.h"
#include "tests/pst/ndb/pst_builder.h"

namespace pst::test {
namespace {

using namespace pst::prop_type;

// Builds a complete store image in memory and reads it back through the public reader classes.
// BuildAnsiStore makes property contexts and tables as memory nodes, AddTree turns them into
// blocks and subnode leaves of a PstBuilder, and the test opens the resulting bytes as a database
// and then as a PstFile. The node ids below tie the two halves together: the same constants go
// into table rows, subnodes and entry ids on the way in and are expected from the reader on the
// way out.
constexpr RecordKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The low five bits of a node id give its type and the rest an index, so 0x8022 is a folder (type
// 2) with index 0x401. The folder's tables share that index and differ in type: 0x802D lists
// subfolders, 0x802E messages and 0x802F associated items.
constexpr Nid kTop = 0x8022;
constexpr Nid kMessage = 0x200024;
constexpr Nid kAttachment = 0x8025;
constexpr Guid kCustom = {0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Takes the bytes as they stand, without the terminator. Because strlen finds the end, the text
// cannot contain a zero byte.
Bytes Text8(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Writes a node built in memory (data blocks and subnodes, recursively) into the file.
std::pair<std::uint64_t, std::uint64_t> AddTree(PstBuilder& b, const MemoryNode& node_in) {
  MemoryNode node = node_in;
  std::vector<std::uint64_t> bids;
  std::uint32_t total = 0;
  for (const auto& block : node.blocks()) {
    bids.push_back(b.AddDataBlock(block));
    total += static_cast<std::uint32_t>(block.size());
  }
  // No blocks give the id 0, meaning no data, and a single block is referred to directly. Several
  // need an XBLOCK that lists their ids in reading order along with the total byte count.
  std::uint64_t data = bids.empty() ? 0 : bids.size() == 1 ? bids[0] : b.AddXBlock(bids, total);
  std::vector<SubnodeEntry> entries;
  for (const auto& [nid, sub] : node.subnodes()) {
    // Children are written before the leaf that names them, because an entry needs the block ids
    // this call returns.
    const auto [sub_data, sub_subnodes] = AddTree(b, *sub);
    entries.push_back({nid, sub_data, sub_subnodes});
  }
  return {data, entries.empty() ? 0 : b.AddSubnodeLeaf(entries)};
}

// Enters the node itself in the file's node tree. Its subnodes stay out of that tree and can be
// reached only through the subnode leaf of their owner.
void AddNode(PstBuilder& b, const MemoryNode& node, Nid parent) {
  const auto [data, subnodes] = AddTree(b, node);
  b.AddNode({node.Id(), data, subnodes, parent});
}

// Rows and ids run in parallel: ids[i] is the row id of rows[i], and callers repeat it as the
// value of the PR_LTP_ROW_ID column. A cell without a value is an empty optional.
std::shared_ptr<MemoryNode> Table(Nid nid, const std::vector<TestColumn>& columns,
                                  const std::vector<std::vector<std::optional<Bytes>>>& rows,
                                  const std::vector<std::uint32_t>& ids) {
  TestTable t;
  t.columns = columns;
  t.rows = rows;
  t.row_ids = ids;
  // A row index record is a four-byte row id followed by the row number, which takes two bytes in
  // an ANSI store and four in a Unicode one.
  t.row_index_entry_size = 2;
  return MakeTableContext(nid, t);
}

// Uses the record key that is also written to the message store, so the entry id names an object
// of this same store.
Bytes EntryIdBytes(Nid nid) {
  EntryId id;
  id.record_key = kKey;
  id.nid = nid;
  return id.Encode();
}

Bytes BuildAnsiStore(const Bytes& attachment_data) {
  PstBuilder b(Format::kAnsi, Encoding::kPermute);
  // The numbers are the column's offset in the row, its width and its bit in the row's cell
  // existence map.
  const std::vector<TestColumn> row_id_only = {{tags::PR_LTP_ROW_ID, 0, 4, 0}};
  AddNode(b,
          *MakePropertyContext(kNidMessageStore, {{PropIdOf(tags::PR_RECORD_KEY), kBinary, Bytes(kKey.begin(), kKey.end())},
                                                  {PropIdOf(tags::PR_DISPLAY_NAME), kString8, Text8("Archiv")},
                                                  {PropIdOf(tags::PR_IPM_SUBTREE_ENTRYID), kBinary, EntryIdBytes(kTop)}}),
          0);
  // Names of named properties are UTF-16 even in an ANSI store.
  const Bytes name = Utf16("Farbe");
  // An entry in stream 3 is eight bytes: a name offset or number, a word with the GUID index above
  // a string flag in bit 0, and an index added to 0x8000. The first has (3 << 1) | 1 = 7, so it is
  // a string at offset 0 under the first GUID of stream 2, kCustom, and becomes 0x8000. The second
  // has 2, so it is the number 0x8501 under the predefined GUID 1, PS_MAPI, and becomes 0x8001.
  AddNode(b,
          *MakePropertyContext(kNidNameToIdMap,
                               {{0x0001, kInt32, U32(251)},
                                {0x0002, kBinary, Bytes(kCustom.begin(), kCustom.end())},
                                {0x0003, kBinary, Concat({U32(0), U16((3 << 1) | 1), U16(0), U32(0x8501), U16(1 << 1), U16(1)})},
                                {0x0004, kBinary, Concat({U32(static_cast<std::uint32_t>(name.size())), name, Bytes(2, 0)})}}),
          0);
  // Root folder with the top folder below it.
  AddNode(b, *MakePropertyContext(kNidRootFolder, {{PropIdOf(tags::PR_DISPLAY_NAME), kString8, Bytes{}}}), kNidRootFolder);
  AddNode(b, *Table(0x12D, row_id_only, {{U32(kTop)}}, {kTop}), kNidRootFolder);
  AddNode(b, *Table(0x12E, row_id_only, {}, {}), kNidRootFolder);
  AddNode(b, *Table(0x12F, row_id_only, {}, {}), kNidRootFolder);
  AddNode(b,
          *MakePropertyContext(kTop, {{PropIdOf(tags::PR_DISPLAY_NAME), kString8, Text8("Top of Personal Folders")},
                                      {PropIdOf(tags::PR_CONTENT_COUNT), kInt32, U32(1)},
                                      {PropIdOf(tags::PR_CONTAINER_CLASS), kString8, Text8("IPF.Note")}}),
          kNidRootFolder);
  AddNode(b, *Table(0x802D, row_id_only, {}, {}), kTop);
  // This row is what makes the message appear in the folder; the parent id given to its node does
  // not list it.
  AddNode(b, *Table(0x802E, row_id_only, {{U32(kMessage)}}, {kMessage}), kTop);
  AddNode(b, *Table(0x802F, row_id_only, {}, {}), kTop);

  // The literal is split before the e because a hex escape takes in all hex digits that follow, so
  // \xDFe would be read as one escape.
  auto message = MakePropertyContext(kMessage, {{PropIdOf(tags::PR_SUBJECT), kString8, Text8("Gr\xFC\xDF" "e \x80")},
                                                {PropIdOf(tags::PR_BODY), kString8, Text8("Hallo\r\n")},
                                                {PropIdOf(tags::PR_MESSAGE_CLASS), kString8, Text8("IPM.Note")},
                                                {0x8000, kString8, Text8("rot")},
                                                {0x8001, kInt32, U32(7)}});
  // The string cell is four bytes wide because the row holds a reference to the text, not the text
  // itself.
  message->AddSubnode(Table(kNidRecipientTable,
                            {{tags::PR_LTP_ROW_ID, 0, 4, 0},
                             {MakeTag(0x3001, kString8), 4, 4, 1},
                             {tags::PR_RECIPIENT_TYPE, 8, 4, 2}},
                            {{U32(0), Text8("J\xF6rg"), U32(MAPI_TO)}}, {0}));
  // The row id must equal the node id of the attachment subnode added next, since that is how the
  // attachment is found.
  message->AddSubnode(Table(kNidAttachmentTable, row_id_only, {{U32(kAttachment)}}, {kAttachment}));
  message->AddSubnode(MakePropertyContext(kAttachment, {{PropIdOf(tags::PR_ATTACH_METHOD), kInt32, U32(tags::ATTACH_BY_VALUE)},
                                                        {0x3707, kString8, Text8("Bericht.txt")},
                                                        {0x3701, kBinary, attachment_data}}));
  // Comes after the last AddSubnode, because AddTree writes the subnodes the message has at this
  // moment.
  AddNode(b, *message, kTop);
  return b.Build();
}

TEST(AnsiFile, IsReadEndToEnd) {
  Bytes data(20000);
  // The period 251 does not divide the block size, so blocks that are swapped or shifted change
  // the bytes read.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(BuildAnsiStore(data)));
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto file = PstFile::Open(std::move(db).value());
  ASSERT_TRUE(file.ok()) << file.status().message();
  PstFile& pst = **file;
  EXPECT_EQ(pst.format(), Format::kAnsi);
  EXPECT_EQ(pst.store().display_name(), "Archiv");
  EXPECT_EQ(pst.store().record_key(), kKey);

  auto top = pst.TopFolder();
  ASSERT_TRUE(top.ok()) << top.status().message();
  EXPECT_EQ(top->display_name(), "Top of Personal Folders");
  EXPECT_EQ(top->container_class().value_or(""), "IPF.Note");
  auto root = pst.RootFolder();
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->SubfolderIds().value(), std::vector<Nid>{kTop});
  auto ids = top->MessageIds();
  ASSERT_TRUE(ids.ok()) << ids.status().message();
  ASSERT_EQ(*ids, std::vector<Nid>{kMessage});

  auto message = pst.OpenMessage(pst.EntryIdOf(kMessage).Encode());
  ASSERT_TRUE(message.ok()) << message.status().message();
  // In windows-1252 the byte 0x80 is the euro sign, U+20AC, or E2 82 AC in UTF-8. Decoding as
  // Latin-1 would give U+0080 instead.
  EXPECT_EQ(message->subject().value_or(""), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
  EXPECT_EQ(message->body().value_or(""), "Hallo\r\n");
  const NamedProperty* color = pst.names().Find(0x8000);
  ASSERT_NE(color, nullptr);
  EXPECT_EQ(color->guid, kCustom);
  EXPECT_EQ(color->name, "Farbe");
  const NamedProperty* number = pst.names().Find(0x8001);
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->guid, kPsMapi);
  EXPECT_EQ(number->lid, 0x8501u);

  auto recipients = message->Recipients();
  ASSERT_TRUE(recipients.ok()) << recipients.status().message();
  ASSERT_EQ(recipients->size(), 1u);
  EXPECT_EQ((*recipients)[0].display_name(), "J\xC3\xB6rg");
  EXPECT_EQ((*recipients)[0].recipient_type(), MAPI_TO);

  auto attachment = message->OpenAttachment(kAttachment);
  ASSERT_TRUE(attachment.ok()) << attachment.status().message();
  EXPECT_EQ(attachment->filename(), "Bericht.txt");
  auto value = attachment->Data();
  ASSERT_TRUE(value.ok()) << value.status().message();
  EXPECT_EQ(value->size(), data.size());
  // An ANSI data block carries at most 8180 bytes, so bytes 8170 to 8189 have to be joined from
  // two blocks.
  EXPECT_EQ(value->Read(8170, 20).value(), Bytes(data.begin() + 8170, data.begin() + 8190));
  EXPECT_EQ(value->ReadAll().value(), data);

  auto walk = WalkMessaging(pst);
  ASSERT_TRUE(walk.ok()) << walk.status().message();
  // The root folder counts as well as the top folder.
  EXPECT_EQ(walk->folders, 2u);
  EXPECT_EQ(walk->messages, 1u);
  EXPECT_EQ(walk->attachments, 1u);
  EXPECT_EQ(walk->recipients, 1u);
}

}  // namespace
}  // namespace pst::test
