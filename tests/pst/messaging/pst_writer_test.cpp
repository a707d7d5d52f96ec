// The messaging writer over a node database kept in memory: a new store as the reader and the
// reference empty file see it, folders and messages with everything they can hold, edits, and
// 8-bit files.
#include "pst/messaging/pst_writer.h"

#include <gtest/gtest.h>

#include <set>

#include "pst/ltp/le.h"
#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/text.h"
#include "pst/messaging/property_bag.h"
#include "pst/messaging/property_ids.h"
#include "pst/messaging/pst_file.h"
#include "pst/messaging/stored_value.h"
#include "pst/messaging/table_templates.h"
#include "tests/pst/messaging/memory_node_writer.h"
#include "tests/support/fixtures.h"
#include "tests/pst/messaging/borrowed_database.h"

namespace pst::test {
namespace {

using namespace pst::prop_type;

// A failed creation is recorded as a test failure and comes back as null, so callers check the
// pointer with ASSERT_TRUE before they use it.
std::unique_ptr<PstWriter> NewWriter(Format format, const std::string& name = "Mail") {
  NewStoreOptions options;
  options.display_name = name;
  auto writer = PstWriter::CreateOn(std::make_unique<MemoryNodeWriter>(format), options);
  EXPECT_TRUE(writer.ok()) << writer.status().message();
  return writer.ok() ? std::move(writer).value() : nullptr;
}

// The reader works on the writer's own database, so it sees changes before any Commit; the edit
// test below relies on that. Null on failure, as in NewWriter.
std::unique_ptr<PstFile> Reader(PstWriter& writer) {
  auto file = PstFile::Open(std::make_unique<Borrowed>(writer.database()));
  EXPECT_TRUE(file.ok()) << file.status().message();
  return file.ok() ? std::move(file).value() : nullptr;
}

// Multiplying by 13 alone would repeat every 256 bytes; the i / 251 term shifts each stretch so
// that misplaced data shows. Byte 0 is 0, while byte 256 is 3328 + 1 cut to eight bits, which is
// 1. The whole pattern starts again after 251 * 256 = 64256 bytes.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  return b;
}

// A set leaves out the order of the columns, so two tables compare equal when they have the same
// tags. A tag includes the type, so the same identifier with another type counts as a different
// column.
std::set<PropTag> Columns(const TableContext& tc) {
  std::set<PropTag> out;
  for (const auto& c : tc.columns()) out.insert(c.tag);
  return out;
}

// The comparison goes from the reference file to the new store: each fixed node found there is
// looked up here by the same id. After that the folder tree is checked through the reader.
TEST(PstWriterTest, NewStoreHoldsTheNodesAndTablesOfTheReferenceFile) {
  auto reference = NodeDatabase::Open(quarvel::test::SharedFixture("Empty.pst"));
  ASSERT_TRUE(reference.ok()) << reference.status().message();
  auto writer = NewWriter(Format::kUnicode, "Archive 2026");
  ASSERT_TRUE(writer);
  auto file = Reader(*writer);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->store().display_name(), "Archive 2026");
  EXPECT_EQ(file->store().record_key(), writer->record_key());
  EXPECT_FALSE(file->store().password_protected());

  // Every node of the reference file with a fixed id exists, and every table has the same columns.
  auto nodes = (*reference)->AllNodes();
  ASSERT_TRUE(nodes.ok());
  for (const NodeEntry& e : *nodes) {
    // The low five bits of a node id are its type and the rest is its index, so this skips ids
    // from 0x2000 up. For example, 0x12D has index 9 and is compared.
    if ((e.nid >> 5) >= 0x100) continue;  // folders and their tables get ids of their own
    SCOPED_TRACE(HexNumber(e.nid));
    ASSERT_TRUE(writer->database().FindNode(e.nid).ok());
    auto ref_node = (*reference)->OpenNode(e.nid);
    auto ref_tc = TableContext::Open(std::shared_ptr<Node>(std::move(ref_node).value()));
    // Not every node holds a table; for one that does not, being present in the new store is
    // enough.
    if (!ref_tc.ok()) continue;
    auto tc = TableContext::Open(std::shared_ptr<Node>(std::move(writer->database().OpenNode(e.nid)).value()));
    ASSERT_TRUE(tc.ok()) << tc.status().message();
    EXPECT_EQ(Columns(*tc), Columns(*ref_tc));
    // The reference store is empty too, so the fixed tables must agree in their number of rows as
    // well as in their columns.
    EXPECT_EQ(tc->RowCount(), ref_tc->RowCount());
  }

