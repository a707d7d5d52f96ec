// ToolBox: byte-array conversions of the message keys: 64-bit numbers to and from their
// big-endian bytes, reversed copies and upper-case hexadecimal text. Stateless.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/mapi/mapi_types.h"

namespace QuarvelBackup {

class ToolBox {
 public:
  // `value` as 8 bytes, most significant first.
  static std::vector<BYTE> ToByte(std::uint64_t value);
  // `bytes` read with the first byte as the most significant. Arrays shorter than 8 bytes are
  // zero-extended at the top; of longer arrays only the last 8 bytes count.
  static std::uint64_t ToInt64(std::span<const BYTE> bytes);
  // A reversed copy of `bytes` (empty for empty input).
  static std::vector<BYTE> Revert(std::span<const BYTE> bytes);
  // Upper-case hexadecimal pairs without separators.
  static std::string ToString(std::span<const BYTE> bytes);

  // The process's shared instance, for callers without one of their own.
  static const ToolBox& Shared();
};

}  // namespace QuarvelBackup
