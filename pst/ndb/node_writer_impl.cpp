/*
 * Creates, opens and changes a node database file transactionally. A change writes new blocks to
 * free space, counts the references to them in the block B-tree and points the node B-tree at
 * them; blocks no longer referenced are released. A commit writes the tree pages, then the maps,
 * then the header naming the new roots, so the header write is what makes a transaction current.
 * Space the last commit still uses is reused only once the next header is durable. Savepoints
 * record marks in the trees' logs, the space log and the pending file bytes, to which a rollback
 * returns. Nodes opened for reading share the writer's file and live block index.
 */
#include "pst/ndb/node_writer_impl.h"

#include <algorithm>
#include <string>

#include "pst/ndb/block_trailer.h"
#include "pst/ndb/crc.h"
#include "pst/ndb/data_tree.h"
#include "pst/ndb/encoding.h"
#include "pst/ndb/header_encoder.h"
#include "pst/ndb/hex.h"

namespace pst {
namespace {

// One type byte, one level byte, a 2-byte entry count and a 4-byte byte total, as WriteXBlock lays
// them out.
constexpr std::size_t kXBlockHeaderSize = 8;
constexpr std::uint64_t kAnsiFileLimit = std::uint64_t{1} << 31;  // 8-bit files: 2 GB
constexpr std::uint64_t kUnicodeFileLimit = std::uint64_t{1} << 50;
// Largest reference count AddRef lets an entry reach; FindBlockForReading hands the count on as 16
// bits, so a higher one would be cut.
constexpr std::uint16_t kMaxRefs = 0xFFFF;
constexpr std::uint8_t kAMapValid = 0x02;  // VALID_AMAP2
// Bounds the recursion of Release. A block's entry is erased only after its children are released,
// so a damaged tree that lists itself would otherwise recurse without end.
constexpr int kMaxReleaseDepth = 16;

// Writes the low size bytes of v, lowest byte first, whatever the machine's byte order. Store(p,
// 0x1234, 2) puts 0x34 at p[0] and 0x12 at p[1]; higher bytes of v are dropped, so callers check
// ranges first.
void Store(std::uint8_t* p, std::uint64_t v, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The writer's file as the view's: the view shares it with the writer.
class SharedFile : public RandomAccessFile {
 public:
  explicit SharedFile(std::shared_ptr<RandomAccessFile> file) : _file(std::move(file)) {}
  Result<Bytes> Read(std::uint64_t offset, std::size_t n) override { return _file->Read(offset, n); }
  Result<Bytes> ReadNearby(std::uint64_t offset, std::size_t n) override { return _file->ReadNearby(offset, n); }
  Result<std::span<const std::uint8_t>> ReadNearbyView(std::uint64_t offset, std::size_t n, Bytes& scratch) override {
    return _file->ReadNearbyView(offset, n, scratch);
  }
  Result<std::uint64_t> Size() override { return _file->Size(); }

 private:
  std::shared_ptr<RandomAccessFile> _file;
};

// The view's block index: the writer's state while the writer lives.
class LiveBlockIndex : public BlockIndex {
 public:
  explicit LiveBlockIndex(std::shared_ptr<NodeWriterImpl::ViewLink> link) : _link(std::move(link)) {}
  Result<BlockEntry> Find(std::uint64_t bid) override {
    // The view is shared with open nodes and can outlive the writer, whose destructor clears this
    // pointer. A lookup after that fails here and does not touch a destroyed object.
    if (!_link->writer) return Status(Code::kInvalidArgument, "the file this node was read from is closed");
    return _link->writer->FindBlockForReading(bid);
  }

 private:
  std::shared_ptr<NodeWriterImpl::ViewLink> _link;
};

// Names a node or subnode in error messages, from the top node down the path.
std::string PathName(Nid nid, SubnodePath path) {
  std::string name = "node " + Hex(nid);
  for (const Nid n : path) name += " subnode " + Hex(n);
  return name;
}

}  // namespace

namespace {

// A new file's writer: its state built and written.
Result<std::unique_ptr<NodeWriter>> CreateWriter(std::unique_ptr<RandomAccessFile> file, Format format,
                                                 Encoding encoding, std::unique_ptr<CommitSyncer> syncer) {
  if (!file) return Status(Code::kInvalidArgument, "no file given");
  if (!IsSupportedEncoding(encoding)) {
    return Status(Code::kUnsupported, "files are written without encoding or with the compressible one");
  }
  auto writer = std::make_unique<NodeWriterImpl>(std::move(file), format, std::move(syncer));
  PST_RETURN_IF_ERROR(writer->Initialize(encoding));
  return std::unique_ptr<NodeWriter>(std::move(writer));
}

// A writer of a file that holds a state: the header is read first, for the format.
Result<std::unique_ptr<NodeWriter>> OpenWriter(std::unique_ptr<RandomAccessFile> file,
                                               std::unique_ptr<CommitSyncer> syncer) {
  if (!file) return Status(Code::kInvalidArgument, "no file given");
  if (!syncer) return Status(Code::kInvalidArgument, "no syncer given");
  // The constructor picks the layout from the format, so the format must be known before a writer
  // exists. Load reads and decodes the header again for the rest of the state.
  PST_ASSIGN_OR_RETURN(const Bytes head, file->Read(0, kHeaderReadSize));
  PST_ASSIGN_OR_RETURN(const Header header, Header::DecodeFrom(head.data(), head.size()));
  auto writer = std::make_unique<NodeWriterImpl>(std::move(file), header.format, std::move(syncer));
  PST_RETURN_IF_ERROR(writer->Load());
  return std::unique_ptr<NodeWriter>(std::move(writer));
}

}  // namespace

Result<std::unique_ptr<NodeWriter>> NodeWriter::Create(const std::filesystem::path& path, Format format,
                                                       Encoding encoding) {
  // Checked before the file is opened as well as in CreateWriter, so that asking for an
  // unsupported encoding does not create a file.
  if (!IsSupportedEncoding(encoding)) {
    return Status(Code::kUnsupported, "files are written without encoding or with the compressible one");
  }
  PST_ASSIGN_OR_RETURN(auto file, OpenPosixFileForWriting(path, /*create=*/true));
  // The path overloads hand the commit job to a ThreadSyncer; the overloads that take an open file
  // use an InlineSyncer unless the caller supplies a syncer.
  auto writer = CreateWriter(std::move(file), format, encoding, std::make_unique<ThreadSyncer>());
  if (!writer.ok()) {
    // A half-made file is removed. The error code of the removal is dropped, as the caller needs
    // the reason the creation failed.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return Status(writer.status().code(), path.string() + ": " + writer.status().message());
  }
  return writer;
}

Result<std::unique_ptr<NodeWriter>> NodeWriter::OpenForWriting(const std::filesystem::path& path) {
  PST_ASSIGN_OR_RETURN(auto file, OpenPosixFileForWriting(path, /*create=*/false));
  auto writer = OpenWriter(std::move(file), std::make_unique<ThreadSyncer>());
  if (!writer.ok()) return Status(writer.status().code(), path.string() + ": " + writer.status().message());
  return writer;
}

Result<std::unique_ptr<NodeWriter>> NodeWriter::Create(std::unique_ptr<RandomAccessFile> file, Format format,
                                                       Encoding encoding) {
  return CreateWriter(std::move(file), format, encoding, std::make_unique<InlineSyncer>());
}

Result<std::unique_ptr<NodeWriter>> NodeWriter::OpenForWriting(std::unique_ptr<RandomAccessFile> file) {
  return OpenWriter(std::move(file), std::make_unique<InlineSyncer>());
}

Result<std::unique_ptr<NodeWriter>> NodeWriter::OpenForWriting(std::unique_ptr<RandomAccessFile> file,
                                                               std::unique_ptr<CommitSyncer> syncer) {
  return OpenWriter(std::move(file), std::move(syncer));
}

// Defaults for a writer without background commits: the commit is finished when this returns, so
// WaitForCommit has nothing to wait for. NodeWriterImpl overrides both.
Status NodeWriter::CommitInBackground() { return Commit(); }
Status NodeWriter::WaitForCommit() { return Status::Ok(); }

namespace {

// Opens the top node, then steps down one subnode per path element. An empty path gives the node
// itself; a step that fails ends the walk with that step's status.
Result<std::unique_ptr<Node>> OpenPath(NodeDatabase& db, Nid nid, SubnodePath path) {
  PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> node, db.OpenNode(nid));
  for (const Nid n : path) {
    PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> sub, node->OpenSubnode(n));
    node = std::move(sub);
  }
  return node;
}

}  // namespace

