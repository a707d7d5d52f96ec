// The table editor: a table encoded whole, then changed row by row in place (appends, replaced
// rows whose values grow, shrink, appear and go, writes in between), reads back as the table
// encoded whole from the same rows, with the fill levels its pages really have.
#include <gtest/gtest.h>

#include <string>

#include "pst/ltp/heap.h"
#include "pst/ltp/heap_writer.h"
#include "pst/ltp/le.h"
#include "pst/ltp/table_context.h"
#include "pst/ltp/table_context_writer.h"
#include "pst/ltp/table_editor.h"
#include "pst/ltp/text.h"
#include "tests/pst/ltp/memory_node.h"

namespace pst::test {
namespace {

using namespace pst::prop_type;

constexpr PropTag kSubject = MakeTag(0x0037, kUnicode);
constexpr PropTag kFlags = MakeTag(0x0E07, kInt32);
constexpr PropTag kTime = MakeTag(0x0E06, kSysTime);
constexpr PropTag kBlob = MakeTag(0x0071, kBinary);
constexpr PropTag kRead = MakeTag(0x0E69, kBoolean);

SubnodeIdSource Counter() {
  auto next = std::make_shared<std::uint32_t>(1);
  return [next]() -> Result<Nid> { return MakeNid(NidType::kLtp, (*next)++); };
}

std::shared_ptr<MemoryNode> ToNode(Nid nid, const EncodedNode& encoded) {
  auto node = std::make_shared<MemoryNode>(nid, encoded.blocks);
  for (const auto& sub : encoded.subnodes) node->AddSubnode(std::make_shared<MemoryNode>(sub.nid, sub.blocks));
  return node;
}

// Row `i` in version `v`: values of varying sizes, some of them absent.
TableRowInput Row(std::uint32_t id, int i, int v) {
  TableRowInput row{id, {}};
  const std::string subject = "row " + std::to_string(i) + " version " + std::to_string(v) +
                              std::string(static_cast<std::size_t>((i * 37 + v * 11) % 300), 'x');
  if ((i + v) % 7 != 0) row.values.push_back({kSubject, Utf8ToUtf16Le(subject)});
  Bytes flags(4);
  flags[0] = static_cast<std::uint8_t>(i + v);
  row.values.push_back({kFlags, flags});
  row.values.push_back({kTime, Bytes(8, static_cast<std::uint8_t>(v))});
  if ((i + v) % 3 == 0) row.values.push_back({kBlob, Bytes(static_cast<std::size_t>((i * 13) % 900), 0x5A)});
  if (v % 2 == 1) row.values.push_back({kRead, Bytes{1}});
  return row;
}

// Writes the editor's changes to the node as a node writer does with PutDataKeeping.
void Apply(TableEditor& editor, MemoryNode& node) {
  auto changes = editor.TakeChanges(node);
  ASSERT_TRUE(changes.ok()) << changes.status().message();
  auto keep = [](std::vector<Bytes>& blocks, std::vector<std::optional<Bytes>>& given) {
    blocks.resize(given.size());
    for (std::size_t i = 0; i < given.size(); ++i) {
      if (given[i]) blocks[i] = std::move(*given[i]);
    }
  };
  keep(node.blocks(), changes->heap);
  if (!changes->matrix.empty()) keep(node.subnodes().at(editor.matrix_nid())->blocks(), changes->matrix);
  editor.Written();
}

// Every row of `node` in row order with its values, and the row index's answer for each id.
std::vector<std::string> Dump(std::shared_ptr<MemoryNode> node) {
  std::vector<std::string> out;
  auto table = TableContext::Open(node);
  EXPECT_TRUE(table.ok()) << table.status().message();
  if (!table.ok()) return out;
  for (std::size_t r = 0; r < table->RowCount(); ++r) {
    auto row = table->ReadRow(r);
    EXPECT_TRUE(row.ok()) << row.status().message();
    if (!row.ok()) return out;
    std::string line = std::to_string(row->row_id) + " at " + std::to_string(*table->FindRow(row->row_id)) + ":";
    auto values = table->RowValues(*row);
    EXPECT_TRUE(values.ok()) << values.status().message();
    if (!values.ok()) return out;
    for (const PropertyValue& v : *values) {
      const Bytes data = *v.ReadAll();
      line += " " + std::to_string(v.tag()) + "=" + std::to_string(data.size()) + "/";
      for (const std::uint8_t b : data) line += std::to_string(b % 16);
    }
    out.push_back(line);
  }
  return out;
}

// The fill level each page's header or bitmap gives it is the one its free space gives.
void ExpectFillLevels(MemoryNode& node, std::size_t block_size) {
  const std::vector<Bytes>& pages = node.blocks();
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const Bytes& page = pages[p];
    const std::size_t map_at = le::U16(page.data());
    HeapPageItems items;
    items.data.resize(map_at - HeapPageFirstItem(p));
    items.ends.resize(le::U16(page.data() + map_at));
    const std::uint8_t expected = HeapPageFillLevel(p, items, block_size);
    std::uint8_t stored = 0;
    if (p < 8) {
      stored = static_cast<std::uint8_t>(le::U32(pages[0].data() + 8) >> (4 * p) & 0xF);
    } else {
      const std::size_t holder = p - (p - 8) % 128;
      stored = static_cast<std::uint8_t>(pages[holder][2 + (p - holder) / 2] >> (4 * ((p - holder) % 2)) & 0xF);
    }
    EXPECT_EQ(stored, expected) << "page " << p;
  }
}

struct EditCase {
  bool unicode;
  std::size_t block_size;
};

class TableEditorTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(TableEditorTest, RowsChangedInPlaceReadBackAsTheTableEncodedWhole) {
  const EditCase c = GetParam();
  auto layout = MakeTableLayout({kSubject, kFlags, kTime, kBlob, kRead});
  ASSERT_TRUE(layout.ok());
  std::vector<TableRowInput> rows;
  for (int i = 0; i < 200; ++i) rows.push_back(Row(0x24 + 32 * static_cast<std::uint32_t>(i), i, 0));
  auto encoded = EncodeTableContext(*layout, rows, c.unicode, c.block_size, Counter());
  ASSERT_TRUE(encoded.ok()) << encoded.status().message();
  auto node = ToNode(0x8E, *encoded);
  auto editor = TableEditor::Open(*node, c.unicode, c.block_size);
  ASSERT_TRUE(editor.ok()) << editor.status().message();
  EXPECT_EQ(editor->row_count(), 200u);

