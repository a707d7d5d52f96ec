#include "pst/ndb/walk.h"

#include <string>
#include <unordered_set>

#include "pst/ndb/hex.h"
#include "pst/ndb/node_database_impl.h"

namespace pst {
namespace {

Status Walk(Node& node, WalkStats& stats, std::unordered_set<std::uint64_t>& walked);
Status WalkSubnodes(Node& node, WalkStats& stats, std::unordered_set<std::uint64_t>& walked,
                    const NodeImpl* impl);

// `walked` holds the data and subnode trees (by bid) walked already: a hostile file can make
// many nodes share one tree, and walking every copy again would take time exponential in the
// depth of the subnodes. Nodes from elsewhere (not NodeImpl) are always walked whole.
Status Walk(Node& node, WalkStats& stats, std::unordered_set<std::uint64_t>& walked) {
  const auto* impl = dynamic_cast<const NodeImpl*>(&node);
  // A data tree shared by many nodes is read once: its blocks were checked the first time.
  if (impl && IsInternalBid(impl->data_bid()) && !walked.insert(BidKey(impl->data_bid())).second) {
    return WalkSubnodes(node, stats, walked, impl);
  }
  PST_ASSIGN_OR_RETURN(const std::uint64_t size, node.DataSize());
  PST_ASSIGN_OR_RETURN(const std::size_t count, node.BlockCount());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    PST_ASSIGN_OR_RETURN(const Bytes block, node.ReadBlock(i));
    total += block.size();
    ++stats.blocks;
  }
  if (total != size) {
    return Corrupt("node " + Hex(node.Id()) + ": its blocks hold " + std::to_string(total) +
                   " bytes, its data tree says " + std::to_string(size));
  }
  stats.bytes += total;
  return WalkSubnodes(node, stats, walked, impl);
}

Status WalkSubnodes(Node& node, WalkStats& stats, std::unordered_set<std::uint64_t>& walked,
                    const NodeImpl* impl) {
  if (impl && impl->subnode_bid() != 0 && !walked.insert(BidKey(impl->subnode_bid())).second) {
    return Status::Ok();
  }
  PST_ASSIGN_OR_RETURN(const std::vector<Nid> subnodes, node.SubnodeIds());
  for (const Nid nid : subnodes) {
    PST_ASSIGN_OR_RETURN(auto sub, node.OpenSubnode(nid));
    ++stats.subnodes;
    PST_RETURN_IF_ERROR(Walk(*sub, stats, walked));
  }
  return Status::Ok();
}

}  // namespace

Status WalkNode(Node& node, WalkStats& stats) {
  std::unordered_set<std::uint64_t> walked;
  return Walk(node, stats, walked);
}

Result<WalkStats> WalkNodeDatabase(NodeDatabase& db) {
  WalkStats stats;
  std::unordered_set<std::uint64_t> walked;
  PST_ASSIGN_OR_RETURN(const std::vector<NodeEntry> nodes, db.AllNodes());
  for (const NodeEntry& entry : nodes) {
    PST_ASSIGN_OR_RETURN(auto node, db.OpenNode(entry.nid));
    ++stats.nodes;
    PST_RETURN_IF_ERROR(Walk(*node, stats, walked));
  }
  return stats;
}

}  // namespace pst
