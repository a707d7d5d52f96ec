// Writing the name-to-id map (node 0x61): the GUID, entry and string streams and the hash
// buckets that lead from a name to its entry.
#pragma once

#include <cstdint>

#include "pst/messaging/name_id_map.h"
#include "pst/ndb/node_writer.h"

namespace pst {

inline constexpr std::uint32_t kNameIdBucketCount = 251;

// Writes an empty map (no named properties yet).
Status WriteEmptyNameIdMap(NodeWriter& db);

// The id of `named` in the map, adding it (entry, GUID, name and bucket) when absent.
// kNoSpace when no id is left.
Result<std::uint16_t> RegisterNamedProperty(NodeWriter& db, const NamedProperty& named);

}  // namespace pst
