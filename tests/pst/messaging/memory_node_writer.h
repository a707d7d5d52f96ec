// A node writer that keeps its nodes in memory, for tests of the messaging writer that do not
// need a file: every NodeWriter call works on maps of nodes and subnodes, Commit keeps the
// state, Rollback returns to the last committed one.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "pst/ndb/header.h"
#include "pst/ndb/node_writer.h"

namespace pst::test {

class MemoryNodeWriter : public NodeWriter {
 public:
  explicit MemoryNodeWriter(Format format);

  Format format() const override { return _header.format; }
  Encoding encoding() const override { return Encoding::kNone; }
  const Header& header() const override { return _header; }
  Result<NodeEntry> FindNode(Nid nid) override;
  Result<std::unique_ptr<Node>> OpenNode(Nid nid) override;
  Result<std::vector<NodeEntry>> AllNodes() override;

  Result<Nid> NewNid(NidType type) override;
  std::size_t MaxBlockData() const override { return _header.format == Format::kUnicode ? 8176 : 8180; }
  Status PutData(Nid nid, SubnodePath path, std::vector<Bytes> blocks, Nid parent = 0) override;
  Status PutStream(Nid nid, SubnodePath path, const Bytes& stream, Nid parent = 0) override;
  Status Delete(Nid nid, SubnodePath path) override;
  Status Commit() override;
  Status Rollback() override;

  int commits() const { return _commits; }

  struct Tree {
    std::vector<Bytes> blocks;
    std::map<Nid, std::shared_ptr<const Tree>> subnodes;
  };

 private:
  struct Entry {
    Nid parent = 0;
    std::shared_ptr<const Tree> tree;
  };
  struct State {
    std::map<Nid, Entry> nodes;
    std::array<std::uint32_t, 32> next{};
  };

  Header _header;
  State _state;
  State _committed;
  int _commits = 0;
};

}  // namespace pst::test
