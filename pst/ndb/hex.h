// Formatting of numbers in error messages: offsets, identifiers and checksums in hexadecimal.
#pragma once

#include <cstdint>
#include <string>

namespace pst {

// "0x1f4" for 500.
inline std::string Hex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

}  // namespace pst
