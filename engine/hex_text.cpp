/*
 * Turns result codes and bytes into upper-case hexadecimal text, with HexBytes built on the
 * appending form.
 */
#include "engine/hex_text.h"

#include <fmt/format.h>

namespace QuarvelBackup {

// The unsigned cast keeps a failure code from being printed as a negative number.
std::string HexResult(HRESULT result) { return fmt::format("{:X}", static_cast<std::uint32_t>(result)); }

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  AppendHexBytes(text, bytes);
  return text;
}

void AppendHexBytes(std::string& text, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::size_t start = text.size();
  // Growing once up front lets the loop write through a raw pointer; 0x0A 0xF0 adds "0AF0".
  text.resize(start + bytes.size() * 2);
  char* out = text.data() + start;
  for (const std::uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0xF];
  }
}

}  // namespace QuarvelBackup