  auto root = file->RootFolder();
  ASSERT_TRUE(root.ok());
  auto top = file->TopFolder();
  ASSERT_TRUE(top.ok()) << top.status().message();
  EXPECT_EQ(top->display_name(), "Top of Personal Folders");
  auto below_top = top->SubfolderIds();
  // Comparing the whole vector shows that a new top folder has this one subfolder and no other.
  ASSERT_EQ(*below_top, std::vector<Nid>{writer->deleted_items()});
  EXPECT_EQ(file->OpenFolder(writer->deleted_items())->display_name(), "Deleted Items");
  // The store's own entry for the finder must lead to the same node that the writer reports as its
  // search root.
  EXPECT_EQ(file->store().finder()->nid, writer->search_root());
  EXPECT_EQ(*file->ParentOf(writer->deleted_items()), top->nid());
  // The root lists the top folder, the search root, the views folder and a search folder.
  auto below_root = root->SubfolderIds();
  ASSERT_EQ(below_root->size(), 4u);
  auto hierarchy = root->OpenHierarchyTable();
  ASSERT_TRUE(hierarchy.ok());
  // The loop above reaches tables by node id; here the table is reached through the root folder,
  // which shows that the folder opens one with the right columns.
  EXPECT_EQ(Columns(*hierarchy), Columns(*TableContext::Open(std::shared_ptr<Node>(
                                     std::move((*reference)->OpenNode(0x12D)).value()))));
  // No name is registered in a new store, so the first one registered gets 0x8000, as the tests
  // below expect.
  EXPECT_TRUE(file->names().Find(0x8000) == nullptr);
}

