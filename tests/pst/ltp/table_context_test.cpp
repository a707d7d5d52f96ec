/*
 * Builds small tables in memory, opens them with TableContext and checks that rows, cells, row
 * lookups and matrix checks give what was put in. MakeRows derives each value from its row number
 * and CheckRows works the same values out again, so the two must change together. The tests of
 * damaged or counted matrices take the row matrix out of the finished node, rebuild it block by
 * block and put it back under the same id before the table is opened. CountingNode wraps such a
 * node and shares one counter with the test, which shows how many matrix blocks a check really
 * read.
 */
#include "pst/ltp/table_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "pst/ltp/text.h"
#include "tests/pst/ltp/memory_node.h"

namespace pst::test {
namespace {

using namespace pst::prop_type;

constexpr PropTag kRowId = MakeTag(0x67F2, kInt32);
constexpr PropTag kRowVer = MakeTag(0x67F3, kInt32);
constexpr PropTag kSize = MakeTag(0x0E08, kInt64);
constexpr PropTag kName = MakeTag(0x3001, kUnicode);
constexpr PropTag kFlag = MakeTag(0x0E1F, kBoolean);
constexpr PropTag kBlob = MakeTag(0x0FFF, kBinary);

// Layout of the test table: 8-byte cells, then 4-byte cells, then 1-byte cells.
std::vector<TestColumn> Columns() {
  // The order of this list matters: MakeRows fills cells by position, so cells[0] is kSize and
  // cells[5] is kFlag. Offsets follow on without gaps, 0 + 8 = 8, then 12, 16, 20 and 24, so the
  // cells end at byte 25. The last number differs for each column and does not follow the offsets.
  return {{kSize, 0, 8, 2}, {kRowId, 8, 4, 0}, {kRowVer, 12, 4, 1}, {kName, 16, 4, 3}, {kBlob, 20, 4, 5},
          {kFlag, 24, 1, 4}};
}

// With rows_per_block 0 the row matrix stays in a heap item; any other count puts it in a subnode
// with that many rows to a block.
TestTable MakeRows(std::size_t count, std::size_t rows_per_block) {
  TestTable t;
  t.columns = Columns();
  t.matrix_rows_per_block = rows_per_block;
  for (std::size_t r = 0; r < count; ++r) {
    // Steps of 32 leave the low five bits of the id, a node id's type, the same for every row. Row
    // 4 gets 0x200024 + 128 = 0x2000A4.
    const auto id = static_cast<std::uint32_t>(0x200024 + 32 * r);
    std::vector<std::optional<Bytes>> cells(t.columns.size());
    cells[0] = U64(1000 + r);
    cells[1] = U32(id);
    cells[2] = U32(static_cast<std::uint32_t>(r));
    cells[3] = Utf16(("row " + std::to_string(r)).c_str());
    if (r % 3 == 0) cells[4] = Bytes(r == 3 ? 5000 : 10, static_cast<std::uint8_t>(r));  // row 3: subnode
    // Odd rows have no flag cell at all rather than a false one, so CheckRows can tell an absent
    // value from a stored one.
    if (r % 2 == 0) cells[5] = Bytes{1};
    t.rows.push_back(cells);
    t.row_ids.push_back(id);
  }
  return t;
}

// A failed ASSERT in here leaves this helper alone; the calling test still runs on. FindColumn's
// result is used unchecked below, so the table must have been built with Columns().
void CheckRows(TableContext& tc, std::size_t count) {
  ASSERT_EQ(tc.RowCount(), count);
  for (std::size_t r = 0; r < count; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(tc.RowId(r), 0x200024 + 32 * r);
    auto row = tc.ReadRow(r);
    ASSERT_TRUE(row.ok()) << row.status().message();
    auto size = tc.Cell(*row, *tc.FindColumn(kSize));
    ASSERT_TRUE(size.ok() && size->has_value());
    EXPECT_EQ(*(*size)->AsInt64(), static_cast<std::int64_t>(1000 + r));
    auto name = tc.Cell(*row, *tc.FindColumn(kName));
    ASSERT_TRUE(name.ok() && name->has_value()) << name.status().message();
    EXPECT_EQ(*(*name)->AsUtf8(), "row " + std::to_string(r));
    auto blob = tc.Cell(*row, *tc.FindColumn(kBlob));
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(blob->has_value(), r % 3 == 0);
    if (blob->has_value()) {
      EXPECT_EQ((*blob)->size(), r == 3 ? 5000u : 10u);
      EXPECT_EQ((*blob)->in_subnode(), r == 3);
      EXPECT_EQ((*blob)->ReadAll()->at(0), static_cast<std::uint8_t>(r));
    }
    auto flag = tc.Cell(*row, *tc.FindColumn(kFlag));
    ASSERT_TRUE(flag.ok());
    EXPECT_EQ(flag->has_value(), r % 2 == 0);
    // The row's view holds its bytes, and each cell's view says what Cell reads.
    auto view = tc.RowView(r);
    ASSERT_TRUE(view.ok()) << view.status().message();
    EXPECT_TRUE(std::equal(view->begin(), view->end(), row->data.begin(), row->data.end()));
    for (const ColumnDesc& column : tc.columns()) {
      auto cell = tc.LocateCell(*view, column);
      auto value = tc.Cell(*row, column);
      ASSERT_TRUE(cell.ok() && value.ok()) << cell.status().message();
      ASSERT_EQ(cell->present, value->has_value()) << column.tag;
      // An absent cell has no value to compare; going on would dereference an empty optional.
      if (!cell->present) continue;
      EXPECT_EQ(cell->in_subnode, (*value)->in_subnode()) << column.tag;
      EXPECT_EQ(cell->size, (*value)->size()) << column.tag;
      // Row 3's blob lies in a subnode, so its bytes are not in the view; for such a cell the
      // comparison stops at place and size.
      if (!cell->in_subnode) {
        const Bytes bytes = *(*value)->ReadAll();
        EXPECT_TRUE(std::equal(cell->bytes.begin(), cell->bytes.end(), bytes.begin(), bytes.end())) << column.tag;
      }
    }
    auto values = tc.RowValues(*row);
    ASSERT_TRUE(values.ok());
    // Size, row id, row version and name are in every row, blob and flag in some: row 0 has 6
    // values, row 1 has 4, rows 2 and 3 have 5.
    EXPECT_EQ(values->size(), 4u + (r % 3 == 0) + (r % 2 == 0));
  }
}

TEST(TableContext, RowsInTheHeap) {
  auto tc = TableContext::Open(MakeTableContext(0x12E, MakeRows(5, 0)));
  ASSERT_TRUE(tc.ok()) << tc.status().message();
  EXPECT_EQ(tc->columns().size(), 6u);
  CheckRows(*tc, 5);
  EXPECT_EQ(*tc->FindRow(0x200024 + 32 * 4), 4u);
  // No row has id 7, and row number 5 is one past the end of five rows; both are kNotFound rather
  // than kCorrupt.
  EXPECT_EQ(tc->FindRow(7).status().code(), Code::kNotFound);
  EXPECT_EQ(tc->ReadRow(5).status().code(), Code::kNotFound);
}

TEST(TableContext, RowMatrixSpanningSeveralBlocks) {
  auto tc = TableContext::Open(MakeTableContext(0x12E, MakeRows(23, 4)));  // 6 blocks, the last one short
  ASSERT_TRUE(tc.ok()) << tc.status().message();
  CheckRows(*tc, 23);
  // Read backwards too: blocks are fetched again as needed.
  auto row = tc->ReadRow(1);
  // CheckRows ended on row 22 in block 5, and row 1 lies in block 0, so this read has to go back
  // to a block left long before.
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->row_id, 0x200024u + 32);
}

// CheckCells passes every good table: cells in the row, heap items on several pages (and
// named again once their page is known), values in subnodes, rows in several blocks.
TEST(TableContext, CheckCellsPassesGoodTables) {
  // A block count of 0 keeps the matrix in the heap. 23 rows by 4 make 6 blocks, and 700 by 64
  // make 11, the last holding 60 rows.
  for (const auto& [count, per_block] : {std::pair<std::size_t, std::size_t>{5, 0}, {23, 4}, {700, 64}}) {
    SCOPED_TRACE(count);
    auto tc = TableContext::Open(MakeTableContext(0x12E, MakeRows(count, per_block)));
    ASSERT_TRUE(tc.ok()) << tc.status().message();
    const Status status = tc->CheckCells(tc->columns());
    EXPECT_TRUE(status.ok()) << status.message();
    auto counted = TableContext::CountRows(MakeTableContext(0x12E, MakeRows(count, per_block)));
    ASSERT_TRUE(counted.ok()) << counted.status().message();
    EXPECT_EQ(*counted, count);
  }
}

TEST(TableContext, TwoByteRowNumbersOfEightBitFiles) {
  TestTable t = MakeRows(9, 4);
  // Narrows the row numbers in the row index to two bytes; the row ids stay as they were, so
  // CheckRows applies unchanged.
  t.row_index_entry_size = 2;
  auto tc = TableContext::Open(MakeTableContext(0x12E, t));
  ASSERT_TRUE(tc.ok()) << tc.status().message();
  CheckRows(*tc, 9);
}

TEST(TableContext, RowMatrixBlockShorterThanItsRowsIsCorrupt) {
  auto node = MakeTableContext(0x12E, MakeRows(10, 4));
  // The row matrix is the table's only subnode: cut its second block short.
  auto sub_ids = node->SubnodeIds();
  ASSERT_TRUE(sub_ids.ok());
  // The last id listed is taken as the matrix. Row 3's blob has a subnode as well, so this rests
  // on the order of the ids.
  auto matrix = std::make_shared<MemoryNode>(sub_ids->back(), std::vector<Bytes>{});
  {
    auto original = node->OpenSubnode(sub_ids->back());
    ASSERT_TRUE(original.ok());
    const std::size_t blocks = *(*original)->BlockCount();
    // Copied block by block, since the place of a row depends on where the blocks end.
    for (std::size_t b = 0; b < blocks; ++b) matrix->blocks().push_back(*(*original)->ReadBlock(b));
  }
  // Block 1 holds rows 4 to 7, so the lost bytes belong to row 7. Row 3 in block 0 must still
  // read, and Open must succeed because the damage is met only when the row is read.
  matrix->blocks()[1].resize(matrix->blocks()[1].size() - 3);
  node->AddSubnode(matrix);
  auto tc = TableContext::Open(node);
  ASSERT_TRUE(tc.ok());
  EXPECT_TRUE(tc->ReadRow(3).ok());
  auto row = tc->ReadRow(7);
  EXPECT_EQ(row.status().code(), Code::kCorrupt);
  EXPECT_NE(row.status().message().find("row matrix block 1"), std::string::npos) << row.status().message();
  auto beyond = tc->ReadRow(9);  // block 2 holds rows 8 and 9: still whole
  EXPECT_TRUE(beyond.ok()) << beyond.status().message();
}

// A table node as given, whose subnodes count the blocks read from them in *reads.
class CountingNode : public Node {
 public:
  CountingNode(std::shared_ptr<Node> node, std::shared_ptr<std::size_t> reads, bool counts)
      : _node(std::move(node)), _reads(std::move(reads)), _counts(counts) {}
  Nid Id() const override { return _node->Id(); }
  Result<std::uint64_t> DataSize() override { return _node->DataSize(); }
  Result<std::size_t> BlockCount() override { return _node->BlockCount(); }
  // Counts calls of ReadBlock alone; Read and ReadAll pass through uncounted.
  Result<Bytes> ReadBlock(std::size_t index) override {
    if (_counts) ++*_reads;
    return _node->ReadBlock(index);
  }
  Result<Bytes> Read(std::uint64_t offset, std::size_t length) override { return _node->Read(offset, length); }
  Result<Bytes> ReadAll() override { return _node->ReadAll(); }
  Result<std::vector<Nid>> SubnodeIds() override { return _node->SubnodeIds(); }
  Result<std::unique_ptr<Node>> OpenSubnode(Nid nid) override {
    PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> sub, _node->OpenSubnode(nid));
    // Every subnode counts into the same shared counter, whichever node it was opened from.
    return std::unique_ptr<Node>(std::make_unique<CountingNode>(std::move(sub), _reads, true));
  }

