#include "pst/ndb/subnode_tree.h"

#include <algorithm>
#include <unordered_set>

#include "pst/ndb/data_tree.h"
#include "pst/ndb/hex.h"

namespace pst {
namespace {

// Errors name the block but not the node: the caller puts the node's name in front, so a tree
// read without error builds no text at all.
class Walker {
 public:
  Walker(BlockReader& reader, bool cached, StoredBlock* root = nullptr)
      : _reader(reader), _cached(cached), _root(root) {}

  // Appends the entries below block `bid`; `level` is what its parent expects (-1: the root).
  Status Visit(std::uint64_t bid, int expected_level, std::vector<SubnodeEntry>& out) {
    const auto at = [bid] { return "subnode block bid " + Hex(bid) + ": "; };
    if (!IsInternalBid(bid)) return Corrupt(at() + "not an internal block");
    // The root is remembered only when it has children: a tree of one block (the usual case)
    // needs no set.
    if (expected_level >= 0 && !Visited(bid)) return Corrupt(at() + "reached twice (a cycle in the subnode tree)");
    std::shared_ptr<const Bytes> cached;
    StoredBlock stored;
    if (_cached) {
      auto read = _reader.Read(bid);
      if (!read.ok()) return read.status();
      cached = std::move(read).value();
    } else if (expected_level < 0 && _root != nullptr) {
      stored = std::move(*_root);
    } else {
      // Internal blocks are never encoded: the stored bytes are the block's data.
      auto read = _reader.ReadStored(bid);
      if (!read.ok()) return read.status();
      stored = std::move(read).value();
    }
    const Bytes& block = _cached ? *cached : stored.data;
    const Layout& layout = _reader.layout();
    if (block.size() < layout.slblock_header_size) return Corrupt(at() + "too short for a subnode block");
    if (block[0] != kBlockTypeSubnode) return Corrupt(at() + "btype is " + Hex(block[0]) + ", expected 0x2");
    const int level = block[1];
    if (level > kMaxSubnodeLevel) return Corrupt(at() + "cLevel " + std::to_string(level) + " is too deep");
    if (expected_level >= 0 && level != expected_level) {
      return Corrupt(at() + "cLevel " + std::to_string(level) + ", expected " + std::to_string(expected_level));
    }
    if (expected_level < 0 && level != 0) Visited(bid);
    const std::size_t count = LoadU16(block.data() + 2);
    const std::size_t entry_size = level == 0 ? layout.slentry_size : layout.sientry_size;
    if (layout.slblock_header_size + count * entry_size > block.size()) {
      return Corrupt(at() + "cEnt " + std::to_string(count) + " entries do not fit the block (" +
                     std::to_string(block.size()) + " bytes)");
    }
    const std::size_t id = layout.bid_size;
    if (level == 0) out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = block.data() + layout.slblock_header_size + i * entry_size;
      const Nid nid = static_cast<Nid>(layout.LoadId(e));
      if (level == 0) {
        if (!out.empty() && nid <= out.back().nid) {
          return Corrupt(at() + "nid " + Hex(nid) + " out of order after " + Hex(out.back().nid));
        }
        out.push_back({nid, layout.LoadId(e + id), layout.LoadId(e + 2 * id)});
      } else {
        PST_RETURN_IF_ERROR(Visit(layout.LoadId(e + id), level - 1, out));
      }
    }
    return Status::Ok();
  }

 private:
  // False when `bid` was visited before; remembers it.
  bool Visited(std::uint64_t bid) { return _visited.insert(BidKey(bid)).second; }

  BlockReader& _reader;
  bool _cached;
  StoredBlock* _root;  // the root block when read already
  std::unordered_set<std::uint64_t> _visited;
};

}  // namespace

Result<SubnodeTree> SubnodeTree::Read(BlockReader& reader, std::uint64_t bid, const std::string& owner) {
  SubnodeTree tree;
  if (bid == 0) return tree;
  Walker walker(reader, /*cached=*/true);
  const Status s = walker.Visit(bid, -1, tree._entries);
  if (!s.ok()) return Status(s.code(), owner + ": " + s.message());
  return tree;
}

Result<SubnodeTree> SubnodeTree::ReadOnce(BlockReader& reader, std::uint64_t bid, StoredBlock* root) {
  SubnodeTree tree;
  if (bid == 0) return tree;
  Walker walker(reader, /*cached=*/false, root);
  PST_RETURN_IF_ERROR(walker.Visit(bid, -1, tree._entries));
  return tree;
}

const SubnodeEntry* SubnodeTree::Find(Nid nid) const {
  const auto it = std::lower_bound(_entries.begin(), _entries.end(), nid,
                                   [](const SubnodeEntry& e, Nid n) { return e.nid < n; });
  return it != _entries.end() && it->nid == nid ? &*it : nullptr;
}

}  // namespace pst
