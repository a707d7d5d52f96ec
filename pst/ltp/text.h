// Text conversions for property values. Unicode files store text as UTF-16LE (PT_UNICODE);
// 8-bit files store it in a code page (PT_STRING8; windows-1252 for the files this system
// writes). Callers that want UTF-8 convert with these; malformed input becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pst/ndb/node.h"

namespace pst {

inline constexpr std::uint32_t kCodePageWindows1252 = 1252;
inline constexpr std::uint32_t kCodePageUtf8 = 65001;

// UTF-16LE bytes to UTF-8 (a trailing odd byte and trailing NULs are dropped).
std::string Utf16LeToUtf8(const std::uint8_t* data, std::size_t size);
inline std::string Utf16LeToUtf8(const Bytes& bytes) { return Utf16LeToUtf8(bytes.data(), bytes.size()); }

// 8-bit text in `code_page` to UTF-8 (trailing NULs dropped). Code page 65001 is taken as UTF-8;
// 1252 and every other code page as windows-1252.
std::string CodePageToUtf8(const std::uint8_t* data, std::size_t size, std::uint32_t code_page);
inline std::string CodePageToUtf8(const Bytes& bytes, std::uint32_t code_page) {
  return CodePageToUtf8(bytes.data(), bytes.size(), code_page);
}

// UTF-8 to UTF-16LE bytes (no terminator).
Bytes Utf8ToUtf16Le(std::string_view text);

// UTF-8 to windows-1252 bytes; characters it cannot hold become '?'.
Bytes Utf8ToWindows1252(std::string_view text);

}  // namespace pst