// Default that works through the public interface alone: kept blocks (the empty optionals) are
// read back into memory and the full list goes to PutData. For {none, B, none} over a three-block
// stream, blocks 0 and 2 are read and B is taken as given. NodeWriterImpl overrides it to reuse
// the kept blocks without reading them.
Status NodeWriter::PutDataKeeping(Nid nid, SubnodePath path, std::vector<std::optional<Bytes>> blocks, Nid parent) {
  std::vector<Bytes> all;
  all.reserve(blocks.size());
  std::unique_ptr<Node> node;
  std::size_t count = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i]) {
      all.push_back(std::move(*blocks[i]));
      continue;
    }
    // The node is opened at the first kept block, so a call that keeps nothing does not need the
    // node to exist.
    if (!node) {
      auto opened = OpenPath(*this, nid, path);
      // A missing node is not returned as such: it leaves node null, and the check below reports
      // that there is no block to keep.
      if (!opened.ok() && opened.status().code() != Code::kNotFound) return opened.status();
      if (opened.ok()) {
        node = std::move(opened).value();
        PST_ASSIGN_OR_RETURN(count, node->BlockCount());
      }
    }
    if (!node || i >= count) {
      return Status(Code::kInvalidArgument, "block " + std::to_string(i) + " is kept but the data has no such block");
    }
    PST_ASSIGN_OR_RETURN(Bytes kept, node->ReadBlock(i));
    all.push_back(std::move(kept));
  }
  // The reading node is closed before PutData replaces the data it reads.
  node.reset();
  return PutData(nid, path, std::move(all), parent);
}

// Default that reads each block just to learn its size; NodeWriterImpl takes the sizes from the
// block B-tree.
Result<std::vector<std::uint32_t>> NodeWriter::DataBlockSizes(Nid nid, SubnodePath path) {
  PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> node, OpenPath(*this, nid, path));
  PST_ASSIGN_OR_RETURN(const std::size_t count, node->BlockCount());
  std::vector<std::uint32_t> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    PST_ASSIGN_OR_RETURN(const Bytes block, node->ReadBlock(i));
    sizes.push_back(static_cast<std::uint32_t>(block.size()));
  }
  return sizes;
}

Result<SavepointId> NodeWriter::Savepoint() {
  return Status(Code::kUnsupported, "this node writer keeps no savepoints");
}
Status NodeWriter::RollbackToSavepoint(SavepointId) {
  return Status(Code::kUnsupported, "this node writer keeps no savepoints");
}
Status NodeWriter::ReleaseSavepoint(SavepointId) {
  return Status(Code::kUnsupported, "this node writer keeps no savepoints");
}

// The _file initializer copies the pointer and the _base initializer moves from it, while both
// trees take a reference to *_file. Members are initialized in the order the class declares them,
// so _file must be declared before _base and before the trees. Both file members reach the same
// file: _file through the write-combining layer, _base directly for the commit job.
NodeWriterImpl::NodeWriterImpl(std::shared_ptr<RandomAccessFile> file, Format format,
                               std::unique_ptr<CommitSyncer> syncer)
    : _file(std::make_shared<WriteCombiningFile>(file)),
      _layout(&LayoutOf(format)),
      _nbt(*_file, *_layout, PageType::kNodeBTree),
      _bbt(*_file, *_layout, PageType::kBlockBTree),
      _space(*_layout),
      _link(std::make_shared<ViewLink>()),
      _base(std::move(file)),
      _syncer(syncer ? std::move(syncer) : std::make_unique<InlineSyncer>()) {
  _header.format = format;
  // Lets views find the writer's block index; the destructor sets it back to null.
  _link->writer = this;
}

// Changes not yet committed are not written out here: the header on disk keeps naming the last
// commit's trees.
NodeWriterImpl::~NodeWriterImpl() {
  _link->writer = nullptr;
  // A commit under way ends before the file closes; nobody is left to hear of its failure (the
  // file then holds the commit before, as after a crash).
  (void)_syncer->Wait();
}

// Upper bound for file offsets, passed to the allocator and to views.
std::uint64_t NodeWriterImpl::Limit() const {
  return _header.format == Format::kAnsi ? kAnsiFileLimit : kUnicodeFileLimit;
}

// Gate for calls that need an intact state. It first takes in the result of a background commit
// that has already ended, without waiting for one still running. A failed commit blocks the writer
// until the file is reopened; a change that failed half-way blocks it until a rollback.
Status NodeWriterImpl::Usable() {
  if (_in_flight) PST_RETURN_IF_ERROR(Settle(/*wait=*/false));
  if (_failed) {
    if (!_background_failure.ok()) {
      return Status(_background_failure.code(),
                    "an earlier commit failed: reopen the file (" + _background_failure.message() + ")");
    }
    return Status(Code::kIoError, "an earlier commit failed: reopen the file");
  }
  if (_broken_change) return Status(Code::kInvalidArgument, "an earlier change failed half-way: roll back first");
  return Status::Ok();
}

// Sets up the state of an empty file in memory and lets Commit write it, so a new file goes
// through the same steps as a changed one. The size check keeps a file that already holds bytes
// from being overwritten.
Status NodeWriterImpl::Initialize(Encoding encoding) {
  PST_ASSIGN_OR_RETURN(const std::uint64_t size, _file->Size());
  if (size != 0) return Status(Code::kInvalidArgument, "a new file must be empty");
  _header_bytes = NewHeaderBytes(_header.format, encoding);
  _header.version = _header.format == Format::kUnicode ? kVersionUnicode : kVersionAnsiMin;
  _header.encoding = encoding;
  // Block identifiers advance in steps of 4, which leaves the low two bits free; PlaceBlock sets
  // bit 1 for internal blocks. The first identifier is thus 4 for a data block or 6 for an
  // internal one, and the next block gets 8 or 10.
  _header.next_bid = 4;
  _header.next_page_bid = 1;
  _header.unique = 0;
  _header.next_nids.fill(0x400);
  _header.next_nids[static_cast<std::size_t>(NidType::kSearchFolder)] = 0x4000;
  _header.next_nids[static_cast<std::size_t>(NidType::kNormalMessage)] = 0x10000;
  _header.next_nids[static_cast<std::size_t>(NidType::kAssocMessage)] = 0x8000;
  _space.Reset(1);
  // There are no committed trees to walk, so the fresh map is already complete and KnowSpace must
  // not try.
  _space_known = true;
  _nbt.Reset();
  _bbt.Reset();
  // Without this Commit could find nothing to do and return before writing the first header.
  _changed = true;
  return Commit();
}

// Brings the whole state back to the header in the file. It serves both OpenWriter, on a new
// object, and Rollback, on one in use, so each per-transaction member must be reset here; a member
// added to the class and left out would carry dropped changes into the next transaction.
Status NodeWriterImpl::Load() {
  _file->Discard();  // bytes of the changes dropped
  PST_ASSIGN_OR_RETURN(const std::uint64_t size, _file->Size());
  PST_ASSIGN_OR_RETURN(_header_bytes, _file->Read(0, kHeaderReadSize));
  PST_ASSIGN_OR_RETURN(const Header h, Header::DecodeFrom(_header_bytes.data(), _header_bytes.size()));
  // Only the format's own header length is kept, because the commit job writes these bytes back at
  // offset 0.
  _header_bytes.resize(h.format == Format::kUnicode ? kUnicodeHeaderSize : kAnsiHeaderSize);
  if (h.file_eof > size) return Corrupt("the file is truncated: the header puts its end at " + Hex(h.file_eof));
  // Saved before _header is replaced. If the committed header has next_bid 40 and the dropped
  // changes had moved it to 64, the writer goes on from 64.
  const auto nids = _header.next_nids;
  const std::uint64_t next_bid = _header.next_bid;
  _header = h;
  // Identifiers handed out before a Rollback are not handed out again.
  for (std::size_t i = 0; i < nids.size(); ++i) _header.next_nids[i] = std::max(_header.next_nids[i], nids[i]);
  _header.next_bid = std::max(_header.next_bid, next_bid);
  PST_RETURN_IF_ERROR(_nbt.Load(h.nbt_root));
  PST_RETURN_IF_ERROR(_bbt.Load(h.bbt_root));
  // The maps are rebuilt from what the committed trees reach, as after a crash: space an
  // interrupted commit or an earlier session left marked used is free again, and the next
  // commit writes every map page. What the trees reach is found before the first change
  // (KnowSpace), so opening a file that is then only read or left unchanged reads no more than
  // the roots.
  PST_RETURN_IF_ERROR(RebuildSpaceFromTrees());
  // The maps go back where the file keeps them: a file made elsewhere that keeps them at other
  // places is refused before anything is written to it.
  PST_RETURN_IF_ERROR(_space.VerifyExistingMapPages(*_file));
  // The map now has the right size but does not yet show the trees' space as used. Allocating in
  // this state could overwrite committed data, so changes and commits call KnowSpace first.
  _space_known = false;
  _txn_allocs.clear();
  _pending_free.clear();
  _free_at_commit.clear();
  _free_when_durable.clear();  // no commit is under way: Rollback waited for it
  ClearSavepoints();
  _views_opened = false;
  _released.clear();
  _changed = false;
  _broken_change = false;
  _failed = false;
  // The next OpenNode builds a view with the reloaded header; nodes still open keep the old view
  // alive through their shared pointer.
  _view.reset();
  return Status::Ok();
}

