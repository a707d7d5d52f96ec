// A node of the node B-tree as it is stored: its data blocks in their stored form (encoded as
// the file encodes external blocks, with the CRC their trailer holds), the shape of its data
// tree, and its subnodes with their own data and subnodes, to any depth. Reading one
// (NodeDatabase::ReadStoredTree) checks every block as a read of the node would (trailer,
// signature, CRC, XBLOCK and subnode tree structure), so a damaged source gives kCorrupt and
// never a damaged copy; writing one (NodeWriter::PutStoredTree) makes a new node of another
// file of the same format from it without decoding, encoding or checksumming its data blocks.
//
// The value is plain data held in memory: it can be read under one file's lock and written
// under another's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pst/ndb/node.h"
#include "pst/ndb/node_database.h"

namespace pst {

// One data block as stored.
struct StoredBlock {
  std::uint64_t bid = 0;   // in the file it was read from (an encoding may be keyed by it)
  std::uint32_t crc = 0;   // the trailer's CRC of `data`
  Bytes data;              // the block's cb bytes as stored
};

// A node or subnode as stored.
struct StoredNode {
  Nid nid = 0;
  std::vector<StoredBlock> blocks;  // the data blocks in stream order; empty: no data
  // The data tree's shape: 0 for no data or one block, 1 for one XBLOCK, 2 for an XXBLOCK,
  // whose XBLOCKs list xblock_counts[i] data blocks each.
  std::uint8_t data_level = 0;
  std::vector<std::uint32_t> xblock_counts;
  std::vector<StoredNode> subnodes;  // in ascending nid order

  std::uint64_t DataSize() const;
  const StoredNode* FindSubnode(Nid id) const;  // nullptr when absent
};

// A node of the node B-tree with what it was read from.
struct StoredTree {
  Format format = Format::kUnicode;
  Encoding encoding = Encoding::kNone;  // of the blocks' stored form
  StoredNode root;

  // Bytes of data held in all blocks of the tree (its cost to copy).
  std::uint64_t StoredBytes() const;
};

// A read-only Node over one node of a stored tree: the data decoded as it is read, subnodes
// opened from the tree. The tree must stay alive (held by `tree`).
std::unique_ptr<Node> OpenStoredNode(std::shared_ptr<const StoredTree> tree);

struct NdbCore;
// Reads the tree of node `nid` (data `data_bid`, subnodes `subnode_bid`) through `core`'s block
// reader, checking every block. kCorrupt names the node and the block that is damaged.
Result<StoredTree> ReadStoredTree(NdbCore& core, Nid nid, std::uint64_t data_bid, std::uint64_t subnode_bid);

}  // namespace pst