// Builds a folder in a folder, named properties and a message with recipients, a large attachment
// and an embedded message, commits once, then reads all of it back. Both formats run the same
// steps; only the stored type of text differs.
TEST(PstWriterTest, FoldersAndMessagesWithEverythingReadBack) {
  for (const Format format : {Format::kUnicode, Format::kAnsi}) {
    SCOPED_TRACE(format == Format::kUnicode ? "unicode" : "ansi");
    auto writer = NewWriter(format);
    ASSERT_TRUE(writer);
    auto inbox = writer->CreateFolder(writer->top_folder(), "Inbox", "IPF.Note");
    ASSERT_TRUE(inbox.ok()) << inbox.status().message();
    auto nested = writer->CreateFolder(*inbox, "Projekte – 2026", "IPF.Note");
    ASSERT_TRUE(nested.ok()) << nested.status().message();

    // The second field picks the kind of name: true means the string in the last field, false the
    // number in the third.
    NamedProperty named{kPsPublicStrings, true, 0, "Keywords-x"};
    auto named_id = writer->NamedPropertyId(named);
    ASSERT_TRUE(named_id.ok()) << named_id.status().message();
    EXPECT_EQ(*named_id, 0x8000);
    // Asking again for a known name returns its id and uses up no new one, which is why the next
    // name gets 0x8001.
    EXPECT_EQ(*writer->NamedPropertyId(named), 0x8000);
    NamedProperty numbered{kPsMapi, false, 0x8233, ""};
    // The number 0x8233 is part of the name, not the property id; the id is simply the next free
    // one.
    EXPECT_EQ(*writer->NamedPropertyId(numbered), 0x8001);

    // Too long for a single 8 KiB block in either format: 18000 bytes as UTF-16, 9000 as 8-bit
    // text.
    const std::string body(9000, 'b');
    MessageInput inner;
    inner.properties = {TextProp(tags::PR_SUBJECT, "inner"), TextProp(tags::PR_MESSAGE_CLASS, "IPM.Note")};
    // A null second member makes this an ordinary attachment whose content is in its properties; a
    // message there makes it an embedded one, as with the outer message's second attachment.
    inner.attachments.push_back({{TextProp(tags::PR_ATTACH_LONG_FILENAME, "deep.bin"),
                                  Int32Prop(tags::PR_ATTACH_METHOD, tags::ATTACH_BY_VALUE),
                                  BinaryProp(tags::PR_ATTACH_DATA, Pattern(5000))},
                                 nullptr});
    MessageInput message;
    // Flags of 0 make the message unread, which the unread counts below depend on, and leave out
    // the attachment bit so that the writer has to add it. The last two tags use the ids
    // registered above, so the names have to be registered first.
    message.properties = {TextProp(tags::PR_SUBJECT, "Grüße aus Köln"), TextProp(tags::PR_BODY, body),
                          TextProp(tags::PR_MESSAGE_CLASS, "IPM.Note"), Int32Prop(tags::PR_MESSAGE_FLAGS, 0),
                          Int64Prop(MakeTag(0x0E06, kSysTime), 0x01DC000000000000),
                          TextProp(MakeTag(*named_id, kUnicode), "tagged"),
                          {MakeTag(0x8001, kMultiValued | kUnicode), EncodeMultiValue(kUnicode, {Bytes{'a'}, Bytes{'b', 'c'}})}};
    for (int i = 0; i < 3; ++i) {
      message.recipients.push_back({TextProp(tags::PR_DISPLAY_NAME, "Person " + std::to_string(i)),
                                    TextProp(tags::PR_EMAIL_ADDRESS, "p" + std::to_string(i) + "@example.org"),
                                    Int32Prop(tags::PR_RECIPIENT_TYPE, i == 2 ? MAPI_CC : MAPI_TO)});
    }
    // 1 MiB needs well over a hundred blocks, so the read below also covers data spread over many
    // of them.
    message.attachments.push_back({{TextProp(tags::PR_ATTACH_LONG_FILENAME, "big.bin"),
                                    Int32Prop(tags::PR_ATTACH_METHOD, tags::ATTACH_BY_VALUE),
                                    BinaryProp(tags::PR_ATTACH_DATA, Pattern(1 << 20))},
                                   nullptr});
    // No attach method is given, so the reader must recognise the embedded message from what the
    // writer stores for the message pointer. The inner message is copied here, so later changes to
    // `inner` would not reach it.
    message.attachments.push_back({{TextProp(tags::PR_DISPLAY_NAME, "inner")}, std::make_shared<MessageInput>(inner)});
    auto nid = writer->CreateMessage(*nested, message);
    ASSERT_TRUE(nid.ok()) << nid.status().message();
    ASSERT_TRUE(writer->Commit().ok());

    auto file = Reader(*writer);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->names().Find(0x8000)->name, "Keywords-x");
    EXPECT_EQ(file->names().Find(0x8001)->lid, 0x8233u);
    EXPECT_EQ(file->names().FindId(kPsPublicStrings, "Keywords-x"), 0x8000);

    auto folder = file->OpenFolder(*nested);
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(folder->display_name(), "Projekte – 2026");  // the dash is in windows-1252 too
    EXPECT_EQ(folder->content_count(), 1);
    EXPECT_EQ(*folder->MessageIds(), std::vector<Nid>{*nid});
    EXPECT_EQ(*file->ParentOf(*nid), *nested);
    // The parent's hierarchy row follows the folder: name, count, unread count.
    auto inbox_folder = file->OpenFolder(*inbox);
    // The inbox was created without subfolders, so creating the nested folder must have updated
    // this value in its parent.
    EXPECT_EQ(Int32Of(inbox_folder->properties(), PropIdOf(tags::PR_SUBFOLDERS)), 1);
    auto rows = inbox_folder->OpenHierarchyTable();
    ASSERT_EQ(rows->RowCount(), 1u);
    auto row_values = rows->RowValues(*rows->ReadRow(0));
    EXPECT_EQ(Int32Of(*row_values, PropIdOf(tags::PR_CONTENT_COUNT)), 1);
    // One unread message, because it was created with flags 0.
    EXPECT_EQ(Int32Of(*row_values, PropIdOf(tags::PR_CONTENT_UNREAD)), 1);
    EXPECT_EQ(TextOf(*row_values, PropIdOf(tags::PR_DISPLAY_NAME)), "Projekte – 2026");

    // The contents row carries the subject.
    auto contents = folder->OpenContentsTable();
    auto content_row = contents->RowValues(*contents->ReadRow(0));
    EXPECT_EQ(TextOf(*content_row, PropIdOf(tags::PR_SUBJECT)), "Grüße aus Köln");

    auto m = file->OpenMessage(*nid);
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ(m->subject(), "Grüße aus Köln");
    EXPECT_EQ(m->body(), body);
    // The same input text is stored as UTF-16 in a Unicode file and as 8-bit text in an ANSI file;
    // the decoded strings above are equal in both.
    const std::uint16_t text_type = format == Format::kUnicode ? kUnicode : kString8;
    EXPECT_EQ(m->properties().Get(PropIdOf(tags::PR_SUBJECT))->type(), text_type);
    EXPECT_EQ(TextOf(m->properties(), 0x8000), "tagged");
    EXPECT_EQ(m->properties().Get(0x8001)->MultiValues()->size(), 2u);
    const auto flags = Int32Of(m->properties(), PropIdOf(tags::PR_MESSAGE_FLAGS));
    // Bit 0x10 says that the message has attachments. The input gave flags 0, so the writer set it
    // from the attachment list.
    EXPECT_EQ(*flags & 0x10, 0x10);
    // The large attachment alone is exactly 1 << 20 bytes, so a greater size shows that the rest
    // of the message is counted too.
    EXPECT_GT(*Int32Of(m->properties(), PropIdOf(tags::PR_MESSAGE_SIZE)), 1 << 20);
    // The input has no 0x3008, so the writer must have added it.
    EXPECT_TRUE(m->properties().Has(0x3008));

    auto recipients = m->Recipients();
    ASSERT_EQ(recipients->size(), 3u);
    // Recipients come back in the order they were given; index 2 is the one made as a copy
    // recipient.
    EXPECT_EQ((*recipients)[1].display_name(), "Person 1");
    EXPECT_EQ((*recipients)[2].email_address(), "p2@example.org");
    EXPECT_EQ((*recipients)[2].recipient_type(), MAPI_CC);

    auto attachments = m->AttachmentIds();
    ASSERT_EQ(attachments->size(), 2u);
    auto big = m->OpenAttachment((*attachments)[0]);
    ASSERT_TRUE(big.ok()) << big.status().message();
    EXPECT_EQ(big->filename(), "big.bin");
    EXPECT_EQ(*big->Data()->ReadAll(), Pattern(1 << 20));
    auto holder = m->OpenAttachment((*attachments)[1]);
    ASSERT_TRUE(holder->is_embedded_message());
    auto embedded = holder->OpenEmbeddedMessage();
    ASSERT_TRUE(embedded.ok()) << embedded.status().message();
    EXPECT_EQ(embedded->subject(), "inner");
    auto deep = embedded->AttachmentIds();
    ASSERT_EQ(deep->size(), 1u);
    // Two levels down: the attachment of a message that is itself an attachment must still have
    // its own data.
    EXPECT_EQ(*embedded->OpenAttachment((*deep)[0])->Data()->ReadAll(), Pattern(5000));
  }
}

