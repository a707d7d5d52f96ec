#include "pst/messaging/name_id_map_writer.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pst/ltp/le.h"
#include "pst/ltp/text.h"
#include "pst/ltp/write_le.h"
#include "pst/messaging/heap_node_io.h"
#include "pst/ndb/crc.h"

namespace pst {
namespace {

constexpr std::uint16_t kPidBucketCount = 0x0001;
constexpr std::uint16_t kPidGuidStream = 0x0002;
constexpr std::uint16_t kPidEntryStream = 0x0003;
constexpr std::uint16_t kPidStringStream = 0x0004;
constexpr std::uint16_t kPidFirstBucket = 0x1000;

PropTag Binary(std::uint16_t id) { return MakeTag(id, prop_type::kBinary); }

Bytes StreamIn(const std::vector<PropertyInput>& props, std::uint16_t id) {
  const PropertyInput* p = FindProperty(props, id);
  return p ? p->value : Bytes{};
}

// This system's own property set, {C2ABF4E5-7344-4C17-B522-2B945372D460}: the entry a new map
// starts with names a property of it that nothing sets, so that the names of a mail client's
// map (which starts with "content-class" of PS_INTERNET_HEADERS as often as not) can be
// registered after it under the same ids as in that map.
constexpr Guid kQuarvelPropertySet = {0xE5, 0xF4, 0xAB, 0xC2, 0x44, 0x73, 0x17, 0x4C,
                                      0xB5, 0x22, 0x2B, 0x94, 0x53, 0x72, 0xD4, 0x60};

// The property index of the entry every new map starts with (see the header).
constexpr std::uint16_t kFirstEntryIndex = kNameIdFirstEntryId - 0x8000;

bool HoldsFirstEntry(const Bytes& entries) {
  for (std::size_t at = 0; at + NameIdRecord::kSize <= entries.size(); at += NameIdRecord::kSize) {
    if (le::U16(entries.data() + at + 6) == kFirstEntryIndex) return true;
  }
  return false;
}

// Adds the entry of `named` with property index `index` to the map's streams in props: its
// GUID (when new), its name (string names) and its place in its hash bucket.
void AddEntry(std::vector<PropertyInput>& props, const NamedProperty& named, std::uint16_t index) {
  Bytes guids = StreamIn(props, kPidGuidStream);
  Bytes entries = StreamIn(props, kPidEntryStream);
  Bytes strings = StreamIn(props, kPidStringStream);
  std::uint32_t buckets = kNameIdBucketCount;
  if (const PropertyInput* p = FindProperty(props, kPidBucketCount); p && p->value.size() == 4) {
    buckets = std::max<std::uint32_t>(1, le::U32(p->value.data()));
  }
  std::uint16_t guid_index = 0;
  if (named.guid == kPsMapi) {
    guid_index = 1;
  } else if (named.guid == kPsPublicStrings) {
    guid_index = 2;
  } else {
    for (std::size_t at = 0; at + 16 <= guids.size(); at += 16) {
      if (std::equal(named.guid.begin(), named.guid.end(), guids.begin() + static_cast<std::ptrdiff_t>(at))) {
        guid_index = static_cast<std::uint16_t>(3 + at / 16);
      }
    }
    if (guid_index == 0) {
      guid_index = static_cast<std::uint16_t>(3 + guids.size() / 16);
      guids.insert(guids.end(), named.guid.begin(), named.guid.end());
    }
  }
  const std::uint16_t kind = static_cast<std::uint16_t>((guid_index << 1) | (named.is_string ? 1 : 0));
  std::uint32_t number = named.lid;
  std::uint32_t hash_key = named.lid;
  if (named.is_string) {
    const Bytes name = Utf8ToUtf16Le(named.name);
    number = static_cast<std::uint32_t>(strings.size());
    PutU32(strings, static_cast<std::uint32_t>(name.size()));
    strings.insert(strings.end(), name.begin(), name.end());
    while (strings.size() % 4 != 0) strings.push_back(0);
    hash_key = Crc32(name.data(), name.size());
  }
  PutU32(entries, number);
  PutU16(entries, kind);
  PutU16(entries, index);

  // The bucket holds the entry with the name's hash in place of the string offset.
  const std::uint16_t bucket_id = static_cast<std::uint16_t>(kPidFirstBucket + (hash_key ^ kind) % buckets);
  Bytes bucket = StreamIn(props, bucket_id);
  PutU32(bucket, hash_key);
  PutU16(bucket, kind);
  PutU16(bucket, index);

  MergeProperties(props, {{Binary(kPidGuidStream), guids},
                          {Binary(kPidEntryStream), entries},
                          {Binary(kPidStringStream), strings},
                          {Binary(bucket_id), bucket}});
}

}  // namespace

Status WriteEmptyNameIdMap(NodeWriter& db) {
  Bytes count;
  PutU32(count, kNameIdBucketCount);
  std::vector<PropertyInput> props = {
      {MakeTag(kPidBucketCount, prop_type::kInt32), count},
      {Binary(kPidGuidStream), {}},
      {Binary(kPidEntryStream), {}},
      {Binary(kPidStringStream), {}},
  };
  AddEntry(props, NamedProperty{kQuarvelPropertySet, true, 0, "QuarvelMapEntry"}, kFirstEntryIndex);
  return WritePropertyContext(db, kNidNameToIdMap, {}, std::move(props));
}

Result<std::vector<std::uint16_t>> RegisterNamedProperties(NodeWriter& db, const std::vector<NamedProperty>& names) {
  PST_ASSIGN_OR_RETURN(const NameIdMap map, NameIdMap::Load(db));
  // The map's streams, read when the first name it lacks comes.
  std::optional<std::vector<PropertyInput>> props;
  std::size_t index = 0;
  // Names added by this call, so that a name given twice gets one id.
  std::map<std::string, std::uint16_t> added;
  const auto key = [](const NamedProperty& named) {
    std::string k(named.guid.begin(), named.guid.end());
    k += named.is_string ? 's' + named.name : 'n' + std::to_string(named.lid);
    return k;
  };
  std::vector<std::uint16_t> ids;
  ids.reserve(names.size());
  for (const NamedProperty& named : names) {
    const std::uint16_t known = named.is_string ? map.FindId(named.guid, named.name) : map.FindId(named.guid, named.lid);
    if (known != 0) {
      ids.push_back(known);
      continue;
    }
    const auto [it, fresh] = added.emplace(key(named), 0);
    if (!fresh) {
      ids.push_back(it->second);
      continue;
    }
    if (!props) {
      PST_ASSIGN_OR_RETURN(props, ReadStoredProperties(db, kNidNameToIdMap, {}));
      const Bytes entries = StreamIn(*props, kPidEntryStream);
      // Entries are numbered in order; the first entry of a map this writer made holds the top index.
      index = entries.size() / NameIdRecord::kSize - (HoldsFirstEntry(entries) ? 1 : 0);
    }
    if (index >= kFirstEntryIndex) return Status(Code::kNoSpace, "the name-to-id map has no property id left");
    AddEntry(*props, named, static_cast<std::uint16_t>(index));
    it->second = static_cast<std::uint16_t>(0x8000 + index);
    ids.push_back(it->second);
    ++index;
  }
  if (props) PST_RETURN_IF_ERROR(WritePropertyContext(db, kNidNameToIdMap, {}, std::move(*props)));
  return ids;
}

Result<std::uint16_t> RegisterNamedProperty(NodeWriter& db, const NamedProperty& named) {
  PST_ASSIGN_OR_RETURN(const std::vector<std::uint16_t> ids, RegisterNamedProperties(db, {named}));
  return ids.front();
}

}  // namespace pst
