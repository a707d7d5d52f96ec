// Property values as callers give them and as a file stores them. Callers give text (PT_UNICODE,
// PT_STRING8 and their multi-valued forms) as UTF-8 by default; a Unicode file stores it as
// PT_UNICODE UTF-16LE (PT_STRING8 stays PT_STRING8, in windows-1252), an 8-bit file as
// PT_STRING8 in windows-1252 (PT_UNICODE becomes PT_STRING8). Every other value is given as
// stored.
//
// Text may also be given in stored form (PropertyInput::text_form == TextForm::kStored, see
// StoredTextProp): PT_UNICODE as UTF-16LE, PT_STRING8 as 8-bit text in PropertyInput::code_page.
// A value already in the file's form is kept byte for byte (only trailing NULs are dropped, as
// they are from UTF-8 text), so copying text between two files of the same format converts
// nothing: UTF-16LE into a Unicode file, and 8-bit text of any code page but 65001 (UTF-8) into
// either format (this system reads every other code page as windows-1252). Otherwise the text is
// converted: UTF-16LE to windows-1252 for an 8-bit file, UTF-8 (code page 65001) to
// windows-1252. Malformed UTF-16LE given for a Unicode file is stored as given.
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

// `given` in the file's stored form (its text_form becomes kStored, code page 1252, so that
// converting the result again changes nothing). kInvalidArgument when a multi-valued text value
// is not a well-formed multi-value.
Result<PropertyInput> ToStored(const PropertyInput& given, Format format);
// The same, taking the value: one that needs no conversion (every type but text) is moved, not
// copied, so that a large binary value is in memory once.
Result<PropertyInput> ToStored(PropertyInput&& given, Format format);

// A stored value back in the callers' form (text as UTF-8, tag unchanged).
Result<PropertyInput> FromStored(const PropertyValue& stored, std::uint32_t code_page = 1252);

// Convenience constructors of given values.
PropertyInput TextProp(PropTag tag, const std::string& utf8);
// Text in stored form: UTF-16LE for PT_UNICODE (and PT_MV_UNICODE, as its stored multi-value),
// 8-bit text in `code_page` for PT_STRING8 (and PT_MV_STRING8).
PropertyInput StoredTextProp(PropTag tag, Bytes stored, std::uint32_t code_page = 1252);
PropertyInput Int32Prop(PropTag tag, std::int32_t value);
PropertyInput BoolProp(PropTag tag, bool value);
PropertyInput Int64Prop(PropTag tag, std::int64_t value);  // also PT_SYSTIME
PropertyInput BinaryProp(PropTag tag, Bytes value);

}  // namespace pst