// Many names in one call (a copy of another file's names): ids in the order given, a name
// given twice or already known keeps its id, and the map reads back with every name.
TEST(PstWriterTest, ManyNamesRegisterInOrderInOneChange) {
  for (const Format format : {Format::kUnicode, Format::kAnsi}) {
    SCOPED_TRACE(format == Format::kUnicode ? "unicode" : "ansi");
    auto writer = NewWriter(format);
    ASSERT_TRUE(writer);
    const NamedProperty first{kPsPublicStrings, true, 0, "Keywords-x"};
    const NamedProperty second{kPsPublicStrings, true, 0, "Zweite"};
    const NamedProperty third{kPsMapi, false, 0x8233, ""};
    // Registered on its own first, so that the call below meets a name that is already known.
    ASSERT_EQ(*writer->NamedPropertyId(first), 0x8000);
    auto ids = writer->NamedPropertyIds({second, first, third, second, NamedProperty{kPsMapi, false, 0x8234, ""}});
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    // In the order given: "Zweite" is new and gets 0x8001, "Keywords-x" keeps 0x8000, 0x8233 gets
    // 0x8002, the repeated "Zweite" is 0x8001 again, and 0x8234 gets 0x8003.
    EXPECT_EQ(*ids, (std::vector<std::uint16_t>{0x8001, 0x8000, 0x8002, 0x8001, 0x8003}));
    EXPECT_EQ(*writer->NamedPropertyIds({}), std::vector<std::uint16_t>{});
    ASSERT_TRUE(writer->Commit().ok());
    // Loaded from the database instead of asked of the writer, so this tests what was stored and
    // not what the writer remembers.
    auto map = NameIdMap::Load(writer->database());
    ASSERT_TRUE(map.ok()) << map.status().message();
    EXPECT_EQ(map->FindId(kPsPublicStrings, "Zweite"), 0x8001);
    EXPECT_EQ(map->FindId(kPsMapi, 0x8233), 0x8002);
    EXPECT_EQ(map->FindId(kPsMapi, 0x8234), 0x8003);
    ASSERT_NE(map->Find(0x8001), nullptr);
    EXPECT_EQ(map->Find(0x8001)->name, "Zweite");
    // Ids 0x8000 to 0x8003 are taken; the repeated name and the empty call used none, so the next
    // new name gets 0x8004.
    EXPECT_EQ(*writer->NamedPropertyId(NamedProperty{kPsPublicStrings, true, 0, "Neu"}), 0x8004);
  }
}

