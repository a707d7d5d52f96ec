/*
 * Reads a sorted key-to-entry tree out of heap items. Open decodes and checks the header once, and
 * the later record arithmetic relies on the sizes it accepted. ForEach and CountEntries share
 * Walk, which descends recursively and hands leaf items to a callback, while Find follows a single
 * path from the root. Walks share the item budget _items_left, so a visitor must not start another
 * walk on the same object.
 */
#include "pst/ltp/bth.h"

#include <string>

#include "pst/ltp/le.h"
#include "pst/ltp/ltp_errors.h"

namespace pst {

Result<BthHeader> BthHeader::DecodeFrom(const Bytes& item, Nid nid) {
  if (item.size() < kSize) {
    return CorruptAt(nid, "B-tree header item has " + std::to_string(item.size()) + " bytes, not 8");
  }
  BthHeader h;
  h.type = item[0];
  h.key_size = item[1];
  h.entry_size = item[2];
  h.index_levels = item[3];
  // The root hid fills bytes 4 to 7, after the four single-byte fields.
  h.root = le::U32(item.data() + 4);
  if (h.type != kType) return CorruptAt(nid, "B-tree header type is " + HexNumber(h.type) + ", not 0xB5");
  // This check and the next keep record sizes above zero, so the modulo and division by a record
  // size further down cannot divide by zero.
  if (h.key_size != 2 && h.key_size != 4 && h.key_size != 8 && h.key_size != 16) {
    return CorruptAt(nid, "B-tree key size " + std::to_string(h.key_size) + " is not 2, 4, 8 or 16");
  }
  if (h.entry_size == 0 || h.entry_size > 32) {
    return CorruptAt(nid, "B-tree entry size " + std::to_string(h.entry_size) + " is outside 1..32");
  }
  // Bounds the recursion depth of Walk, which goes one level down per call.
  if (h.index_levels > kMaxLevels) {
    return CorruptAt(nid, "B-tree has " + std::to_string(h.index_levels) + " index levels");
  }
  return h;
}

Result<BTreeOnHeap> BTreeOnHeap::Open(Heap& heap, Hid header_hid) {
  // A header hid of 0 reads as an empty item, so DecodeFrom reports it as a header of 0 bytes.
  PST_ASSIGN_OR_RETURN(const Bytes item, heap.Read(header_hid));
  PST_ASSIGN_OR_RETURN(const BthHeader header, BthHeader::DecodeFrom(item, heap.nid()));
  return BTreeOnHeap(&heap, header);
}

std::uint64_t BTreeOnHeap::KeyOf(const std::uint8_t* p) const {
  std::uint64_t key = 0;
  // Of a 16-byte key only the first 8 bytes count, the low half of the number. The bytes 34 12
  // (hex) of a 2-byte key give 0x1234.
  const std::size_t n = _header.key_size < 8 ? _header.key_size : 8;
  for (std::size_t i = 0; i < n; ++i) key |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return key;
}

Result<Bytes> BTreeOnHeap::ReadLevel(Hid hid, int level, std::size_t record_size) {
  PST_ASSIGN_OR_RETURN(Bytes item, _heap->Read(hid));
  // An empty item passes, since 0 is a multiple of any size, and simply holds no records.
  if (item.size() % record_size != 0) return LevelSizeError(hid, level, item.size(), record_size);
  return item;
}

Status BTreeOnHeap::LevelSizeError(Hid hid, int level, std::size_t size, std::size_t record_size) const {
  return CorruptAt(_heap->nid(), "B-tree " + std::string(level > 0 ? "index" : "leaf") + " item " + HexNumber(hid) +
                                     " has " + std::to_string(size) + " bytes, not a multiple of " +
                                     std::to_string(record_size));
}

Status BTreeOnHeap::Walk(Hid hid, int level, const LeafVisitor& leaf) {
  // A tree that names the same item twice would be walked over and over; a real tree visits
  // each item once, and a heap has at most 2047 items a page.
  if (_items_left == 0) return CorruptAt(_heap->nid(), "B-tree visits more items than its heap holds");
  // Charged before the level is looked at, so leaf items use up the budget as index items do.
  --_items_left;
  if (level == 0) return leaf(hid);
  const std::size_t record = _header.key_size + 4u;
  // A copy, not a view: the recursion below loads other heap pages, which may push this item's
  // page out of the heap's cache.
  PST_ASSIGN_OR_RETURN(const Bytes item, ReadLevel(hid, level, record));
  for (std::size_t at = 0; at < item.size(); at += record) {
    const Hid child = le::U32(item.data() + at + _header.key_size);
    // The heap reads hid 0 as an empty item, so without this check a damaged pointer would pass
    // for an empty leaf.
    if (child == 0) return CorruptAt(_heap->nid(), "B-tree index item " + HexNumber(hid) + " points to hid 0");
    PST_RETURN_IF_ERROR(Walk(child, level - 1, leaf));
  }
  return Status::Ok();
}

Status BTreeOnHeap::ForEach(const Visitor& visit) {
  if (_header.root == 0) return Status::Ok();
  // Set anew for each walk; a heap of 3 pages allows 6141 items.
  _items_left = _heap->page_count() * 2047;
  const std::size_t record = _header.key_size + static_cast<std::size_t>(_header.entry_size);
  return Walk(_header.root, _header.index_levels, [&](Hid leaf) -> Status {
    PST_ASSIGN_OR_RETURN(const Bytes item, ReadLevel(leaf, 0, record));
    for (std::size_t at = 0; at < item.size(); at += record) {
      // Both pointers lead into the local copy of the leaf, so they are valid only during the
      // call.
      PST_RETURN_IF_ERROR(visit(item.data() + at, item.data() + at + _header.key_size));
    }
    return Status::Ok();
  });
}

Result<std::size_t> BTreeOnHeap::CountEntries() {
  if (_header.root == 0) return std::size_t{0};
  _items_left = _heap->page_count() * 2047;
  const std::size_t record = _header.key_size + static_cast<std::size_t>(_header.entry_size);
  std::size_t count = 0;
  // The same walk and checks as ForEach; a leaf's records are counted from its size, its bytes
  // not copied.
  PST_RETURN_IF_ERROR(Walk(_header.root, _header.index_levels, [&](Hid leaf) -> Status {
    // The view is used up before the next heap access, so losing the page from the cache later
    // does no harm.
    PST_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> item, _heap->View(leaf));
    if (item.size() % record != 0) return LevelSizeError(leaf, 0, item.size(), record);
    count += item.size() / record;
    return Status::Ok();
  }));
  return count;
}

