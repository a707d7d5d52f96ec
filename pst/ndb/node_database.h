// The node database of one PST file: header, node and block B-trees, data trees and subnode
// trees. Opening reads only the header and its roots; everything else is read on demand.
//
// This header is the contract the upper layers use. Its implementation lives in ndb/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "pst/ndb/node.h"
#include "pst/status.h"

namespace pst {

enum class Format { kAnsi, kUnicode };             // 8-bit (wVer 14/15) or Unicode (wVer 23)
enum class Encoding : std::uint8_t { kNone = 0, kPermute = 1, kCyclic = 2 };  // bCryptMethod

// A node B-tree leaf entry.
struct NodeEntry {
  Nid nid = 0;
  std::uint64_t data_bid = 0;
  std::uint64_t subnode_bid = 0;
  Nid parent_nid = 0;
};

class RandomAccessFile;  // pst/ndb/file.h: the I/O interface tests can make fail
struct Header;           // pst/ndb/header.h: the decoded file header
struct StoredTree;       // pst/ndb/stored_node.h: a node as stored, for copying between files

class NodeDatabase {
 public:
  // Opens the file for reading. Fails with kNotPst, kCorrupt, kIoError or kUnsupported and a
  // message naming what is wrong and where.
  static Result<std::unique_ptr<NodeDatabase>> Open(const std::filesystem::path& path);
  static Result<std::unique_ptr<NodeDatabase>> Open(std::unique_ptr<RandomAccessFile> file);

  virtual ~NodeDatabase() = default;

  virtual Format format() const = 0;
  virtual Encoding encoding() const = 0;

  // The decoded, checked file header (versions, ROOT, next identifiers).
  virtual const Header& header() const = 0;

  // Looks up a node in the node B-tree; kNotFound when absent.
  virtual Result<NodeEntry> FindNode(Nid nid) = 0;

  // Opens a node of the node B-tree for reading its data and subnodes.
  virtual Result<std::unique_ptr<Node>> OpenNode(Nid nid) = 0;

  // Every node B-tree entry, in ascending nid order (walks the whole tree).
  virtual Result<std::vector<NodeEntry>> AllNodes() = 0;

  // Node `nid` as stored: its data blocks in their stored form with their CRCs, its data tree's
  // shape and its subnodes to any depth (pst/ndb/stored_node.h), every block checked as a read
  // checks it. kNotFound when absent; kCorrupt naming the damaged block; kUnsupported from a
  // database that cannot (the default).
  virtual Result<StoredTree> ReadStoredTree(Nid nid);

  // A NodeDatabase and the Nodes it opened are not thread-safe: use them from one thread at
  // a time. Nodes stay valid after the database object is destroyed (they share its file).
};

}  // namespace pst