 private:
  std::shared_ptr<Node> _node;
  std::shared_ptr<std::size_t> _reads;
  // False for the table node itself, so that reads of its heap blocks stay out of the count.
  bool _counts;
};

// Table node with its row matrix (its only subnode) changed by edit, counting the matrix's
// block reads in *reads.
std::shared_ptr<Node> CountedMatrix(const std::shared_ptr<MemoryNode>& node,
                                    const std::function<void(std::vector<Bytes>&)>& edit,
                                    const std::shared_ptr<std::size_t>& reads) {
  auto ids = node->SubnodeIds();
  // Failures come back as null because gtest's ASSERT macros work only in functions returning
  // void; callers check for null.
  if (!ids.ok() || ids->empty()) return nullptr;
  auto original = node->OpenSubnode(ids->back());
  if (!original.ok()) return nullptr;
  std::vector<Bytes> blocks;
  for (std::size_t b = 0; b < *(*original)->BlockCount(); ++b) blocks.push_back(*(*original)->ReadBlock(b));
  edit(blocks);
  node->AddSubnode(std::make_shared<MemoryNode>(ids->back(), std::move(blocks)));
  return std::make_shared<CountingNode>(node, reads, false);
}

// The shape of a good matrix checks, reading its first block alone, which the first row's
// read then takes without reading it again.
TEST(TableContext, CheckMatrixShapeReadsTheFirstBlockAlone) {
  for (const auto& [count, per_block] : {std::pair<std::size_t, std::size_t>{5, 0}, {23, 4}, {700, 64}}) {
    SCOPED_TRACE(count);
    std::shared_ptr<Node> node = MakeTableContext(0x12E, MakeRows(count, per_block));
    const auto reads = std::make_shared<std::size_t>(0);
    // A matrix in the heap has no subnode to wrap, so the counter stays at 0 in that case.
    if (per_block != 0) {
      node = CountedMatrix(std::static_pointer_cast<MemoryNode>(node), [](std::vector<Bytes>&) {}, reads);
      ASSERT_NE(node, nullptr);
    }
    auto tc = TableContext::Open(node);
    ASSERT_TRUE(tc.ok()) << tc.status().message();
    const Status status = tc->CheckMatrixShape();
    EXPECT_TRUE(status.ok()) << status.message();
    ASSERT_TRUE(tc->RowView(0).ok());
    // Still 1 after RowView(0): the block read by the check was kept and used again.
    EXPECT_EQ(*reads, per_block != 0 ? 1u : 0u);
  }
}

