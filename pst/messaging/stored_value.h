// Property values as callers give them and as a file stores them. Callers give text (PT_UNICODE,
// PT_STRING8 and their multi-valued forms) as UTF-8; a Unicode file stores it as PT_UNICODE
// UTF-16LE (PT_STRING8 stays PT_STRING8, in windows-1252), an 8-bit file as PT_STRING8 in
// windows-1252 (PT_UNICODE becomes PT_STRING8). Every other value is given as stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pst/ltp/property_context_writer.h"
#include "pst/ltp/property_value.h"
#include "pst/ndb/node_database.h"
#include "pst/status.h"

namespace pst {

// The tag a file of `format` stores a property given with `tag` under (text types adjusted).
PropTag StoredTag(PropTag tag, Format format);

// `given` in the file's stored form. kInvalidArgument when a multi-valued text value is not a
// well-formed multi-value.
Result<PropertyInput> ToStored(const PropertyInput& given, Format format);

// A stored value back in the callers' form (text as UTF-8, tag unchanged).
Result<PropertyInput> FromStored(const PropertyValue& stored, std::uint32_t code_page = 1252);

// Convenience constructors of given values.
PropertyInput TextProp(PropTag tag, const std::string& utf8);
PropertyInput Int32Prop(PropTag tag, std::int32_t value);
PropertyInput BoolProp(PropTag tag, bool value);
PropertyInput Int64Prop(PropTag tag, std::int64_t value);  // also PT_SYSTIME
PropertyInput BinaryProp(PropTag tag, Bytes value);

}  // namespace pst
