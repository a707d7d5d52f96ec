// Encoders of heaps, B-trees, property contexts and table contexts, checked by reading what
// they write with the readers of this layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pst/ltp/bth.h"
#include "pst/ltp/bth_writer.h"
#include "pst/ltp/heap_writer.h"
#include "pst/ltp/le.h"
#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/property_context.h"
#include "pst/ltp/property_context_writer.h"
#include "pst/ltp/table_context.h"
#include "pst/ltp/table_context_writer.h"
#include "pst/ltp/text.h"
#include "tests/pst/ltp/memory_node.h"

namespace pst::test {
namespace {

using namespace pst::prop_type;

// Byte i is i * 7 + seed modulo 256, so Pattern(3) is 3, 10, 17. As 7 is odd, the sequence repeats
// only after 256 bytes, which makes shifted data show up, and two different seeds differ at every
// position.
Bytes Pattern(std::size_t n, std::uint8_t seed = 3) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// Subnodes are added one level deep; an encoded subnode is taken as plain blocks without subnodes
// of its own.
std::shared_ptr<MemoryNode> ToNode(Nid nid, const EncodedNode& encoded) {
  auto node = std::make_shared<MemoryNode>(nid, encoded.blocks);
  for (const auto& sub : encoded.subnodes) node->AddSubnode(std::make_shared<MemoryNode>(sub.nid, sub.blocks));
  return node;
}

// The count lives behind a shared_ptr, so copies of the returned function go on from one another
// instead of repeating ids. Each call of Counter starts at 1 again, which lets two encodings of
// the same input be compared id for id.
SubnodeIdSource Counter() {
  auto next = std::make_shared<std::uint32_t>(1);
  return [next]() -> Result<Nid> { return MakeNid(NidType::kLtp, (*next)++); };
}

TEST(HeapWriterTest, ItemsSpreadOverPagesReadBackIncludingBitmapPages) {
  HeapWriter heap(kHeapClientProperties);
  std::vector<std::pair<Hid, Bytes>> items;
  // About 80 items a page: 3000 items need more than 8 pages, so page 8 carries a bitmap.
  for (std::size_t i = 0; i < 3000; ++i) {
    // Every seventh item is empty and the others are 95 to 105 bytes long: item 1 has 96, item 10
    // has 105, item 11 has 95. An empty item must still get an id of its own that reads back as no
    // bytes.
    Bytes item = Pattern(i % 7 == 0 ? 0 : 95 + i % 11, static_cast<std::uint8_t>(i));
    auto hid = heap.Allocate(item);
    ASSERT_TRUE(hid.ok()) << hid.status().message();
    items.emplace_back(*hid, std::move(item));
  }
  // The root can be any item id; this one only has to come back unchanged from user_root.
  heap.SetRoot(items[5].first);
  // At least ten pages, so that items also lie on a page after the bitmap page 8.
  ASSERT_GT(heap.page_count(), 9u);
  const auto blocks = heap.Encode();
  for (const auto& b : blocks) EXPECT_LE(b.size(), 8176u);
  auto opened = Heap::Open(std::make_shared<MemoryNode>(0x21, blocks));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  EXPECT_EQ(opened->user_root(), items[5].first);
  EXPECT_EQ(opened->page_count(), heap.page_count());
  for (const auto& [hid, bytes] : items) {
    auto read = opened->Read(hid);
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(*read, bytes);
  }
  // Page 0's fill levels: full pages say little is free, the last page's level is lower.
  const std::uint32_t levels = le::U32(blocks[0].data() + 8);
  // The low four bits are page 0's level; the bits above them belong to pages 1 to 7.
  EXPECT_GE(levels & 0xF, 0xBu);
}

TEST(HeapWriterTest, RefusesOversizeItemsAndMovesGrownOnes) {
  HeapWriter heap(kHeapClientProperties, 8176);
  // One byte over the limit is refused, and the heap stays usable for the allocations below.
  EXPECT_EQ(heap.Allocate(Bytes(kMaxHeapItem + 1)).status().code(), Code::kInvalidArgument);
  const Hid a = *heap.Allocate(Pattern(2500));
  const Hid b = *heap.Allocate(Pattern(2800, 9));
  // 2500 + 2800 + 2800 = 8100 bytes of items fill page 0 of 8176 nearly to the end, which the two
  // replacements below depend on.
  ASSERT_EQ(HidPage(*heap.Allocate(Pattern(2800))), 0u);
  // Ten more bytes make 8110, so the item keeps its id. Growing the first item by 500 would make
  // 8610, more than a page, so that one gets a new id, and whoever holds the old id must take the
  // new one.
  ASSERT_EQ(*heap.Replace(b, Pattern(2810, 9)), b);  // still fits page 0
  auto moved = heap.Replace(a, Pattern(3000, 5));    // no longer does
  ASSERT_TRUE(moved.ok());
  EXPECT_NE(*moved, a);
  auto opened = Heap::Open(std::make_shared<MemoryNode>(0x21, heap.Encode()));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  EXPECT_EQ(*opened->Read(*moved), Pattern(3000, 5));
  EXPECT_EQ(*opened->Read(b), Pattern(2810, 9));
  // The id given up stays readable as an empty item, so the other ids on page 0 keep their
  // meaning.
  EXPECT_TRUE(opened->Read(a)->empty());
}

TEST(BTreeWriterTest, TreesOfEveryDepthReadBack) {
  struct Case {
    std::size_t records;
    std::size_t per_item;
    std::uint8_t levels;
  };
  // A record is 8 bytes and a heap item holds up to 3580, so 447 records fit one item when
  // per_item is 0. 400 records need no index level; 1000 fill 3 items and 20000 fill 45, which one
  // index item can point to. With 3 per item, 50 records make 17 leaves, then 6, 2 and 1 index
  // items, hence 3 levels.
  for (const Case c : {Case{0, 0, 0}, Case{1, 0, 0}, Case{400, 0, 0}, Case{1000, 0, 1}, Case{50, 3, 3},
                       Case{20000, 0, 1}}) {
    SCOPED_TRACE(c.records);
    HeapWriter heap(kHeapClientBTree);
    std::vector<BthRecord> records;
    // Keys are 1, 4, 7 and so on, ascending as WriteBTree demands, with gaps where a lookup must
    // fail.
    for (std::uint32_t i = 0; i < c.records; ++i) records.push_back(Concat({U32(i * 3 + 1), U32(i ^ 0x5A5A)}));
    auto hid = WriteBTree(heap, 4, 4, records, c.per_item);
    ASSERT_TRUE(hid.ok()) << hid.status().message();
    heap.SetRoot(*hid);
    auto opened = Heap::Open(std::make_shared<MemoryNode>(0x21, heap.Encode()));
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    auto tree = BTreeOnHeap::Open(*opened, opened->user_root());
    ASSERT_TRUE(tree.ok()) << tree.status().message();
    EXPECT_EQ(tree->header().index_levels, c.levels);
    std::size_t seen = 0;
    // The running count doubles as the record number, so this checks order as well as content: the
    // third call must see key 2 * 3 + 1 = 7.
    ASSERT_TRUE(tree->ForEach([&](const std::uint8_t* key, const std::uint8_t* entry) {
      EXPECT_EQ(le::U32(key), seen * 3 + 1);
      EXPECT_EQ(le::U32(entry), seen ^ 0x5A5A);
      ++seen;
      return Status::Ok();
    }).ok());
    EXPECT_EQ(seen, c.records);
    // With no records, the subtraction below would wrap around.
    if (c.records > 0) {
      const std::uint32_t last = static_cast<std::uint32_t>(c.records - 1);
      EXPECT_EQ(*tree->Find(last * 3 + 1), U32(last ^ 0x5A5A));
      // Key 2 falls between keys 1 and 4, or after the only key when there is one record.
      EXPECT_EQ(tree->Find(2).status().code(), Code::kNotFound);
    }
  }
}

TEST(BTreeWriterTest, RefusesUnsortedOrMisSizedRecords) {
  HeapWriter heap(kHeapClientBTree);
  // The keys run 2, then 1.
  EXPECT_EQ(WriteBTree(heap, 4, 4, {Concat({U32(2), U32(0)}), Concat({U32(1), U32(0)})}).status().code(),
            Code::kInvalidArgument);
  // Four bytes where key and entry together need eight.
  EXPECT_EQ(WriteBTree(heap, 4, 4, {U32(2)}).status().code(), Code::kInvalidArgument);
  // The key size itself is refused, even though there are no records to write.
  EXPECT_EQ(WriteBTree(heap, 3, 4, {}).status().code(), Code::kInvalidArgument);
}

std::vector<PropertyInput> EveryKind() {
  // Values are the raw little-endian bytes as stored, so fixed types must have exactly their
  // type's width. The ids run upward from 1 without repeats, and the test adds its own from 0x6000
  // on, clear of these. The two multi-valued binaries total over 6000 bytes, which sends an
  // encoded list to a subnode too.
  return {
      {MakeTag(0x0001, kInt16), U16(0xFFFE)},
      {MakeTag(0x0002, kInt32), U32(123456)},
      {MakeTag(0x0003, kFloat), U32(0x3F800000)},
      {MakeTag(0x0004, kDouble), U64(0x400921FB54442D18)},
      {MakeTag(0x0005, kCurrency), U64(42)},
      {MakeTag(0x0006, kAppTime), U64(7)},
      {MakeTag(0x0007, kError), U32(0x8004010F)},
      {MakeTag(0x0008, kBoolean), Bytes{1}},
      {MakeTag(0x0009, kInt64), U64(0x1122334455667788)},
      {MakeTag(0x000A, kUnicode), Utf8ToUtf16Le("Grüße")},
      {MakeTag(0x000B, kString8), Utf8ToWindows1252("café")},
      {MakeTag(0x000C, kSysTime), U64(0x01D0000000000000)},
      {MakeTag(0x000D, kGuid), Pattern(16)},
      {MakeTag(0x000E, kBinary), Pattern(3580)},   // the largest heap item
      {MakeTag(0x000F, kBinary), Pattern(3581)},   // the smallest subnode value
      {MakeTag(0x0010, kUnicode), Pattern(20000)}, // a subnode of several blocks
      {MakeTag(0x0011, kBinary), Bytes{}},
      {MakeTag(0x0012, kMultiValued | kInt32), EncodeMultiValue(kInt32, {U32(1), U32(2), U32(3)})},
      {MakeTag(0x0013, kMultiValued | kUnicode), EncodeMultiValue(kUnicode, {Utf16("a"), Bytes{}, Utf16("bcd")})},
      {MakeTag(0x0014, kMultiValued | kBinary), EncodeMultiValue(kBinary, {Pattern(3000), Pattern(3000, 1)})},
      {MakeTag(0x0015, kObject), Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
  };
}

TEST(PropertyContextWriterTest, EveryTypeAndSizeReadsBack) {
  for (const std::size_t block : {std::size_t{8176}, std::size_t{8180}}) {
    auto props = EveryKind();
    // Enough properties for several heap pages and a tree with an index level.
    for (std::uint16_t id = 0x6000; id < 0x6300; ++id) props.push_back({MakeTag(id, kBinary), Pattern(40 + id % 30)});
    auto encoded = EncodePropertyContext(props, block, Counter());
    ASSERT_TRUE(encoded.ok()) << encoded.status().message();
    for (const auto& b : encoded->blocks) EXPECT_LE(b.size(), block);
    auto pc = PropertyContext::Open(ToNode(0x21, *encoded));
    ASSERT_TRUE(pc.ok()) << pc.status().message();
    ASSERT_EQ(pc->records().size(), props.size());
    for (const auto& p : props) {
      SCOPED_TRACE(HexNumber(p.tag));
      auto value = pc->Get(PropIdOf(p.tag));
      ASSERT_TRUE(value.ok()) << value.status().message();
      EXPECT_EQ(value->tag(), p.tag);
      EXPECT_EQ(*value->ReadAll(), p.value);
      // The size of the stored bytes decides, whatever the type: 3580 stays in the heap, 3581
      // moves out.
      EXPECT_EQ(value->in_subnode(), p.value.size() > 3580);
    }
    // UTF-16 and Windows-1252 text both come out as UTF-8.
    EXPECT_EQ(*pc->Get(0x000B)->AsUtf8(), "café");
    EXPECT_EQ(*pc->Get(0x000A)->AsUtf8(), "Grüße");
    // The empty string in the middle counts as a value of its own.
    EXPECT_EQ(pc->Get(0x0013)->MultiValues()->size(), 3u);
  }
}

TEST(PropertyContextWriterTest, RefusesBadInput) {
  const auto code = [](std::vector<PropertyInput> props) {
    return EncodePropertyContext(std::move(props), 8176, Counter()).status().code();
  };
  // The tags differ in type but share id 1, and a property context is keyed by id alone, so this
  // is a repeat.
  EXPECT_EQ(code({{MakeTag(1, kInt32), U32(1)}, {MakeTag(1, kUnicode), Bytes{}}}), Code::kInvalidArgument);
  // Two bytes for a four-byte type; the next case has a type the encoder does not know.
  EXPECT_EQ(code({{MakeTag(1, kInt32), U16(1)}}), Code::kInvalidArgument);
  EXPECT_EQ(code({{MakeTag(1, 0x0077), U16(1)}}), Code::kInvalidArgument);
  // No properties at all is valid input.
  EXPECT_EQ(code({}), Code::kOk);
}

TEST(TableContextWriterTest, LayoutGroupsCellsBySize) {
  auto layout = MakeTableLayout({MakeTag(0x3001, kUnicode), MakeTag(0x0E07, kInt32), MakeTag(0x3007, kSysTime),
                                 MakeTag(0x0E1B, kBoolean), MakeTag(0x0017, kInt16), MakeTag(0x0E1D, kGuid)});
  ASSERT_TRUE(layout.ok());
  // Six columns were asked for; the layout adds the row id and row version itself and puts them
  // first.
  ASSERT_EQ(layout->columns.size(), 8u);
  EXPECT_EQ(layout->Find(kTagLtpRowId)->offset, 0);
  EXPECT_EQ(layout->Find(kTagLtpRowVer)->offset, 4);
  EXPECT_EQ(layout->Find(MakeTag(0x3007, kSysTime))->offset, 8);
  // Row id and version take 8 bytes and the time 8 more. The string, the integer and the GUID take
  // 4 each, since a GUID cell holds a reference and not its 16 bytes. That ends the group at 28.
  EXPECT_EQ(layout->end_4b, 8 + 8 + 4 * 3);
  EXPECT_EQ(layout->end_2b, layout->end_4b + 2);
  EXPECT_EQ(layout->end_1b, layout->end_2b + 1);
  // The two-byte cell ends at 30 and the one-byte cell at 31. Eight columns need one bit each, so
  // one byte of presence bits closes the row at 32; a ninth column would need a second byte.
  EXPECT_EQ(layout->row_size, layout->end_1b + 1);
  // The same tag twice is refused.
  EXPECT_EQ(MakeTableLayout({MakeTag(1, kInt32), MakeTag(1, kInt32)}).status().code(), Code::kInvalidArgument);
}

struct TableCase {
  const char* name;
  std::size_t rows;
  bool unicode;
};

TEST(TableContextWriterTest, RowsReadBackFromHeapOrSubnodeMatrix) {
  const PropTag subject = MakeTag(0x0037, kUnicode);
  const PropTag size = MakeTag(0x0E08, kInt32);
  const PropTag time = MakeTag(0x0E06, kSysTime);
  const PropTag read = MakeTag(0x0E69, kBoolean);
  const PropTag body = MakeTag(0x1000, kBinary);
  const PropTag importance = MakeTag(0x0017, kInt16);
  const PropTag cats = MakeTag(0x0018, kMultiValued | kUnicode);
  const PropTag key = MakeTag(0x0E1D, kGuid);
  auto layout = MakeTableLayout({subject, size, time, read, body, importance, cats, key});
  ASSERT_TRUE(layout.ok());
  // Five rows fit a heap item, while 900 rows need far more than its 3580 bytes, so their matrix
  // moves to a subnode.
  for (const TableCase c : {TableCase{"empty", 0, true}, TableCase{"heap matrix", 5, true},
                            TableCase{"subnode matrix", 900, true}, TableCase{"8-bit", 900, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<TableRowInput> rows;
    for (std::uint32_t r = 0; r < c.rows; ++r) {
      TableRowInput row;
      // The ids fall as r grows, so the row index has to sort them while the rows keep the order
      // given. The subtraction is unsigned: a case with more than 1000 rows would wrap around.
      row.row_id = MakeNid(NidType::kNormalMessage, 1000 - r);  // ids not in row order
      row.values.push_back({subject, Utf8ToUtf16Le("subject " + std::to_string(r))});
      row.values.push_back({size, U32(r * 10)});
      // Rows 0, 3, 6 and so on have no time, while the read flag below is stored in every row,
      // false included.
      if (r % 3 != 0) row.values.push_back({time, U64(0x01D0000000000000 + r)});
      row.values.push_back({read, Bytes{static_cast<std::uint8_t>(r % 2)}});
      if (r == 2) row.values.push_back({body, Pattern(10000)});  // a cell in a subnode
      row.values.push_back({importance, U16(static_cast<std::uint16_t>(r))});
      if (r == 1) row.values.push_back({cats, EncodeMultiValue(kUnicode, {Utf16("x"), Utf16("yz")})});
      row.values.push_back({key, Pattern(16, static_cast<std::uint8_t>(r))});
      rows.push_back(std::move(row));
    }
    // The block size must go with the format flag, as the rows are laid out in blocks by it.
    const std::size_t block = c.unicode ? 8176 : 8180;
    auto encoded = EncodeTableContext(*layout, rows, c.unicode, block, Counter());
    ASSERT_TRUE(encoded.ok()) << encoded.status().message();
    // Packed rows hold the same cells and encode to the same node.
    std::vector<PackedRow> packed(rows.begin(), rows.end());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(packed[r].row_id(), rows[r].row_id);
      // Values must give the cells back in the order they were put in, since the loop below
      // compares them by position.
      const std::vector<PropertyInput> values = packed[r].Values();
      ASSERT_EQ(values.size(), rows[r].values.size());
      for (std::size_t v = 0; v < values.size(); ++v) {
        EXPECT_EQ(values[v].tag, rows[r].values[v].tag);
        EXPECT_EQ(values[v].value, rows[r].values[v].value);
      }
    }
    // A fresh Counter hands out the same ids as the first encoding got; without that, the
    // comparison of subnode ids below would fail.
    auto from_packed = EncodePackedTableContext(*layout, packed, c.unicode, block, Counter());
    ASSERT_TRUE(from_packed.ok()) << from_packed.status().message();
    EXPECT_EQ(from_packed->blocks, encoded->blocks);
    ASSERT_EQ(from_packed->subnodes.size(), encoded->subnodes.size());
    for (std::size_t i = 0; i < encoded->subnodes.size(); ++i) {
      EXPECT_EQ(from_packed->subnodes[i].nid, encoded->subnodes[i].nid);
      EXPECT_EQ(from_packed->subnodes[i].blocks, encoded->subnodes[i].blocks);
    }
    auto tc = TableContext::Open(ToNode(0x12E, *encoded));
    ASSERT_TRUE(tc.ok()) << tc.status().message();
    ASSERT_EQ(tc->RowCount(), c.rows);
    for (std::size_t r = 0; r < c.rows; ++r) {
      // Rows come back in the order given, not in the order of their ids.
      EXPECT_EQ(tc->RowId(r), rows[r].row_id);
      auto row = tc->ReadRow(r);
      ASSERT_TRUE(row.ok()) << row.status().message();
      auto values = tc->RowValues(*row);
      ASSERT_TRUE(values.ok()) << values.status().message();
      // Every given value plus the row id cell.
      ASSERT_EQ(values->size(), rows[r].values.size() + 1);
      for (const auto& in : rows[r].values) {
        auto cell = tc->Cell(*row, *tc->FindColumn(in.tag));
        ASSERT_TRUE(cell.ok() && cell->has_value()) << HexNumber(in.tag);
        EXPECT_EQ(*(*cell)->ReadAll(), in.value) << HexNumber(in.tag) << " row " << r;
      }
      // The encoder fills this cell from row_id; the input never lists it as a value.
      EXPECT_EQ(*(*tc->Cell(*row, *tc->FindColumn(kTagLtpRowId)))->AsInt64(), rows[r].row_id);
      // The row version has a column but was given no value, so its cell must read as absent and
      // not as 0.
      EXPECT_FALSE(tc->Cell(*row, *tc->FindColumn(kTagLtpRowVer))->has_value());
    }
  }
}

TEST(TableContextWriterTest, RefusesCellsOutsideTheColumnsAndRepeatedRows) {
  auto layout = MakeTableLayout({MakeTag(0x3001, kUnicode)});
  ASSERT_TRUE(layout.ok());
  // The cell's tag is 0x3002 while the layout knows only 0x3001 and the two row columns.
  EXPECT_EQ(EncodeTableContext(*layout, {{1, {{MakeTag(0x3002, kUnicode), Bytes{}}}}}, true, 8176, Counter())
                .status().code(),
            Code::kInvalidArgument);
  EXPECT_EQ(EncodeTableContext(*layout, {{1, {}}, {1, {}}}, true, 8176, Counter()).status().code(),
            Code::kInvalidArgument);
  const std::vector<PackedRow> outside = {PackedRow(1, {{MakeTag(0x3002, kUnicode), Bytes{}}})};
  EXPECT_EQ(EncodePackedTableContext(*layout, outside, true, 8176, Counter()).status().code(), Code::kInvalidArgument);
  // The repeated id 7 has another row between, so comparing neighbours in row order would not find
  // it.
  const std::vector<PackedRow> repeated = {PackedRow(7, {}), PackedRow(3, {}), PackedRow(7, {})};
  EXPECT_EQ(EncodePackedTableContext(*layout, repeated, true, 8176, Counter()).status().code(), Code::kInvalidArgument);
  // Two bytes for a four-byte column. It needs a layout that has the column, or the refusal would
  // come from the unknown tag instead.
  const std::vector<PackedRow> short_cell = {PackedRow(1, {{MakeTag(0x0E08, kInt32), Bytes{1, 2}}})};
  auto with_int = MakeTableLayout({MakeTag(0x0E08, kInt32)});
  ASSERT_TRUE(with_int.ok());
  EXPECT_EQ(EncodePackedTableContext(*with_int, short_cell, true, 8176, Counter()).status().code(),
            Code::kInvalidArgument);
}

}  // namespace
}  // namespace pst::test
