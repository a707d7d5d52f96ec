// Changing a PST file: the write side of the node database. Upper layers (heaps, tables,
// messaging objects) describe a change as whole nodes and subnodes, given as lists of data
// blocks; this layer writes them copy-on-write into free space and switches the file to the
// new state at Commit.
//
// This header is the contract between the node database and the layers above it. Its
// implementation lives in ndb/.
//
// Transactions: the changes since the last Commit (or Rollback, or opening) form the current
// transaction. Commit makes all of them durable at once; Rollback drops all of them; a
// savepoint (below) lets a caller drop only the changes made after it, so that many
// independent changes can share one durable Commit and one that fails half-way is undone
// without losing the others.
//
// Integrity: nothing written before Commit is reachable from the header on disk. Commit writes
// the new blocks and B-tree pages to free space, makes them durable (a barrier), then writes
// the header with the new roots and makes it durable (a second barrier). A crash at any moment
// leaves the file as of the last completed Commit. Space that the committed state no longer
// references is reused by later changes.
//
// CommitInBackground is a Commit that returns once the new pages and maps are written: the two
// barriers and the header run on another thread while the caller makes its next changes
// (CommitSyncer). Until that header is durable the changes never reuse space the last durable
// header reaches, and the next Commit, CommitInBackground, WaitForCommit, Rollback and the
// writer's end wait for it first. A failure found there is the failure of the next call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pst/ndb/commit_syncer.h"
#include "pst/ndb/node_database.h"
#include "pst/ndb/stored_node.h"
#include "pst/status.h"

namespace pst {

// A path to a subnode: {} is the node itself, {a} its subnode a, {a, b} subnode b of subnode a
// (an embedded message inside an attachment).
using SubnodePath = std::span<const Nid>;

// Names a savepoint of the current transaction (see NodeWriter::Savepoint). Ids are never 0
// and never handed out twice by one writer.
using SavepointId = std::uint64_t;

class NodeWriter : public NodeDatabase {
 public:
  // Creates a new, empty PST file (header, allocation maps, empty B-trees) at `path`; fails
  // with kInvalidArgument when the file exists. The file is locked for writing.
  static Result<std::unique_ptr<NodeWriter>> Create(const std::filesystem::path& path, Format format,
                                                    Encoding encoding = Encoding::kPermute);

  // Opens an existing file for reading and writing, locked exclusively (kLocked when another
  // process has it open).
  static Result<std::unique_ptr<NodeWriter>> OpenForWriting(const std::filesystem::path& path);

  // The same over a file given by the caller (tests hand in files that fail or forget
  // writes): Create writes a new file into an empty `file`, OpenForWriting reads the state of
  // a file that holds one. The caller has locked the file as it needs.
  static Result<std::unique_ptr<NodeWriter>> Create(std::unique_ptr<RandomAccessFile> file, Format format,
                                                    Encoding encoding = Encoding::kPermute);
  static Result<std::unique_ptr<NodeWriter>> OpenForWriting(std::unique_ptr<RandomAccessFile> file);
  // Writers opened by path run CommitInBackground's durable end on a thread (ThreadSyncer);
  // writers over a given file run it inside the call (InlineSyncer) unless given `syncer`.
  static Result<std::unique_ptr<NodeWriter>> OpenForWriting(std::unique_ptr<RandomAccessFile> file,
                                                            std::unique_ptr<CommitSyncer> syncer);

  // Nodes opened through a NodeWriter read the state as it was when they were opened, until
  // the next Commit or Rollback; after it they may fail with kCorrupt (their space may have
  // been reused) and should be opened again.

  // Reads through the NodeDatabase interface see every change made so far, committed or not.

  // A new node identifier of the given type, never handed out before in this file.
  virtual Result<Nid> NewNid(NidType type) = 0;

  // Largest number of bytes one data block can hold in this file's format (8176 Unicode,
  // 8180 8-bit).
  virtual std::size_t MaxBlockData() const = 0;

  // Creates or replaces the data of a node (path empty) or of one of its subnodes (creating
  // the subnode when it does not exist). `blocks` are the plain data blocks in order, each at
  // most MaxBlockData() bytes (a heap-on-node passes one block per heap page); an empty list
  // gives the node no data. The node's or subnode's own subnodes are kept. `parent` is the
  // node B-tree's parent nid, used when the node is created or when it is given (non-zero).
  virtual Status PutData(Nid nid, SubnodePath path, std::vector<Bytes> blocks, Nid parent = 0) = 0;

