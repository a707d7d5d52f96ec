// The name-to-id map (node 0x61): which named property (a property set GUID and a name or a
// number) each property id from 0x8000 up stands for in this file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "pst/ndb/node_database.h"
#include "pst/status.h"

namespace pst {

using Guid = std::array<std::uint8_t, 16>;  // as stored: Data1..3 little-endian

inline constexpr Nid kNidNameToIdMap = 0x61;
inline constexpr Guid kPsMapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline constexpr Guid kPsPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

struct NamedProperty {
  Guid guid{};
  bool is_string = false;
  std::uint32_t lid = 0;  // the number, when !is_string
  std::string name;       // UTF-8, when is_string
};

// "00020329-0000-0000-c000-000000000046" (lower case, no braces).
std::string GuidToString(const Guid& guid);
// Parses the form GuidToString writes (braces allowed); false when malformed.
bool GuidFromString(const std::string& text, Guid& guid);

// NAMEID: one record of the entry stream.
struct NameIdRecord {
  static constexpr std::size_t kSize = 8;
  std::uint32_t property_or_offset = 0;  // dwPropertyID: the number, or the name's offset
  bool is_string = false;                // N
  std::uint16_t guid_index = 0;          // wGuid: 1 PS_MAPI, 2 PS_PUBLIC_STRINGS, 3.. the GUID stream
  std::uint16_t prop_index = 0;          // wPropIdx: the property id is 0x8000 + wPropIdx

  static NameIdRecord DecodeFrom(const std::uint8_t* p);
};

class NameIdMap {
 public:
  // Reads the map; a file without one gives an empty map. kCorrupt for damaged streams.
  static Result<NameIdMap> Load(NodeDatabase& db);

  // The named property of property id `id` (0x8000 and up); nullptr when not named.
  const NamedProperty* Find(std::uint16_t id) const;
  // The property id of a named property (by string name or by number); 0 when the file has
  // no id for it.
  std::uint16_t FindId(const Guid& guid, const std::string& name) const;
  std::uint16_t FindId(const Guid& guid, std::uint32_t lid) const;
  const std::map<std::uint16_t, NamedProperty>& entries() const { return _entries; }

 private:
  std::map<std::uint16_t, NamedProperty> _entries;
};

}  // namespace pst
