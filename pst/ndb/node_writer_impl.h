// The node database writer (see pst/ndb/node_writer.h for the contract).
//
// State in memory: the pages of both B-trees that the transaction changed or that lookups
// read recently (MemBTree, bounded), the allocation map (SpaceMap), the next identifiers. A
// change writes its new blocks at once to free space and changes the trees in memory; Commit
// writes the changed B-tree pages to free space, then the changed AMap pages, syncs, writes
// the header with the new roots and syncs again. The syncs and the header are a job of the
// CommitSyncer (see "Commits in the background" below).
//
// Reading between commits: one view (the reader behind OpenNode) serves the whole session. It
// finds blocks in the writer's block B-tree in memory as it is at each read, and blocks that
// changes released since nodes were opened in the transaction (kept with their space until
// Commit), so a node opened earlier keeps reading what it opened: block ids are never handed
// out twice, so a block id always names the same bytes. Reads cost no writes, no encoding of
// B-tree pages and no space.
//
// Space: what a change stops referencing is freed only once the header of the Commit that
// makes it unreachable is durable; until then the AMap pages on disk still mark it used, so the maps on disk are
// right for the last committed header and for the one being written. Space allocated and
// dropped again before a Commit is free at once, or, once nodes were opened for reading in
// the transaction, at Commit (so those nodes keep reading what they opened until then).
// Opening and Rollback rebuild the map from what the committed trees reach (as after a
// crash); the trees are walked for it before the first change, not at once.
//
// Commits in the background: CommitInBackground writes the pages and maps, then hands "sync,
// header, sync" to the syncer and returns; the writer's state moves on to the new header at
// once. While that job runs, the last durable header may still be the one before, so: the
// committed space the new header stopped referencing is freed only once the job succeeded
// (_free_when_durable), every later change thus writes only to space neither header reaches;
// the map pages, which are rewritten in place, are written again only by the next commit,
// after it waited for the job; nothing but the job writes the header. The job writes through
// the file under the write-combining one, which the foreground flushed before starting it.
// A failed job leaves the writer as a failed Commit does.
//
// Reference counts: a block's cRef counts the references to it from node B-tree entries
// (bidData, bidSub), from XBLOCKs and XXBLOCKs, and from subnode blocks (SLENTRY bidData and
// bidSub, SIENTRY bid). A block whose count reaches zero is freed, with what it references.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pst/ndb/file.h"
#include "pst/ndb/header.h"
#include "pst/ndb/mem_btree.h"
#include "pst/ndb/node_database_impl.h"
#include "pst/ndb/node_writer.h"
#include "pst/ndb/offset_set.h"
#include "pst/ndb/space_map.h"
#include "pst/ndb/subnode_tree.h"
#include "pst/ndb/write_combining_file.h"

namespace pst {

class NodeWriterImpl : public NodeWriter {
 public:
  NodeWriterImpl(std::shared_ptr<RandomAccessFile> file, Format format, std::unique_ptr<CommitSyncer> syncer);
  ~NodeWriterImpl() override;
  NodeWriterImpl(const NodeWriterImpl&) = delete;
  NodeWriterImpl& operator=(const NodeWriterImpl&) = delete;

  // Builds the state of a new file and writes it.
  Status Initialize(Encoding encoding);
  // Reads the committed state of the file.
  Status Load();

  Format format() const override { return _header.format; }
  Encoding encoding() const override { return _header.encoding; }
  const Header& header() const override { return _header; }
  Result<NodeEntry> FindNode(Nid nid) override;
  Result<std::unique_ptr<Node>> OpenNode(Nid nid) override;
  Result<std::vector<NodeEntry>> AllNodes() override;
  Result<StoredTree> ReadStoredTree(Nid nid) override;