  // Appends (enough for more than 136 heap pages and a deeper row index), every 25th change
  // replacing an earlier row, written every 97 changes.
  for (int i = 200; i < 3600; ++i) {
    rows.push_back(Row(0x24 + 32 * static_cast<std::uint32_t>(i), i, 0));
    ASSERT_TRUE(editor->Put(*node, PackedRow(rows.back())).ok()) << i;
    if (i % 25 == 0) {
      const int victim = (i * 7919) % i;
      const int version = i % 5 + 1;
      rows[static_cast<std::size_t>(victim)] = Row(rows[static_cast<std::size_t>(victim)].row_id, victim, version);
      const Status replaced = editor->Put(*node, PackedRow(rows[static_cast<std::size_t>(victim)]));
      ASSERT_TRUE(replaced.ok()) << replaced.message();
    }
    if (i % 97 == 0) Apply(*editor, *node);
  }
  Apply(*editor, *node);
  EXPECT_GT(node->blocks().size(), 137u);
  EXPECT_EQ(editor->row_count(), rows.size());

  auto whole = EncodeTableContext(*layout, rows, c.unicode, c.block_size, Counter());
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(Dump(node), Dump(ToNode(0x8E, *whole)));
  ExpectFillLevels(*node, c.block_size);
  // The editor opens again on what it wrote.
  auto again = TableEditor::Open(*node, c.unicode, c.block_size);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->row_count(), rows.size());
}

TEST_P(TableEditorTest, ChangesItCannotMakeInPlaceLeaveItAsItWas) {
  const EditCase c = GetParam();
  auto layout = MakeTableLayout({kSubject, kFlags, kTime, kBlob, kRead});
  ASSERT_TRUE(layout.ok());
  std::vector<TableRowInput> rows;
  for (int i = 0; i < 150; ++i) rows.push_back(Row(100 + 2 * static_cast<std::uint32_t>(i), i, 0));
  auto node = ToNode(0x8E, *EncodeTableContext(*layout, rows, c.unicode, c.block_size, Counter()));
  auto editor = TableEditor::Open(*node, c.unicode, c.block_size);
  ASSERT_TRUE(editor.ok()) << editor.status().message();
  const TableEditor before = *editor;
  // A new id below the last one, a value too large for a heap item, a cell of no column.
  EXPECT_EQ(editor->Put(*node, PackedRow(Row(101, 1, 0))).code(), Code::kUnsupported);
  EXPECT_EQ(editor->Put(*node, PackedRow(TableRowInput{1000, {{kBlob, Bytes(4000, 1)}}})).code(), Code::kUnsupported);
  EXPECT_EQ(editor->Put(*node, PackedRow(TableRowInput{1000, {{MakeTag(0x3001, kUnicode), Bytes{}}}})).code(),
            Code::kInvalidArgument);
  EXPECT_FALSE(editor->changed());
  EXPECT_EQ(editor->row_count(), 150u);
  // A copy taken before a change is the table without it.
  rows.push_back(Row(1000, 150, 0));
  ASSERT_TRUE(editor->Put(*node, PackedRow(rows.back())).ok());
  TableEditor undone = before;
  EXPECT_FALSE(undone.changed());
  Apply(*editor, *node);
  auto whole = EncodeTableContext(*layout, rows, c.unicode, c.block_size, Counter());
  EXPECT_EQ(Dump(node), Dump(ToNode(0x8E, *whole)));

  // A small table (its row matrix in a heap item) is not edited in place.
  rows.resize(3);
  auto small = ToNode(0x8E, *EncodeTableContext(*layout, rows, c.unicode, c.block_size, Counter()));
  EXPECT_EQ(TableEditor::Open(*small, c.unicode, c.block_size).status().code(), Code::kUnsupported);
}

INSTANTIATE_TEST_SUITE_P(Formats, TableEditorTest,
                         ::testing::Values(EditCase{true, 8176}, EditCase{false, 8180}));

}  // namespace
}  // namespace pst::test
