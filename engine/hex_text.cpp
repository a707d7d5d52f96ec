#include "engine/hex_text.h"

#include <fmt/format.h>

namespace QuarvelBackup {

std::string HexResult(HRESULT result) { return fmt::format("{:X}", static_cast<std::uint32_t>(result)); }

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace QuarvelBackup