// Marks the pages of both trees and the blocks listed in the block B-tree as used in the map that
// Load left empty. It must run before the first allocation after Load; the flag makes later calls
// free of cost.
Status NodeWriterImpl::KnowSpace() {
  if (_space_known) return Status::Ok();
  // Every page of both trees is read for this once, and dropped again. No change has been
  // made since Load, so the trees are the committed ones.
  const auto page = [this](const Bref& b) { _space.MarkUsed(b.ib, kPageSize); };
  PST_RETURN_IF_ERROR(_nbt.Walk(nullptr, page));
  PST_RETURN_IF_ERROR(_bbt.Walk(
      [this](const TreeEntry& e) { _space.MarkUsed(e.a, BlockExtent(static_cast<std::size_t>(e.b), *_layout)); },
      page));
  _space_known = true;
  return Status::Ok();
}

// Only sizes an empty map to the file; the used space is added by KnowSpace. The end must fall
// exactly on a section boundary: kFirstAMapOffset + 3 * kAMapCoverage gives 3 sections, while one
// byte more or less is reported as corrupt.
Status NodeWriterImpl::RebuildSpaceFromTrees() {
  if (_header.file_eof < kFirstAMapOffset + kAMapCoverage ||
      (_header.file_eof - kFirstAMapOffset) % kAMapCoverage != 0) {
    return Corrupt("the file's end " + Hex(_header.file_eof) + " is not the end of a data section");
  }
  _space.Reset(static_cast<std::size_t>((_header.file_eof - kFirstAMapOffset) / kAMapCoverage));
  return Status::Ok();
}

Result<std::uint64_t> NodeWriterImpl::AllocateSpace(std::size_t size, std::size_t alignment) {
  PST_ASSIGN_OR_RETURN(const std::uint64_t ib, _space.Allocate(size, alignment, Limit()));
  // Remembers that no committed header reaches this space, which lets RetireSpace free it earlier
  // than committed space.
  _txn_allocs.insert(ib);
  return ib;
}

// Gives up an extent in one of three ways. Space allocated in this transaction is freed at once,
// or at the commit if an open node or a savepoint may still need it. Space from an earlier commit
// waits in _pending_free, since the header on disk still leads to it. With a savepoint held, a
// block's retirement is logged with the index of its list entry so that it can be undone; pages
// are retired only by FlushTrees, which runs after the savepoints are cleared.
void NodeWriterImpl::RetireSpace(std::uint64_t ib, std::size_t size, bool block) {
  const bool record = block && !_savepoints.empty();
  if (_txn_allocs.erase(ib) != 0) {
    // Nodes opened for reading in this transaction may still read it, and undoing to a
    // savepoint may make it used again: keep it until Commit.
    if (_views_opened || !_savepoints.empty()) {
      // Logged before the push, so the size of the list is the index the new entry will get.
      if (record) _space_log.push_back({false, ib, size, false, _free_at_commit.size()});
      _free_at_commit.push_back({ib, size});
    } else {
      _space.Free(ib, size);
    }
  } else {
    if (record) _space_log.push_back({false, ib, size, true, _pending_free.size()});
    _pending_free.push_back({ib, size});
  }
}

// Drops the savepoints with the logs they point into. A commit or a reload makes those marks
// meaningless, as both replace the state the logs would lead back to.
void NodeWriterImpl::ClearSavepoints() {
  _savepoints.clear();
  _space_log.clear();
  _nbt.StopRecording();
  _bbt.StopRecording();
}

// Position in the stack of held savepoints, oldest first, or SIZE_MAX if the id was released,
// undone or not given out.
std::size_t NodeWriterImpl::SavepointIndex(SavepointId id) const {
  for (std::size_t i = 0; i < _savepoints.size(); ++i) {
    if (_savepoints[i].id == id) return i;
  }
  return SIZE_MAX;
}

Result<SavepointId> NodeWriterImpl::Savepoint() {
  PST_RETURN_IF_ERROR(Usable());
  // The trees record only while a savepoint is held, so a transaction without savepoints pays
  // nothing for undo logs.
  if (_savepoints.empty()) {
    _nbt.StartRecording();
    _bbt.StartRecording();
  }
  const SavepointId id = _next_savepoint++;
  // A savepoint is a set of positions, not a copy of the state. If 5 space records exist now, it
  // stores 5, and rolling back undoes records from the newest down until 5 are left.
  _savepoints.push_back({id, _nbt.LogSize(), _bbt.LogSize(), _space_log.size(), _file->Mark()});
  return id;
}

Status NodeWriterImpl::RollbackToSavepoint(SavepointId id) {
  // Usable is not called here, because it refuses after a half-failed change, and such a change is
  // just what this rollback repairs.
  if (_in_flight) PST_RETURN_IF_ERROR(Settle(/*wait=*/false));
  if (_failed) return Status(Code::kIoError, "an earlier commit failed: reopen the file");
  const std::size_t index = SavepointIndex(id);
  if (index == SIZE_MAX) return NotFound("savepoint " + std::to_string(id) + " is not held");
  const SavepointMark mark = _savepoints[index];
  const Status undone = _nbt.UndoTo(mark.nbt_log);
  const Status undone_blocks = undone.ok() ? _bbt.UndoTo(mark.bbt_log) : undone;
  if (!undone_blocks.ok()) {
    // A page the undo needed could not be read: the trees are part undone.
    _broken_change = true;
    return undone_blocks;
  }
  // Space, newest first: a released block is in use again; a written one is garbage, freed at
  // Commit (a node opened since may still read it).
  while (_space_log.size() > mark.space_log) {
    const SpaceRecord r = _space_log.back();
    _space_log.pop_back();
    if (r.allocated) {
      // The extent is no longer a live allocation of this transaction. Taking it out of the set
      // while queueing it once for the commit keeps it from being retired again.
      _txn_allocs.erase(r.ib);
      _free_at_commit.push_back({r.ib, r.size});
    } else if (r.pending) {
      // The entry is emptied, not erased: other log records hold indices into this list, and
      // erasing would shift them. The commit skips extents of size 0.
      _pending_free[r.index].size = 0;
    } else {
      _free_at_commit[r.index].size = 0;
      // The block was written in this transaction and is live again, so a later release must find
      // it here and not treat it as committed space.
      _txn_allocs.insert(r.ib);
    }
  }
  // The savepoint rolled back to stays held and can be used again; later ones go. With savepoints
  // 1, 2 and 3 held, rolling back to 2 leaves 1 and 2.
  _savepoints.resize(index + 1);
  // A write that failed was part of a change undone now, unless it held bytes of changes
  // before the savepoint (changes' bytes are joined in the file's pending write): those are
  // lost, and only a rollback of the whole transaction is left.
  if (const Status kept = _file->DiscardSince(mark.file_mark); !kept.ok()) {
    _broken_change = true;
    return kept;
  }
  _broken_change = false;
  Changed();
  return Status::Ok();
}

// Forgets this savepoint and those taken after it, and keeps the changes. While an older savepoint
// remains, the logs stay whole, as it may still need to undo records made after the released one.
Status NodeWriterImpl::ReleaseSavepoint(SavepointId id) {
  if (_in_flight) PST_RETURN_IF_ERROR(Settle(/*wait=*/false));
  if (_failed) return Status(Code::kIoError, "an earlier commit failed: reopen the file");
  const std::size_t index = SavepointIndex(id);
  if (index == SIZE_MAX) return NotFound("savepoint " + std::to_string(id) + " is not held");
  _savepoints.resize(index);
  if (_savepoints.empty()) {
    _space_log.clear();
    _nbt.StopRecording();
    _bbt.StopRecording();
  }
  return Status::Ok();
}