Result<Bytes> BTreeOnHeap::Find(std::uint64_t key) {
  Hid hid = _header.root;
  if (hid == 0) return NotFound("key " + HexNumber(key) + " not in the B-tree of node " + HexNumber(_heap->nid()));
  for (int level = _header.index_levels; level > 0; --level) {
    const std::size_t record = _header.key_size + 4u;
    PST_ASSIGN_OR_RETURN(const Bytes item, ReadLevel(hid, level, record));
    // The last record whose key is <= key leads to the key's leaf.
    Hid next = 0;
    // With keys 10, 20 and 30, a search for 25 stops at 30 and follows the child of 20. A key
    // below the first one leaves next at 0: not found.
    for (std::size_t at = 0; at < item.size(); at += record) {
      if (KeyOf(item.data() + at) > key) break;
      next = le::U32(item.data() + at + _header.key_size);
    }
    if (next == 0) return NotFound("key " + HexNumber(key) + " not in the B-tree of node " + HexNumber(_heap->nid()));
    hid = next;
  }
  const std::size_t record = _header.key_size + static_cast<std::size_t>(_header.entry_size);
  PST_ASSIGN_OR_RETURN(const Bytes item, ReadLevel(hid, 0, record));
  for (std::size_t at = 0; at < item.size(); at += record) {
    if (KeyOf(item.data() + at) == key) {
      const auto begin = item.begin() + static_cast<std::ptrdiff_t>(at + _header.key_size);
      // Returns a copy of the entry alone, without its key.
      return Bytes(begin, begin + _header.entry_size);
    }
  }
  return NotFound("key " + HexNumber(key) + " not in the B-tree of node " + HexNumber(_heap->nid()));
}

}  // namespace pst