  // Like PutData, but a block given as std::nullopt keeps the node's (or subnode's) current
  // data block at that index as it is, without reading it; `blocks.size()` is the new block
  // count. kInvalidArgument when the current data has no block at a kept index. Costs the
  // blocks given plus the data tree's XBLOCKs. The default reads the kept blocks and calls
  // PutData.
  virtual Status PutDataKeeping(Nid nid, SubnodePath path, std::vector<std::optional<Bytes>> blocks,
                                Nid parent = 0);

  // The size of each data block of a node (path empty) or subnode, in order, from the data
  // tree's XBLOCKs without reading the blocks themselves; empty when it has no data.
  // kNotFound when the node or a subnode on the path does not exist.
  virtual Result<std::vector<std::uint32_t>> DataBlockSizes(Nid nid, SubnodePath path);

  // Like PutData with one stream, split into blocks of MaxBlockData() bytes (attachment data,
  // large property values).
  virtual Status PutStream(Nid nid, SubnodePath path, const Bytes& stream, Nid parent = 0) = 0;

  // Creates node `nid` from a node read as stored from another file (NodeDatabase::
  // ReadStoredTree): new bids, data trees and subnode trees built again over them, the data
  // blocks written as they were stored with their CRCs when both files store blocks alike
  // (decoded and encoded again when the encodings differ); reference counts, space,
  // savepoints and undo as any put. kInvalidArgument when `nid` exists; kUnsupported when the
  // formats differ, or from a writer that cannot (the default). Its blocks may still be on
  // their way to the file when it returns (copies of many nodes reach it in large writes): a
  // failure to write them fails the next change that writes, or Commit.
  virtual Status PutStoredTree(Nid nid, const StoredTree& tree, Nid parent);

  // Deletes a subnode (path not empty) with all its subnodes, or the node itself (path empty)
  // with all its subnodes.
  virtual Status Delete(Nid nid, SubnodePath path) = 0;

  // Makes every change so far part of the file, atomically and durably (see above). Cheap when
  // nothing changed. Waits for a commit under way in the background first, and reports its
  // failure.
  virtual Status Commit() = 0;

  // Like Commit, but returns before the changes are durable (see above): a crash until then
  // leaves the file as of the commit before. Its failures after it returned are those of the
  // next call (and the file must then be reopened, as after a failed Commit). The default
  // commits durably.
  virtual Status CommitInBackground();

  // Waits until every commit so far is durable; the failure of one that was not. The default
  // has nothing to wait for.
  virtual Status WaitForCommit();

  // Drops every change since the last Commit.
  virtual Status Rollback() = 0;

  // Savepoints: marks inside the current transaction.
  //
  // Savepoint() remembers the state as it is now and returns its id. Taking one is cheap
  // (constant time): from then on each change records in memory what it replaces (B-tree
  // entries with their previous values, space allocated and released), never a copy of the
  // trees. Savepoints nest: one taken later lies inside the earlier ones. Refused like any
  // change after a change failed half-way or a Commit failed.
  //
  // RollbackToSavepoint(id) undoes exactly the changes made since `id` was taken (nodes and
  // subnodes put or deleted, blocks written or released, reference counts, space) and keeps
  // the changes made before it, committed or not. Savepoints taken after `id` are released;
  // `id` itself stays, so a caller may roll back to it again. It is accepted after a change
  // failed half-way (provided the savepoint is older than that change, which it always is) and
  // clears that state. Its cost grows with the changes undone, not with the file.
  // Node identifiers handed out since `id` are not handed out again. Nodes opened for reading
  // before it should be opened again (as after Rollback).
  //
  // ReleaseSavepoint(id) forgets `id` and every savepoint taken after it, keeping their
  // changes (they stay part of the transaction and of any older savepoint).
  //
  // Both fail with kNotFound for an id that is not a savepoint of the current transaction.
  // Commit and Rollback release every savepoint. Space that changes release while a
  // savepoint is held is reused only after the next Commit.
  //
  // A writer that cannot keep savepoints answers kUnsupported (the default here).
  virtual Result<SavepointId> Savepoint();
  virtual Status RollbackToSavepoint(SavepointId id);
  virtual Status ReleaseSavepoint(SavepointId id);
};

}  // namespace pst
