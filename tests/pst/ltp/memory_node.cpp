/*
 * Builds PST nodes in memory, from single bytes up to whole property and table contexts. The
 * context builders first store the variable-size values, as heap items or as subnodes, and keep
 * the id each one gets. They then write a B-tree whose records hold those ids or row numbers, set
 * the heap's root, and turn the finished heap into the blocks of a `MemoryNode`. The order matters
 * because an item can name only items that already have an id, and because `Pages` copies the heap
 * as it stands when called.
 */
#include "tests/pst/ltp/memory_node.h"

#include <algorithm>
#include <optional>

namespace pst::test {

Bytes U16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
Bytes U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
Bytes U64(std::uint64_t v) {
  return Concat({U32(static_cast<std::uint32_t>(v)), U32(static_cast<std::uint32_t>(v >> 32))});
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Utf16(const char* ascii) {
  Bytes out;
  // Pairs each character with a zero high byte and writes no terminator, so "ab" gives 4 bytes.
  for (const char* p = ascii; *p; ++p) {
    out.push_back(static_cast<std::uint8_t>(*p));
    out.push_back(0);
  }
  return out;
}

Result<std::uint64_t> MemoryNode::DataSize() {
  std::uint64_t n = 0;
  for (const auto& b : _blocks) n += b.size();
  return n;
}

Result<Bytes> MemoryNode::ReadBlock(std::size_t index) {
  if (index >= _blocks.size()) return NotFound("no block");
  return _blocks[index];
}

// An offset at or past the end gives an empty success, and a length past the end is cut. `ReadAll`
// relies on this when it passes the largest `size_t`; comparing with the bytes left avoids adding
// offset and length.
Result<Bytes> MemoryNode::Read(std::uint64_t offset, std::size_t length) {
  Bytes all;
  for (const auto& b : _blocks) all.insert(all.end(), b.begin(), b.end());
  if (offset >= all.size()) return Bytes{};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, all.size() - offset));
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(offset), all.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

Result<std::vector<Nid>> MemoryNode::SubnodeIds() {
  std::vector<Nid> ids;
  for (const auto& [nid, node] : _subnodes) ids.push_back(nid);
  return ids;
}

Result<std::unique_ptr<Node>> MemoryNode::OpenSubnode(Nid nid) {
  const auto it = _subnodes.find(nid);
  if (it == _subnodes.end()) return NotFound("no subnode");
  // The opened node has its own copy of the blocks, so damaging the stored subnode later does not
  // change it. Deeper subnodes are shared.
  return std::unique_ptr<Node>(std::make_unique<MemoryNode>(*it->second));
}

std::size_t HeapBuilder::Used(std::size_t page) const {
  std::size_t used = page == 0 ? 12 : 2;
  for (const auto& item : _pages[page]) used += item.size();
  // Counts the 4 bytes that begin the page map and two offsets more than there are items. One is
  // the closing boundary; the other leaves room for the padding byte `Pages` may add.
  return used + 4 + 2 * (_pages[page].size() + 2);
}

Hid HeapBuilder::Add(const Bytes& item) {
  // The extra 2 bytes are the new item's own offset. An item is never split between pages.
  if (Used(_pages.size() - 1) + item.size() + 2 > _page_size) NewPage();
  _pages.back().push_back(item);
  // Pages count from 0 but items from 1, so the size after the push is the new item's index.
  return MakeHid(static_cast<std::uint32_t>(_pages.size() - 1), static_cast<std::uint32_t>(_pages.back().size()));
}

std::vector<Bytes> HeapBuilder::Pages() const {
  std::vector<Bytes> out;
  for (std::size_t p = 0; p < _pages.size(); ++p) {
    Bytes page;
    std::vector<std::uint16_t> offsets;
    page.resize(p == 0 ? 12 : 2);
    for (const auto& item : _pages[p]) {
      offsets.push_back(static_cast<std::uint16_t>(page.size()));
      page.insert(page.end(), item.begin(), item.end());
    }
    // One boundary more than there are items, so the last item's end is known too. It is taken
    // before the padding: a single 5-byte item on page 0 runs from 12 to 17, and the map starts at
    // 18.
    offsets.push_back(static_cast<std::uint16_t>(page.size()));
    if (page.size() % 2) page.push_back(0);
    const auto map_offset = static_cast<std::uint16_t>(page.size());
    page[0] = static_cast<std::uint8_t>(map_offset);
    page[1] = static_cast<std::uint8_t>(map_offset >> 8);
    if (p == 0) {
      page[2] = 0xEC;
      page[3] = _client;
      const Bytes root = U32(_root);
      std::copy(root.begin(), root.end(), page.begin() + 4);
    }
    const Bytes counts = Concat({U16(static_cast<std::uint16_t>(_pages[p].size())), U16(0)});
    page.insert(page.end(), counts.begin(), counts.end());
    for (const auto o : offsets) {
      const Bytes b = U16(o);
      page.insert(page.end(), b.begin(), b.end());
    }
    out.push_back(std::move(page));
  }
  return out;
}

// Writes the tree from the leaves up. Each pass packs `per_item` records into an item and makes
// one parent record from the item's first key and its hid, until a single item is left. With 1000
// records and 10 per item, the passes write 100, 10 and 1 items, giving 2 index levels. `per_item`
// must be at least 2 once there are several records, or a level would never get shorter.
Hid AddBTree(HeapBuilder& heap, std::uint8_t key_size, std::uint8_t entry_size, const std::vector<Bytes>& records,
             std::size_t per_item) {
  std::uint8_t levels = 0;
  Hid root = 0;
  if (!records.empty()) {
    // Each level: (first key, hid) of every item of the level below.
    std::vector<Bytes> level = records;
    while (true) {
      std::vector<Bytes> parents;
      for (std::size_t i = 0; i < level.size(); i += per_item) {
        Bytes item;
        for (std::size_t j = i; j < std::min(level.size(), i + per_item); ++j) {
          item.insert(item.end(), level[j].begin(), level[j].end());
        }
        const Hid hid = heap.Add(item);
        parents.push_back(Concat({Bytes(level[i].begin(), level[i].begin() + key_size), U32(hid)}));
      }
      // The item just written is the root. Its hid is read back from behind the key in its parent
      // record, and that record itself is never stored. `levels` leaves out the leaves, so a
      // one-leaf tree has 0.
      if (parents.size() == 1) {
        root = static_cast<Hid>(parents[0][key_size] | (parents[0][key_size + 1] << 8) |
                                (parents[0][key_size + 2] << 16) | (parents[0][key_size + 3] << 24));
        break;
      }
      level = std::move(parents);
      ++levels;
    }
  }
  // The header goes in last, directly after the root item. The damage tests find items by counting
  // back from the end of the page, so this order must stay. An empty tree still gets a header,
  // with root 0.
  return heap.Add(Concat({Bytes{0xB5, key_size, entry_size, levels}, U32(root)}));
}

namespace {

// The largest value kept as a heap item; exactly 3580 bytes still goes in the heap.
constexpr std::size_t kMaxHeapItem = 3580;

std::shared_ptr<MemoryNode> SplitNode(Nid nid, const Bytes& data, std::size_t block_size) {
  std::vector<Bytes> blocks;
  // The last block may be shorter: 20000 bytes in blocks of 8000 give 8000, 8000 and 4000.
  // `block_size` must not be 0, or the loop would not advance.
  for (std::size_t at = 0; at < data.size(); at += block_size) {
    blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + block_size)));
  }
  return std::make_shared<MemoryNode>(nid, std::move(blocks));
}

}  // namespace

