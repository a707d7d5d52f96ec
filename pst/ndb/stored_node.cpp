#include "pst/ndb/stored_node.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "pst/ndb/data_tree.h"
#include "pst/ndb/encoding.h"
#include "pst/ndb/hex.h"
#include "pst/ndb/node_database_impl.h"
#include "pst/ndb/node_writer.h"
#include "pst/ndb/subnode_tree.h"

namespace pst {
namespace {

// Reads the blocks of one node and its subnodes as stored. The name of the node being read
// ("node 0x21 subnode 0x671") is built only for an error: a tree read whole builds no text.
class TreeReader {
 public:
  TreeReader(BlockReader& reader, Nid nid) : _reader(reader) { _path.push_back(nid); }

  // The data blocks of stream `bid` into out, checking the data tree as DataTree::Open does.
  Status ReadData(std::uint64_t bid, StoredNode& out) {
    if (bid == 0) return Status::Ok();
    if (!IsInternalBid(bid)) return Leaf(bid, out);
    PST_ASSIGN_OR_RETURN(const XBlock root, XBlockAt(bid));
    std::uint64_t total = 0;
    if (root.level == 1) {
      out.data_level = 1;
      out.blocks.reserve(root.bids.size());
      PST_RETURN_IF_ERROR(Leaves(root, out, total));
    } else {
      out.data_level = 2;
      std::unordered_set<std::uint64_t> seen;
      for (const std::uint64_t child_bid : root.bids) {
        if (!IsInternalBid(child_bid) || !seen.insert(BidKey(child_bid)).second) {
          return Corrupt(Name() + ": XXBLOCK bid " + Hex(bid) + " lists bid " + Hex(child_bid) +
                         ", which is not an XBLOCK of its own");
        }
        PST_ASSIGN_OR_RETURN(const XBlock child, XBlockAt(child_bid));
        if (child.level != 1) return Corrupt(Name() + ": XXBLOCK bid " + Hex(bid) + " lists a block that is not an XBLOCK");
        std::uint64_t part = 0;
        PST_RETURN_IF_ERROR(Leaves(child, out, part));
        if (part != child.total_size) {
          return Corrupt(Name() + ": XBLOCK bid " + Hex(child_bid) + " says " + std::to_string(child.total_size) +
                         " bytes, its blocks hold " + std::to_string(part));
        }
        out.xblock_counts.push_back(static_cast<std::uint32_t>(child.bids.size()));
        total += part;
      }
    }
    if (total != root.total_size) {
      return Corrupt(Name() + ": data tree bid " + Hex(bid) + " says " + std::to_string(root.total_size) +
                     " bytes, its blocks hold " + std::to_string(total));
    }
    return Status::Ok();
  }

  // Reads the node's data block (when it is a single block) and its subnode tree's root block
  // together, with one read when they lie close together; ReadData and ReadSubnodes then take
  // them.
  void Prefetch(std::uint64_t data_bid, std::uint64_t subnode_bid) {
    if (data_bid == 0 || IsInternalBid(data_bid) || subnode_bid == 0) return;
    Keep(_reader.ReadStoredNearby({data_bid, subnode_bid}));
  }

  // The subnodes of tree `bid` into out, each with its data and subnodes.
  Status ReadSubnodes(std::uint64_t bid, std::vector<std::uint64_t>& ancestors, StoredNode& out) {
    if (bid == 0) return Status::Ok();
    if (std::find(ancestors.begin(), ancestors.end(), BidKey(bid)) != ancestors.end()) {
      return Corrupt(Name() + ": its subnode tree bid " + Hex(bid) + " is one of its ancestors' (a cycle of subnodes)");
    }
    if (ancestors.size() >= kMaxSubnodeDepth) {
      return Corrupt(Name() + ": subnodes nested deeper than " + std::to_string(kMaxSubnodeDepth) + " levels");
    }
    std::optional<StoredBlock> root = Take(bid);
    auto tree = SubnodeTree::ReadOnce(_reader, bid, root ? &*root : nullptr);
    if (!tree.ok()) return Named(tree.status());
    ancestors.push_back(BidKey(bid));
    out.subnodes.reserve(tree->entries().size());
    {
      // The subnodes' data blocks, read together when they lie close together.
      std::vector<std::uint64_t> leaves;
      leaves.reserve(tree->entries().size());
      for (const SubnodeEntry& e : tree->entries()) {
        if (e.data_bid != 0 && !IsInternalBid(e.data_bid)) leaves.push_back(e.data_bid);
      }
      if (leaves.size() > 1) Keep(_reader.ReadStoredNearby(leaves));
    }
    for (const SubnodeEntry& e : tree->entries()) {
      StoredNode& child = out.subnodes.emplace_back();
      child.nid = e.nid;
      _path.push_back(e.nid);
      PST_RETURN_IF_ERROR(ReadData(e.data_bid, child));
      PST_RETURN_IF_ERROR(ReadSubnodes(e.subnode_bid, ancestors, child));
      _path.pop_back();
    }
    ancestors.pop_back();
    return Status::Ok();
  }

