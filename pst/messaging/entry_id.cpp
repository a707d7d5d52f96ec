/*
 * Converts entry identifiers between their 24-byte stored form and a struct, and formats bytes as
 * hex. Decoding checks the length only, so a caller must compare the record key with the store's
 * before using the node id.
 */
#include "pst/messaging/entry_id.h"

#include <algorithm>

namespace pst {

Result<EntryId> EntryId::DecodeFrom(const Bytes& bytes) {
  if (bytes.size() != kSize) {
    return Status(Code::kInvalidArgument,
                  "entry identifier has " + std::to_string(bytes.size()) + " bytes, not 24");
  }
  EntryId id;
  // The top byte is widened to unsigned before its shift, since 0x80 << 24 does not fit a signed
  // int.
  id.flags = static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  std::copy(bytes.begin() + 4, bytes.begin() + 20, id.record_key.begin());
  id.nid = static_cast<std::uint32_t>(bytes[20] | bytes[21] << 8 | bytes[22] << 16) | (static_cast<std::uint32_t>(bytes[23]) << 24);
  return id;
}

Bytes EntryId::Encode() const {
  Bytes out(kSize);
  // Stores the low byte first, matching DecodeFrom, so an encoded identifier decodes to an equal
  // one.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(flags >> (8 * i));
  std::copy(record_key.begin(), record_key.end(), out.begin() + 4);
  for (int i = 0; i < 4; ++i) out[20 + i] = static_cast<std::uint8_t>(nid >> (8 * i));
  return out;
}

std::string ToHex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace pst