// Each change to a message or folder must also reach the values derived from it: the contents row,
// the unread count, the attachment flag and the parent's hierarchy row. Nothing is committed here;
// the reader sees the changes through the writer's database.
TEST(PstWriterTest, EditsKeepRowsCountsAndFlagsInStep) {
  auto writer = NewWriter(Format::kUnicode);
  ASSERT_TRUE(writer);
  const Nid folder = *writer->CreateFolder(writer->top_folder(), "Box");
  MessageInput input;
  input.properties = {TextProp(tags::PR_SUBJECT, "first"), Int32Prop(tags::PR_MESSAGE_FLAGS, 0)};
  input.attachments.push_back({{BinaryProp(tags::PR_ATTACH_DATA, Pattern(10))}, nullptr});
  const Nid nid = *writer->CreateMessage(folder, input);
  // Flag 1 marks the message as read, which takes the folder's unread count from 1 to 0. The body
  // named for removal was never set, and removing a missing value is not an error.
  ASSERT_TRUE(writer->SetMessageProperties(nid, {TextProp(tags::PR_SUBJECT, "second"), Int32Prop(tags::PR_MESSAGE_FLAGS, 1)},
                                           {PropIdOf(tags::PR_BODY)}).ok());
  auto file = Reader(*writer);
  auto box = file->OpenFolder(folder);
  auto row = box->OpenContentsTable()->RowValues(*box->OpenContentsTable()->ReadRow(0));
  EXPECT_EQ(TextOf(*row, PropIdOf(tags::PR_SUBJECT)), "second");
  EXPECT_EQ(Int32Of(box->properties(), PropIdOf(tags::PR_CONTENT_UNREAD)), 0);

  auto attachments = file->OpenMessage(nid)->AttachmentIds();
  ASSERT_EQ(attachments->size(), 1u);
  ASSERT_TRUE(writer->DeleteAttachment(nid, (*attachments)[0]).ok());
  // The first call removed the attachment, so the same id is now unknown and must be reported as
  // not found.
  EXPECT_EQ(writer->DeleteAttachment(nid, (*attachments)[0]).code(), Code::kNotFound);
  auto m = file->OpenMessage(nid);
  EXPECT_TRUE(m->AttachmentIds()->empty());
  // That was the only attachment, so the flag the writer had set for it must be cleared again.
  EXPECT_EQ(*Int32Of(m->properties(), PropIdOf(tags::PR_MESSAGE_FLAGS)) & 0x10, 0);
  EXPECT_FALSE(m->properties().Get(0x3701).ok());
  auto subs = writer->database().OpenNode(nid).value()->SubnodeIds();
  // The attachment's subnode must go as well as its row, or its data would stay in the message
  // unlisted.
  EXPECT_EQ(std::count(subs->begin(), subs->end(), (*attachments)[0]), 0);

  const std::uint32_t row_id = *writer->AddRecipient(nid, {TextProp(tags::PR_DISPLAY_NAME, "Late")});
  // The message was created without recipients, so the first one added gets row id 0.
  EXPECT_EQ(row_id, 0u);
  EXPECT_EQ(file->OpenMessage(nid)->Recipients()->at(0).display_name(), "Late");
  // The writer keeps the counts in step with the messages, so a caller may not set them; the
  // request is refused.
  EXPECT_EQ(writer->SetFolderProperties(folder, {Int32Prop(tags::PR_CONTENT_COUNT, 7)}).code(), Code::kInvalidArgument);
  ASSERT_TRUE(writer->SetFolderProperties(folder, {TextProp(tags::PR_DISPLAY_NAME, "Renamed")}).ok());
  auto top_rows = file->OpenFolder(writer->top_folder())->OpenHierarchyTable();
  bool renamed = false;
  // The top folder also lists Deleted Items, so the row is searched for by name and not expected
  // at a fixed position.
  for (std::size_t r = 0; r < top_rows->RowCount(); ++r) {
    auto values = top_rows->RowValues(*top_rows->ReadRow(r));
    renamed |= TextOf(*values, PropIdOf(tags::PR_DISPLAY_NAME)) == "Renamed";
  }
  EXPECT_TRUE(renamed);
  // `nid` is a message, and a message cannot be created inside one.
  EXPECT_EQ(writer->CreateMessage(nid, input).status().code(), Code::kInvalidArgument);
}

