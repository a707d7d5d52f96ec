// Damaged heaps, trees and tables: each is reported as kCorrupt naming the node, never a crash.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

#include "pst/ltp/property_context.h"
#include "pst/ltp/table_context.h"
#include "tests/pst/ltp/memory_node.h"

namespace pst::test {
namespace {

using namespace pst::prop_type;

std::shared_ptr<MemoryNode> GoodPc() {
  return MakePropertyContext(0x21, {{0x3001, kUnicode, Utf16("Name")},
                                    {0x0E08, kInt64, U64(5)},
                                    {0x3701, kBinary, Bytes(100, 7)}});
}

std::shared_ptr<MemoryNode> GoodTc() {
  TestTable t;
  t.columns = {{MakeTag(0x67F2, kInt32), 0, 4, 0}, {MakeTag(0x3001, kUnicode), 4, 4, 1}};
  for (std::uint32_t r = 0; r < 3; ++r) {
    t.rows.push_back({U32(r + 1), Utf16("x")});
    t.row_ids.push_back(r + 1);
  }
  return MakeTableContext(0x12E, t);
}

void Poke16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Poke32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Peek16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

// Where heap item `index` (1-based) of page 0 starts.
std::size_t ItemStart(const Bytes& page, std::size_t index) { return Peek16(page, Peek16(page, 0) + 4 + 2 * (index - 1)); }

// Reads everything a caller could read of a property context or a table.
Status ReadEverything(std::shared_ptr<Node> node) {
  PST_ASSIGN_OR_RETURN(std::size_t blocks, node->BlockCount());
  PST_ASSIGN_OR_RETURN(Bytes first, node->ReadBlock(0));
  (void)blocks;
  if (first.size() > 3 && first[3] == kHeapClientTable) {
    PST_ASSIGN_OR_RETURN(TableContext tc, TableContext::Open(node));
    for (std::size_t r = 0; r < tc.RowCount(); ++r) {
      PST_ASSIGN_OR_RETURN(TableRow row, tc.ReadRow(r));
      PST_RETURN_IF_ERROR(tc.RowValues(row));
    }
    return Status::Ok();
  }
  PST_ASSIGN_OR_RETURN(PropertyContext pc, PropertyContext::Open(node));
  for (const auto& record : pc.records()) {
    PST_ASSIGN_OR_RETURN(PropertyValue v, pc.Load(record));
    PST_RETURN_IF_ERROR(v.ReadAll());
  }
  return Status::Ok();
}

// The same through the views of the table's rows and cells (what checks a table without
// copying it): it fails as ReadEverything does.
Status ViewEverything(std::shared_ptr<Node> node) {
  PST_ASSIGN_OR_RETURN(Bytes first, node->ReadBlock(0));
  if (first.size() <= 3 || first[3] != kHeapClientTable) return ReadEverything(node);
  PST_ASSIGN_OR_RETURN(TableContext tc, TableContext::Open(node));
  for (std::size_t r = 0; r < tc.RowCount(); ++r) {
    PST_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> row, tc.RowView(r));
    for (const ColumnDesc& column : tc.columns()) PST_RETURN_IF_ERROR(tc.LocateCell(row, column).status());
  }
  return Status::Ok();
}

// A table checked by CheckCells against the loop it stands for: last row first, each row's
// view and then each cell. Both fail alike (or both succeed); other nodes pass.
void ExpectCheckCellsAsTheLoop(std::shared_ptr<Node> node) {
  auto first = node->ReadBlock(0);
  if (!first.ok() || first->size() <= 3 || (*first)[3] != kHeapClientTable) return;
  auto looped = TableContext::Open(node);
  auto checked = TableContext::Open(node);
  if (!looped.ok()) return;
  ASSERT_TRUE(checked.ok());
  const auto loop = [&tc = *looped]() -> Status {
    for (std::size_t r = tc.RowCount(); r-- > 0;) {
      PST_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> row, tc.RowView(r));
      for (const ColumnDesc& column : tc.columns()) PST_RETURN_IF_ERROR(tc.LocateCell(row, column).status());
    }
    return Status::Ok();
  };
  const Status expected = loop();
  const Status status = checked->CheckCells(checked->columns());
  EXPECT_EQ(status.code(), expected.code()) << status.message();
  EXPECT_EQ(status.message(), expected.message());
}

