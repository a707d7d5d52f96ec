// A node database that reads through another one without owning it: tests open a reader
// (PstFile) on a writer's database to see what the writer has made so far.
#pragma once

#include <memory>
#include <vector>

#include "pst/ndb/node_database.h"

namespace pst::test {

class Borrowed : public NodeDatabase {
 public:
  explicit Borrowed(NodeDatabase& db) : _db(db) {}
  Format format() const override { return _db.format(); }
  Encoding encoding() const override { return _db.encoding(); }
  const Header& header() const override { return _db.header(); }
  Result<NodeEntry> FindNode(Nid nid) override { return _db.FindNode(nid); }
  Result<std::unique_ptr<Node>> OpenNode(Nid nid) override { return _db.OpenNode(nid); }
  Result<std::vector<NodeEntry>> AllNodes() override { return _db.AllNodes(); }

 private:
  NodeDatabase& _db;
};

}  // namespace pst::test
