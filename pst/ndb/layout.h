// Sizes and offsets that differ between the two file formats: the 8-bit (ANSI) format with
// 32-bit block identifiers and offsets, and the Unicode format with 64-bit ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pst/ndb/endian.h"
#include "pst/ndb/node_database.h"

namespace pst {

inline constexpr std::size_t kPageSize = 512;          // every page, both formats
inline constexpr std::size_t kBlockAlignment = 64;     // blocks start and end on this boundary
inline constexpr std::size_t kMaxBlockSize = 8192;     // a block with its trailer, at most

struct Layout {
  Format format;
  std::size_t bid_size;            // block identifiers and file offsets
  std::size_t bref_size;           // a BREF: bid, then ib
  std::size_t page_trailer_size;
  std::size_t btree_entries_size;  // the entry area of a B-tree page; cEnt etc. follow it
  std::size_t block_trailer_size;
  std::size_t bt_entry_size;       // intermediate B-tree entry: key, BREF
  std::size_t nbt_entry_size;      // node B-tree leaf entry
  std::size_t bbt_entry_size;      // block B-tree leaf entry
  std::size_t slblock_header_size; // btype, cLevel, cEnt (and padding in Unicode)
  std::size_t slentry_size;        // subnode leaf entry: nid, bidData, bidSub
  std::size_t sientry_size;        // subnode intermediate entry: nid, bid

  // Largest data part of a block.
  std::size_t max_block_data() const { return kMaxBlockSize - block_trailer_size; }

  // A bid, file offset or 64/32-bit key at `p`.
  std::uint64_t LoadId(const std::uint8_t* p) const { return bid_size == 8 ? LoadU64(p) : LoadU32(p); }
};

inline constexpr Layout kUnicodeLayout{Format::kUnicode, 8, 16, 16, 488, 16, 24, 32, 24, 8, 24, 16};
inline constexpr Layout kAnsiLayout{Format::kAnsi, 4, 8, 12, 496, 12, 12, 16, 12, 4, 12, 8};

inline const Layout& LayoutOf(Format format) {
  return format == Format::kUnicode ? kUnicodeLayout : kAnsiLayout;
}

// The signature of a page or block: low 16 bits of (v >> 16) ^ v with v = ib ^ bid.
inline std::uint16_t ComputeSignature(std::uint64_t ib, std::uint64_t bid) {
  const std::uint64_t v = ib ^ bid;
  return static_cast<std::uint16_t>((v >> 16) ^ v);
}

// Bit 0x2 of a bid marks an internal block (data or subnode tree), never encoded.
inline constexpr bool IsInternalBid(std::uint64_t bid) { return (bid & 0x2) != 0; }
// Bit 0x1 is reserved: readers treat it as zero when they look a bid up.
inline constexpr std::uint64_t BidKey(std::uint64_t bid) { return bid & ~std::uint64_t{1}; }

}  // namespace pst
