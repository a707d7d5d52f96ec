// Reading blocks by bid: the block B-tree (or, for a file being written, the writer's own
// index of its blocks) gives the block's offset and size; the block is
// read whole, its trailer checked (cb, signature, bid, CRC of the stored bytes) and, for an
// external block of an encoded file, its data decoded. Decoded blocks are kept in a small
// LRU cache, so each block is decoded once while it is in use.
//
// Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pst/ndb/btree.h"
#include "pst/ndb/file.h"
#include "pst/ndb/lru_cache.h"
#include "pst/ndb/stored_node.h"

namespace pst {

// Where a block is: the block B-tree entry of a bid.
class BlockIndex {
 public:
  virtual ~BlockIndex() = default;
  // kCorrupt when the block is missing (a node or tree that names a block the file does not
  // have is damaged); other codes for failed reads.
  virtual Result<BlockEntry> Find(std::uint64_t bid) = 0;
};

// The block B-tree of a file as the index.
class BTreeBlockIndex : public BlockIndex {
 public:
  explicit BTreeBlockIndex(BTree& bbt) : _bbt(bbt) {}
  Result<BlockEntry> Find(std::uint64_t bid) override;

 private:
  BTree& _bbt;
};

class BlockReader {
 public:
  // `file` and `index` must outlive the reader.
  BlockReader(RandomAccessFile& file, const Layout& layout, Encoding encoding, BlockIndex& index,
              std::uint64_t file_size, std::size_t cache_blocks = 64);

  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The block B-tree entry of `bid`; kCorrupt when the block is missing (a node or tree that
  // names a block the file does not have is damaged).
  Result<BlockEntry> Find(std::uint64_t bid);

  // The checked, decoded data of block `bid`.
  Result<std::shared_ptr<const Bytes>> Read(std::uint64_t bid);

  // Block `bid` as stored (not decoded, not cached), checked as Read checks it.
  Result<StoredBlock> ReadStored(std::uint64_t bid);

  // Blocks `bids` as stored, in that order, each checked as ReadStored checks it, with as few
  // reads of the file as their places allow: blocks that lie close together (the blocks of one
  // message usually do) are read with one read, the bytes between them dropped. Empty when
  // `bids` is, or when any of them is not found, does not read or does not check: the caller
  // then reads them one by one with ReadStored, which reports what is wrong.
  std::vector<StoredBlock> ReadStoredNearby(const std::vector<std::uint64_t>& bids);

  const Layout& layout() const { return _layout; }

 private:
  // Blocks read with one read span at most kNearbySpan bytes, with at most kNearbyGap bytes
  // between one block and the next: reading a few KB more costs less than another read.
  static constexpr std::size_t kNearbySpan = 64 * 1024;
  static constexpr std::size_t kNearbyGap = 4 * 1024;

  // The entry of `bid`, its size and place checked against the file.
  Result<BlockEntry> Locate(std::uint64_t bid);
  // The trailer of the block `entry` names, whose extent starts at `raw`, checked; its CRC.
  Result<std::uint32_t> Verify(std::uint64_t bid, const BlockEntry& entry, const std::uint8_t* raw) const;

  RandomAccessFile& _file;
  const Layout& _layout;
  Encoding _encoding;
  BlockIndex& _index;
  std::uint64_t _file_size;
  LruCache<std::uint64_t, std::shared_ptr<const Bytes>> _cache;
};

}  // namespace pst
