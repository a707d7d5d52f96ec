// The data stream of a node: a single data block, or a tree of them: an XBLOCK (btype 0x01,
// cLevel 1) lists data blocks, an XXBLOCK (cLevel 2) lists XBLOCKs; lcbTotal gives the bytes
// below each. Opening reads only the root (and, for an XXBLOCK, the headers of its XBLOCKs);
// the bids of one XBLOCK are loaded when a read reaches them, so memory stays bounded by the
// size of two levels of the tree, not by the size of the stream.
//
// Not thread-safe; the BlockReader must outlive the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pst/ndb/block_reader.h"

namespace pst {

inline constexpr std::uint8_t kBlockTypeData = 0x01;     // XBLOCK, XXBLOCK
inline constexpr std::uint8_t kBlockTypeSubnode = 0x02;  // SLBLOCK, SIBLOCK

// The header of an XBLOCK or XXBLOCK and its bids.
struct XBlock {
  std::uint8_t level = 0;         // 1: bids of data blocks; 2: bids of XBLOCKs
  std::uint32_t total_size = 0;   // lcbTotal
  std::vector<std::uint64_t> bids;

  // Checks btype, cLevel (1 or 2) and that cEnt bids fit the block.
  static Result<XBlock> DecodeFrom(const Bytes& block, const Layout& layout, std::uint64_t bid);
};

class DataTree {
 public:
  // The stream whose root block is `bid` (0: an empty stream). `owner` names the node in errors.
  static Result<DataTree> Open(BlockReader& reader, std::uint64_t bid, const std::string& owner);

  std::uint64_t size() const { return _size; }
  std::size_t block_count() const { return _block_count; }

  // The decoded bytes of block `index`; kInvalidArgument when index >= block_count().
  Result<Bytes> ReadBlock(std::size_t index);
  // The same bytes as the block cache holds them (not copied).
  Result<std::shared_ptr<const Bytes>> ReadSharedBlock(std::size_t index);

  // Up to `length` bytes from `offset`; fewer only at the end of the stream.
  Result<Bytes> Read(std::uint64_t offset, std::size_t length);

 private:
  // One XBLOCK (or the single data block) of the stream.
  struct Segment {
    std::uint64_t bid = 0;
    std::uint64_t offset = 0;      // of its first byte in the stream
    std::uint64_t size = 0;
    std::size_t first_block = 0;   // index of its first data block in the stream
    std::size_t block_count = 0;
    bool is_xblock = false;
  };
  struct Leaf {
    std::uint64_t bid = 0;
    std::uint64_t offset = 0;      // in the stream
    std::uint64_t size = 0;
  };

  DataTree(BlockReader& reader, std::string owner) : _reader(&reader), _owner(std::move(owner)) {}
  Status LoadSegment(std::size_t index);
  Result<std::shared_ptr<const Bytes>> ReadLeaf(const Leaf& leaf);

  BlockReader* _reader;
  std::string _owner;
  std::uint64_t _size = 0;
  std::size_t _block_count = 0;
  std::vector<Segment> _segments;
  std::size_t _loaded = SIZE_MAX;  // index of the segment whose leaves are in _leaves
  std::vector<Leaf> _leaves;
};

}  // namespace pst