std::shared_ptr<MemoryNode> MakePropertyContext(Nid nid, const std::vector<TestProperty>& props,
                                                std::size_t block_size) {
  HeapBuilder heap(kHeapClientProperties);
  std::vector<std::shared_ptr<MemoryNode>> subnodes;
  std::vector<TestProperty> sorted = props;
  // The tree is keyed by property id and `AddBTree` does not sort, so the records must be in order
  // first.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<Bytes> records;
  std::uint32_t next_subnode = 1;
  for (const auto& p : sorted) {
    std::uint32_t hnid = 0;
    const std::size_t fixed = IsMultiValued(p.type) ? 0 : FixedSizeOf(p.type);
    // Small fixed-size values sit in the record itself, even when `in_subnode` is set.
    // Multi-valued types have `fixed` 0 and never do. A value shorter than 4 bytes is filled with
    // zeros, and an empty variable-size one keeps hnid 0.
    if (fixed != 0 && fixed <= 4) {
      for (std::size_t i = 0; i < p.value.size() && i < 4; ++i) hnid |= static_cast<std::uint32_t>(p.value[i]) << (8 * i);
    } else if (p.in_subnode || p.value.size() > kMaxHeapItem) {
      hnid = MakeNid(NidType::kLtp, next_subnode++);
      subnodes.push_back(SplitNode(hnid, p.value, block_size));
    } else if (!p.value.empty()) {
      hnid = heap.Add(p.value);
    }
    records.push_back(Concat({U16(p.id), U16(p.type), U32(hnid)}));
  }
  heap.SetRoot(AddBTree(heap, 2, 6, records));
  auto node = std::make_shared<MemoryNode>(nid, heap.Pages());
  for (auto& s : subnodes) node->AddSubnode(s);
  return node;
}

