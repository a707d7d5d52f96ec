/*
 * Converts by shifting bytes through the low end of a number, so the result does not depend on the
 * machine's own byte order, and ToInt64 undoes ToByte.
 */
#include "copy/tool_box.h"

#include <algorithm>

#include "engine/hex_text.h"

namespace QuarvelBackup {

std::vector<BYTE> ToolBox::ToByte(std::uint64_t value) {
  std::vector<BYTE> bytes(8);
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<BYTE>(value & 0xFF);
    value >>= 8;
  }
  return bytes;
}

std::uint64_t ToolBox::ToInt64(std::span<const BYTE> bytes) {
  // The last 8 bytes (or all of fewer), most significant first.
  std::uint64_t value = 0;
  // For the bytes 01 02 the value goes 0, 1, 0x102; an empty span leaves 0.
  for (const BYTE b : bytes.last(std::min<std::size_t>(bytes.size(), 8))) value = (value << 8) | b;
  return value;
}

std::vector<BYTE> ToolBox::Revert(std::span<const BYTE> bytes) { return {bytes.rbegin(), bytes.rend()}; }

std::string ToolBox::ToString(std::span<const BYTE> bytes) { return HexBytes(bytes); }

const ToolBox& ToolBox::Shared() {
  static const ToolBox toolbox;
  return toolbox;
}

}  // namespace QuarvelBackup