// The block starts with no references; the tree block or node entry that comes to point at it adds
// them through AddRef.
Result<std::uint64_t> NodeWriterImpl::WriteBlock(const Bytes& data, bool internal) {
  return PlaceBlock(data.data(), data.size(), internal, nullptr, 0);
}

// Takes data that is already in its stored form: it is neither encoded nor summed again, and the
// given CRC and reference count go into the file and the index as they are.
Result<std::uint64_t> NodeWriterImpl::WriteStoredBlock(const Bytes& data, std::uint32_t crc, std::uint16_t refs) {
  return PlaceBlock(data.data(), data.size(), /*internal=*/false, &crc, refs);
}

// Common path of new blocks: choose an identifier, allocate, write the data followed by zero
// padding and a trailer, then enter the block in the block B-tree. stored_crc doubles as a flag,
// as non-null means the bytes are already encoded. refs is the count the new entry starts with.
Result<std::uint64_t> NodeWriterImpl::PlaceBlock(const std::uint8_t* data, std::size_t size, bool internal,
                                                 const std::uint32_t* stored_crc, std::uint16_t refs) {
  const Layout& l = *_layout;
  if (size > l.max_block_data()) {
    return Status(Code::kInvalidArgument, "a block of " + std::to_string(size) + " bytes is larger than " +
                                              std::to_string(l.max_block_data()));
  }
  const std::uint64_t bid = _header.next_bid | (internal ? 2 : 0);
  // With 4-byte identifiers the counter must still fit after this block, so the check is made
  // before anything is allocated.
  if (l.bid_size == 4 && _header.next_bid + 4 > 0xFFFFFFFFu) {
    return Status(Code::kNoSpace, "the 8-bit format has no more block identifiers");
  }
  const std::size_t extent = BlockExtent(size, l);
  PST_ASSIGN_OR_RETURN(const std::uint64_t ib, AllocateSpace(extent, kBlockAlignment));
  // Logged right after the allocation, so a savepoint rollback also gives back the space of a
  // block whose write fails further down.
  if (!_savepoints.empty()) _space_log.push_back({true, ib, extent, false, 0});
  // Advanced only after the allocation, so a full file does not use up an identifier. The
  // identifier is spent even if a later step fails.
  _header.next_bid += 4;
  // The block is built where the file holds its pending bytes (its data copied there, the
  // rest zero-filled), so its bytes are copied once on their way to the file.
  PST_ASSIGN_OR_RETURN(std::uint8_t* raw, _file->WriteInPlace(ib, extent, data, size));
  Bytes own;
  // The file offered no place in its pending bytes, so the block is built in a buffer of its own
  // and written below; a non-empty own marks this case.
  if (raw == nullptr) {
    own.assign(extent, 0);
    raw = own.data();
    std::copy(data, data + size, raw);
  }
  // Encoding works on the copy in raw, so the caller's bytes stay as they were. Internal blocks
  // are stored plain, and ReadBlock skips decoding for them in the same way.
  if (!internal && stored_crc == nullptr) EncodeBlockData(_header.encoding, bid, raw, size);
  // The trailer sits at the very end of the extent, after the padding, so its place follows from
  // the extent and not from the data size.
  std::uint8_t* t = raw + extent - l.block_trailer_size;
  Store(t, size, 2);
  Store(t + 2, ComputeSignature(ib, bid), 2);
  // Computed over the encoded bytes, and so after the encoding step; it covers the size data
  // bytes, not the padding. Summing first would give a value that does not match what is stored.
  const std::uint32_t crc = stored_crc != nullptr ? *stored_crc : Crc32(raw, size);
  // The two formats hold the CRC and the identifier in opposite order, and the identifier takes 8
  // bytes in one and 4 in the other.
  if (l.format == Format::kUnicode) {
    Store(t + 4, crc, 4);
    Store(t + 8, bid, 8);
  } else {
    Store(t + 4, bid, 4);
    Store(t + 8, crc, 4);
  }
  if (!own.empty()) PST_RETURN_IF_ERROR(_file->Write(ib, own));
  PST_RETURN_IF_ERROR(_bbt.Put({bid, ib, size, refs}));
  return bid;
}

// Finds the block through the block B-tree and returns its data decoded, without padding or
// trailer. The trailer is not read, so the CRC is not compared here. A short read is reported as
// corruption.
Result<Bytes> NodeWriterImpl::ReadBlock(std::uint64_t bid) {
  PST_ASSIGN_OR_RETURN(const TreeEntry* e, _bbt.Find(BidKey(bid)));
  if (!e) return Corrupt("block bid " + Hex(bid) + " is not in the block B-tree");
  PST_ASSIGN_OR_RETURN(Bytes raw, _file->Read(e->a, static_cast<std::size_t>(e->b)));
  if (raw.size() != e->b) return Corrupt("the file ends inside block bid " + Hex(bid));
  if (!IsInternalBid(bid)) DecodeBlockData(_header.encoding, bid, raw.data(), raw.size());
  return raw;
}

// Counts one more reference to a block. Identifier 0 stands for no data or no subnodes and is
// accepted, so callers need not test for it.
Status NodeWriterImpl::AddRef(std::uint64_t bid) {
  if (bid == 0) return Status::Ok();
  PST_ASSIGN_OR_RETURN(TreeEntry* e, _bbt.FindMutable(BidKey(bid)));
  if (!e) return Corrupt("block bid " + Hex(bid) + " is not in the block B-tree");
  if (e->c >= kMaxRefs) return Status(Code::kUnsupported, "block bid " + Hex(bid) + " has too many references");
  ++e->c;
  return Status::Ok();
}

// Drops one reference. While others remain only the count falls; at the last one the block's
// children are released first, then its space is retired and its entry erased. A block with count
// 0, just written and not yet referenced, is dropped in the same way as one with count 1.
Status NodeWriterImpl::Release(std::uint64_t bid, int depth) {
  if (bid == 0) return Status::Ok();
  if (depth > kMaxReleaseDepth) return Corrupt("block bid " + Hex(bid) + " lies below too many tree levels");
  PST_ASSIGN_OR_RETURN(TreeEntry* e, _bbt.FindMutable(BidKey(bid)));
  if (!e) return Corrupt("block bid " + Hex(bid) + " is not in the block B-tree");
  if (e->c > 1) {
    --e->c;
    return Status::Ok();
  }
  // Copied because releasing the children changes the tree that e points into; the pointer must
  // not be used after that.
  const TreeEntry entry = *e;
  if (IsInternalBid(bid)) {
    PST_ASSIGN_OR_RETURN(const Bytes block, ReadBlock(bid));
    if (!block.empty() && block[0] == kBlockTypeData) {
      PST_ASSIGN_OR_RETURN(const XBlock x, XBlock::DecodeFrom(block, *_layout, bid));
      for (const std::uint64_t child : x.bids) PST_RETURN_IF_ERROR(Release(child, depth + 1));
    } else if (block.size() >= _layout->slblock_header_size && block[0] == kBlockTypeSubnode) {
      const std::size_t count = LoadU16(block.data() + 2);
      // Level 0 entries hold a nid, a data bid and a subnode bid; higher levels hold a nid and the
      // bid of a lower block. The second field is released in both cases, the third only in
      // leaves.
      const bool leaf = block[1] == 0;
      const std::size_t size = leaf ? _layout->slentry_size : _layout->sientry_size;
      if (_layout->slblock_header_size + count * size > block.size()) {
        return Corrupt("subnode block bid " + Hex(bid) + ": entries do not fit");
      }
      const std::size_t id = _layout->bid_size;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = block.data() + _layout->slblock_header_size + i * size;
        PST_RETURN_IF_ERROR(Release(_layout->LoadId(p + id), depth + 1));
        if (leaf) PST_RETURN_IF_ERROR(Release(_layout->LoadId(p + 2 * id), depth + 1));
      }
    } else {
      return Corrupt("internal block bid " + Hex(bid) + " is neither a data nor a subnode tree block");
    }
  }
  RetireSpace(entry.a, BlockExtent(static_cast<std::size_t>(entry.b), *_layout), /*block=*/true);
  // Nodes opened in this transaction may still read it; its space stays used until Commit.
  if (_views_opened) _released[entry.key] = entry;
  return _bbt.Erase(entry.key).status();
}