 private:
  void Keep(std::vector<StoredBlock> blocks) {
    for (StoredBlock& b : blocks) _ready.push_back(std::move(b));
  }

  // The block `bid` read ahead, taken out of those kept; none when it was not read ahead.
  // Blocks are taken in the order they were read ahead, so the search starts at the first one
  // not taken yet (a taken one is left with bid 0, which no block has).
  std::optional<StoredBlock> Take(std::uint64_t bid) {
    if (bid == 0) return std::nullopt;  // a damaged tree's; never one read ahead
    for (std::size_t i = _next; i < _ready.size(); ++i) {
      if (_ready[i].bid != bid) continue;
      std::optional<StoredBlock> block(std::move(_ready[i]));
      _ready[i].bid = 0;
      while (_next < _ready.size() && _ready[_next].bid == 0) ++_next;
      if (_next == _ready.size()) {
        _ready.clear();
        _next = 0;
      }
      return block;
    }
    return std::nullopt;
  }

  std::string Name() const {
    std::string name = "node " + Hex(_path.front());
    for (std::size_t i = 1; i < _path.size(); ++i) name += " subnode " + Hex(_path[i]);
    return name;
  }

  Status Named(const Status& s) const { return Status(s.code(), Name() + ": " + s.message()); }

  // An XBLOCK or XXBLOCK: internal blocks are never encoded, so the stored bytes are read
  // without the reader's cache of decoded blocks (the tree is read once).
  Result<XBlock> XBlockAt(std::uint64_t bid) {
    auto block = _reader.ReadStored(bid);
    if (!block.ok()) return Named(block.status());
    auto x = XBlock::DecodeFrom(block->data, _reader.layout(), bid);
    if (!x.ok()) return Named(x.status());
    return x;
  }

  Status Leaves(const XBlock& x, StoredNode& out, std::uint64_t& total) {
    // The data blocks of one XBLOCK, read together where they lie close together; any that is
    // an internal block or does not read is reported by reading them one by one.
    if (x.bids.size() > 1 && std::none_of(x.bids.begin(), x.bids.end(), IsInternalBid)) {
      std::vector<StoredBlock> blocks = _reader.ReadStoredNearby(x.bids);
      for (StoredBlock& b : blocks) {
        total += b.data.size();
        out.blocks.push_back(std::move(b));
      }
      if (!blocks.empty()) return Status::Ok();
    }
    for (const std::uint64_t leaf : x.bids) {
      PST_RETURN_IF_ERROR(Leaf(leaf, out));
      total += out.blocks.back().data.size();
    }
    return Status::Ok();
  }

  Status Leaf(std::uint64_t bid, StoredNode& out) {
    if (IsInternalBid(bid)) return Corrupt(Name() + ": data block bid " + Hex(bid) + " is an internal block");
    if (std::optional<StoredBlock> ready = Take(bid)) {
      out.blocks.push_back(std::move(*ready));
      return Status::Ok();
    }
    auto block = _reader.ReadStored(bid);
    if (!block.ok()) return Named(block.status());
    out.blocks.push_back(std::move(block).value());
    return Status::Ok();
  }

  BlockReader& _reader;
  std::vector<Nid> _path;  // the node being read: the root's nid, then each subnode's below it
  std::vector<StoredBlock> _ready;  // blocks read ahead; those before _next are all taken
  std::size_t _next = 0;
};

// A node of a stored tree read as a Node.
class StoredNodeView : public Node {
 public:
  StoredNodeView(std::shared_ptr<const StoredTree> tree, const StoredNode& node)
      : _tree(std::move(tree)), _node(node) {}

  Nid Id() const override { return _node.nid; }
  Result<std::uint64_t> DataSize() override { return _node.DataSize(); }
  Result<std::size_t> BlockCount() override { return _node.blocks.size(); }

