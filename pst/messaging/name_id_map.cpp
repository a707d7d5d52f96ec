/*
 * Decodes the stored name-to-id streams into a map keyed by property id and answers lookups in
 * both directions. Load resolves each fixed-size entry against the GUID and string streams and
 * fails as a whole when one entry points outside them. Find then goes from id to name through the
 * map's key, while FindId scans the entries. The GUID functions convert between the stored byte
 * order and text.
 */
#include "pst/messaging/name_id_map.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/le.h"
#include "pst/ltp/property_context.h"
#include "pst/ltp/text.h"

namespace pst {
namespace {

constexpr std::uint16_t kPidGuidStream = 0x0002;    // PidTagNameidStreamGuid
constexpr std::uint16_t kPidEntryStream = 0x0003;   // PidTagNameidStreamEntry
constexpr std::uint16_t kPidStringStream = 0x0004;  // PidTagNameidStreamString

// An absent stream reads as empty, so a context without entries loads as an empty map. Entries
// that need the absent stream are caught by the bounds checks in Load.
Result<Bytes> StreamOf(PropertyContext& pc, std::uint16_t id) {
  if (!pc.Has(id)) return Bytes{};
  PST_ASSIGN_OR_RETURN(PropertyValue v, pc.Get(id));
  return v.ReadAll();
}

}  // namespace

std::string GuidToString(const Guid& g) {
  char buf[40];
  // The first three fields are read as little-endian numbers and the last eight bytes are printed
  // in order: 29 03 02 00 at the start becomes 00020329. The 36 characters and the terminator fit
  // the buffer.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(le::U32(g.data())), le::U16(g.data() + 4), le::U16(g.data() + 6), g[8], g[9],
                g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

// guid is assigned only on the way to returning true, so a false result leaves the caller's value
// as it was.
bool GuidFromString(const std::string& text, Guid& guid) {
  std::string t = text;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  std::string hex;
  for (const char c : t) {
    if (c == '-') continue;
    // isxdigit is undefined for negative values, which a plain char can hold.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex.push_back(c);
  }
  std::array<std::uint8_t, 16> raw{};
  for (std::size_t i = 0; i < 16; ++i) raw[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  // Data1..3 are stored little-endian.
  guid = raw;
  // raw has the bytes in the order of the text, so the first three fields are reversed: 00 02 03
  // 29 becomes 29 03 02 00.
  std::swap(guid[0], guid[3]);
  std::swap(guid[1], guid[2]);
  std::swap(guid[4], guid[5]);
  std::swap(guid[6], guid[7]);
  return true;
}

// p must have kSize readable bytes; Load ensures this by checking the stream's size before its
// loop.
NameIdRecord NameIdRecord::DecodeFrom(const std::uint8_t* p) {
  NameIdRecord r;
  r.property_or_offset = le::U32(p);
  const std::uint16_t guid_and_kind = le::U16(p + 4);
  // The low bit tells names from numbers and the upper 15 bits are the GUID index: 0x0007 is a
  // string name with index 3, the first GUID of the stream.
  r.is_string = (guid_and_kind & 1) != 0;
  r.guid_index = static_cast<std::uint16_t>(guid_and_kind >> 1);
  r.prop_index = le::U16(p + 6);
  return r;
}

Result<NameIdMap> NameIdMap::Load(NodeDatabase& db) {
  NameIdMap map;
  auto node = db.OpenNode(kNidNameToIdMap);
  if (!node.ok()) {
    if (node.status().code() == Code::kNotFound) return map;
    return node.status();
  }
  PST_ASSIGN_OR_RETURN(PropertyContext pc, PropertyContext::Open(std::shared_ptr<Node>(std::move(node).value())));
  PST_ASSIGN_OR_RETURN(const Bytes guids, StreamOf(pc, kPidGuidStream));
  PST_ASSIGN_OR_RETURN(const Bytes entries, StreamOf(pc, kPidEntryStream));
  PST_ASSIGN_OR_RETURN(const Bytes strings, StreamOf(pc, kPidStringStream));
  // Whole records are required here so that the loop can step by kSize without reading past the
  // end. Empty streams pass.
  if (entries.size() % NameIdRecord::kSize != 0 || guids.size() % 16 != 0) {
    return CorruptAt(kNidNameToIdMap, "name-to-id streams have odd sizes (" + std::to_string(entries.size()) +
                                          " entry bytes, " + std::to_string(guids.size()) + " GUID bytes)");
  }
  for (std::size_t at = 0; at < entries.size(); at += NameIdRecord::kSize) {
    const NameIdRecord r = NameIdRecord::DecodeFrom(entries.data() + at);
    NamedProperty named;
    // Indexes 1 and 2 stand for fixed sets that are not in the stream. Index 0 passes all branches
    // and leaves the GUID all zero.
    if (r.guid_index == 1) {
      named.guid = kPsMapi;
    } else if (r.guid_index == 2) {
      named.guid = kPsPublicStrings;
    } else if (r.guid_index >= 3 && (r.guid_index - 3u) * 16u + 16u <= guids.size()) {
      // Stream GUIDs count from 3, so index 4 takes bytes 16 to 31 and needs a stream of at least
      // 32 bytes.
      std::copy(guids.begin() + (r.guid_index - 3) * 16, guids.begin() + (r.guid_index - 3) * 16 + 16, named.guid.begin());
    } else if (r.guid_index != 0) {
      return CorruptAt(kNidNameToIdMap, "name-to-id entry " + std::to_string(at / 8) + " names GUID " +
                                            std::to_string(r.guid_index) + " of " + std::to_string(guids.size() / 16));
    }
    named.is_string = r.is_string;
    if (r.is_string) {
      const std::size_t offset = r.property_or_offset;
      // The order of the tests matters: the first makes the length field readable and keeps the
      // subtraction in the second from wrapping. In a stream of 20 bytes, a name at offset 8 may
      // have at most 8 bytes.
      if (offset + 4 > strings.size() || le::U32(strings.data() + offset) > strings.size() - offset - 4) {
        return CorruptAt(kNidNameToIdMap, "name-to-id entry " + std::to_string(at / 8) + " names string offset " +
                                              std::to_string(offset) + " outside the string stream of " +
                                              std::to_string(strings.size()) + " bytes");
      }
      // The length in front of the name counts bytes of UTF-16, not characters.
      named.name = Utf16LeToUtf8(strings.data() + offset + 4, le::U32(strings.data() + offset));
    } else {
      named.lid = r.property_or_offset;
    }
    const auto id = static_cast<std::uint16_t>(0x8000 + r.prop_index);
    // A larger index would wrap the 16-bit id: 0x8000 + 0x8000 becomes 0, which FindId returns for
    // an unknown name. id is not used before this check.
    if (r.prop_index >= 0x8000) {
      return CorruptAt(kNidNameToIdMap, "name-to-id entry " + std::to_string(at / 8) + " has property index " +
                                            std::to_string(r.prop_index));
    }
    // When two entries have the same property index, the later one replaces the earlier.
    map._entries[id] = std::move(named);
  }
  return map;
}

// The pointer refers to an entry inside this map and must not be used after the map is gone.
const NamedProperty* NameIdMap::Find(std::uint16_t id) const {
  const auto it = _entries.find(id);
  return it == _entries.end() ? nullptr : &it->second;
}

}  // namespace pst

namespace pst {

// Names are compared exactly, case included. The scan runs in id order, so the lowest id wins when
// several entries have the same name.
std::uint16_t NameIdMap::FindId(const Guid& guid, const std::string& name) const {
  for (const auto& [id, named] : _entries) {
    if (named.is_string && named.guid == guid && named.name == name) return id;
  }
  return 0;
}

std::uint16_t NameIdMap::FindId(const Guid& guid, std::uint32_t lid) const {
  for (const auto& [id, named] : _entries) {
    // The kind is tested as well because string entries keep lid at 0 and would otherwise match a
    // search for number 0.
    if (!named.is_string && named.guid == guid && named.lid == lid) return id;
  }
  return 0;
}

}  // namespace pst