struct DamageCase {
  const char* name;
  std::function<std::shared_ptr<MemoryNode>()> make;
  std::function<void(Bytes& page0)> damage;
  const char* message_part;
};

TEST(DamagedHeap, IsReportedAsCorrupt) {
  const std::vector<DamageCase> cases = {
      {"heap signature", GoodPc, [](Bytes& p) { p[2] = 0xEB; }, "heap signature"},
      {"client signature", GoodPc, [](Bytes& p) { p[3] = 0x6C; }, "client signature"},
      {"page map offset past the page", GoodPc, [](Bytes& p) { Poke16(p, 0, static_cast<std::uint16_t>(p.size())); },
       "page map offset"},
      {"page map item count past the page", GoodPc, [](Bytes& p) { Poke16(p, Peek16(p, 0), 5000); },
       "runs past the end"},
      {"item boundaries descend", GoodPc, [](Bytes& p) { Poke16(p, Peek16(p, 0) + 6, 200); }, "item boundary"},
      {"root hid names a missing item", GoodPc, [](Bytes& p) { Poke32(p, 4, MakeHid(0, 40)); }, "names item"},
      {"root hid names a missing page", GoodPc, [](Bytes& p) { Poke32(p, 4, MakeHid(3, 1)); }, "heap page 3"},
      {"root hid is a node id", GoodPc, [](Bytes& p) { Poke32(p, 4, 0x21); }, "not a heap id"},
      {"tree key size", GoodPc,
       [](Bytes& p) { p[ItemStart(p, Peek16(p, Peek16(p, 0)))  + 1] = 3; }, "key size"},
      {"tree entry size of a property context", GoodPc,
       [](Bytes& p) { p[ItemStart(p, Peek16(p, Peek16(p, 0))) + 2] = 4; }, "not 2 and 6"},
      {"tree leaf not a multiple of records", GoodPc,
       [](Bytes& p) {  // start the leaf item (the one before the header) one byte later
         const std::size_t count = Peek16(p, Peek16(p, 0));
         const std::size_t at = Peek16(p, 0) + 4 + 2 * (count - 2);
         Poke16(p, at, static_cast<std::uint16_t>(Peek16(p, at) + 1));
       },
       "not a multiple"},
      {"tree index points to itself", GoodPc,
       [](Bytes& p) {  // make the root an index level whose record names the leaf's own item
         const std::size_t count = Peek16(p, Peek16(p, 0));
         const std::size_t header = ItemStart(p, count);
         p[header + 3] = 1;
         const std::size_t leaf = ItemStart(p, count - 1);
         // leaf records become (key 2, hid 4) pairs: point the first at the leaf itself
         Poke32(p, leaf + 2, MakeHid(0, static_cast<std::uint32_t>(count - 1)));
       },
       ""},
      {"unknown property type", GoodPc,
       [](Bytes& p) {
         const std::size_t leaf = ItemStart(p, Peek16(p, Peek16(p, 0)) - 1);
         Poke16(p, leaf + 2, 0x0099);
       },
       "unknown type"},
      {"8-byte value of the wrong size", GoodPc,
       [](Bytes& p) {  // the I8 value is heap item 1 (items: I8, name, binary, leaf, header)
         const std::size_t at = Peek16(p, 0) + 4 + 2 * 1;
         Poke16(p, at, static_cast<std::uint16_t>(Peek16(p, at) - 1));
       },
       "its type takes 8"},
      {"table header type", GoodTc, [](Bytes& p) { p[ItemStart(p, Peek16(p, Peek16(p, 0)))] = 0x7D; }, "table header type"},
      {"table column outside the row", GoodTc,
       [](Bytes& p) { Poke16(p, ItemStart(p, Peek16(p, Peek16(p, 0))) + 22 + 8 + 4, 40); }, "outside the row"},
      {"table layout out of order", GoodTc,
       [](Bytes& p) { Poke16(p, ItemStart(p, Peek16(p, Peek16(p, 0))) + 2, 60); }, "out of order"},
      {"table cell bit outside the bitmap", GoodTc,
       [](Bytes& p) { p[ItemStart(p, Peek16(p, Peek16(p, 0))) + 22 + 7] = 9; }, "cell bit"},
      {"text cell names a missing heap item", GoodTc,
       [](Bytes& p) {  // the rows are a heap item named by the header; row 0's text cell at +4
         const std::size_t header = ItemStart(p, Peek16(p, Peek16(p, 0)));
         const std::uint32_t rows = static_cast<std::uint32_t>(Peek16(p, header + 14) | Peek16(p, header + 16) << 16);
         Poke32(p, ItemStart(p, HidIndex(rows)) + 4, MakeHid(0, 40));
       },
       "names item"},
      {"row index leaf not a multiple of records", GoodTc,
       [](Bytes& p) {  // start the row index leaf (the item before the index header) one byte later
         const std::size_t count = Peek16(p, Peek16(p, 0));
         const std::size_t at = Peek16(p, 0) + 4 + 2 * (count - 3);
         Poke16(p, at, static_cast<std::uint16_t>(Peek16(p, at) + 1));
       },
       "not a multiple"},
      {"row number outside the matrix", GoodTc,
       [](Bytes& p) {  // row index leaf is the item before the index header; last record's number
         const std::size_t count = Peek16(p, Peek16(p, 0));
         const std::size_t leaf_end = ItemStart(p, count - 1);  // start of the index header item
         Poke32(p, leaf_end - 4, 9);
       },
       "outside the row matrix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = c.make();
    ASSERT_TRUE(ReadEverything(node).ok()) << "the undamaged node must read";
    ExpectCheckCellsAsTheLoop(node);
    c.damage(node->blocks()[0]);
    ExpectCheckCellsAsTheLoop(node);
    const Status status = ReadEverything(node);
    EXPECT_EQ(status.code(), Code::kCorrupt) << status.message();
    const Status viewed = ViewEverything(node);
    EXPECT_EQ(viewed.code(), status.code()) << viewed.message();
    EXPECT_EQ(viewed.message(), status.message());
    // Counting a table's rows fails where opening the table fails, with the same error.
    if (node->blocks()[0][3] == kHeapClientTable) {
      const auto opened = TableContext::Open(node);
      const auto counted = TableContext::CountRows(node);
      ASSERT_EQ(counted.ok(), opened.ok()) << counted.status().message();
      if (opened.ok()) {
        EXPECT_EQ(*counted, opened->RowCount());
      } else {
        EXPECT_EQ(counted.status().message(), opened.status().message());
      }
    }
    EXPECT_NE(status.message().find("node 0x"), std::string::npos) << status.message();
    EXPECT_NE(status.message().find(c.message_part), std::string::npos) << status.message();
  }
}

TEST(DamagedHeap, MultiValuedOffsetsOutsideTheValue) {
  const Bytes bad = Concat({U32(2), U32(12), U32(400), Utf16("ab")});
  auto pc = PropertyContext::Open(MakePropertyContext(0x21, {{0x8001, kUnicode | kMultiValued, bad}}));
  ASSERT_TRUE(pc.ok());
  auto v = pc->Get(0x8001);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->MultiValues().status().code(), Code::kCorrupt);
  const Bytes huge_count = Concat({U32(0x40000000), U32(8)});
  auto pc2 = PropertyContext::Open(MakePropertyContext(0x21, {{0x8001, kBinary | kMultiValued, huge_count}}));
  ASSERT_TRUE(pc2.ok());
  EXPECT_EQ(pc2->Get(0x8001)->MultiValues().status().code(), Code::kCorrupt);
}

TEST(DamagedHeap, MissingSubnodeIsReported) {
  auto node = MakePropertyContext(0x21, {{0x3701, kBinary, Bytes(10, 1), true}});
  auto bare = std::make_shared<MemoryNode>(0x21, node->blocks());  // the same heap without its subnodes
  auto pc = PropertyContext::Open(bare);
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(pc->Get(0x3701).status().code(), Code::kNotFound);
}

}  // namespace
}  // namespace pst::test
