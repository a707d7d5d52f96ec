// Property values of the PST library as MAPI values: the conversion of one stored value, and
// the reading of a whole property context (the properties of a store, folder, message or
// attachment) into mapi::PropValue form.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/mapi/prop_value.h"
#include "pst/ltp/property_context.h"
#include "pst/ltp/property_context_writer.h"
#include "pst/ltp/property_value.h"

namespace mapi::pst_provider {

// The MAPI form of a stored value. 8-bit text is decoded from codePage to UTF-8 (the 8-bit
// form of this platform), Unicode text kept as UTF-16. nullopt for values MAPI cannot carry
// (PT_OBJECT, unknown types) and for values that fail to decode.
std::optional<PropValue> ToMapiValue(const pst::PropertyValue& value, std::uint32_t codePage);

// Which values ReadProperties leaves out.
enum class ValueSizes {
  kAll,          // every value
  kSmallOnly,    // only values kept in the object's own heap (not in subnodes): for table rows
};

// A variable-size value kept in a subnode rather than in the object's heap: the low five bits
// of its HNID are a node type instead of 0 (a heap identifier).
bool InSubnode(const pst::PcRecord& record);

// The properties of a property context, in id order. Values that fail to read are left out.
std::vector<PropValue> ReadProperties(pst::PropertyContext& pc, std::uint32_t codePage,
                                      ValueSizes sizes = ValueSizes::kAll);
// The same (every value), except the binary values kept in subnodes: they stay in the file and
// their tags are added to *leftInFile.
std::vector<PropValue> ReadPropertiesLeavingBinaries(pst::PropertyContext& pc, std::uint32_t codePage,
                                                     std::vector<ULONG>* leftInFile);
// The values of pc whose tags are in `tags` (as stored), in id order.
std::vector<PropValue> ReadPropertiesOf(pst::PropertyContext& pc, std::uint32_t codePage,
                                        const std::vector<ULONG>& tags);

// The PST writer's form of a MAPI value (text as UTF-8, other values in their stored
// little-endian form); nullopt for types a file cannot store (PT_ERROR, PT_NULL, PT_OBJECT).
std::optional<pst::PropertyInput> ToPropertyInput(const PropValue& value);
// The same from a MAPI value; a binary value is copied once, straight from the caller's bytes.
std::optional<pst::PropertyInput> ToPropertyInput(const SPropValue& value);

// The bytes of the values of inputs (what a change writes, for the grouping of commits).
std::size_t SizeOf(const std::vector<pst::PropertyInput>& inputs);

// Replaces (or adds) the value of value's identifier in props.
void PutProp(std::vector<PropValue>& props, PropValue value);

// FILETIME from the 64-bit count of 100 ns ticks since 1601.
FILETIME FileTimeFromTicks(std::uint64_t ticks);

}  // namespace mapi::pst_provider