  Result<Nid> NewNid(NidType type) override;
  std::size_t MaxBlockData() const override { return _layout->max_block_data(); }
  Status PutData(Nid nid, SubnodePath path, std::vector<Bytes> blocks, Nid parent) override;
  Status PutStream(Nid nid, SubnodePath path, const Bytes& stream, Nid parent) override;
  Status PutDataKeeping(Nid nid, SubnodePath path, std::vector<std::optional<Bytes>> blocks, Nid parent) override;
  Result<std::vector<std::uint32_t>> DataBlockSizes(Nid nid, SubnodePath path) override;
  Status Delete(Nid nid, SubnodePath path) override;
  Status PutStoredTree(Nid nid, const StoredTree& tree, Nid parent) override;
  Status Commit() override;
  Status CommitInBackground() override;
  Status WaitForCommit() override;
  Status Rollback() override;
  Result<SavepointId> Savepoint() override;
  Status RollbackToSavepoint(SavepointId id) override;
  Status ReleaseSavepoint(SavepointId id) override;

  // For the view: where block `bid` is, in the current state or among the blocks released
  // since nodes were opened in this transaction.
  Result<BlockEntry> FindBlockForReading(std::uint64_t bid);

  // What the view holds: the writer while it lives, null after.
  struct ViewLink {
    NodeWriterImpl* writer = nullptr;
  };

 private:
  struct Extent {
    std::uint64_t ib = 0;
    std::size_t size = 0;
  };
  enum class Op { kPut, kDelete };

  std::uint64_t Limit() const;
  // Refuses changes after a failed change or commit; first takes the result of a background
  // commit that has finished.
  Status Usable();
  // Takes the result of the background commit (waiting for it when `wait`, else only when it
  // has finished): frees what it stopped referencing, or marks the writer failed.
  Status Settle(bool wait);
  Result<std::uint64_t> AllocateSpace(std::size_t size, std::size_t alignment);
  // `block`: the space of a block (recorded for savepoints), not of a B-tree page.
  void RetireSpace(std::uint64_t ib, std::size_t size, bool block);
  void ClearSavepoints();
  std::size_t SavepointIndex(SavepointId id) const;  // SIZE_MAX when not held

  Result<std::uint64_t> WriteBlock(const Bytes& data, bool internal);
  // WriteBlock of data already in its stored form (encoded when external) with its CRC, and
  // with `refs` references counted already.
  Result<std::uint64_t> WriteStoredBlock(const Bytes& data, std::uint32_t crc, std::uint16_t refs);
  // Writes a new block; its entry in the block B-tree starts with `refs` references.
  Result<std::uint64_t> PlaceBlock(const std::uint8_t* data, std::size_t size, bool internal,
                                   const std::uint32_t* stored_crc, std::uint16_t refs);
  // Writes a stored node's blocks, data tree and subnodes (node_writer_stored.cpp).
  struct StoredBids {
    std::uint64_t data = 0;
    std::uint64_t subnodes = 0;
  };
  Result<StoredBids> WriteStoredNode(const StoredNode& node, const StoredTree& tree);
  Status CheckStoredNode(const StoredNode& node, int depth) const;
  Result<Bytes> ReadBlock(std::uint64_t bid);
  Status AddRef(std::uint64_t bid);
  Status Release(std::uint64_t bid, int depth = 0);

  // A data tree of `blocks`; blocks equal to those of the tree `old_bid` at the same index are
  // shared with it (and the old tree itself is returned when nothing differs).
  Result<std::uint64_t> BuildDataTree(const std::vector<Bytes>& blocks, std::uint64_t old_bid);
  // The tree over `leaves` (block sizes `sizes`): the leaf itself, an XBLOCK or an XXBLOCK.
  Result<std::uint64_t> TreeOver(const std::vector<std::uint64_t>& leaves, const std::vector<std::uint64_t>& sizes);
  // Makes `data` the data of the node or subnode (the rest of a put).
  Status FinishPut(Nid nid, SubnodePath path, const std::string& name, std::uint64_t data, std::uint64_t old,
                   Nid parent);
  Result<std::vector<std::uint64_t>> DataLeaves(std::uint64_t bid);
  // The data bid of a node or subnode as it is now (0 when it does not exist or has no data;
  // `exists` tells which).
  Result<std::uint64_t> CurrentDataBid(Nid nid, SubnodePath path, bool* exists = nullptr);
  // `counted`: the references to `bids` are counted already, and the new block starts with the
  // one reference its parent will hold (a tree written whole, each block referenced once).
  Result<std::uint64_t> WriteXBlock(std::uint8_t level, std::span<const std::uint64_t> bids, std::uint64_t total,
                                    bool counted = false);
  Result<std::vector<SubnodeEntry>> ReadSubnodes(std::uint64_t bid);
  Status ReadSubnodesInto(std::uint64_t bid, int depth, std::vector<SubnodeEntry>& out);
  Result<std::uint64_t> BuildSubnodeTree(const std::vector<SubnodeEntry>& entries, bool counted = false);
  Result<std::uint64_t> UpdateSubnodes(std::uint64_t bid, SubnodePath path, Op op, std::uint64_t data_bid);
  Status ChangeSubnodes(Nid nid, SubnodePath path, Op op, std::uint64_t data_bid, Nid parent);

