// A recipient of a message: one row of the message's recipient table (subnode 0x692).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pst/ltp/property_value.h"

namespace pst {

inline constexpr Nid kNidRecipientTable = 0x692;

// PR_RECIPIENT_TYPE values.
inline constexpr std::int32_t MAPI_TO = 1;
inline constexpr std::int32_t MAPI_CC = 2;
inline constexpr std::int32_t MAPI_BCC = 3;

struct Recipient {
  std::uint32_t row_id = 0;
  std::vector<PropertyValue> properties;  // the row's values, in column order

  std::string display_name(std::uint32_t code_page = 1252) const;
  std::string email_address(std::uint32_t code_page = 1252) const;
  std::int32_t recipient_type() const;  // MAPI_TO, MAPI_CC, MAPI_BCC (0 when absent)
};

}  // namespace pst
