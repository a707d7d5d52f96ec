/*
 * Converts property text between its stored forms, UTF-16LE or 8-bit, and UTF-8. Conversions go
 * through Unicode code points: UTF-8 input is split by DecodeUtf8, and UTF-8 output is built by
 * AppendUtf8. Malformed input does not make a conversion fail; it leaves a replacement character
 * and decoding goes on. One table serves windows-1252 in both directions, indexed when reading and
 * searched when writing. The functions share no changing state, so calls can come in any order.
 */
#include "pst/ltp/text.h"

#include <array>
#include <vector>

namespace pst {
namespace {

// windows-1252 characters 0x80..0x9F (0 where the code page has none).
constexpr std::array<char32_t, 32> kCp1252High{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Picks the shortest form by the size of `c`: U+20AC takes three bytes, E2 82 AC. Surrogates and
// values above 0x10FFFF are not checked here, so callers must replace them first.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8 into code points; malformed sequences become U+FFFD.
std::vector<char32_t> DecodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t c = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      c = b & 0x07;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // The last byte needed is at i + extra, so it must lie inside the text before the loop below
    // reads it. Only the lead byte is skipped: a text ending in E2 82 gives two U+FFFD, one for
    // each byte.
    if (i + static_cast<std::size_t>(extra) >= text.size()) {  // truncated sequence
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((cont & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (cont & 0x3F);
    }
    // Surrogates and values past U+10FFFF are refused even when the bytes are well formed, because
    // AppendUtf8 and the UTF-16 encoder rely on it. Moving on by one byte keeps what follows a bad
    // lead: E2 41 42 gives U+FFFD, then A and B.
    if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

}  // namespace

std::string Utf16LeToUtf8(const std::uint8_t* data, std::size_t size) {
  std::size_t units = size / 2;
  while (units > 0 && data[2 * units - 2] == 0 && data[2 * units - 1] == 0) --units;
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = static_cast<char32_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = static_cast<char32_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries 10 bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // U+1F600. The extra ++i steps over the low half.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate that gets here has no partner. Only that unit is replaced, so D83D 0041 gives
    // U+FFFD and then A.
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

std::string CodePageToUtf8(const std::uint8_t* data, std::size_t size, std::uint32_t code_page) {
  while (size > 0 && data[size - 1] == 0) --size;
  // Even UTF-8 input is decoded and encoded again, so that malformed bytes come out as U+FFFD
  // instead of reaching the caller.
  if (code_page == kCodePageUtf8) {
    std::string out;
    for (const char32_t c : DecodeUtf8(std::string_view(reinterpret_cast<const char*>(data), size))) {
      AppendUtf8(out, c);
    }
    return out;
  }
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    if (b >= 0x80 && b < 0xA0) {
      const char32_t c = kCp1252High[b - 0x80];
      AppendUtf8(out, c ? c : kReplacement);
    } else {
      // Outside 0x80..0x9F a windows-1252 byte equals its code point: E9 becomes U+00E9, written
      // as C3 A9.
      AppendUtf8(out, b);
    }
  }
  return out;
}

Bytes Utf8ToUtf16Le(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 2);
  auto put = [&out](char32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (const char32_t c : DecodeUtf8(text)) {
    if (c >= 0x10000) {
      // Splits the 20 bits above 0x10000 into two halves: U+1F600 leaves 0xF600, which gives D83D
      // and DE00.
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

Bytes Utf8ToWindows1252(std::string_view text) {
  Bytes out;
  out.reserve(text.size());
  for (const char32_t c : DecodeUtf8(text)) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<std::uint8_t>(c));
      continue;
    }
    // The table index plus 0x80 is the byte, so U+20AC at index 0 becomes 0x80. Characters not in
    // the table stay '?', and so does the U+FFFD that DecodeUtf8 puts in for malformed input.
    std::uint8_t mapped = '?';
    for (std::size_t i = 0; i < kCp1252High.size(); ++i) {
      if (kCp1252High[i] == c && c != 0) mapped = static_cast<std::uint8_t>(0x80 + i);
    }
    out.push_back(mapped);
  }
  return out;
}

}  // namespace pst
