// Writing a B-tree-on-heap: sorted records go to leaf items of at most one heap item each, and
// index levels (first key and hid of each child) are added until one item is the root.
#pragma once

#include <cstdint>
#include <vector>

#include "pst/ltp/heap_writer.h"
#include "pst/status.h"

namespace pst {

// One leaf record: `key_size` key bytes followed by `entry_size` entry bytes.
using BthRecord = Bytes;

// Writes a tree of `records` into `heap` and returns the hid of its header item. Records must
// be sorted by key (keys compared as little-endian unsigned numbers) without duplicates, each of
// key_size + entry_size bytes: kInvalidArgument otherwise. An empty list gives a tree whose
// root is 0. `per_item` caps the records of one item (tests use small values to force levels);
// 0 means as many as fit a heap item.
Result<Hid> WriteBTree(HeapWriter& heap, std::uint8_t key_size, std::uint8_t entry_size,
                       const std::vector<BthRecord>& records, std::size_t per_item = 0);

}  // namespace pst
