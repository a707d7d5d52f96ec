/*
 * Builds the tree that BTreeOnHeap reads, from the leaves up. WriteBTree checks all records before
 * it allocates anything, so rejected input leaves the heap untouched. WriteLevel then packs
 * records into items and returns one parent record for each, and those parents are the input of
 * the next level until one is left. The header goes last, as it needs the root's hid.
 */
#include "pst/ltp/bth_writer.h"

#include <algorithm>
#include <string>

#include "pst/ltp/bth.h"
#include "pst/ltp/le.h"
#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/write_le.h"

namespace pst {
namespace {

// Must order keys as BTreeOnHeap::KeyOf does, or Find would miss records. Only 8 bytes count, so
// 16-byte keys that agree in their first 8 are rejected as duplicates.
std::uint64_t KeyValue(const Bytes& record, std::size_t key_size) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < key_size && i < 8; ++i) key |= static_cast<std::uint64_t>(record[i]) << (8 * i);
  return key;
}

// Splits `records` into items of at most `per_item` records each; returns each item's first
// key bytes and hid.
Result<std::vector<BthRecord>> WriteLevel(HeapWriter& heap, const std::vector<BthRecord>& records,
                                          std::size_t key_size, std::size_t per_item) {
  std::vector<BthRecord> parents;
  // per_item must be at least 1, or the loop would never advance.
  for (std::size_t begin = 0; begin < records.size(); begin += per_item) {
    const std::size_t end = std::min(records.size(), begin + per_item);
    Bytes item;
    for (std::size_t i = begin; i < end; ++i) item.insert(item.end(), records[i].begin(), records[i].end());
    PST_ASSIGN_OR_RETURN(const Hid hid, heap.Allocate(std::move(item)));
    // The parent carries the first key of its item, which lets Find pick the last parent whose key
    // is not above the one sought.
    BthRecord parent(records[begin].begin(), records[begin].begin() + static_cast<std::ptrdiff_t>(key_size));
    PutU32(parent, hid);
    parents.push_back(std::move(parent));
  }
  return parents;
}

}  // namespace

Result<Hid> WriteBTree(HeapWriter& heap, std::uint8_t key_size, std::uint8_t entry_size,
                       const std::vector<BthRecord>& records, std::size_t per_item) {
  if (key_size != 2 && key_size != 4 && key_size != 8 && key_size != 16) {
    return Status(Code::kInvalidArgument, "B-tree key size " + std::to_string(key_size) + " is not 2, 4, 8 or 16");
  }
  if (entry_size == 0 || entry_size > 32) {
    return Status(Code::kInvalidArgument, "B-tree entry size " + std::to_string(entry_size) + " is outside 1..32");
  }
  const std::size_t record_size = static_cast<std::size_t>(key_size) + entry_size;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].size() != record_size) {
      return Status(Code::kInvalidArgument, "B-tree record " + std::to_string(i) + " has " +
                                                std::to_string(records[i].size()) + " bytes, not " +
                                                std::to_string(record_size));
    }
    if (i > 0 && KeyValue(records[i - 1], key_size) >= KeyValue(records[i], key_size)) {
      return Status(Code::kInvalidArgument, "B-tree record " + std::to_string(i) + " is out of key order");
    }
  }
  Hid root = 0;
  std::uint8_t levels = 0;
  if (!records.empty()) {
    const auto cap = [per_item](std::size_t size) {
      const std::size_t fit = kMaxHeapItem / size;
      return per_item == 0 ? fit : std::min(fit, per_item);
    };
    PST_ASSIGN_OR_RETURN(std::vector<BthRecord> level, WriteLevel(heap, records, key_size, cap(record_size)));
    // 10 records at 3 an item give 4 leaves, then 2 index items, then 1: levels ends at 2. With
    // per_item 1 a level never shrinks, so two or more records end in kNoSpace.
    while (level.size() > 1) {
      if (levels >= BthHeader::kMaxLevels) return Status(Code::kNoSpace, "B-tree needs too many index levels");
      PST_ASSIGN_OR_RETURN(level, WriteLevel(heap, level, key_size, cap(key_size + 4u)));
      ++levels;
    }
    // The last parent is not stored; only its hid is needed, as the root.
    const Bytes& top = level.front();
    root = le::U32(top.data() + key_size);
  }
  Bytes header{BthHeader::kType, key_size, entry_size, levels};
  PutU32(header, root);
  return heap.Allocate(std::move(header));
}

}  // namespace pst