// A matrix too small for its rows fails the check, without reading its blocks past the first:
// with RowView's error where its block count leaves the last row out, and as kCorrupt where a
// block past the first is shorter than its rows.
TEST(TableContext, CheckMatrixShapeFindsAMatrixTooSmallForItsRows) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Bytes>&)> edit;
    const char* error;
  };
  // Ten rows by 4 put row 9 in block 9 / 4 = 2. Without the last block only blocks 0 and 1 remain;
  // with it halved, there is room for one of its two rows.
  const Case cases[] = {
      {"last block missing", [](std::vector<Bytes>& blocks) { blocks.pop_back(); }, "lies in block 2 of a row matrix of 2 blocks"},
      {"middle block short", [](std::vector<Bytes>& blocks) { blocks[1].resize(blocks[1].size() - 3); }, "too small"},
      {"last block short", [](std::vector<Bytes>& blocks) { blocks[2].resize(blocks[2].size() / 2); }, "too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reads = std::make_shared<std::size_t>(0);
    // Blocks of rows 0-3, 4-7, 8-9.
    auto node = CountedMatrix(MakeTableContext(0x12E, MakeRows(10, 4)), c.edit, reads);
    ASSERT_NE(node, nullptr);
    auto tc = TableContext::Open(node);
    ASSERT_TRUE(tc.ok()) << tc.status().message();
    const Status status = tc->CheckMatrixShape();
    EXPECT_EQ(status.code(), Code::kCorrupt);
    EXPECT_NE(status.message().find(c.error), std::string::npos) << status.message();
    EXPECT_EQ(*reads, 1u);
  }
}

TEST(TableContext, EmptyTable) {
  TestTable t;
  t.columns = Columns();
  auto tc = TableContext::Open(MakeTableContext(0x12E, t));
  ASSERT_TRUE(tc.ok()) << tc.status().message();
  EXPECT_EQ(tc->RowCount(), 0u);
  EXPECT_TRUE(tc->CheckMatrixShape().ok());
}

}  // namespace
}  // namespace pst::test
