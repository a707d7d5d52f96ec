// Builds small PST files in memory, in either format, for tests of paths no real file shows:
// the 8-bit (ANSI) layout, data trees, subnode trees and hand-made damage. One leaf page per
// B-tree, so a file holds at most 15 nodes and 20 blocks (Unicode) or 31 and 41 (ANSI).
#pragma once

#include <cstdint>
#include <vector>

#include "pst/ndb/layout.h"
#include "pst/ndb/node_database.h"
#include "pst/ndb/subnode_tree.h"

namespace pst::test {

class PstBuilder {
 public:
  explicit PstBuilder(Format format, Encoding encoding = Encoding::kNone);

  // An external data block holding `data` (encoded as the file says); returns its bid.
  std::uint64_t AddDataBlock(const Bytes& data);
  // An internal block with these raw bytes (an XBLOCK, SLBLOCK... made by hand).
  std::uint64_t AddInternalBlock(const Bytes& data);
  // An XBLOCK (level 1) or XXBLOCK (level 2) over `bids` with lcbTotal `total`.
  std::uint64_t AddXBlock(const std::vector<std::uint64_t>& bids, std::uint32_t total, std::uint8_t level = 1);
  // An SLBLOCK with these entries.
  std::uint64_t AddSubnodeLeaf(const std::vector<SubnodeEntry>& entries);
  // An SIBLOCK: (first nid, bid of an SLBLOCK) pairs.
  std::uint64_t AddSubnodeIndex(const std::vector<std::pair<Nid, std::uint64_t>>& children);
  // The bid the next Add*Block will return (for blocks that must name themselves).
  std::uint64_t NextBid(bool internal) const { return _next_bid | (internal ? 2 : 0); }

  void AddNode(const NodeEntry& entry) { _nodes.push_back(entry); }

  // The file: header, blocks, then the node and block B-tree leaf pages.
  Bytes Build() const;

  // Offsets in the last built file.
  mutable std::uint64_t nbt_page_offset = 0;
  mutable std::uint64_t bbt_page_offset = 0;

  const Layout& layout() const { return _layout; }

 private:
  struct Block {
    std::uint64_t bid;
    Bytes data;  // as stored
  };
  std::uint64_t Add(Bytes data, bool internal);

  const Layout& _layout;
  Encoding _encoding;
  std::uint64_t _next_bid = 0x100;
  std::vector<Block> _blocks;
  std::vector<NodeEntry> _nodes;
};

// Recomputes the CRC in the trailer of the page at `ib` (after a test changed the page).
void FixPageCrc(Bytes& file, std::uint64_t ib, const Layout& layout);
// Recomputes the header's checksums (after a test changed the header).
void FixHeaderCrcs(Bytes& file, Format format);

// Little-endian stores for tests that patch files.
void StoreU16(Bytes& b, std::size_t at, std::uint16_t v);
void StoreU32(Bytes& b, std::size_t at, std::uint32_t v);
void StoreU64(Bytes& b, std::size_t at, std::uint64_t v);
void StoreId(Bytes& b, std::size_t at, std::uint64_t v, const Layout& layout);

}  // namespace pst::test