  Status FlushTrees();
  // The sections of the committed file, all free but their map pages.
  Status RebuildSpaceFromTrees();
  // Marks used what the committed trees reach; the first change and Commit call it first.
  Status KnowSpace();
  Result<std::shared_ptr<NdbCore>> View();
  void Changed() { _changed = true; }

  // Writes of one change, and the pages of one commit, are joined where they are adjacent;
  // each change and each commit writes all of its bytes before it returns, except nodes copied
  // as stored (PutStoredTree): a stream of them reaches the file in a few large writes, with the
  // bytes of the next change that writes them or of the commit (whose Sync writes pending
  // bytes first). A failed write fails that change or commit; RollbackToSavepoint then keeps
  // the bytes of the changes before the savepoint for the next write.
  std::shared_ptr<WriteCombiningFile> _file;
  const Layout* _layout;
  Header _header;      // as last committed, with the identifiers handed out since
  Bytes _header_bytes;  // the header as stored: fields the writer does not change are kept
  MemBTree _nbt;
  MemBTree _bbt;
  SpaceMap _space;
  OffsetSet _txn_allocs;                          // offsets allocated since the last Commit
  std::vector<Extent> _pending_free;              // committed space dropped since the last Commit
  std::vector<Extent> _free_at_commit;            // this transaction's space dropped after a read
  bool _space_known = false;                      // KnowSpace has run since Load
  bool _views_opened = false;                     // nodes were opened in this transaction
  bool _changed = false;
  bool _broken_change = false;  // a change failed half-way: only Rollback is accepted
  bool _failed = false;         // a Commit failed: the file must be reopened
  std::shared_ptr<NdbCore> _view;  // for reading nodes (see above); made on first use
  std::shared_ptr<ViewLink> _link;
  // Block B-tree entries released since nodes were opened in this transaction, by bid key.
  std::unordered_map<std::uint64_t, TreeEntry> _released;

  // Savepoints. The trees record their own changes (MemBTree's undo log); the writer records
  // the space of blocks written and released. B-tree pages need no record: their places
  // follow the trees' pages, which undoing changes like any other change. While a savepoint
  // is held no space is freed before Commit, so undoing never has to take back space that
  // another change has reused.
  struct SpaceRecord {
    bool allocated;             // true: a block written; false: a block released
    std::uint64_t ib;
    std::size_t size;
    bool pending;               // released: put on _pending_free (else on _free_at_commit)
    std::size_t index;          // released: its place in that list
  };
  struct SavepointMark {
    SavepointId id;
    std::size_t nbt_log;
    std::size_t bbt_log;
    std::size_t space_log;
    std::uint64_t file_mark;  // the file's writes accepted when it was taken
  };
  std::vector<SpaceRecord> _space_log;
  std::vector<SavepointMark> _savepoints;  // oldest first
  SavepointId _next_savepoint = 1;

  // Commits in the background (see above).
  std::shared_ptr<RandomAccessFile> _base;     // the file under _file
  std::unique_ptr<CommitSyncer> _syncer;
  bool _in_flight = false;                     // a job was started and not yet settled
  std::vector<Extent> _free_when_durable;      // committed space the job's header stops reaching
  Status _background_failure = Status::Ok();   // reported by every call once a job failed
};

}  // namespace pst
