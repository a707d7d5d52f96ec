// The writer's side of copying a node as stored (NodeWriter::PutStoredTree) and the reading of
// one from the writer's own state.
#include <span>
#include <string>
#include <vector>

#include "pst/ndb/encoding.h"
#include "pst/ndb/hex.h"
#include "pst/ndb/node_writer_impl.h"
#include "pst/ndb/stored_node.h"

namespace pst {
namespace {

constexpr std::size_t kXBlockHeaderSize = 8;  // btype, cLevel, cEnt, lcbTotal

}  // namespace

Result<StoredTree> NodeWriterImpl::ReadStoredTree(Nid nid) {
  PST_RETURN_IF_ERROR(Usable());
  PST_ASSIGN_OR_RETURN(const NodeEntry entry, FindNode(nid));
  PST_ASSIGN_OR_RETURN(const std::shared_ptr<NdbCore> core, View());
  // The tree is read whole before this returns: no node stays open on the blocks it read.
  return pst::ReadStoredTree(*core, nid, entry.data_bid, entry.subnode_bid);
}

// Everything PutStoredTree needs to hold, checked before anything changes: block sizes, data
// tree shapes this format can hold, subnodes in ascending order, bounded depth.
Status NodeWriterImpl::CheckStoredNode(const StoredNode& node, int depth) const {
  const auto name = [&node]() { return "subnode " + Hex(node.nid); };
  if (depth > static_cast<int>(kMaxSubnodeDepth)) return Corrupt(name() + ": subnodes nested too deep");
  if (node.nid == 0) return Status(Code::kInvalidArgument, "nid 0 is not a subnode");
  std::uint64_t total = 0;
  for (const StoredBlock& b : node.blocks) {
    if (b.data.empty() || b.data.size() > MaxBlockData()) {
      return Status(Code::kInvalidArgument, name() + ": a data block of " + std::to_string(b.data.size()) + " bytes");
    }
    total += b.data.size();
  }
  if (total > 0xFFFFFFFFu) return Status(Code::kUnsupported, name() + ": a data stream larger than a node can hold");
  const std::size_t per = (_layout->max_block_data() - kXBlockHeaderSize) / _layout->bid_size;
  const std::size_t count = node.blocks.size();
  bool shaped = false;
  if (node.data_level == 0) {
    shaped = count <= 1 && node.xblock_counts.empty();
  } else if (node.data_level == 1) {
    shaped = count >= 1 && count <= per && node.xblock_counts.empty();
  } else if (node.data_level == 2) {
    std::size_t sum = 0;
    shaped = !node.xblock_counts.empty() && node.xblock_counts.size() <= per;
    for (const std::uint32_t n : node.xblock_counts) {
      shaped = shaped && n >= 1 && n <= per;
      sum += n;
    }
    shaped = shaped && sum == count;
  }
  if (!shaped) return Status(Code::kInvalidArgument, name() + ": the data tree's shape does not fit its blocks");
  for (std::size_t i = 0; i < node.subnodes.size(); ++i) {
    if (i > 0 && node.subnodes[i].nid <= node.subnodes[i - 1].nid) {
      return Status(Code::kInvalidArgument, name() + ": subnodes out of order");
    }
    PST_RETURN_IF_ERROR(CheckStoredNode(node.subnodes[i], depth + 1));
  }
  return Status::Ok();
}

// Every block of a stored tree is new and referenced by exactly one other (its XBLOCK, its
// subnode block, or the node's entry): each goes into the block B-tree with that one reference
// counted, so no entry is looked up again to count it.
Result<NodeWriterImpl::StoredBids> NodeWriterImpl::WriteStoredNode(const StoredNode& node, const StoredTree& tree) {
  // Blocks move as stored when both files store them alike; an encoding keyed by the bid (or
  // two different ones) needs them decoded and encoded again for their new bids.
  const bool as_stored = tree.encoding == _header.encoding && tree.encoding != Encoding::kCyclic;
  StoredBids out;
  std::vector<std::uint64_t> leaves;
  leaves.reserve(node.blocks.size());
  std::uint64_t total = 0;
  Bytes plain;
  for (const StoredBlock& b : node.blocks) {
    std::uint64_t bid = 0;
    if (as_stored) {
      PST_ASSIGN_OR_RETURN(bid, WriteStoredBlock(b.data, b.crc, 1));
    } else {
      plain.assign(b.data.begin(), b.data.end());
      DecodeBlockData(tree.encoding, b.bid, plain.data(), plain.size());
      PST_ASSIGN_OR_RETURN(bid, PlaceBlock(plain.data(), plain.size(), /*internal=*/false, nullptr, 1));
    }
    leaves.push_back(bid);
    total += b.data.size();
  }
  if (node.data_level == 0) {
    out.data = leaves.empty() ? 0 : leaves.front();
  } else if (node.data_level == 1) {
    PST_ASSIGN_OR_RETURN(out.data, WriteXBlock(1, leaves, total, /*counted=*/true));
  } else {
    std::vector<std::uint64_t> xblocks;
    xblocks.reserve(node.xblock_counts.size());
    std::size_t start = 0;
    for (const std::uint32_t n : node.xblock_counts) {
      std::uint64_t part_total = 0;
      for (std::size_t i = start; i < start + n; ++i) part_total += node.blocks[i].data.size();
      PST_ASSIGN_OR_RETURN(const std::uint64_t x,
                           WriteXBlock(1, std::span<const std::uint64_t>(leaves).subspan(start, n), part_total,
                                       /*counted=*/true));
      xblocks.push_back(x);
      start += n;
    }
    PST_ASSIGN_OR_RETURN(out.data, WriteXBlock(2, xblocks, total, /*counted=*/true));
  }
  if (node.subnodes.empty()) return out;
  std::vector<SubnodeEntry> entries;
  entries.reserve(node.subnodes.size());
  for (const StoredNode& sub : node.subnodes) {
    PST_ASSIGN_OR_RETURN(const StoredBids bids, WriteStoredNode(sub, tree));
    entries.push_back({sub.nid, bids.data, bids.subnodes});
  }
  PST_ASSIGN_OR_RETURN(out.subnodes, BuildSubnodeTree(entries, /*counted=*/true));
  return out;
}

Status NodeWriterImpl::PutStoredTree(Nid nid, const StoredTree& tree, Nid parent) {
  PST_RETURN_IF_ERROR(Usable());
  const auto name = [nid]() { return "node " + Hex(nid); };
  if (nid == 0) return Status(Code::kInvalidArgument, "nid 0 is not a node");
  if (tree.format != _header.format) {
    return Status(Code::kUnsupported, name() + ": a node of a file of the other format cannot be copied as stored");
  }
  if (tree.encoding != _header.encoding &&
      (!IsSupportedEncoding(tree.encoding) || !IsSupportedEncoding(_header.encoding))) {
    return Status(Code::kUnsupported, name() + ": its blocks' encoding cannot be turned into this file's");
  }
  if (tree.encoding == Encoding::kCyclic && !IsSupportedEncoding(tree.encoding)) {
    return Status(Code::kUnsupported, name() + ": blocks of an encoding keyed by their bids cannot move as stored");
  }
  PST_ASSIGN_OR_RETURN(const TreeEntry* existing, _nbt.Find(nid));
  if (existing != nullptr) return Status(Code::kInvalidArgument, name() + " exists");
  {
    const Status checked = CheckStoredNode(tree.root, 0);
    if (!checked.ok()) return Status(checked.code(), name() + ": " + checked.message());
  }
  PST_RETURN_IF_ERROR(KnowSpace());
  Changed();
  _broken_change = true;  // until the node is in the node B-tree: only a rollback undoes a failure
  Status s = Status::Ok();
  auto bids = WriteStoredNode(tree.root, tree);
  if (!bids.ok()) s = bids.status();
  if (s.ok()) s = _nbt.Put(TreeEntry{nid, bids->data, bids->subnodes, parent});
  if (!s.ok()) return Status(s.code(), name() + ": " + s.message());
  _broken_change = false;
  return Status::Ok();
}

}  // namespace pst