// Writes one XBLOCK (level 1) or XXBLOCK (level 2) listing bids, with total as the byte count of
// the data beneath it. If counted is set, the children's counts already include this parent and
// the block starts with one reference; otherwise it starts with none and each child gains one.
Result<std::uint64_t> NodeWriterImpl::WriteXBlock(std::uint8_t level, std::span<const std::uint64_t> bids,
                                                  std::uint64_t total, bool counted) {
  const std::size_t id = _layout->bid_size;
  Bytes block(kXBlockHeaderSize + bids.size() * id, 0);
  block[0] = kBlockTypeData;
  block[1] = level;
  Store(block.data() + 2, bids.size(), 2);
  Store(block.data() + 4, total, 4);
  for (std::size_t i = 0; i < bids.size(); ++i) Store(block.data() + kXBlockHeaderSize + i * id, bids[i], id);
  PST_ASSIGN_OR_RETURN(const std::uint64_t bid,
                       PlaceBlock(block.data(), block.size(), /*internal=*/true, nullptr, counted ? 1 : 0));
  if (counted) return bid;
  for (const std::uint64_t child : bids) PST_RETURN_IF_ERROR(AddRef(child));
  return bid;
}

// Lists the data blocks of a stream in order, without reading the data itself. A plain data bid is
// its own single leaf, an XBLOCK lists its leaves directly, and an XXBLOCK needs one read per
// XBLOCK below it.
Result<std::vector<std::uint64_t>> NodeWriterImpl::DataLeaves(std::uint64_t bid) {
  std::vector<std::uint64_t> leaves;
  if (bid == 0) return leaves;
  if (!IsInternalBid(bid)) {
    leaves.push_back(bid);
    return leaves;
  }
  PST_ASSIGN_OR_RETURN(const Bytes block, ReadBlock(bid));
  PST_ASSIGN_OR_RETURN(const XBlock root, XBlock::DecodeFrom(block, *_layout, bid));
  if (root.level == 1) return root.bids;
  for (const std::uint64_t child : root.bids) {
    PST_ASSIGN_OR_RETURN(const Bytes child_block, ReadBlock(child));
    PST_ASSIGN_OR_RETURN(const XBlock x, XBlock::DecodeFrom(child_block, *_layout, child));
    if (x.level != 1) return Corrupt("XXBLOCK bid " + Hex(bid) + " lists a block that is not an XBLOCK");
    leaves.insert(leaves.end(), x.bids.begin(), x.bids.end());
  }
  return leaves;
}

// Returns the root of a tree holding blocks, reusing what it can of the old stream at old_bid. The
// result carries no reference of its own yet: the caller must add one before it releases the old
// tree, since the two may share leaves or be the same tree.
Result<std::uint64_t> NodeWriterImpl::BuildDataTree(const std::vector<Bytes>& blocks, std::uint64_t old_bid) {
  if (blocks.empty()) return std::uint64_t{0};
  // Blocks equal to the old stream's block at the same index are kept, not written again, so
  // rewriting a large stream costs what changed in it.
  std::vector<std::uint64_t> old_leaves;
  if (old_bid != 0) {
    // Failing to list the old leaves is not an error here; it only means that nothing is reused
    // and all blocks are written.
    auto leaves = DataLeaves(old_bid);
    if (leaves.ok()) old_leaves = std::move(*leaves);
  }
  std::vector<std::uint64_t> leaves;
  leaves.reserve(blocks.size());
  // Starts false when the block count differs. A stream cut from 3 blocks to 2 keeps both leaves
  // but still needs a new tree over them.
  bool all_kept = old_leaves.size() == blocks.size();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i < old_leaves.size()) {
      auto e = _bbt.Find(BidKey(old_leaves[i]));
      // The size in the index is compared first, so a block of another length is not read at all.
      if (e.ok() && *e && (*e)->b == blocks[i].size()) {
        auto old = ReadBlock(old_leaves[i]);
        if (old.ok() && *old == blocks[i]) {
          leaves.push_back(old_leaves[i]);
          continue;
        }
      }
    }
    all_kept = false;
    PST_ASSIGN_OR_RETURN(const std::uint64_t bid, WriteBlock(blocks[i], /*internal=*/false));
    leaves.push_back(bid);
  }
  // Nothing differs, so the old root is handed back and no tree block is written.
  if (all_kept) return old_bid;
  std::vector<std::uint64_t> sizes;
  sizes.reserve(blocks.size());
  for (const Bytes& b : blocks) sizes.push_back(b.size());
  return TreeOver(leaves, sizes);
}

// Builds the smallest tree over leaves: nothing for none, the leaf itself for one, an XBLOCK while
// one can list them, else an XXBLOCK over XBLOCKs. If a block held 1000 bids, 2500 leaves would
// make XBLOCKs of 1000, 1000 and 500 below one XXBLOCK. sizes must run parallel to leaves. Callers
// have limited the count to per * per, so the top block has room.
Result<std::uint64_t> NodeWriterImpl::TreeOver(const std::vector<std::uint64_t>& leaves,
                                               const std::vector<std::uint64_t>& sizes) {
  if (leaves.empty()) return std::uint64_t{0};
  if (leaves.size() == 1) return leaves.front();
  const std::size_t per = (_layout->max_block_data() - kXBlockHeaderSize) / _layout->bid_size;
  std::uint64_t total = 0;
  for (const std::uint64_t size : sizes) total += size;
  if (leaves.size() <= per) return WriteXBlock(1, leaves, total);
  std::vector<std::uint64_t> xblocks;
  for (std::size_t start = 0; start < leaves.size(); start += per) {
    const std::size_t end = std::min(leaves.size(), start + per);
    std::vector<std::uint64_t> part(leaves.begin() + static_cast<std::ptrdiff_t>(start),
                                    leaves.begin() + static_cast<std::ptrdiff_t>(end));
    std::uint64_t part_total = 0;
    for (std::size_t i = start; i < end; ++i) part_total += sizes[i];
    PST_ASSIGN_OR_RETURN(const std::uint64_t x, WriteXBlock(1, part, part_total));
    xblocks.push_back(x);
  }
  return WriteXBlock(2, xblocks, total);
}

// Follows the path through the subnode trees to the data bid of its last element. A missing node
// or subnode gives 0, as does one without data; exists tells the two apart for callers that care.
Result<std::uint64_t> NodeWriterImpl::CurrentDataBid(Nid nid, SubnodePath path, bool* exists) {
  if (exists) *exists = false;
  PST_ASSIGN_OR_RETURN(const TreeEntry* e, _nbt.Find(nid));
  if (!e) return std::uint64_t{0};
  std::uint64_t data = e->a;
  std::uint64_t sub = e->b;
  for (const Nid n : path) {
    PST_ASSIGN_OR_RETURN(const std::vector<SubnodeEntry> entries, ReadSubnodes(sub));
    // The binary search needs the entries in nid order, which UpdateSubnodes keeps by inserting at
    // the lower bound.
    const auto it = std::lower_bound(entries.begin(), entries.end(), n,
                                     [](const SubnodeEntry& x, Nid k) { return x.nid < k; });
    if (it == entries.end() || it->nid != n) return std::uint64_t{0};
    data = it->data_bid;
    sub = it->subnode_bid;
  }
  if (exists) *exists = true;
  return data;
}

// Appends the leaf entries below bid, left to right, so out keeps the order of the tree. The depth
// limit ends the recursion on a tree that refers back to itself.
Status NodeWriterImpl::ReadSubnodesInto(std::uint64_t bid, int depth, std::vector<SubnodeEntry>& out) {
  if (depth > kMaxSubnodeLevel) return Corrupt("subnode tree bid " + Hex(bid) + " is too deep");
  PST_ASSIGN_OR_RETURN(const Bytes block, ReadBlock(bid));
  const Layout& l = *_layout;
  if (block.size() < l.slblock_header_size || block[0] != kBlockTypeSubnode) {
    return Corrupt("block bid " + Hex(bid) + " is not a subnode block");
  }
  const bool leaf = block[1] == 0;
  const std::size_t count = LoadU16(block.data() + 2);
  const std::size_t size = leaf ? l.slentry_size : l.sientry_size;
  // Checked before the loop, because the count comes from the file and would otherwise lead reads
  // past the end of the block.
  if (l.slblock_header_size + count * size > block.size()) {
    return Corrupt("subnode block bid " + Hex(bid) + ": entries do not fit");
  }
  const std::size_t id = l.bid_size;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = block.data() + l.slblock_header_size + i * size;
    if (leaf) {
      out.push_back({static_cast<Nid>(l.LoadId(p)), l.LoadId(p + id), l.LoadId(p + 2 * id)});
    } else {
      PST_RETURN_IF_ERROR(ReadSubnodesInto(l.LoadId(p + id), depth + 1, out));
    }
  }
  return Status::Ok();
}

