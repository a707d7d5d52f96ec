// Entry identifiers of folders and messages: 24 bytes, 4 flag bytes (0), the store's 16-byte
// record key, the object's node id (little-endian). An identifier names an object of one store
// only: its record key must be the store's.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "pst/ndb/node.h"
#include "pst/status.h"

namespace pst {

using RecordKey = std::array<std::uint8_t, 16>;

struct EntryId {
  static constexpr std::size_t kSize = 24;

  std::uint32_t flags = 0;
  RecordKey record_key{};
  Nid nid = 0;

  // kInvalidArgument when `bytes` is not 24 bytes long.
  static Result<EntryId> DecodeFrom(const Bytes& bytes);
  Bytes Encode() const;

  bool operator==(const EntryId&) const = default;
};

// Upper-case hex, two digits a byte, no separators.
std::string ToHex(const Bytes& bytes);

}  // namespace pst
