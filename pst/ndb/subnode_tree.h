// The subnodes of a node: a tree of SLBLOCKs (btype 0x02, cLevel 0: SLENTRYs nid, bidData,
// bidSub) under SIBLOCKs (cLevel 1: SIENTRYs nid, bid of a lower block). The whole tree is
// read on first use; it holds one entry per subnode, each entry a few words.
//
// Not thread-safe; the BlockReader must outlive the tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pst/ndb/block_reader.h"

namespace pst {

// Deepest subnode tree this library follows (Outlook writes 1 or 2 levels).
inline constexpr std::uint8_t kMaxSubnodeLevel = 4;

struct SubnodeEntry {
  Nid nid = 0;
  std::uint64_t data_bid = 0;
  std::uint64_t subnode_bid = 0;
};

class SubnodeTree {
 public:
  // Reads the tree rooted at `bid` (0: no subnodes). Checks block types, levels (each child
  // one below its parent), counts against block sizes, ascending nids, and that no block is
  // reached twice. `owner` names the node in errors.
  static Result<SubnodeTree> Read(BlockReader& reader, std::uint64_t bid, const std::string& owner);

  // As Read, for a tree read once (a node read as stored): its blocks are read as stored and not
  // kept in the reader's cache, and errors name the block but not the node (the caller adds its
  // name), so a tree read without error builds no text.
  // `root`, when given, is block `bid` read already with ReadStored.
  static Result<SubnodeTree> ReadOnce(BlockReader& reader, std::uint64_t bid, StoredBlock* root = nullptr);

  // Every entry, in ascending nid order.
  const std::vector<SubnodeEntry>& entries() const { return _entries; }

  // The entry of `nid`, or nullptr.
  const SubnodeEntry* Find(Nid nid) const;

 private:
  std::vector<SubnodeEntry> _entries;
};

}  // namespace pst
