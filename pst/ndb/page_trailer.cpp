/*
 * Decodes the trailer at the end of a page and checks a whole page against the reference that led
 * to it. Verify compares type, CRC, bid and signature in that order and returns at the first
 * mismatch.
 */
#include "pst/ndb/page_trailer.h"

#include <string>

#include "pst/ndb/crc.h"
#include "pst/ndb/hex.h"

namespace pst {

PageTrailer PageTrailer::DecodeFrom(const std::uint8_t* page, const Layout& layout) {
  const std::uint8_t* t = page + kPageSize - layout.page_trailer_size;
  PageTrailer trailer;
  trailer.ptype = t[0];
  trailer.ptype_repeat = t[1];
  trailer.signature = LoadU16(t + 2);
  if (layout.format == Format::kUnicode) {
    trailer.crc = LoadU32(t + 4);
    trailer.bid = LoadU64(t + 8);
  } else {
    // The 4-byte bid is widened with zeros, so callers compare 64-bit bids in both formats.
    trailer.bid = LoadU32(t + 4);
    trailer.crc = LoadU32(t + 8);
  }
  return trailer;
}

Status PageTrailer::Verify(const std::uint8_t* page, const Layout& layout, PageType type, const Bref& where) {
  const PageTrailer t = DecodeFrom(page, layout);
  const std::string at = "page at offset " + Hex(where.ib) + " (bid " + Hex(where.bid) + "): ";
  if (t.ptype != static_cast<std::uint8_t>(type) || t.ptype_repeat != t.ptype) {
    return Corrupt(at + "page type is " + Hex(t.ptype) + "/" + Hex(t.ptype_repeat) + ", expected " +
                   Hex(static_cast<std::uint8_t>(type)));
  }
  // With kEnforceChecksums false a mismatch is passed over, but the bid and signature checks below
  // still run.
  const std::uint32_t crc = Crc32(page, kPageSize - layout.page_trailer_size);
  if (crc != t.crc && kEnforceChecksums) {
    return Corrupt(at + "CRC mismatch (stored " + Hex(t.crc) + ", computed " + Hex(crc) + ")");
  }
  if (t.bid != where.bid) {
    return Corrupt(at + "the trailer names bid " + Hex(t.bid));
  }
  // The offset goes into the signature, so an intact page found at another place can be told
  // apart.
  const std::uint16_t sig = ComputeSignature(where.ib, where.bid);
  if (t.signature != sig) {
    return Corrupt(at + "signature is " + Hex(t.signature) + ", expected " + Hex(sig));
  }
  return Status::Ok();
}

}  // namespace pst
