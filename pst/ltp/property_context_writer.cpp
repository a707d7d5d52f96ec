/*
 * Builds a property context node from a list of properties. Each value is placed by size in its
 * record, in a heap item or in a subnode, and a record with its id, type and location is
 * collected. The B-tree over those records then goes into the same heap, whose pages become the
 * node's blocks, while large values are returned beside them as subnodes.
 */
#include "pst/ltp/property_context_writer.h"

#include <algorithm>
#include <string>

#include "pst/ltp/bth_writer.h"
#include "pst/ltp/heap.h"
#include "pst/ltp/heap_writer.h"
#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/property_context.h"
#include "pst/ltp/write_le.h"

namespace pst {

// `block_size` must not be 0, or the loop would never advance. With 8176, a stream of 10000 bytes
// gives blocks of 8176 and 1824; an empty stream gives none.
std::vector<Bytes> SplitIntoBlocks(const Bytes& stream, std::size_t block_size) {
  std::vector<Bytes> blocks;
  for (std::size_t at = 0; at < stream.size(); at += block_size) {
    const std::size_t end = std::min(stream.size(), at + block_size);
    blocks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return blocks;
}

// Pass the type without the multi-value flag: FixedSizeOf returns 0 for a flagged code, which
// would select the variable-size layout.
Bytes EncodeMultiValue(std::uint16_t base_type, const std::vector<Bytes>& values) {
  Bytes out;
  if (FixedSizeOf(base_type) != 0) {
    for (const Bytes& v : values) out.insert(out.end(), v.begin(), v.end());
    return out;
  }
  PutU32(out, static_cast<std::uint32_t>(values.size()));
  // Offsets count from the start of the encoded value, past the count and the offset table. Two
  // values of 6 and 4 bytes get offsets 12 and 18, 22 bytes in all.
  std::size_t at = 4 + 4 * values.size();
  for (const Bytes& v : values) {
    PutU32(out, static_cast<std::uint32_t>(at));
    at += v.size();
  }
  for (const Bytes& v : values) out.insert(out.end(), v.begin(), v.end());
  return out;
}

Result<EncodedNode> EncodePropertyContext(const std::vector<PropertyInput>& given, std::size_t block_size,
                                          const SubnodeIdSource& new_subnode) {
  // The values in id order, without copying them.
  std::vector<const PropertyInput*> props;
  props.reserve(given.size());
  for (const PropertyInput& p : given) props.push_back(&p);
  std::sort(props.begin(), props.end(),
            [](const PropertyInput* a, const PropertyInput* b) { return PropIdOf(a->tag) < PropIdOf(b->tag); });
  EncodedNode out;
  HeapWriter heap(kHeapClientProperties, block_size);
  std::vector<BthRecord> records;
  records.reserve(props.size());
  for (std::size_t i = 0; i < props.size(); ++i) {
    const PropertyInput& p = *props[i];
    const std::uint16_t type = PropTypeOf(p.tag);
    // Ids are compared, not whole tags, so the same id with two different types is also refused.
    // The sort made equal ids neighbours.
    if (i > 0 && PropIdOf(props[i - 1]->tag) == PropIdOf(p.tag)) {
      return Status(Code::kInvalidArgument, "property " + HexNumber(PropIdOf(p.tag)) + " is given twice");
    }
    if (!IsKnownType(type)) {
      return Status(Code::kInvalidArgument, "property " + HexNumber(p.tag) + " has an unknown type");
    }
    const std::size_t fixed = IsMultiValued(type) ? 0 : FixedSizeOf(type);
    // This also guards the inline case below, which reads exactly `fixed` bytes of the value.
    if (fixed != 0 && p.value.size() != fixed) {
      return Status(Code::kInvalidArgument, "property " + HexNumber(p.tag) + " has " + std::to_string(p.value.size()) +
                                                " bytes, its type takes " + std::to_string(fixed));
    }
    std::uint32_t hnid = 0;
    if (fixed != 0 && fixed <= 4) {
      // Reverses what PropertyContext::Load does: the bytes 78 56 34 12 become 0x12345678, and
      // shorter values leave the upper bytes zero.
      for (std::size_t b = 0; b < fixed; ++b) hnid |= static_cast<std::uint32_t>(p.value[b]) << (8 * b);
    } else if (p.value.size() <= kMaxHeapItem) {
      PST_ASSIGN_OR_RETURN(hnid, heap.Allocate(p.value));
    } else {
      // The id goes into the record as the hnid, so its low five bits must not all be 0, or
      // LoadHnidValue would take it for a heap item.
      PST_ASSIGN_OR_RETURN(hnid, new_subnode());
      out.subnodes.push_back(EncodedSubnode{hnid, SplitIntoBlocks(p.value, block_size)});
    }
    // The first 2 bytes are the key and the next 6 the entry, in the order PcRecord::DecodeFrom
    // reads them.
    BthRecord record;
    PutU16(record, PropIdOf(p.tag));
    PutU16(record, type);
    PutU32(record, hnid);
    records.push_back(std::move(record));
  }
  // The tree can only be written once every value has its hid. The root must be set before Encode,
  // which copies it into the heap header.
  PST_ASSIGN_OR_RETURN(const Hid root, WriteBTree(heap, PcRecord::kKeySize, PcRecord::kEntrySize, records));
  heap.SetRoot(root);
  out.blocks = heap.Encode();
  return out;
}

}  // namespace pst
