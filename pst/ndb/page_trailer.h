// PAGETRAILER: the last bytes of every 512-byte page (16 in Unicode, 12 in ANSI files).
// Unicode: ptype, ptypeRepeat, wSig, dwCRC, bid. ANSI: ptype, ptypeRepeat, wSig, bid, dwCRC.
#pragma once

#include <cstdint>

#include "pst/ndb/bref.h"
#include "pst/ndb/layout.h"
#include "pst/status.h"

namespace pst {

enum class PageType : std::uint8_t {
  kBlockBTree = 0x80,
  kNodeBTree = 0x81,
  kFreeMap = 0x82,
  kPageMap = 0x83,
  kAllocationMap = 0x84,
  kFreePageMap = 0x85,
  kDensityList = 0x86,
};

struct PageTrailer {
  std::uint8_t ptype = 0;
  std::uint8_t ptype_repeat = 0;
  std::uint16_t signature = 0;
  std::uint32_t crc = 0;
  std::uint64_t bid = 0;

  // REQUIRES: kPageSize bytes at page.
  static PageTrailer DecodeFrom(const std::uint8_t* page, const Layout& layout);

  // Checks a whole page read from `where`: its type is `type`, its bid is where.bid, its
  // signature and its CRC (of every byte before the trailer) match. The error names the page.
  static Status Verify(const std::uint8_t* page, const Layout& layout, PageType type, const Bref& where);
};

}  // namespace pst
