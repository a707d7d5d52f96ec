// Writing the name-to-id map (node 0x61): the GUID, entry and string streams and the hash
// buckets that lead from a name to its entry.
#pragma once

#include <cstdint>
#include <vector>

#include "pst/messaging/name_id_map.h"
#include "pst/ndb/node_writer.h"

namespace pst {

inline constexpr std::uint32_t kNameIdBucketCount = 251;

// The property id of the one entry a new map holds.
inline constexpr std::uint16_t kNameIdFirstEntryId = 0xFFFE;

// Writes the map of a new file. Readers of the format refuse a map whose entry stream is
// empty, so a new map holds one entry, as the maps of files new to mail clients hold many: a
// name of this system's own property set that no message uses, under the last property id
// (kNameIdFirstEntryId), leaving 0x8000 and up to the names registered later (a copy of
// another file's map then gives every name the id it has there).
Status WriteEmptyNameIdMap(NodeWriter& db);

// The id of `named` in the map, adding it (entry, GUID, name and bucket) when absent. Ids are
// given in order from 0x8000 (the entry a new map starts with not counted); kNoSpace when no id
// is left below kNameIdFirstEntryId.
Result<std::uint16_t> RegisterNamedProperty(NodeWriter& db, const NamedProperty& named);

// The ids of `names`, in order, adding those the map lacks in the order given, with one read
// and one write of the map however many there are (a copy of another file's names).
Result<std::vector<std::uint16_t>> RegisterNamedProperties(NodeWriter& db, const std::vector<NamedProperty>& names);

}  // namespace pst
