/*
 * Turns the first bytes of a file into a Header, or into a Status saying why it can't be read.
 * Checks run from cheap to specific: magic, minimum length, client magic, version, checksums, then
 * sentinel and encoding. The version picks the format, and the format picks both the table of
 * field offsets and the Layout that gives the width of identifiers. Nothing is returned until all
 * checks have passed, so callers never see a half-filled Header.
 */
#include "pst/ndb/header.h"

#include <string>

#include "pst/ndb/crc.h"
#include "pst/ndb/encoding.h"
#include "pst/ndb/endian.h"
#include "pst/ndb/hex.h"

namespace pst {
namespace {

// dwCRCPartial covers the 471 bytes from offset 8, dwCRCFull (Unicode) the 516 bytes from 8.
constexpr std::size_t kCrcStart = 8;
constexpr std::size_t kCrcPartialSize = 471;
// Ends at offset 524, exactly where the Unicode dwCRCFull is stored, so the checksum never covers
// itself.
constexpr std::size_t kCrcFullSize = 516;

// Byte offsets from the start of the header for the fields whose place depends on the format.
struct Offsets {
  std::size_t next_bid, next_page_bid, unique, nids, root, sentinel, crypt, crc_full;
};
constexpr Offsets kUnicodeOffsets{516, 32, 40, 44, 180, 512, 513, 524};
// The 0 for crc_full is a filler: ANSI headers have no such field, and only the Unicode branch
// reads it.
constexpr Offsets kAnsiOffsets{24, 28, 32, 36, 164, 460, 461, 0};

Status NotPst(const std::string& what) { return {Code::kNotPst, "not a PST file: " + what}; }

}  // namespace

Result<Header> Header::DecodeFrom(const std::uint8_t* data, std::size_t size) {
  // Guards the 4-byte load of the magic below.
  if (size < 4) return NotPst("the file is only " + std::to_string(size) + " bytes long");
  if (LoadU32(data) != kHeaderMagic) {
    return NotPst("the magic at offset 0 is " + Hex(LoadU32(data)) + ", expected \"!BDN\"");
  }
  // The format is still unknown here, so this asks for the smaller header; the Unicode size is
  // checked once the version is read.
  if (size < kAnsiHeaderSize) {
    return NotPst("the header is truncated (" + std::to_string(size) + " bytes)");
  }
  Header h;
  const std::uint16_t magic_client = LoadU16(data + 8);
  if (magic_client != kHeaderMagicClient) {
    return NotPst("wMagicClient at offset 8 is " + Hex(magic_client) + ", expected 0x4d53");
  }
  h.version = LoadU16(data + 10);
  if (h.version >= kVersionAnsiMin && h.version <= kVersionAnsiMax) {
    h.format = Format::kAnsi;
  } else if (h.version == kVersionUnicode) {
    h.format = Format::kUnicode;
  } else if (h.version == kVersionUnicode4K) {
    return Status(Code::kUnsupported, "unsupported PST file: version 36 (Unicode with 4 KiB pages)");
  } else {
    return Status(Code::kUnsupported, "unsupported PST file version " + std::to_string(h.version) +
                                          " (wVer at offset 10)");
  }
  h.crc_partial = LoadU32(data + 4);
  // Bytes 8 to 478. In Unicode files the sentinel, bCryptMethod and bidNextB lie beyond that, so
  // only dwCRCFull protects them.
  const std::uint32_t partial = Crc32(data + kCrcStart, kCrcPartialSize);
  // With kEnforceChecksums off a mismatch is tolerated, and the Header keeps the stored value, not
  // the computed one.
  if (partial != h.crc_partial && kEnforceChecksums) {
    return Corrupt("header checksum (dwCRCPartial at offset 4) is " + Hex(h.crc_partial) +
                   ", the header's bytes give " + Hex(partial));
  }
  const Offsets& o = h.format == Format::kUnicode ? kUnicodeOffsets : kAnsiOffsets;
  if (h.format == Format::kUnicode) {
    // Must come before the load of dwCRCFull, which lies past the 512 bytes checked so far.
    if (size < kUnicodeHeaderSize) {
      return NotPst("the Unicode header is truncated (" + std::to_string(size) + " bytes)");
    }
    h.crc_full = LoadU32(data + o.crc_full);
    const std::uint32_t full = Crc32(data + kCrcStart, kCrcFullSize);
    if (full != h.crc_full && kEnforceChecksums) {
      return Corrupt("header checksum (dwCRCFull at offset 524) is " + Hex(h.crc_full) +
                     ", the header's bytes give " + Hex(full));
    }
  }
  const Layout& layout = LayoutOf(h.format);
  h.client_version = LoadU16(data + 12);
  h.platform_create = data[14];
  h.platform_access = data[15];
  h.next_bid = layout.LoadId(data + o.next_bid);
  h.next_page_bid = layout.LoadId(data + o.next_page_bid);
  h.unique = LoadU32(data + o.unique);
  for (std::size_t i = 0; i < h.next_nids.size(); ++i) h.next_nids[i] = LoadU32(data + o.nids + 4 * i);

  // ROOT: dwReserved, ibFileEof, ibAMapLast, cbAMapFree, cbPMapFree, BREFNBT, BREFBBT, fAMapValid.
  const std::uint8_t* root = data + o.root + 4;
  // Identifiers and file offsets share this width, so the ROOT fields are found by multiples of
  // it. In Unicode root is at 184, BREFNBT at 184 + 32 = 216, BREFBBT at 232 and fAMapValid at
  // 248.
  const std::size_t id = layout.bid_size;
  h.file_eof = layout.LoadId(root);
  h.amap_last = layout.LoadId(root + id);
  h.amap_free = layout.LoadId(root + 2 * id);
  h.pmap_free = layout.LoadId(root + 3 * id);
  h.nbt_root = Bref::DecodeFrom(root + 4 * id, layout);
  h.bbt_root = Bref::DecodeFrom(root + 4 * id + layout.bref_size, layout);
  h.amap_valid = root[4 * id + 2 * layout.bref_size];

  if (data[o.sentinel] != kHeaderSentinel) {
    return Corrupt("header sentinel at offset " + std::to_string(o.sentinel) + " is " + Hex(data[o.sentinel]) +
                   ", expected 0x80");
  }
  const std::uint8_t crypt = data[o.crypt];
  // The range check comes before the cast, so h.encoding only holds a value up to kCyclic.
  if (crypt > static_cast<std::uint8_t>(Encoding::kCyclic)) {
    return Status(Code::kUnsupported, "unsupported encoding (bCryptMethod " + Hex(crypt) + " at offset " +
                                          std::to_string(o.crypt) + ")");
  }
  h.encoding = static_cast<Encoding>(crypt);
  if (!IsSupportedEncoding(h.encoding)) {
    return Status(Code::kUnsupported, "unsupported encoding: the file uses the cyclic encoding (bCryptMethod 2)");
  }
  return h;
}

}  // namespace pst