Result<std::vector<SubnodeEntry>> NodeWriterImpl::ReadSubnodes(std::uint64_t bid) {
  std::vector<SubnodeEntry> out;
  if (bid != 0) PST_RETURN_IF_ERROR(ReadSubnodesInto(bid, 0, out));
  return out;
}

// Writes a new subnode tree bottom up and returns its root, or 0 for no entries. entries must be
// sorted by nid. If leaves held 300 entries and inner blocks 500, 1000 entries would give leaves
// of 300, 300, 300 and 100 under one SIBLOCK of four. With counted set, children keep their counts
// and new blocks start at one reference.
Result<std::uint64_t> NodeWriterImpl::BuildSubnodeTree(const std::vector<SubnodeEntry>& entries, bool counted) {
  if (entries.empty()) return std::uint64_t{0};
  const Layout& l = *_layout;
  const std::size_t id = l.bid_size;
  const std::size_t room = l.max_block_data() - l.slblock_header_size;
  // Level 0: SLBLOCKs of SLENTRYs; above: SIBLOCKs of SIENTRYs until one block holds all.
  struct Ref {
    Nid nid;
    std::uint64_t bid;
  };
  std::vector<Ref> level_refs;
  const std::size_t per_leaf = room / l.slentry_size;
  for (std::size_t start = 0; start < entries.size(); start += per_leaf) {
    const std::size_t end = std::min(entries.size(), start + per_leaf);
    Bytes block(l.slblock_header_size + (end - start) * l.slentry_size, 0);
    block[0] = kBlockTypeSubnode;
    block[1] = 0;
    Store(block.data() + 2, end - start, 2);
    for (std::size_t i = start; i < end; ++i) {
      std::uint8_t* p = block.data() + l.slblock_header_size + (i - start) * l.slentry_size;
      Store(p, entries[i].nid, id);
      Store(p + id, entries[i].data_bid, id);
      Store(p + 2 * id, entries[i].subnode_bid, id);
    }
    PST_ASSIGN_OR_RETURN(const std::uint64_t bid,
                         PlaceBlock(block.data(), block.size(), /*internal=*/true, nullptr, counted ? 1 : 0));
    // The new tree takes its own references while the old tree still holds its own. What both
    // share stays alive when the old one is released.
    for (std::size_t i = start; i < end && !counted; ++i) {
      PST_RETURN_IF_ERROR(AddRef(entries[i].data_bid));
      PST_RETURN_IF_ERROR(AddRef(entries[i].subnode_bid));
    }
    // An upper level finds a block by the first nid in it.
    level_refs.push_back({entries[start].nid, bid});
  }
  const std::size_t per_inner = room / l.sientry_size;
  std::uint8_t level = 1;
  // A single leaf block is already the root, so no SIBLOCK is made for it.
  while (level_refs.size() > 1) {
    if (level > kMaxSubnodeLevel) return Status(Code::kUnsupported, "too many subnodes for one node");
    std::vector<Ref> upper;
    for (std::size_t start = 0; start < level_refs.size(); start += per_inner) {
      const std::size_t end = std::min(level_refs.size(), start + per_inner);
      Bytes block(l.slblock_header_size + (end - start) * l.sientry_size, 0);
      block[0] = kBlockTypeSubnode;
      block[1] = level;
      Store(block.data() + 2, end - start, 2);
      for (std::size_t i = start; i < end; ++i) {
        std::uint8_t* p = block.data() + l.slblock_header_size + (i - start) * l.sientry_size;
        Store(p, level_refs[i].nid, id);
        Store(p + id, level_refs[i].bid, id);
      }
      PST_ASSIGN_OR_RETURN(const std::uint64_t bid,
                           PlaceBlock(block.data(), block.size(), /*internal=*/true, nullptr, counted ? 1 : 0));
      for (std::size_t i = start; i < end && !counted; ++i) PST_RETURN_IF_ERROR(AddRef(level_refs[i].bid));
      upper.push_back({level_refs[start].nid, bid});
    }
    level_refs = std::move(upper);
    ++level;
  }
  return level_refs.front().bid;
}

// Applies op to the subnode at path and returns the root of a rewritten tree. It recurses to the
// last path element first and builds on the way back, so a missing subnode is found before any
// block is written. Only the last element may be new; those above it must exist. The old tree is
// left alone for the caller to release.
Result<std::uint64_t> NodeWriterImpl::UpdateSubnodes(std::uint64_t bid, SubnodePath path, Op op,
                                                     std::uint64_t data_bid) {
  PST_ASSIGN_OR_RETURN(std::vector<SubnodeEntry> entries, ReadSubnodes(bid));
  const Nid nid = path.front();
  auto it = std::lower_bound(entries.begin(), entries.end(), nid,
                             [](const SubnodeEntry& e, Nid n) { return e.nid < n; });
  const bool found = it != entries.end() && it->nid == nid;
  if (path.size() == 1) {
    if (op == Op::kDelete) {
      if (!found) return NotFound("no subnode " + Hex(nid));
      entries.erase(it);
    } else if (found) {
      it->data_bid = data_bid;
    } else {
      entries.insert(it, SubnodeEntry{nid, data_bid, 0});
    }
  } else {
    if (!found) return NotFound("no subnode " + Hex(nid));
    // Only the identifier in the entry list changes here; building the tree below adds the
    // reference to the new subtree.
    PST_ASSIGN_OR_RETURN(it->subnode_bid, UpdateSubnodes(it->subnode_bid, path.subspan(1), op, data_bid));
  }
  return BuildSubnodeTree(entries);
}

// Makes one put or delete take effect in the node B-tree. For an empty path it swaps or drops the
// node's own data; otherwise it swaps the subnode tree. A put to a node that is not there creates
// it, with parent in its entry.
Status NodeWriterImpl::ChangeSubnodes(Nid nid, SubnodePath path, Op op, std::uint64_t data_bid, Nid parent) {
  PST_ASSIGN_OR_RETURN(const TreeEntry* found, _nbt.Find(nid));
  if (!found && op == Op::kDelete) return NotFound("node " + Hex(nid) + " is not in the node B-tree");
  TreeEntry entry = found ? *found : TreeEntry{nid, 0, 0, parent};
  // Parent 0 means leave as it is, so rewriting the data of an existing node does not detach it
  // from its parent.
  if (parent != 0) entry.c = parent;
  if (path.empty()) {
    if (op == Op::kDelete) {
      PST_RETURN_IF_ERROR(Release(entry.a));
      PST_RETURN_IF_ERROR(Release(entry.b));
      return _nbt.Erase(nid).status();
    }
    // The reference is added before the old one is dropped. When BuildDataTree kept everything,
    // data_bid equals entry.a: a count of 1 goes to 2 and back to 1, while the other order would
    // free the block.
    PST_RETURN_IF_ERROR(AddRef(data_bid));
    PST_RETURN_IF_ERROR(Release(entry.a));
    entry.a = data_bid;
  } else {
    // The new tree already holds references to the subtrees it shares with the old one, so
    // releasing entry.b frees only what the change left out, such as the data of a deleted
    // subnode.
    PST_ASSIGN_OR_RETURN(const std::uint64_t sub, UpdateSubnodes(entry.b, path, op, data_bid));
    PST_RETURN_IF_ERROR(AddRef(sub));
    PST_RETURN_IF_ERROR(Release(entry.b));
    entry.b = sub;
  }
  return _nbt.Put(entry);
}

Result<Nid> NodeWriterImpl::NewNid(NidType type) {
  const auto t = static_cast<std::size_t>(type);
  if (t >= _header.next_nids.size()) return Status(Code::kInvalidArgument, "unknown node type");
  // Files written elsewhere do not always keep rgnid ahead of the nids in use: skip those.
  while (true) {
    const std::uint32_t index = _header.next_nids[t];
    // The index must stay below 2^27, which leaves 5 bits of a 32-bit nid for the type.
    if (index >= (1u << 27)) return Status(Code::kNoSpace, "no more node identifiers of type " + Hex(t));
    ++_header.next_nids[t];
    // The counter lives in the header, not in a tree. Without this flag a commit after nothing but
    // NewNid would see no change and not store it.
    _changed = true;
    const Nid nid = MakeNid(type, index);
    PST_ASSIGN_OR_RETURN(const TreeEntry* used, _nbt.Find(nid));
    if (!used) return nid;
  }
}

