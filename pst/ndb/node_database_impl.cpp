/*
 * Opens a PST file in two checked steps, header then B-tree roots, and serves node lookups and
 * node reads from it. The database object and the nodes it opens hold one NdbCore jointly, so they
 * read through the same B-trees and block reader. A lookup in the node B-tree yields two block
 * identifiers, and a NodeImpl turns these into a data tree and a subnode tree when a method first
 * needs them. Subnodes are opened from their parent node and carry the chain of subnode trees
 * above them.
 */
#include "pst/ndb/node_database_impl.h"

#include <algorithm>

#include "pst/ndb/hex.h"

namespace pst {

// Only failures after the file was opened get the path put in front here; the error code is kept,
// so callers can still branch on it.
Result<std::unique_ptr<NodeDatabase>> NodeDatabase::Open(const std::filesystem::path& path) {
  PST_ASSIGN_OR_RETURN(auto file, OpenPosixFileForReading(path));
  auto db = Open(std::move(file));
  if (!db.ok()) return Status(db.status().code(), path.string() + ": " + db.status().message());
  return db;
}

Result<std::unique_ptr<NodeDatabase>> NodeDatabase::Open(std::unique_ptr<RandomAccessFile> file) {
  if (!file) return Status(Code::kInvalidArgument, "no file given");
  PST_ASSIGN_OR_RETURN(const std::uint64_t size, file->Size());
  PST_ASSIGN_OR_RETURN(const Bytes head, file->Read(0, kHeaderReadSize));
  PST_ASSIGN_OR_RETURN(const Header header, Header::DecodeFrom(head.data(), head.size()));
  // A file longer than the header says is accepted; with an end of 0x5000 in the header, 0x4FFF
  // bytes fail and 0x5000 pass.
  if (header.file_eof > size) {
    return Corrupt("the file is truncated: the header puts its end at " + Hex(header.file_eof) + ", it has " +
                   Hex(size) + " bytes");
  }
  auto core = std::make_shared<NdbCore>(std::move(file), header, size);
  // Reading the two root pages checks them now, so a file with broken roots fails to open.
  PST_RETURN_IF_ERROR(core->nbt.LoadPage(header.nbt_root));
  PST_RETURN_IF_ERROR(core->bbt.LoadPage(header.bbt_root));
  return std::unique_ptr<NodeDatabase>(std::make_unique<NodeDatabaseImpl>(std::move(core)));
}

// Only kNotFound is reworded as an absent node. Other codes pass through, so a damaged page is not
// mistaken for a missing node.
Result<NodeEntry> NodeDatabaseImpl::FindNode(Nid nid) {
  auto hit = _core->nbt.Find(nid);
  if (!hit.ok()) {
    if (hit.status().code() == Code::kNotFound) return NotFound("node " + Hex(nid) + " is not in the node B-tree");
    return Status(hit.status().code(), "looking up node " + Hex(nid) + ": " + hit.status().message());
  }
  return hit->page->node(hit->index);
}

Result<std::unique_ptr<Node>> NodeDatabaseImpl::OpenNode(Nid nid) {
  PST_ASSIGN_OR_RETURN(const NodeEntry entry, FindNode(nid));
  return std::unique_ptr<Node>(
      std::make_unique<NodeImpl>(_core, nid, entry.data_bid, entry.subnode_bid, "node " + Hex(nid)));
}

// A page that fails during the walk fails the whole call; the entries gathered until then are not
// returned.
Result<std::vector<NodeEntry>> NodeDatabaseImpl::AllNodes() {
  std::vector<NodeEntry> all;
  PST_RETURN_IF_ERROR(_core->nbt.Walk([&all](const BTreePage& leaf) {
    for (std::size_t i = 0; i < leaf.size(); ++i) all.push_back(leaf.node(i));
    return Status::Ok();
  }));
  return all;
}

NodeImpl::NodeImpl(std::shared_ptr<NdbCore> core, Nid nid, std::uint64_t data_bid, std::uint64_t subnode_bid,
                   std::string name, std::vector<std::uint64_t> ancestors)
    : _core(std::move(core)),
      _nid(nid),
      _data_bid(data_bid),
      _subnode_bid(subnode_bid),
      _name(std::move(name)),
      _ancestors(std::move(ancestors)) {}

// _data is set only after a successful open, so a failed call leaves it null and the next one
// tries again.
Status NodeImpl::LoadData() {
  if (_data) return Status::Ok();
  PST_ASSIGN_OR_RETURN(DataTree tree, DataTree::Open(_core->blocks, _data_bid, _name));
  _data = std::make_unique<DataTree>(std::move(tree));
  return Status::Ok();
}

Status NodeImpl::LoadSubnodes() {
  if (_subnodes) return Status::Ok();
  PST_ASSIGN_OR_RETURN(SubnodeTree tree, SubnodeTree::Read(_core->blocks, _subnode_bid, _name));
  _subnodes = std::make_unique<SubnodeTree>(std::move(tree));
  return Status::Ok();
}

Result<std::uint64_t> NodeImpl::DataSize() {
  PST_RETURN_IF_ERROR(LoadData());
  return _data->size();
}

Result<std::size_t> NodeImpl::BlockCount() {
  PST_RETURN_IF_ERROR(LoadData());
  return _data->block_count();
}

Result<Bytes> NodeImpl::ReadBlock(std::size_t index) {
  PST_RETURN_IF_ERROR(LoadData());
  return _data->ReadBlock(index);
}

Result<std::shared_ptr<const Bytes>> NodeImpl::ReadSharedBlock(std::size_t index) {
  PST_RETURN_IF_ERROR(LoadData());
  return _data->ReadSharedBlock(index);
}

Result<Bytes> NodeImpl::Read(std::uint64_t offset, std::size_t length) {
  PST_RETURN_IF_ERROR(LoadData());
  return _data->Read(offset, length);
}

Result<Bytes> NodeImpl::ReadAll() {
  PST_RETURN_IF_ERROR(LoadData());
  return _data->Read(0, static_cast<std::size_t>(_data->size()));
}

Result<std::vector<Nid>> NodeImpl::SubnodeIds() {
  PST_RETURN_IF_ERROR(LoadSubnodes());
  std::vector<Nid> ids;
  ids.reserve(_subnodes->entries().size());
  for (const SubnodeEntry& e : _subnodes->entries()) ids.push_back(e.nid);
  return ids;
}

Result<std::unique_ptr<Node>> NodeImpl::OpenSubnode(Nid nid) {
  PST_RETURN_IF_ERROR(LoadSubnodes());
  const SubnodeEntry* e = _subnodes->Find(nid);
  if (!e) return NotFound(_name + ": no subnode " + Hex(nid));
  std::vector<std::uint64_t> chain = _ancestors;
  // This node's own tree joins the chain before the check, so a subnode that points straight back
  // to it is caught too.
  chain.push_back(BidKey(_subnode_bid));
  // A zero bid is exempt from the cycle check. Both sides are compared as BidKey values, the form
  // the chain stores.
  if (e->subnode_bid != 0 &&
      std::find(chain.begin(), chain.end(), BidKey(e->subnode_bid)) != chain.end()) {
    return Corrupt(_name + " subnode " + Hex(nid) + ": its subnode tree bid " + Hex(e->subnode_bid) +
                   " is one of its ancestors' (a cycle of subnodes)");
  }
  // A node from the node B-tree starts with no ancestors, so the chain's size is the new subnode's
  // depth: with a limit of 64, level 64 opens and level 65 fails. This also bounds long chains
  // that never repeat a tree.
  if (chain.size() > kMaxSubnodeDepth) {
    return Corrupt(_name + " subnode " + Hex(nid) + ": subnodes nested deeper than " +
                   std::to_string(kMaxSubnodeDepth) + " levels");
  }
  return std::unique_ptr<Node>(std::make_unique<NodeImpl>(_core, nid, e->data_bid, e->subnode_bid,
                                                          _name + " subnode " + Hex(nid), std::move(chain)));
}

}  // namespace pst
