// Writing a property context: the properties of one object as a heap whose B-tree maps each
// property id to its type and value. Values of 4 bytes or less sit in the record; values up to
// 3580 bytes are heap items; larger ones are subnodes of the node (split into data blocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pst/ltp/encoded_node.h"
#include "pst/ltp/prop_types.h"
#include "pst/status.h"

namespace pst {

// How a text value (PT_UNICODE, PT_STRING8 and their multi-valued forms) is given to the
// messaging writer (pst/messaging/stored_value.h), which converts it to the file's form. The
// encoders here take every value as stored and ignore it.
enum class TextForm : std::uint8_t {
  kUtf8,    // text as UTF-8 (the default)
  kStored,  // PT_UNICODE as UTF-16LE, PT_STRING8 as 8-bit text in `code_page`
};

// One property to store: its tag and its value as stored (PT_UNICODE as UTF-16LE, PT_STRING8
// in the file's code page, multi-valued values in their stored form, see EncodeMultiValue).
struct PropertyInput {
  PropTag tag = 0;
  Bytes value;
  TextForm text_form = TextForm::kUtf8;
  std::uint32_t code_page = 1252;  // of a PT_STRING8 value given as TextForm::kStored
};

// Encodes `props` (any order; ids must be distinct) into a property context node. `block_size`
// is the format's largest data block. kInvalidArgument for duplicate ids, unknown types, or a
// fixed-size value of the wrong size.
Result<EncodedNode> EncodePropertyContext(const std::vector<PropertyInput>& props, std::size_t block_size,
                                          const SubnodeIdSource& new_subnode);

// The stored form of a multi-valued property of `base_type`: fixed-size values one after the
// other; variable-size values as a count, the offset of each value, then the values.
Bytes EncodeMultiValue(std::uint16_t base_type, const std::vector<Bytes>& values);

}  // namespace pst