std::shared_ptr<MemoryNode> MakeTableContext(Nid nid, const TestTable& table) {
  HeapBuilder heap(kHeapClientTable);
  std::vector<std::shared_ptr<MemoryNode>> subnodes;
  std::uint32_t next_subnode = 1;
  std::uint16_t end_cells = 0;
  // The presence bitmap starts where the furthest cell ends. Two 4-byte columns at 0 and 4 give 8
  // bytes of cells, 1 of bitmap and rows of 9 bytes.
  for (const auto& c : table.columns) end_cells = std::max<std::uint16_t>(end_cells, static_cast<std::uint16_t>(c.offset + c.size));
  const std::size_t bitmap = (table.columns.size() + 7) / 8;
  const std::size_t row_size = end_cells + bitmap;
  Bytes matrix;
  for (const auto& cells : table.rows) {
    Bytes row(row_size, 0);
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      // An absent cell leaves its bytes zero and its bit clear. An empty value that is present
      // also stores hnid 0, but sets its bit.
      if (c >= cells.size() || !cells[c]) continue;
      const TestColumn& col = table.columns[c];
      const std::uint16_t type = PropTypeOf(col.tag);
      const std::size_t fixed = IsMultiValued(type) ? 0 : FixedSizeOf(type);
      Bytes cell = *cells[c];
      // Rows hold fixed values of up to 8 bytes directly, where a property record stops at 4.
      if (!(fixed != 0 && fixed <= 8)) {
        std::uint32_t hnid = 0;
        if (cell.size() > kMaxHeapItem) {
          hnid = MakeNid(NidType::kLtp, next_subnode++);
          subnodes.push_back(SplitNode(hnid, cell, 8176));
        } else if (!cell.empty()) {
          hnid = heap.Add(cell);
        }
        cell = U32(hnid);
      }
      std::copy(cell.begin(), cell.begin() + std::min<std::size_t>(cell.size(), col.size), row.begin() + col.offset);
      // Bits count from the high end of each byte: bit 1 is 0x40 in the first byte, bit 9 is 0x40
      // in the second.
      row[end_cells + col.bit / 8] |= static_cast<std::uint8_t>(0x80 >> (col.bit % 8));
    }
    matrix.insert(matrix.end(), row.begin(), row.end());
  }
  std::uint32_t rows_hnid = 0;
  if (!table.rows.empty()) {
    if (table.matrix_rows_per_block == 0) {
      rows_hnid = heap.Add(matrix);
    } else {
      rows_hnid = MakeNid(NidType::kLtp, next_subnode++);
      // A block size that is a multiple of the row size keeps any row from straddling two blocks.
      subnodes.push_back(SplitNode(rows_hnid, matrix, table.matrix_rows_per_block * row_size));
    }
  }
  std::vector<Bytes> index;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ids;
  for (std::size_t r = 0; r < table.row_ids.size(); ++r) ids.emplace_back(table.row_ids[r], static_cast<std::uint32_t>(r));
  // Sorted by row id, while each number still gives the row's place in the matrix: ids {7, 3}
  // become (3, 1) and (7, 0).
  std::sort(ids.begin(), ids.end());
  for (const auto& [id, number] : ids) {
    index.push_back(Concat({U32(id), table.row_index_entry_size == 2 ? U16(static_cast<std::uint16_t>(number)) : U32(number)}));
  }
  const Hid index_hid = AddBTree(heap, 4, table.row_index_entry_size, index);
  Bytes info = Concat({Bytes{0x7C, static_cast<std::uint8_t>(table.columns.size())}, U16(end_cells), U16(end_cells),
                       U16(end_cells), U16(static_cast<std::uint16_t>(row_size)), U32(index_hid), U32(rows_hnid), U32(0)});
  for (const auto& c : table.columns) info = Concat({info, U32(c.tag), U16(c.offset), Bytes{c.size, c.bit}});
  heap.SetRoot(heap.Add(info));
  auto node = std::make_shared<MemoryNode>(nid, heap.Pages());
  for (auto& s : subnodes) node->AddSubnode(s);
  return node;
}

}  // namespace pst::test
