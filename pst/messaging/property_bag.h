// Reading properties of a messaging object by id, whatever the text type it was stored with
// (PT_UNICODE in Unicode files, PT_STRING8 in 8-bit files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pst/ltp/property_context.h"
#include "pst/ltp/property_value.h"

namespace pst {

// A text property as UTF-8; nullopt when absent or not text.
std::optional<std::string> TextOf(PropertyContext& pc, std::uint16_t id, std::uint32_t code_page = 1252);
// A 32-bit integer or boolean property; nullopt when absent or of another type.
std::optional<std::int32_t> Int32Of(PropertyContext& pc, std::uint16_t id);
// A binary property; nullopt when absent.
std::optional<Bytes> BinaryOf(PropertyContext& pc, std::uint16_t id);

// The same over the values of a table row.
const PropertyValue* FindValue(const std::vector<PropertyValue>& values, std::uint16_t id);
std::optional<std::string> TextOf(const std::vector<PropertyValue>& values, std::uint16_t id,
                                  std::uint32_t code_page = 1252);
std::optional<std::int32_t> Int32Of(const std::vector<PropertyValue>& values, std::uint16_t id);

}  // namespace pst
