/*
 * Keeps each node as a tree of data blocks and subnodes that is not altered once stored. A write
 * builds new trees along the path to the change through Changed and shares the untouched subnodes
 * with the old tree. Commit and Rollback can therefore copy the whole state cheaply, as the trees
 * are held by pointer, and a node opened earlier goes on showing the tree it was opened on.
 * Lookups use the working state, so changes are visible before they are committed.
 */
#include "tests/pst/messaging/memory_node_writer.h"

#include <algorithm>

#include "pst/ltp/ltp_errors.h"

namespace pst::test {
namespace {

using Tree = MemoryNodeWriter::Tree;

// A view of one tree, which it owns jointly with the writer's states. Later writes, deletions or
// rollbacks put other trees in the maps and leave this one as it was.
class TreeNode : public Node {
 public:
  TreeNode(Nid nid, std::shared_ptr<const Tree> tree) : _nid(nid), _tree(std::move(tree)) {}

  Nid Id() const override { return _nid; }
  Result<std::uint64_t> DataSize() override {
    std::uint64_t n = 0;
    for (const auto& b : _tree->blocks) n += b.size();
    return n;
  }
  Result<std::size_t> BlockCount() override { return _tree->blocks.size(); }
  Result<Bytes> ReadBlock(std::size_t index) override {
    if (index >= _tree->blocks.size()) return NotFound("no block " + std::to_string(index));
    return _tree->blocks[index];
  }
  // Walks the blocks with `at` as the offset of the current one and copies the part that overlaps
  // the range. With two blocks of 10 bytes, Read(8, 5) takes 2 bytes from position 8 of the first
  // and 3 from the start of the second. A range that runs past the end gives fewer bytes, or none,
  // and no error.
  Result<Bytes> Read(std::uint64_t offset, std::size_t length) override {
    Bytes out;
    std::uint64_t at = 0;
    for (const auto& b : _tree->blocks) {
      const std::uint64_t end = at + b.size();
      if (end > offset && out.size() < length) {
        const std::size_t from = offset > at ? static_cast<std::size_t>(offset - at) : 0;
        const std::size_t n = std::min(b.size() - from, length - out.size());
        out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(from),
                   b.begin() + static_cast<std::ptrdiff_t>(from + n));
      }
      at = end;
    }
    return out;
  }
  // With the largest length the block sizes alone limit each copy, so everything from offset 0 is
  // taken.
  Result<Bytes> ReadAll() override { return Read(0, static_cast<std::size_t>(-1)); }
  // Direct subnodes only, in ascending order of id, as the map keeps them.
  Result<std::vector<Nid>> SubnodeIds() override {
    std::vector<Nid> ids;
    for (const auto& [id, sub] : _tree->subnodes) ids.push_back(id);
    return ids;
  }
  Result<std::unique_ptr<Node>> OpenSubnode(Nid nid) override {
    const auto it = _tree->subnodes.find(nid);
    if (it == _tree->subnodes.end()) return NotFound("no subnode " + HexNumber(nid));
    return std::unique_ptr<Node>(std::make_unique<TreeNode>(nid, it->second));
  }

 private:
  Nid _nid;
  std::shared_ptr<const Tree> _tree;
};

// A copy of `tree` (or a new tree) with the tree at `path` changed by `change`; null from
// `change` removes it.
template <typename F>
Result<std::shared_ptr<const Tree>> Changed(const std::shared_ptr<const Tree>& tree, SubnodePath path, F&& change) {
  // The end of the path is the tree to change. `change` gets null when that tree does not exist
  // yet.
  if (path.empty()) return change(tree);
  // The copy takes the blocks by value but only the pointers of the subnodes, so the siblings of
  // the changed subnode stay shared with the old tree.
  auto copy = std::make_shared<Tree>(tree ? *tree : Tree{});
  const auto it = copy->subnodes.find(path[0]);
  std::shared_ptr<const Tree> child = it == copy->subnodes.end() ? nullptr : it->second;
  // Only the last id of a path may be missing. For the path {A, B}, a missing A is an error, while
  // a missing B reaches `change` as null and can be created.
  if (!child && path.size() > 1) return NotFound("no subnode " + HexNumber(path[0]));
  PST_ASSIGN_OR_RETURN(std::shared_ptr<const Tree> next, Changed(child, path.subspan(1), change));
  if (next) {
    copy->subnodes[path[0]] = std::move(next);
  } else {
    // Erasing an id that is not there does nothing, so deleting an absent last subnode succeeds.
    copy->subnodes.erase(path[0]);
  }
  return std::shared_ptr<const Tree>(std::move(copy));
}

}  // namespace

