#include "engine/hex_text.h"

#include <fmt/format.h>

namespace QuarvelBackup {

std::string HexResult(HRESULT result) { return fmt::format("{:X}", static_cast<std::uint32_t>(result)); }

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

}  // namespace QuarvelBackup