// Replaces the data of a node or subnode by the given blocks. Arguments are checked before the
// state is touched, so a refused call leaves nothing to undo; from there on _broken_change guards
// the writer until FinishPut reports success.
Status NodeWriterImpl::PutData(Nid nid, SubnodePath path, std::vector<Bytes> blocks, Nid parent) {
  PST_RETURN_IF_ERROR(Usable());
  const std::string name = PathName(nid, path);
  if (nid == 0 || std::find(path.begin(), path.end(), Nid{0}) != path.end()) {
    return Status(Code::kInvalidArgument, name + ": nid 0 is not a node");
  }
  std::uint64_t total = 0;
  for (const Bytes& b : blocks) {
    if (b.size() > MaxBlockData()) {
      return Status(Code::kInvalidArgument, name + ": a block of " + std::to_string(b.size()) +
                                                " bytes is larger than " + std::to_string(MaxBlockData()));
    }
    total += b.size();
  }
  const std::size_t per = (_layout->max_block_data() - kXBlockHeaderSize) / _layout->bid_size;
  // Two levels of per entries each bound the block count, and the tree blocks store the byte total
  // in 4 bytes.
  if (blocks.size() > per * per || total > 0xFFFFFFFFu) {
    return Status(Code::kUnsupported, name + ": a data stream of " + std::to_string(total) +
                                          " bytes is larger than one node can hold");
  }
  PST_RETURN_IF_ERROR(KnowSpace());
  Changed();
  // Set before the first write and cleared on success. Each early return below leaves it set,
  // which makes Usable refuse further work until a rollback.
  _broken_change = true;
  auto old = CurrentDataBid(nid, path);
  if (!old.ok()) return Status(old.status().code(), name + ": " + old.status().message());
  auto data = BuildDataTree(blocks, *old);
  if (!data.ok()) return Status(data.status().code(), name + ": " + data.status().message());
  return FinishPut(nid, path, name, *data, *old, parent);
}

// Last step shared by PutData and PutDataKeeping: links the new data tree in and flushes the
// file's pending bytes. data must be a tree that has not yet been given a reference for this put.
Status NodeWriterImpl::FinishPut(Nid nid, SubnodePath path, const std::string& name, std::uint64_t data,
                                 std::uint64_t old, Nid parent) {
  Status s = ChangeSubnodes(nid, path, Op::kPut, data, parent);
  if (s.ok()) s = _file->Flush();
  if (!s.ok()) {
    if (s.code() == Code::kNotFound) {
      // Nothing referenced the new data tree yet; dropping it leaves the state as it was.
      const Status undo = data == 0 || data == old ? Status::Ok() : AddRef(data).ok() ? Release(data) : Corrupt("");
      if (undo.ok()) _broken_change = false;
    }
    return Status(s.code(), name + ": " + s.message());
  }
  _broken_change = false;
  return Status::Ok();
}

// Replaces only the blocks that are given and reuses the old leaves at the positions left empty,
// without reading their contents. Blocks {none, B, none} over leaves 8, 12, 16 write B as, say, 40
// and build a tree over 8, 40, 16.
Status NodeWriterImpl::PutDataKeeping(Nid nid, SubnodePath path, std::vector<std::optional<Bytes>> blocks,
                                      Nid parent) {
  PST_RETURN_IF_ERROR(Usable());
  const std::string name = PathName(nid, path);
  if (nid == 0 || std::find(path.begin(), path.end(), Nid{0}) != path.end()) {
    return Status(Code::kInvalidArgument, name + ": nid 0 is not a node");
  }
  const auto fail = [&name](const Status& s) { return Status(s.code(), name + ": " + s.message()); };
  // Everything is checked before anything changes.
  PST_RETURN_IF_ERROR(KnowSpace());
  const auto old = CurrentDataBid(nid, path);
  if (!old.ok()) return fail(old.status());
  const auto old_leaves = DataLeaves(*old);
  if (!old_leaves.ok()) return fail(old_leaves.status());
  std::vector<std::uint64_t> sizes(blocks.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i]) {
      if (blocks[i]->size() > MaxBlockData()) {
        return Status(Code::kInvalidArgument, name + ": a block of " + std::to_string(blocks[i]->size()) +
                                                  " bytes is larger than " + std::to_string(MaxBlockData()));
      }
      sizes[i] = blocks[i]->size();
    } else {
      if (i >= old_leaves->size()) {
        return Status(Code::kInvalidArgument, name + ": block " + std::to_string(i) + " is kept but the data has " +
                                                  std::to_string(old_leaves->size()) + " blocks");
      }
      const auto e = _bbt.Find(BidKey((*old_leaves)[i]));
      if (!e.ok()) return fail(e.status());
      if (!*e) return Corrupt(name + ": block bid " + Hex((*old_leaves)[i]) + " is not in the block B-tree");
      // The size comes from the index, as a kept block is not loaded; TreeOver needs it for the
      // totals.
      sizes[i] = (*e)->b;
    }
    total += sizes[i];
  }
  const std::size_t per = (_layout->max_block_data() - kXBlockHeaderSize) / _layout->bid_size;
  if (blocks.size() > per * per || total > 0xFFFFFFFFu) {
    return Status(Code::kUnsupported, name + ": a data stream of " + std::to_string(total) +
                                          " bytes is larger than one node can hold");
  }
  Changed();
  _broken_change = true;
  std::vector<std::uint64_t> leaves(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i]) {
      leaves[i] = (*old_leaves)[i];
      continue;
    }
    const auto bid = WriteBlock(*blocks[i], /*internal=*/false);
    if (!bid.ok()) return fail(bid.status());
    leaves[i] = *bid;
  }
  const auto data = TreeOver(leaves, sizes);
  if (!data.ok()) return fail(data.status());
  return FinishPut(nid, path, name, *data, *old, parent);
}

// Takes the sizes from the block B-tree, reading the tree blocks of the stream but not its data.
Result<std::vector<std::uint32_t>> NodeWriterImpl::DataBlockSizes(Nid nid, SubnodePath path) {
  const std::string name = PathName(nid, path);
  bool exists = false;
  PST_ASSIGN_OR_RETURN(const std::uint64_t data, CurrentDataBid(nid, path, &exists));
  if (!exists) return NotFound(name + " does not exist");
  PST_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> leaves, DataLeaves(data));
  std::vector<std::uint32_t> sizes;
  sizes.reserve(leaves.size());
  for (const std::uint64_t leaf : leaves) {
    PST_ASSIGN_OR_RETURN(const TreeEntry* e, _bbt.Find(BidKey(leaf)));
    if (!e) return Corrupt(name + ": block bid " + Hex(leaf) + " is not in the block B-tree");
    sizes.push_back(static_cast<std::uint32_t>(e->b));
  }
  return sizes;
}

// Cuts the stream into full blocks with the rest in the last one: with a maximum of 8000, 20000
// bytes become 8000, 8000 and 4000. An empty stream gives no blocks, and the node ends up with
// data bid 0.
Status NodeWriterImpl::PutStream(Nid nid, SubnodePath path, const Bytes& stream, Nid parent) {
  std::vector<Bytes> blocks;
  const std::size_t max = MaxBlockData();
  for (std::size_t start = 0; start < stream.size(); start += max) {
    const std::size_t end = std::min(stream.size(), start + max);
    blocks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start),
                        stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return PutData(nid, path, std::move(blocks), parent);
}

// Removes a node with its data and subnodes, or one subnode when a path is given. The node is
// looked up first so that a missing one is reported without marking the state as changed.
Status NodeWriterImpl::Delete(Nid nid, SubnodePath path) {
  PST_RETURN_IF_ERROR(Usable());
  const std::string name = PathName(nid, path);
  PST_ASSIGN_OR_RETURN(const TreeEntry* found, _nbt.Find(nid));
  if (!found) return NotFound(name + ": node " + Hex(nid) + " is not in the node B-tree");
  PST_RETURN_IF_ERROR(KnowSpace());
  Changed();
  _broken_change = true;
  Status s = ChangeSubnodes(nid, path, Op::kDelete, 0, 0);
  if (s.ok()) s = _file->Flush();
  // A subnode that is not there is found before anything changes.
  if (s.ok() || s.code() == Code::kNotFound) _broken_change = false;
  if (!s.ok()) return Status(s.code(), name + ": " + s.message());
  return Status::Ok();
}

