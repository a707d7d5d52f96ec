// Property context: the properties of one object (store, folder, message, attachment), kept in a
// B-tree-on-heap keyed by property id. Values up to 4 bytes sit in the tree's records; larger
// ones in heap items, or in subnodes of the node when they do not fit a heap item.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pst/ltp/heap.h"
#include "pst/ltp/property_value.h"
#include "pst/status.h"

namespace pst {

// PCBTH record: one property of the tree.
struct PcRecord {
  static constexpr std::size_t kKeySize = 2;
  static constexpr std::size_t kEntrySize = 6;

  std::uint16_t id = 0;
  std::uint16_t type = 0;
  std::uint32_t value_hnid = 0;  // the value (fixed sizes up to 4 bytes) or where it lives

  PropTag tag() const { return MakeTag(id, type); }
  static PcRecord DecodeFrom(const std::uint8_t* key, const std::uint8_t* entry);
};

class PropertyContext {
 public:
  // Reads the heap header and the whole property tree of `node` (the values stay where they
  // are). kCorrupt when the node is not a property context or its tree is damaged.
  static Result<PropertyContext> Open(std::shared_ptr<Node> node);

  PropertyContext(PropertyContext&&) = default;
  PropertyContext& operator=(PropertyContext&&) = default;

  Nid nid() const { return _heap.nid(); }
  const std::shared_ptr<Node>& node() const { return _heap.node(); }

  // The properties, in ascending id order.
  const std::vector<PcRecord>& records() const { return _records; }
  bool Has(std::uint16_t id) const { return Find(id) != nullptr; }

  // The value of property `id` (whatever its type); kNotFound when absent.
  Result<PropertyValue> Get(std::uint16_t id);
  // The value of one record of records().
  Result<PropertyValue> Load(const PcRecord& record);

 private:
  PropertyContext(Heap heap, std::vector<PcRecord> records) : _heap(std::move(heap)), _records(std::move(records)) {}
  const PcRecord* Find(std::uint16_t id) const;

  Heap _heap;
  std::vector<PcRecord> _records;
};

// Decodes a value stored by `hnid` for a property of `tag` in the heap of `heap`: heap item,
// subnode of the heap's node, or nothing (hnid 0). Shared by property and table contexts.
Result<PropertyValue> LoadHnidValue(Heap& heap, PropTag tag, std::uint32_t hnid);

}  // namespace pst
