// Error helpers of the lists, tables and properties layer: every corruption message names the
// node it was found in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "pst/ndb/node.h"
#include "pst/status.h"

namespace pst {

inline std::string HexNumber(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(value));
  return buf;
}

inline Status CorruptAt(Nid nid, const std::string& what) {
  return Corrupt("node " + HexNumber(nid) + ": " + what);
}

}  // namespace pst