// Writes the changed pages of both trees to newly allocated space and retires the pages they
// replace, so the trees of the last commit stay whole on disk. The roots go into the header in
// memory after the flush, when their new places are known.
Status NodeWriterImpl::FlushTrees() {
  const auto allocate = [this]() -> Result<Bref> {
    PST_ASSIGN_OR_RETURN(const std::uint64_t ib, AllocateSpace(kPageSize, kPageSize));
    if (_layout->bid_size == 4 && _header.next_page_bid >= 0xFFFFFFFFu) {
      return Status(Code::kNoSpace, "the 8-bit format has no more page identifiers");
    }
    return Bref{_header.next_page_bid++, ib};
  };
  const auto retire = [this](const Bref& b) { RetireSpace(b.ib, kPageSize, /*block=*/false); };
  PST_RETURN_IF_ERROR(_nbt.Flush(*_file, allocate, retire));
  PST_RETURN_IF_ERROR(_bbt.Flush(*_file, allocate, retire));
  _header.nbt_root = _nbt.root();
  _header.bbt_root = _bbt.root();
  return Status::Ok();
}

// Writes all of a commit but the final syncs and the header, which go to the syncer as a job. One
// commit can be under way at a time. After it returns, the next transaction may begin, while the
// space this one gave up stays reserved until Settle learns that the header is durable.
Status NodeWriterImpl::CommitInBackground() {
  PST_RETURN_IF_ERROR(Usable());
  ClearSavepoints();
  // With nothing to write the call still waits for the commit before, so that its failure is not
  // lost.
  if (!_changed && !_nbt.dirty() && !_bbt.dirty()) return Settle(/*wait=*/true);
  PST_RETURN_IF_ERROR(KnowSpace());
  _failed = true;  // until every step below has succeeded
  // The trees' pages go to free space, as the changes' blocks do, while the commit before may
  // still be under way; the map pages are rewritten in place: that commit must be durable
  // first, and its failure is this call's.
  PST_RETURN_IF_ERROR(FlushTrees());
  PST_RETURN_IF_ERROR(Settle(/*wait=*/true));
  PST_RETURN_IF_ERROR(_space.WriteDirty(*_file));
  PST_RETURN_IF_ERROR(_file->Flush());  // the job writes beneath the write-combining file
  Header next = _header;
  next.unique = _header.unique + 1;
  next.file_eof = _space.end();
  // Start of the last section: with three sections the end is kFirstAMapOffset + 3 * kAMapCoverage
  // and this is one coverage less.
  next.amap_last = _space.end() - kAMapCoverage;
  // Read before the extents below are freed, so the number agrees with the maps just written.
  next.amap_free = _space.free_bytes();
  next.pmap_free = 0;
  next.amap_valid = kAMapValid;
  Bytes bytes = _header_bytes;
  EncodeHeader(next, bytes);
  _header = next;
  _header_bytes = bytes;
  // Space this transaction wrote and dropped again is reached by no header: free now. Committed
  // space it stopped referencing is free once the new header is durable (Settle); until then
  // the header before may be the one a crash leaves. Extents of size 0 are releases a
  // savepoint undid.
  for (const Extent& e : _free_at_commit) {
    if (e.size != 0) _space.Free(e.ib, e.size);
  }
  // The list can be replaced outright because the waiting Settle above has emptied it.
  _free_when_durable = std::move(_pending_free);
  _pending_free.clear();
  _free_at_commit.clear();
  _views_opened = false;
  _released.clear();
  // What this transaction wrote now belongs to a commit, so a later release must hold it back in
  // _pending_free.
  _txn_allocs.clear();
  _changed = false;
  _failed = false;
  _in_flight = true;
  // The job owns copies of the file pointer and the header bytes and touches no member, so the
  // writer can start on new changes while it runs.
  _syncer->Start([file = _base, header = std::move(bytes)]() -> Status {
    PST_RETURN_IF_ERROR(file->Sync());  // the pages and maps before the header that names them
    PST_RETURN_IF_ERROR(file->Write(0, header));
    // The second sync makes the header durable; only after it may Settle free the space of the
    // commit before.
    return file->Sync();
  });
  return Status::Ok();
}

Status NodeWriterImpl::Rollback() {
  // The state to go back to is the header of the last commit, durable first.
  PST_RETURN_IF_ERROR(Settle(/*wait=*/true));
  if (_failed) return Status(Code::kIoError, "an earlier commit failed: reopen the file");
  return Load();
}

// Collects the result of the commit job and updates the state to match. With wait false it returns
// OK while the job is still running, so that OK does not mean durable; with wait true it returns
// only when the outcome is known. The space the commit gave up becomes free here and not earlier.
Status NodeWriterImpl::Settle(bool wait) {
  if (!_in_flight) return Status::Ok();
  if (!wait && !_syncer->Finished()) return Status::Ok();
  const Status durable = _syncer->Wait();
  _in_flight = false;
  if (!durable.ok()) {
    // The header may or may not have landed: as after a failed Commit, the file must be
    // reopened to learn which. Nothing is freed: the older header may be the durable one.
    _failed = true;
    _background_failure = durable;
    _free_when_durable.clear();
    return durable;
  }
  // No durable header reaches this space any more.
  for (const Extent& e : _free_when_durable) {
    if (e.size != 0) _space.Free(e.ib, e.size);
  }
  _free_when_durable.clear();
  return Status::Ok();
}

Status NodeWriterImpl::WaitForCommit() {
  PST_RETURN_IF_ERROR(Settle(/*wait=*/true));
  // Covers a commit that failed earlier and whose result was already collected: Usable words the
  // error for it.
  if (_failed) return Usable();
  return Status::Ok();
}

Status NodeWriterImpl::Commit() {
  PST_RETURN_IF_ERROR(CommitInBackground());
  return Settle(/*wait=*/true);
}

// One core is built and shared by the nodes opened until the next Load. Its header is a copy taken
// now, while its block lookups go to the live tree, so blocks written later can still be found.
Result<std::shared_ptr<NdbCore>> NodeWriterImpl::View() {
  if (_view) return _view;
  Header h = _header;
  PST_ASSIGN_OR_RETURN(h.file_eof, _file->Size());
  // Blocks written later lie past the file's size now: the view bounds offsets by the largest
  // file of the format instead.
  _view = std::make_shared<NdbCore>(std::make_unique<SharedFile>(_file), h, Limit(),
                                    std::make_unique<LiveBlockIndex>(_link));
  return _view;
}

// Looks in the tree first, then among the blocks released in this transaction, so a node opened
// before a change can go on reading its old data. Those entries last until the next commit or
// Load; after that the lookup reports the block as not there.
Result<BlockEntry> NodeWriterImpl::FindBlockForReading(std::uint64_t bid) {
  const std::uint64_t key = BidKey(bid);
  PST_ASSIGN_OR_RETURN(const TreeEntry* e, _bbt.Find(key));
  if (!e) {
    const auto it = _released.find(key);
    if (it == _released.end()) return Corrupt("block bid " + Hex(bid) + " is not in the block B-tree");
    e = &it->second;
  }
  // The size fits in 16 bits because blocks are limited to the layout's maximum data size.
  return BlockEntry{Bref{e->key, e->a}, static_cast<std::uint16_t>(e->b), static_cast<std::uint16_t>(e->c)};
}

Result<NodeEntry> NodeWriterImpl::FindNode(Nid nid) {
 PST_ASSIGN_OR_RETURN(const TreeEntry* e, _nbt.Find(nid));
  if (!e) return NotFound("node " + Hex(nid) + " is not in the node B-tree");
  return NodeEntry{nid, e->a, e->b, static_cast<Nid>(e->c)};
}

Result<std::unique_ptr<Node>> NodeWriterImpl::OpenNode(Nid nid) {
  PST_RETURN_IF_ERROR(Usable());
  PST_ASSIGN_OR_RETURN(const NodeEntry entry, FindNode(nid));
  PST_ASSIGN_OR_RETURN(auto core, View());
  // From here until the commit, released blocks are kept readable: RetireSpace holds back their
  // space and Release saves their entries.
  _views_opened = true;
  return std::unique_ptr<Node>(
      std::make_unique<NodeImpl>(std::move(core), nid, entry.data_bid, entry.subnode_bid, "node " + Hex(nid)));
}

// Lists the node B-tree as it stands, uncommitted changes included; the null second callback means
// that pages are not reported.
Result<std::vector<NodeEntry>> NodeWriterImpl::AllNodes() {
  std::vector<NodeEntry> all;
  PST_RETURN_IF_ERROR(_nbt.Walk(
      [&all](const TreeEntry& e) { all.push_back({static_cast<Nid>(e.key), e.a, e.b, static_cast<Nid>(e.c)}); },
      nullptr));
  return all;
}

}  // namespace pst