MemoryNodeWriter::MemoryNodeWriter(Format format) {
  _header.format = format;
  _header.version = format == Format::kUnicode ? kVersionUnicode : kVersionAnsiMin;
  _state.next.fill(1);
  // Makes a Rollback before the first Commit return to this starting state, with the counters at 1
  // and no nodes.
  _committed = _state;
}

// The two middle fields are zero, since the data hangs on the entry's tree here; use OpenNode to
// read it.
Result<NodeEntry> MemoryNodeWriter::FindNode(Nid nid) {
  const auto it = _state.nodes.find(nid);
  if (it == _state.nodes.end()) return NotFound("no node " + HexNumber(nid));
  return NodeEntry{nid, 0, 0, it->second.parent};
}

Result<std::unique_ptr<Node>> MemoryNodeWriter::OpenNode(Nid nid) {
  const auto it = _state.nodes.find(nid);
  if (it == _state.nodes.end()) return NotFound("no node " + HexNumber(nid));
  return std::unique_ptr<Node>(std::make_unique<TreeNode>(nid, it->second.tree));
}

Result<std::vector<NodeEntry>> MemoryNodeWriter::AllNodes() {
  std::vector<NodeEntry> out;
  for (const auto& [nid, entry] : _state.nodes) out.push_back(NodeEntry{nid, 0, 0, entry.parent});
  return out;
}

// Each type counts on its own: the first two ids of a type have the indexes 0x400 and 0x401. The
// counters belong to the state, so a Rollback also takes back the ids handed out since the last
// Commit, and they are given out again.
Result<Nid> MemoryNodeWriter::NewNid(NidType type) {
  auto& next = _state.next[static_cast<std::size_t>(type)];
  // Low indexes are the fixed nodes of a new file.
  if (next < 0x400) next = 0x400;
  return MakeNid(type, next++);
}

Status MemoryNodeWriter::PutData(Nid nid, SubnodePath path, std::vector<Bytes> blocks, Nid parent) {
  // All blocks are measured before the state is touched, so one that is too large leaves the node
  // as it was.
  for (const auto& b : blocks) {
    if (b.size() > MaxBlockData()) return Status(Code::kInvalidArgument, "block larger than the format allows");
  }
  Entry& entry = _state.nodes[nid];
  // A parent of 0 means "leave it": rewriting a node's data without naming a parent keeps the
  // stored one.
  if (parent != 0) entry.parent = parent;
  // The path ends in one place, so this runs at most once per call and may move the blocks out.
  auto changed = Changed(entry.tree, path, [&](const std::shared_ptr<const Tree>& old) -> Result<std::shared_ptr<const Tree>> {
    auto tree = std::make_shared<Tree>();
    // Only the data is replaced; the subnodes of the old tree are carried over.
    if (old) tree->subnodes = old->subnodes;
    tree->blocks = std::move(blocks);
    return std::shared_ptr<const Tree>(std::move(tree));
  });
  PST_RETURN_IF_ERROR(changed.status());
  entry.tree = std::move(changed).value();
  return Status::Ok();
}

// Cuts the stream into full blocks with the rest in the last one: 20000 bytes in a Unicode store
// become 8176, 8176 and 3648. An empty stream gives no blocks, and an exact multiple gives no
// empty block at the end.
Status MemoryNodeWriter::PutStream(Nid nid, SubnodePath path, const Bytes& stream, Nid parent) {
  std::vector<Bytes> blocks;
  for (std::size_t at = 0; at < stream.size(); at += MaxBlockData()) {
    const std::size_t end = std::min(stream.size(), at + MaxBlockData());
    blocks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return PutData(nid, path, std::move(blocks), parent);
}

Status MemoryNodeWriter::Delete(Nid nid, SubnodePath path) {
  const auto it = _state.nodes.find(nid);
  if (it == _state.nodes.end()) return NotFound("no node " + HexNumber(nid));
  // An empty path removes the node's entry as a whole, with its parent and all subnodes. A longer
  // path removes one subtree and keeps the node.
  if (path.empty()) {
    _state.nodes.erase(it);
    return Status::Ok();
  }
  auto changed = Changed(it->second.tree, path, [](const std::shared_ptr<const Tree>&) -> Result<std::shared_ptr<const Tree>> {
    return std::shared_ptr<const Tree>();
  });
  PST_RETURN_IF_ERROR(changed.status());
  it->second.tree = std::move(changed).value();
  return Status::Ok();
}

Status MemoryNodeWriter::Commit() {
  _committed = _state;
  // Counts calls, also those with nothing changed; Rollback leaves the count alone.
  ++_commits;
  return Status::Ok();
}

Status MemoryNodeWriter::Rollback() {
  _state = _committed;
  return Status::Ok();
}

}  // namespace pst::test
