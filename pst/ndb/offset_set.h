// A set of file offsets that are multiples of the 64-byte allocation unit: the writer's record
// of the space it allocated in a transaction (one insert per block written). Held as bits,
// one per unit, in chunks covering 256 KiB of the file each, made when first used: offsets
// allocated one after the other touch the same few cache lines, inserting and erasing cost no
// allocation of their own (unlike a node-based set), and memory follows the parts of the file
// a transaction wrote. Clearing keeps the chunks' memory for the next transaction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pst {

class OffsetSet {
 public:
  // An offset stands for its 64-byte unit: two offsets inside one unit are one key (the
  // writer allocates whole units, so its offsets are multiples of 64).
  void insert(std::uint64_t offset) {
    const std::uint64_t unit = offset / kUnit;
    Chunk& chunk = ChunkFor(unit);
    std::uint64_t& word = chunk.bits[(unit % kChunkUnits) / 64];
    const std::uint64_t bit = std::uint64_t{1} << (unit % 64);
    if ((word & bit) == 0) {
      word |= bit;
      ++chunk.count;
      ++_size;
    }
  }

  // How many were erased: 1 when `offset` was held, else 0.
  std::size_t erase(std::uint64_t offset) {
    const std::uint64_t unit = offset / kUnit;
    const std::size_t index = static_cast<std::size_t>(unit / kChunkUnits);
    if (index >= _chunks.size() || !_chunks[index]) return 0;
    Chunk& chunk = *_chunks[index];
    std::uint64_t& word = chunk.bits[(unit % kChunkUnits) / 64];
    const std::uint64_t bit = std::uint64_t{1} << (unit % 64);
    if ((word & bit) == 0) return 0;
    word &= ~bit;
    --chunk.count;
    --_size;
    return 1;
  }

  bool contains(std::uint64_t offset) const {
    const std::uint64_t unit = offset / kUnit;
    const std::size_t index = static_cast<std::size_t>(unit / kChunkUnits);
    if (index >= _chunks.size() || !_chunks[index]) return false;
    return (_chunks[index]->bits[(unit % kChunkUnits) / 64] >> (unit % 64) & 1) != 0;
  }

  // Empties the set. Chunks stay made (a transaction is likely to write near the last one),
  // but only the 64 most recently made are kept, so a long run does not hold a chunk for every
  // part of the file it ever wrote.
  void clear() {
    for (const std::size_t index : _used) {
      Chunk& chunk = *_chunks[index];
      if (chunk.count != 0) chunk.bits.fill(0);
      chunk.count = 0;
    }
    if (_used.size() > kKeptChunks) {
      for (std::size_t i = 0; i + kKeptChunks < _used.size(); ++i) _chunks[_used[i]].reset();
      _used.erase(_used.begin(), _used.end() - static_cast<std::ptrdiff_t>(kKeptChunks));
    }
    _size = 0;
  }

  std::size_t size() const { return _size; }
  bool empty() const { return _size == 0; }

 private:
  static constexpr std::uint64_t kUnit = 64;
  static constexpr std::uint64_t kChunkUnits = 4096;  // 256 KiB of the file
  static constexpr std::size_t kKeptChunks = 64;
  struct Chunk {
    std::array<std::uint64_t, kChunkUnits / 64> bits{};
    std::size_t count = 0;
  };

  Chunk& ChunkFor(std::uint64_t unit) {
    const std::size_t index = static_cast<std::size_t>(unit / kChunkUnits);
    if (index >= _chunks.size()) _chunks.resize(index + 1);
    if (!_chunks[index]) {
      _chunks[index] = std::make_unique<Chunk>();
      _used.push_back(index);
    }
    return *_chunks[index];
  }

  std::vector<std::unique_ptr<Chunk>> _chunks;  // by chunk index; null where never used
  std::vector<std::size_t> _used;               // indexes of the chunks made, oldest first
  std::size_t _size = 0;
};

}  // namespace pst