// Folder values set replace those of the same identifier (the last of two given wins), those
// named are removed, every other value stays.
TEST(PstWriterTest, FolderValuesAreReplacedRemovedAndKept) {
  auto writer = NewWriter(Format::kUnicode);
  ASSERT_TRUE(writer);
  // The class is set here so that the removal below has something to remove.
  const Nid folder = *writer->CreateFolder(writer->top_folder(), "Box", "IPF.Note");
  const PropTag list = MakeTag(0x700D, kBinary);
  const PropTag comment = MakeTag(0x3004, kUnicode);
  ASSERT_TRUE(writer->SetFolderProperties(folder, {BinaryProp(list, Bytes(5000, 1)), TextProp(comment, "first")}).ok());
  // The list grows from 5000 to 9000 bytes, so the new value cannot simply take the old one's
  // space. The comment is given twice, and "b", the later one, must remain.
  ASSERT_TRUE(writer
                  ->SetFolderProperties(folder, {BinaryProp(list, Bytes(9000, 2)), TextProp(comment, "a"), TextProp(comment, "b")},
                                        {PropIdOf(tags::PR_CONTAINER_CLASS)})
                  .ok());
  ASSERT_TRUE(writer->Commit().ok());
  auto file = Reader(*writer);
  auto box = file->OpenFolder(folder);
  EXPECT_EQ(TextOf(box->properties(), PropIdOf(tags::PR_DISPLAY_NAME)), "Box");
  EXPECT_EQ(TextOf(box->properties(), 0x3004), "b");
  EXPECT_EQ(BinaryOf(box->properties(), 0x700D), Bytes(9000, 2));
  EXPECT_FALSE(TextOf(box->properties(), PropIdOf(tags::PR_CONTAINER_CLASS)).has_value());
}

TEST(PstWriterTest, RollbackDropsUncommittedChanges) {
  auto writer = NewWriter(Format::kUnicode);
  ASSERT_TRUE(writer);
  // Committed before the next change, so this folder is part of the state that the rollback
  // returns to.
  const Nid folder = *writer->CreateFolder(writer->top_folder(), "Kept");
  ASSERT_TRUE(writer->Commit().ok());
  const Nid dropped = *writer->CreateFolder(folder, "Dropped");
  ASSERT_TRUE(writer->Rollback().ok());
  EXPECT_FALSE(writer->database().FindNode(dropped).ok());
  auto file = Reader(*writer);
  EXPECT_TRUE(file->OpenFolder(folder)->SubfolderIds()->empty());
  // Tables changed after the rollback start from the committed rows.
  const Nid other = *writer->CreateFolder(folder, "Other");
  // A row for "Dropped" kept in memory past the rollback would show up here as a second id.
  EXPECT_EQ(*file->OpenFolder(folder)->SubfolderIds(), std::vector<Nid>{other});
}

