// BREF: where a page or block lives (its bid and its file offset ib).
#pragma once

#include <cstdint>

#include "pst/ndb/layout.h"

namespace pst {

struct Bref {
  std::uint64_t bid = 0;
  std::uint64_t ib = 0;

  // REQUIRES: layout.bref_size bytes at p.
  static Bref DecodeFrom(const std::uint8_t* p, const Layout& layout) {
    return {layout.LoadId(p), layout.LoadId(p + layout.bid_size)};
  }
};

}  // namespace pst
