/*
 * Builds header bytes for new files and updates them for existing ones. NewHeaderBytes lays down
 * the fixed fields; EncodeHeader then stores the changing fields and both checksums over the same
 * buffer. A new header has zero checksums until EncodeHeader has run.
 */
#include "pst/ndb/header_encoder.h"

#include "pst/ndb/crc.h"
#include "pst/ndb/layout.h"

namespace pst {
namespace {

// These offsets must agree with the tables in header.cpp, or a written header won't decode.
struct Offsets {
  std::size_t next_bid, next_page_bid, unique, nids, root, free_maps, sentinel, crypt, crc_full;
};
constexpr Offsets kUnicode{516, 32, 40, 44, 180, 256, 512, 513, 524};
constexpr Offsets kAnsi{24, 28, 32, 36, 164, 204, 460, 461, 0};

// Writes the low `size` bytes of v, lowest first; higher bytes are dropped.
void Store(std::uint8_t* p, std::uint64_t v, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Bytes NewHeaderBytes(Format format, Encoding encoding) {
  const bool unicode = format == Format::kUnicode;
  const Offsets& o = unicode ? kUnicode : kAnsi;
  Bytes b(unicode ? kUnicodeHeaderSize : kAnsiHeaderSize, 0);
  Store(b.data(), kHeaderMagic, 4);
  Store(b.data() + 8, kHeaderMagicClient, 2);
  Store(b.data() + 10, unicode ? kVersionUnicode : kVersionAnsiMin, 2);
  Store(b.data() + 12, 19, 2);  // wVerClient
  b[14] = 0x01;                 // bPlatformCreate
  b[15] = 0x01;                 // bPlatformAccess
  // rgbFM and rgbFP: the free maps in the header are no longer used; all bytes 0xFF.
  std::fill(b.begin() + static_cast<std::ptrdiff_t>(o.free_maps),
            b.begin() + static_cast<std::ptrdiff_t>(o.free_maps + 256), std::uint8_t{0xFF});
  b[o.sentinel] = kHeaderSentinel;
  b[o.crypt] = static_cast<std::uint8_t>(encoding);
  return b;
}

// `bytes` must already hold a full header of h.format, as its size isn't checked. Version and
// encoding are not written from `h`.
void EncodeHeader(const Header& h, Bytes& bytes) {
  const bool unicode = h.format == Format::kUnicode;
  const Offsets& o = unicode ? kUnicode : kAnsi;
  const std::size_t id = unicode ? 8 : 4;
  std::uint8_t* d = bytes.data();
  Store(d + o.next_bid, h.next_bid, id);
  Store(d + o.next_page_bid, h.next_page_bid, id);
  Store(d + o.unique, h.unique, 4);
  for (std::size_t i = 0; i < h.next_nids.size(); ++i) Store(d + o.nids + 4 * i, h.next_nids[i], 4);
  std::uint8_t* root = d + o.root + 4;
  Store(root, h.file_eof, id);
  Store(root + id, h.amap_last, id);
  Store(root + 2 * id, h.amap_free, id);
  Store(root + 3 * id, h.pmap_free, id);
  // A BREF is bid then ib, so the two roots fill four identifier widths.
  Store(root + 4 * id, h.nbt_root.bid, id);
  Store(root + 5 * id, h.nbt_root.ib, id);
  Store(root + 6 * id, h.bbt_root.bid, id);
  Store(root + 7 * id, h.bbt_root.ib, id);
  root[8 * id] = h.amap_valid;
  // Must follow every other store, since the checksums cover those fields. dwCRCPartial itself, at
  // offset 4, is outside both ranges.
  Store(d + 4, Crc32(d + 8, 471), 4);
  if (unicode) Store(d + o.crc_full, Crc32(d + 8, 516), 4);
}

}  // namespace pst