// A Unicode file keeps 8-bit text as given, but its tables have the Unicode columns, which
// readers take a folder's class, a message's subject and an attachment's name from: each row
// holds that text converted (from UTF-8 as given, or from windows-1252 as stored).
TEST(PstWriterTest, UnicodeTablesHoldEightBitTextInTheirColumns) {
  auto writer = NewWriter(Format::kUnicode);
  ASSERT_TRUE(writer);
  const Nid folder = *writer->CreateFolder(writer->top_folder(), "Kalender");
  ASSERT_TRUE(writer->SetFolderProperties(folder, {TextProp(MakeTag(0x3613, kString8), "IPF.Appointment")}).ok());
  MessageInput message;
  // Three ways for text to arrive: UTF-8 to be stored as 8-bit, bytes already in windows-1252
  // (0xC4 is Ä), and text that is Unicode from the start. The contents table must show all three
  // as UTF-16.
  message.properties = {TextProp(MakeTag(0x0037, kString8), "Grüße"),
                        StoredTextProp(MakeTag(0x001A, kString8), Bytes{'I', 'P', 'M', '.', 0xC4}),
                        TextProp(MakeTag(0x0E04, kUnicode), "Wide")};
  message.attachments.push_back({{TextProp(MakeTag(0x3704, kString8), "Bericht.txt"),
                                  Int32Prop(tags::PR_ATTACH_METHOD, tags::ATTACH_BY_VALUE),
                                  BinaryProp(tags::PR_ATTACH_DATA, Bytes{1, 2})},
                                 nullptr});
  const Nid nid = *writer->CreateMessage(folder, message);
  ASSERT_TRUE(writer->Commit().ok());
  auto file = Reader(*writer);
  ASSERT_TRUE(file);
  // The cell of the row of `id` under the Unicode column, as UTF-8.
  const auto cell = [](TableContext& table, Nid id, PropTag column) -> std::optional<std::string> {
    const ColumnDesc* desc = table.FindColumn(column);
    auto index = table.FindRow(id);
    if (desc == nullptr || !index.ok()) return std::nullopt;
    auto row = table.ReadRow(*index);
    if (!row.ok()) return std::nullopt;
    auto value = table.Cell(*row, *desc);
    if (!value.ok() || !value->has_value()) return std::nullopt;
    return Utf16LeToUtf8(*(*value)->ReadAll());
  };
  auto hierarchy = file->OpenFolder(writer->top_folder())->OpenHierarchyTable();
  ASSERT_TRUE(hierarchy.ok());
  // A folder's row is in its parent's hierarchy table, under the folder's own node id.
  EXPECT_EQ(cell(*hierarchy, folder, MakeTag(0x3613, kUnicode)), "IPF.Appointment");
  auto contents = file->OpenFolder(folder)->OpenContentsTable();
  ASSERT_TRUE(contents.ok());
  EXPECT_EQ(cell(*contents, nid, MakeTag(0x0037, kUnicode)), "Grüße");
  // The stored byte 0xC4 becomes U+00C4 in the cell, which the helper returns as UTF-8 "Ä".
  EXPECT_EQ(cell(*contents, nid, MakeTag(0x001A, kUnicode)), "IPM.Ä");
  EXPECT_EQ(cell(*contents, nid, MakeTag(0x0E04, kUnicode)), "Wide");
  auto attachments = file->OpenMessage(nid)->OpenAttachmentTable();
  ASSERT_TRUE(attachments.ok());
  ASSERT_EQ(attachments->RowCount(), 1u);
  // CreateMessage returns only the message's id, so the attachment's id is taken from the single
  // row.
  EXPECT_EQ(cell(*attachments, attachments->RowId(0), MakeTag(0x3704, kUnicode)), "Bericht.txt");
  // The folder's and the message's own values stay as they were given.
  EXPECT_EQ(file->OpenFolder(folder)->properties().Get(0x3613)->type(), kString8);
}

TEST(PstWriterTest, AnsiFilesStoreWindows1252Text) {
  auto writer = NewWriter(Format::kAnsi, "Café");
  ASSERT_TRUE(writer);
  auto file = Reader(*writer);
  EXPECT_EQ(file->store().display_name(), "Café");
  auto value = file->store().properties().Get(PropIdOf(tags::PR_DISPLAY_NAME));
  EXPECT_EQ(value->type(), kString8);
  // Four bytes: é is the single byte 0xE9 in windows-1252, where UTF-8 would need two.
  EXPECT_EQ(*value->ReadAll(), (Bytes{'C', 'a', 'f', 0xE9}));
}

}  // namespace
}  // namespace pst::test
