/*
 * Turns the raw bytes of one B-tree page into a BTreePage, or into an error that names the page.
 * The trailer and the four metadata bytes are checked before any entry is read, because the count
 * and entry size found there steer the decoding loop. Each entry's key goes into one common
 * vector, and the level and tree type decide which of three entry vectors is filled alongside it,
 * so an index from Floor fits both.
 */
#include "pst/ndb/btree_page.h"

#include <algorithm>
#include <string>

#include "pst/ndb/hex.h"

namespace pst {

Result<BTreePage> BTreePage::DecodeFrom(const std::uint8_t* page, std::size_t size, const Layout& layout,
                                        PageType type, const Bref& where) {
  const char* tree = type == PageType::kNodeBTree ? "node B-tree " : "block B-tree ";
  const std::string at = std::string(tree) + "page at offset " + Hex(where.ib) + " (bid " + Hex(where.bid) + "): ";
  if (size != kPageSize) {
    return Corrupt(at + "the file ends inside the page (" + std::to_string(size) + " of 512 bytes)");
  }
  PST_RETURN_IF_ERROR(PageTrailer::Verify(page, layout, type, where));

  const std::uint8_t* meta = page + layout.btree_entries_size;
  const std::size_t count = meta[0];
  const std::size_t max_count = meta[1];
  const std::size_t entry_size = meta[2];
  const std::uint8_t level = meta[3];
  if (level > kMaxBTreeLevel) {
    return Corrupt(at + "cLevel " + std::to_string(level) + " exceeds " + std::to_string(kMaxBTreeLevel));
  }
  if (count > max_count) {
    return Corrupt(at + "cEnt " + std::to_string(count) + " > cEntMax " + std::to_string(max_count));
  }
  const std::size_t expected_size = level > 0                       ? layout.bt_entry_size
                                    : type == PageType::kNodeBTree ? layout.nbt_entry_size
                                                                    : layout.bbt_entry_size;
  // Outlook writes the exact entry size; a larger cbEnt would still leave the fields in place.
  if (entry_size < expected_size) {
    return Corrupt(at + "cbEnt " + std::to_string(entry_size) + " is too small for level " +
                   std::to_string(level) + " (" + std::to_string(expected_size) + ")");
  }
  // Since count is at most max_count, this keeps every entry inside the entry area; both factors
  // come from single bytes, so the product cannot overflow.
  if (max_count * entry_size > layout.btree_entries_size) {
    return Corrupt(at + "cEntMax " + std::to_string(max_count) + " entries of " + std::to_string(entry_size) +
                   " bytes do not fit the page");
  }

  BTreePage p;
  p._type = type;
  p._level = level;
  p._where = where;
  p._keys.reserve(count);
  const std::size_t id = layout.bid_size;
  for (std::size_t i = 0; i < count; ++i) {
    // Steps by the page's own entry size, so extra bytes at the end of a longer entry are skipped.
    const std::uint8_t* e = page + i * entry_size;
    std::uint64_t key = 0;
    if (level > 0) {
      BTreeChild c{layout.LoadId(e), Bref::DecodeFrom(e + id, layout)};
      // Put in the same form as the leaf keys below, so one lookup key works at both levels.
      if (type == PageType::kBlockBTree) c.key = BidKey(c.key);
      key = c.key;
      p._children.push_back(c);
    } else if (type == PageType::kNodeBTree) {
      NodeEntry n;
      n.nid = static_cast<Nid>(layout.LoadId(e));  // Unicode keeps the nid in the low 32 bits
      n.data_bid = layout.LoadId(e + id);
      n.subnode_bid = layout.LoadId(e + 2 * id);
      n.parent_nid = LoadU32(e + 3 * id);
      key = n.nid;
      p._nodes.push_back(n);
    } else {
      BlockEntry b;
      b.bref = Bref::DecodeFrom(e, layout);
      b.cb = LoadU16(e + layout.bref_size);
      b.refs = LoadU16(e + layout.bref_size + 2);
      key = BidKey(b.bref.bid);
      p._blocks.push_back(b);
    }
    // Floor's binary search needs sorted keys; equal keys are rejected too.
    if (i > 0 && key <= p._keys.back()) {
      return Corrupt(at + "keys out of order at entry " + std::to_string(i) + " (" + Hex(key) + " after " +
                     Hex(p._keys.back()) + ")");
    }
    p._keys.push_back(key);
  }
  return p;
}

std::size_t BTreePage::Floor(std::uint64_t key) const {
  // With keys 10, 20 and 30, Floor(20) finds position 2 and returns 1, while Floor(5) returns 3,
  // which is size().
  const auto it = std::upper_bound(_keys.begin(), _keys.end(), key);
  if (it == _keys.begin()) return _keys.size();
  return static_cast<std::size_t>(it - _keys.begin()) - 1;
}

}  // namespace pst
