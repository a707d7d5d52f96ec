// BLOCKTRAILER: the last bytes of every block (16 in Unicode, 12 in ANSI files).
// Unicode: cb, wSig, dwCRC, bid. ANSI: cb, wSig, bid, dwCRC.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pst/ndb/layout.h"

namespace pst {

struct BlockTrailer {
  std::uint16_t cb = 0;         // bytes of data in the block
  std::uint16_t signature = 0;
  std::uint32_t crc = 0;        // CRC of the cb data bytes as stored
  std::uint64_t bid = 0;

  // REQUIRES: layout.block_trailer_size bytes at p.
  static BlockTrailer DecodeFrom(const std::uint8_t* p, const Layout& layout) {
    BlockTrailer t;
    t.cb = LoadU16(p);
    t.signature = LoadU16(p + 2);
    if (layout.format == Format::kUnicode) {
      t.crc = LoadU32(p + 4);
      t.bid = LoadU64(p + 8);
    } else {
      t.bid = LoadU32(p + 4);
      t.crc = LoadU32(p + 8);
    }
    return t;
  }
};

// Bytes a block of `cb` data bytes takes in the file: data and trailer, rounded up to 64.
inline std::size_t BlockExtent(std::size_t cb, const Layout& layout) {
  return (cb + layout.block_trailer_size + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
}

}  // namespace pst
