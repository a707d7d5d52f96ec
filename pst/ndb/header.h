// The file header at offset 0: format version, checksums, encoding and the ROOT with the
// roots of the node and block B-trees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pst/ndb/bref.h"
#include "pst/ndb/node_database.h"
#include "pst/status.h"

namespace pst {

inline constexpr std::uint32_t kHeaderMagic = 0x4E444221;        // "!BDN"
inline constexpr std::uint16_t kHeaderMagicClient = 0x4D53;      // "SM"
inline constexpr std::uint16_t kVersionAnsiMin = 14;             // 14 and 15: 8-bit files
inline constexpr std::uint16_t kVersionAnsiMax = 15;
inline constexpr std::uint16_t kVersionUnicode = 23;
inline constexpr std::uint16_t kVersionUnicode4K = 36;           // 4 KiB pages: not handled
inline constexpr std::size_t kUnicodeHeaderSize = 564;
inline constexpr std::size_t kAnsiHeaderSize = 512;
inline constexpr std::size_t kHeaderReadSize = kUnicodeHeaderSize;  // enough for either
inline constexpr std::uint8_t kHeaderSentinel = 0x80;

struct Header {
  Format format = Format::kUnicode;
  std::uint16_t version = 0;         // wVer
  std::uint16_t client_version = 0;  // wVerClient
  std::uint8_t platform_create = 0;
  std::uint8_t platform_access = 0;
  std::uint32_t crc_partial = 0;
  std::uint32_t crc_full = 0;        // Unicode only
  std::uint64_t next_bid = 0;        // bidNextB
  std::uint64_t next_page_bid = 0;   // bidNextP
  std::uint32_t unique = 0;          // dwUnique
  std::array<std::uint32_t, 32> next_nids{};  // rgnid: next index per node type
  Encoding encoding = Encoding::kNone;
  // ROOT
  std::uint64_t file_eof = 0;        // ibFileEof
  std::uint64_t amap_last = 0;       // ibAMapLast
  std::uint64_t amap_free = 0;       // cbAMapFree
  std::uint64_t pmap_free = 0;       // cbPMapFree
  Bref nbt_root;                     // BREFNBT
  Bref bbt_root;                     // BREFBBT
  std::uint8_t amap_valid = 0;       // fAMapValid

  // Decodes and checks the header from the first bytes of a file (`size` may be less than
  // kHeaderReadSize for a short file). kNotPst for a file that is not a PST file (magic,
  // truncated header), kUnsupported for versions and encodings this library does not read,
  // kCorrupt for checksum or sentinel failures.
  static Result<Header> DecodeFrom(const std::uint8_t* data, std::size_t size);
};

}  // namespace pst
