// Reading blocks by bid: the block B-tree gives the block's offset and size; the block is
// read whole, its trailer checked (cb, signature, bid, CRC of the stored bytes) and, for an
// external block of an encoded file, its data decoded. Decoded blocks are kept in a small
// LRU cache, so each block is decoded once while it is in use.
//
// Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "pst/ndb/btree.h"
#include "pst/ndb/file.h"
#include "pst/ndb/lru_cache.h"

namespace pst {

class BlockReader {
 public:
  // `file` and `bbt` must outlive the reader.
  BlockReader(RandomAccessFile& file, const Layout& layout, Encoding encoding, BTree& bbt,
              std::uint64_t file_size, std::size_t cache_blocks = 64);

  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The block B-tree entry of `bid`; kCorrupt when the block is missing (a node or tree that
  // names a block the file does not have is damaged).
  Result<BlockEntry> Find(std::uint64_t bid);

  // The checked, decoded data of block `bid`.
  Result<std::shared_ptr<const Bytes>> Read(std::uint64_t bid);

  const Layout& layout() const { return _layout; }

 private:
  RandomAccessFile& _file;
  const Layout& _layout;
  Encoding _encoding;
  BTree& _bbt;
  std::uint64_t _file_size;
  LruCache<std::uint64_t, std::shared_ptr<const Bytes>> _cache;
};

}  // namespace pst
