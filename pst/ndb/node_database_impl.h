// The node database of one file: the header, the two B-trees and the block reader, shared
// by the database object and every node opened from it.
#pragma once

#include <memory>
#include <string>

#include "pst/ndb/block_reader.h"
#include "pst/ndb/btree.h"
#include "pst/ndb/data_tree.h"
#include "pst/ndb/file.h"
#include "pst/ndb/header.h"
#include "pst/ndb/node_database.h"
#include "pst/ndb/subnode_tree.h"

namespace pst {

// Everything reading needs; owned jointly by the database and its nodes. Blocks are found
// through the file's block B-tree, or through `index` when one is given (the writer's own
// state, see NodeWriterImpl::View).
struct NdbCore {
  NdbCore(std::unique_ptr<RandomAccessFile> f, const Header& h, std::uint64_t size,
          std::unique_ptr<BlockIndex> index = nullptr)
      : file(std::move(f)),
        header(h),
        layout(LayoutOf(h.format)),
        file_size(size),
        nbt(*file, layout, PageType::kNodeBTree, h.nbt_root, size),
        bbt(*file, layout, PageType::kBlockBTree, h.bbt_root, size),
        index(index ? std::move(index) : std::make_unique<BTreeBlockIndex>(bbt)),
        blocks(*file, layout, h.encoding, *this->index, size) {}

  std::unique_ptr<RandomAccessFile> file;
  Header header;
  const Layout& layout;
  std::uint64_t file_size;
  BTree nbt;
  BTree bbt;
  std::unique_ptr<BlockIndex> index;
  BlockReader blocks;
};

// A node of the node B-tree or a subnode: its data tree and subnode tree, read on first use.
class NodeImpl : public Node {
 public:
  NodeImpl(std::shared_ptr<NdbCore> core, Nid nid, std::uint64_t data_bid, std::uint64_t subnode_bid,
           std::string name, std::vector<std::uint64_t> ancestors = {});

  Nid Id() const override { return _nid; }
  Result<std::uint64_t> DataSize() override;
  Result<std::size_t> BlockCount() override;
  Result<Bytes> ReadBlock(std::size_t index) override;
  Result<std::shared_ptr<const Bytes>> ReadSharedBlock(std::size_t index) override;
  Result<Bytes> Read(std::uint64_t offset, std::size_t length) override;
  Result<Bytes> ReadAll() override;
  Result<std::vector<Nid>> SubnodeIds() override;
  Result<std::unique_ptr<Node>> OpenSubnode(Nid nid) override;

  std::uint64_t data_bid() const { return _data_bid; }
  std::uint64_t subnode_bid() const { return _subnode_bid; }

 private:
  Status LoadData();
  Status LoadSubnodes();

  std::shared_ptr<NdbCore> _core;
  Nid _nid;
  std::uint64_t _data_bid;
  std::uint64_t _subnode_bid;
  std::string _name;  // "node 0x21", "node 0x21 subnode 0x671": names the node in errors
  // Subnode tree bids of the nodes above this one: a subnode whose tree is one of them would
  // make an endless chain of subnodes.
  std::vector<std::uint64_t> _ancestors;
  std::unique_ptr<DataTree> _data;
  std::unique_ptr<SubnodeTree> _subnodes;
};

// Deepest chain of subnodes followed (message, attachment, embedded message, ...).
inline constexpr std::size_t kMaxSubnodeDepth = 64;

class NodeDatabaseImpl : public NodeDatabase {
 public:
  explicit NodeDatabaseImpl(std::shared_ptr<NdbCore> core) : _core(std::move(core)) {}

  Format format() const override { return _core->header.format; }
  Encoding encoding() const override { return _core->header.encoding; }
  const Header& header() const override { return _core->header; }
  Result<NodeEntry> FindNode(Nid nid) override;
  Result<std::unique_ptr<Node>> OpenNode(Nid nid) override;
  Result<std::vector<NodeEntry>> AllNodes() override;
  Result<StoredTree> ReadStoredTree(Nid nid) override;

 private:
  std::shared_ptr<NdbCore> _core;
};

}  // namespace pst
