// BTPAGE: one 512-byte page of the node or block B-tree, checked and decoded. Intermediate
// pages (cLevel > 0) hold BTENTRYs (key, BREF of the child page); leaf pages hold NBTENTRYs
// (node B-tree) or BBTENTRYs (block B-tree). Entries are in ascending key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pst/ndb/bref.h"
#include "pst/ndb/layout.h"
#include "pst/ndb/node_database.h"
#include "pst/ndb/page_trailer.h"
#include "pst/status.h"

namespace pst {

// Deepest B-tree this library follows; real files have 2 to 4 levels.
inline constexpr std::uint8_t kMaxBTreeLevel = 8;

// A block B-tree leaf entry.
struct BlockEntry {
  Bref bref;               // the block's bid and offset
  std::uint16_t cb = 0;    // bytes of data in the block
  std::uint16_t refs = 0;  // cRef
};

// An intermediate entry: the child page holds keys >= key.
struct BTreeChild {
  std::uint64_t key = 0;
  Bref bref;
};

class BTreePage {
 public:
  // Checks the page read from `where` (its trailer, CRC, signature, bid) and its entry
  // metadata (cLevel <= kMaxBTreeLevel, cEnt <= cEntMax, cbEnt fits the level, entries fit
  // the page, keys strictly ascending) and decodes its entries. kCorrupt names the page.
  static Result<BTreePage> DecodeFrom(const std::uint8_t* page, std::size_t size, const Layout& layout,
                                      PageType type, const Bref& where);

  PageType type() const { return _type; }
  std::uint8_t level() const { return _level; }
  const Bref& where() const { return _where; }
  std::size_t size() const { return _keys.size(); }
  std::uint64_t key(std::size_t i) const { return _keys[i]; }

  // REQUIRES: level() > 0.
  const BTreeChild& child(std::size_t i) const { return _children[i]; }
  // REQUIRES: level() == 0 and type() is kNodeBTree.
  const NodeEntry& node(std::size_t i) const { return _nodes[i]; }
  // REQUIRES: level() == 0 and type() is kBlockBTree.
  const BlockEntry& block(std::size_t i) const { return _blocks[i]; }

  // Index of the last entry whose key is <= `key`, or size() when there is none.
  std::size_t Floor(std::uint64_t key) const;

 private:
  PageType _type = PageType::kNodeBTree;
  std::uint8_t _level = 0;
  Bref _where;
  std::vector<std::uint64_t> _keys;
  std::vector<BTreeChild> _children;
  std::vector<NodeEntry> _nodes;
  std::vector<BlockEntry> _blocks;
};

}  // namespace pst
