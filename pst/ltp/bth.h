// B-tree-on-heap: a sorted map of fixed-size keys to fixed-size records, stored in heap items.
// Property contexts (key: property id) and table row indexes (key: row id) are such trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "pst/ltp/heap.h"
#include "pst/status.h"

namespace pst {

// BTHHEADER: the heap item a B-tree starts from.
struct BthHeader {
  static constexpr std::size_t kSize = 8;
  static constexpr std::uint8_t kType = 0xB5;  // bType
  static constexpr std::uint8_t kMaxLevels = 16;  // deeper trees are taken as damaged

  std::uint8_t type = 0;
  std::uint8_t key_size = 0;    // 2, 4, 8 or 16
  std::uint8_t entry_size = 0;  // 1..32
  std::uint8_t index_levels = 0;  // 0: the root is a leaf
  Hid root = 0;  // 0: the tree is empty

  static Result<BthHeader> DecodeFrom(const Bytes& item, Nid nid);
};

// A B-tree over a heap. Holds a pointer to the heap: the heap must outlive it.
class BTreeOnHeap {
 public:
  // Reads and checks the header item `header_hid` of `heap`.
  static Result<BTreeOnHeap> Open(Heap& heap, Hid header_hid);

  const BthHeader& header() const { return _header; }

  // Calls `visit(key, entry)` for every leaf record in key order (key_size and entry_size
  // bytes); stops at the first error, from the visitor or from the tree.
  using Visitor = std::function<Status(const std::uint8_t* key, const std::uint8_t* entry)>;
  Status ForEach(const Visitor& visit);
  // How many leaf records ForEach would visit; fails where ForEach fails on the tree itself,
  // with the same error.
  Result<std::size_t> CountEntries();

  // The entry of `key` (keys up to 8 bytes, compared as little-endian unsigned numbers);
  // kNotFound when absent.
  Result<Bytes> Find(std::uint64_t key);

 private:
  BTreeOnHeap(Heap* heap, BthHeader header) : _heap(heap), _header(header) {}
  // Walks the index levels down from item hid (at `level`), calling `leaf` for each leaf item.
  using LeafVisitor = std::function<Status(Hid leaf)>;
  Status Walk(Hid hid, int level, const LeafVisitor& leaf);
  Result<Bytes> ReadLevel(Hid hid, int level, std::size_t record_size);
  Status LevelSizeError(Hid hid, int level, std::size_t size, std::size_t record_size) const;
  std::uint64_t KeyOf(const std::uint8_t* p) const;

  Heap* _heap;
  BthHeader _header;
  std::size_t _items_left = 0;  // items one walk may visit: a heap holds no more
};

}  // namespace pst
