// A NodeDatabase that reads through another one it does not own: lets a pst::PstFile read the
// node database of a pst::PstWriter (which sees every change made so far) while the writer
// keeps owning it.
#pragma once

#include "pst/ndb/node_database.h"
#include "pst/ndb/stored_node.h"

namespace mapi::pst_provider {

class BorrowedDatabase final : public pst::NodeDatabase {
 public:
  // REQUIRES: db outlives this object.
  explicit BorrowedDatabase(pst::NodeDatabase& db) : _db(db) {}

  pst::Format format() const override { return _db.format(); }
  pst::Encoding encoding() const override { return _db.encoding(); }
  const pst::Header& header() const override { return _db.header(); }
  pst::Result<pst::NodeEntry> FindNode(pst::Nid nid) override { return _db.FindNode(nid); }
  pst::Result<std::unique_ptr<pst::Node>> OpenNode(pst::Nid nid) override { return _db.OpenNode(nid); }
  pst::Result<std::vector<pst::NodeEntry>> AllNodes() override { return _db.AllNodes(); }
  pst::Result<pst::StoredTree> ReadStoredTree(pst::Nid nid) override { return _db.ReadStoredTree(nid); }

 private:
  pst::NodeDatabase& _db;
};

}  // namespace mapi::pst_provider