  Result<Bytes> ReadBlock(std::size_t index) override {
    if (index >= _node.blocks.size()) {
      return Status(Code::kInvalidArgument, "node " + Hex(_node.nid) + " has no block " + std::to_string(index));
    }
    if (!IsSupportedEncoding(_tree->encoding)) {
      return Status(Code::kUnsupported, "the blocks of node " + Hex(_node.nid) + " use an unsupported encoding");
    }
    const StoredBlock& block = _node.blocks[index];
    Bytes data = block.data;
    DecodeBlockData(_tree->encoding, block.bid, data.data(), data.size());
    return data;
  }

  Result<Bytes> Read(std::uint64_t offset, std::size_t length) override {
    Bytes out;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < _node.blocks.size() && out.size() < length; ++i) {
      const std::uint64_t size = _node.blocks[i].data.size();
      if (at + size > offset) {
        PST_ASSIGN_OR_RETURN(const Bytes block, ReadBlock(i));
        const std::size_t from = offset > at ? static_cast<std::size_t>(offset - at) : 0;
        const std::size_t n = std::min(block.size() - from, length - out.size());
        out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(from),
                   block.begin() + static_cast<std::ptrdiff_t>(from + n));
      }
      at += size;
    }
    return out;
  }

  Result<Bytes> ReadAll() override { return Read(0, static_cast<std::size_t>(_node.DataSize())); }

  Result<std::vector<Nid>> SubnodeIds() override {
    std::vector<Nid> ids;
    ids.reserve(_node.subnodes.size());
    for (const StoredNode& s : _node.subnodes) ids.push_back(s.nid);
    return ids;
  }

  Result<std::unique_ptr<Node>> OpenSubnode(Nid nid) override {
    const StoredNode* sub = _node.FindSubnode(nid);
    if (sub == nullptr) return NotFound("node " + Hex(_node.nid) + ": no subnode " + Hex(nid));
    return std::unique_ptr<Node>(std::make_unique<StoredNodeView>(_tree, *sub));
  }

 private:
  std::shared_ptr<const StoredTree> _tree;
  const StoredNode& _node;
};

std::uint64_t BytesBelow(const StoredNode& node) {
  std::uint64_t n = node.DataSize();
  for (const StoredNode& s : node.subnodes) n += BytesBelow(s);
  return n;
}

}  // namespace

std::uint64_t StoredNode::DataSize() const {
  std::uint64_t n = 0;
  for (const StoredBlock& b : blocks) n += b.data.size();
  return n;
}

const StoredNode* StoredNode::FindSubnode(Nid id) const {
  const auto it = std::lower_bound(subnodes.begin(), subnodes.end(), id,
                                   [](const StoredNode& s, Nid n) { return s.nid < n; });
  return it != subnodes.end() && it->nid == id ? &*it : nullptr;
}

std::uint64_t StoredTree::StoredBytes() const { return BytesBelow(root); }

std::unique_ptr<Node> OpenStoredNode(std::shared_ptr<const StoredTree> tree) {
  const StoredNode& root = tree->root;
  return std::make_unique<StoredNodeView>(std::move(tree), root);
}

Result<StoredTree> ReadStoredTree(NdbCore& core, Nid nid, std::uint64_t data_bid, std::uint64_t subnode_bid) {
  StoredTree tree;
  tree.format = core.header.format;
  tree.encoding = core.header.encoding;
  tree.root.nid = nid;
  TreeReader reader(core.blocks, nid);
  reader.Prefetch(data_bid, subnode_bid);
  PST_RETURN_IF_ERROR(reader.ReadData(data_bid, tree.root));
  std::vector<std::uint64_t> ancestors;
  PST_RETURN_IF_ERROR(reader.ReadSubnodes(subnode_bid, ancestors, tree.root));
  return tree;
}

Result<StoredTree> NodeDatabase::ReadStoredTree(Nid nid) {
  return Status(Code::kUnsupported, "node " + Hex(nid) + ": this database does not read nodes as stored");
}

Result<StoredTree> NodeDatabaseImpl::ReadStoredTree(Nid nid) {
  PST_ASSIGN_OR_RETURN(const NodeEntry entry, FindNode(nid));
  return pst::ReadStoredTree(*_core, nid, entry.data_bid, entry.subnode_bid);
}

Status NodeWriter::PutStoredTree(Nid nid, const StoredTree&, Nid) {
  return Status(Code::kUnsupported, "node " + Hex(nid) + ": this writer does not write nodes as stored");
}

}  // namespace pst
