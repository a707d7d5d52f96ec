/*
 * Reads a property context in two stages. Open checks the heap's client signature and the tree's
 * record sizes, then copies all records into a vector sorted by id. Lookups are binary searches in
 * that vector, and a value is fetched only when Get or Load asks for it, from the record itself, a
 * heap item or a subnode.
 */
#include "pst/ltp/property_context.h"

#include <algorithm>

#include "pst/ltp/bth.h"
#include "pst/ltp/le.h"
#include "pst/ltp/ltp_errors.h"

namespace pst {

// Reads 2 key bytes and 6 entry bytes without a bounds check; Open compares the tree's sizes with
// these before it decodes any record.
PcRecord PcRecord::DecodeFrom(const std::uint8_t* key, const std::uint8_t* entry) {
  PcRecord r;
  r.id = le::U16(key);
  r.type = le::U16(entry);
  r.value_hnid = le::U32(entry + 2);
  return r;
}

Result<PropertyContext> PropertyContext::Open(std::shared_ptr<Node> node) {
  PST_ASSIGN_OR_RETURN(Heap heap, Heap::Open(std::move(node)));
  if (heap.client_signature() != kHeapClientProperties) {
    return CorruptAt(heap.nid(), "heap client signature is " + HexNumber(heap.client_signature()) +
                                     ", not a property context (0xBC)");
  }
  PST_ASSIGN_OR_RETURN(BTreeOnHeap tree, BTreeOnHeap::Open(heap, heap.user_root()));
  if (tree.header().key_size != PcRecord::kKeySize || tree.header().entry_size != PcRecord::kEntrySize) {
    return CorruptAt(heap.nid(), "property tree has key size " + std::to_string(tree.header().key_size) +
                                     " and entry size " + std::to_string(tree.header().entry_size) + ", not 2 and 6");
  }
  std::vector<PcRecord> records;
  PST_RETURN_IF_ERROR(tree.ForEach([&records](const std::uint8_t* key, const std::uint8_t* entry) {
    records.push_back(PcRecord::DecodeFrom(key, entry));
    return Status::Ok();
  }));
  // Sorting puts equal ids side by side, so comparing neighbours finds every duplicate, and it
  // gives Find the order its binary search needs.
  std::sort(records.begin(), records.end(), [](const PcRecord& a, const PcRecord& b) { return a.id < b.id; });
  const Nid nid = heap.nid();
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i].id == records[i - 1].id) {
      return CorruptAt(nid, "property " + HexNumber(records[i].id) + " appears twice in the property tree");
    }
  }
  return PropertyContext(std::move(heap), std::move(records));
}

// The pointer refers into `_records`, so it must not outlive the context.
const PcRecord* PropertyContext::Find(std::uint16_t id) const {
  const auto it = std::lower_bound(_records.begin(), _records.end(), id,
                                   [](const PcRecord& r, std::uint16_t want) { return r.id < want; });
  return it != _records.end() && it->id == id ? &*it : nullptr;
}

Result<PropertyValue> PropertyContext::Get(std::uint16_t id) {
  const PcRecord* record = Find(id);
  if (!record) return NotFound("property " + HexNumber(id) + " not in node " + HexNumber(nid()));
  return Load(*record);
}

Result<PropertyValue> LoadHnidValue(Heap& heap, PropTag tag, std::uint32_t hnid) {
  // Zero has to be handled first, since its type bits are 0 and IsHid would accept it.
  if (hnid == 0) return PropertyValue(tag, Bytes{});
  if (IsHid(hnid)) {
    PST_ASSIGN_OR_RETURN(Bytes data, heap.Read(hnid));
    return PropertyValue(tag, std::move(data));
  }
  // Nonzero low five bits name a subnode: 0x40 is item 2 of heap page 0, while 0x8025 goes here.
  // The value receives the node and its size rather than a byte buffer.
  PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> sub, heap.node()->OpenSubnode(hnid));
  PST_ASSIGN_OR_RETURN(const std::uint64_t size, sub->DataSize());
  return PropertyValue(tag, std::shared_ptr<Node>(std::move(sub)), size);
}

Result<PropertyValue> PropertyContext::Load(const PcRecord& record) {
  const std::uint16_t type = record.type;
  // A multi-valued type counts as having no fixed size, so PT_MV_LONG is fetched through its hnid
  // and its length is not compared with 4.
  const std::size_t fixed = IsMultiValued(type) ? 0 : FixedSizeOf(type);
  if (!IsKnownType(type)) {
    return CorruptAt(nid(), "property " + HexNumber(record.id) + " has unknown type " + HexNumber(type));
  }
  if (fixed != 0 && fixed <= 4) {
    Bytes inline_value(fixed);
    // The low byte comes first, giving the same little-endian form as values in the heap: a PT_I2
    // record holding 0x1234 yields the bytes 34 12.
    for (std::size_t i = 0; i < fixed; ++i) inline_value[i] = static_cast<std::uint8_t>(record.value_hnid >> (8 * i));
    return PropertyValue(record.tag(), std::move(inline_value));
  }
  PST_ASSIGN_OR_RETURN(PropertyValue value, LoadHnidValue(_heap, record.tag(), record.value_hnid));
  // Only sizes above 4 get this far with `fixed` set. A PT_SYSTIME with hnid 0 loads as empty and
  // is therefore reported corrupt, since its type takes 8 bytes.
  if (fixed != 0 && value.size() != fixed) {
    return CorruptAt(nid(), "property " + HexNumber(record.tag()) + " has " + std::to_string(value.size()) +
                                " bytes, its type takes " + std::to_string(fixed));
  }
  return value;
}

}  // namespace pst
