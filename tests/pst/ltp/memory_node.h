// Nodes and heaps built in memory for tests of the lists, tables and properties layer: a Node
// whose blocks and subnodes are given, and builders that lay out heaps, B-trees, property
// contexts and table contexts byte by byte the way a PST file stores them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "pst/ltp/heap.h"
#include "pst/ltp/prop_types.h"
#include "pst/ndb/node.h"

namespace pst::test {

class MemoryNode : public Node {
 public:
  MemoryNode(Nid nid, std::vector<Bytes> blocks) : _nid(nid), _blocks(std::move(blocks)) {}

  void AddSubnode(std::shared_ptr<MemoryNode> sub) { _subnodes[sub->Id()] = std::move(sub); }
  std::vector<Bytes>& blocks() { return _blocks; }
  const std::map<Nid, std::shared_ptr<MemoryNode>>& subnodes() const { return _subnodes; }

  Nid Id() const override { return _nid; }
  Result<std::uint64_t> DataSize() override;
  Result<std::size_t> BlockCount() override { return _blocks.size(); }
  Result<Bytes> ReadBlock(std::size_t index) override;
  Result<Bytes> Read(std::uint64_t offset, std::size_t length) override;
  Result<Bytes> ReadAll() override { return Read(0, static_cast<std::size_t>(-1)); }
  Result<std::vector<Nid>> SubnodeIds() override;
  Result<std::unique_ptr<Node>> OpenSubnode(Nid nid) override;

 private:
  Nid _nid;
  std::vector<Bytes> _blocks;
  std::map<Nid, std::shared_ptr<MemoryNode>> _subnodes;
};

// Lays out heap items into pages of at most `page_size` bytes.
class HeapBuilder {
 public:
  explicit HeapBuilder(std::uint8_t client_signature, std::size_t page_size = 8176)
      : _client(client_signature), _page_size(page_size) { _pages.emplace_back(); }

  Hid Add(const Bytes& item);  // on the current page, or a new one when it does not fit
  void NewPage() { _pages.emplace_back(); }
  void SetRoot(Hid hid) { _root = hid; }
  std::vector<Bytes> Pages() const;

 private:
  std::size_t Used(std::size_t page) const;

  std::uint8_t _client;
  std::size_t _page_size;
  Hid _root = 0;
  std::vector<std::vector<Bytes>> _pages;
};

// Writes a B-tree of `records` (key bytes then entry bytes, sorted by key) into `heap`, at most
// `per_item` records a leaf (more levels when needed); returns the header's hid.
Hid AddBTree(HeapBuilder& heap, std::uint8_t key_size, std::uint8_t entry_size,
             const std::vector<Bytes>& records, std::size_t per_item = 400);

// One property of a property context built for a test.
struct TestProperty {
  std::uint16_t id;
  std::uint16_t type;
  Bytes value;
  bool in_subnode = false;  // store in a subnode even when small
};

// A property context node: inline values up to 4 bytes, heap items, subnodes (for in_subnode
// values and values over 3580 bytes; subnode values are split in blocks of `block_size`).
std::shared_ptr<MemoryNode> MakePropertyContext(Nid nid, const std::vector<TestProperty>& props,
                                                std::size_t block_size = 8176);

// One column of a table built for a test; `offset`/`size`/`bit` as stored in the header.
struct TestColumn {
  PropTag tag;
  std::uint16_t offset;
  std::uint8_t size;
  std::uint8_t bit;
};

// A table context node. Row cells: by column index, nothing for an absent cell; values of
// variable types go to heap items (or subnodes over 3580 bytes). `matrix_rows_per_block` 0
// keeps the row matrix in a heap item; otherwise it goes to a subnode with that many rows a
// block.
struct TestTable {
  std::vector<TestColumn> columns;
  std::vector<std::vector<std::optional<Bytes>>> rows;  // rows[r][c]
  std::vector<std::uint32_t> row_ids;
  std::size_t matrix_rows_per_block = 0;
  std::uint8_t row_index_entry_size = 4;  // 8-bit files store 2-byte row numbers
};
std::shared_ptr<MemoryNode> MakeTableContext(Nid nid, const TestTable& table);

// Little-endian encoders.
Bytes U16(std::uint16_t v);
Bytes U32(std::uint32_t v);
Bytes U64(std::uint64_t v);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Utf16(const char* ascii);

}  // namespace pst::test
