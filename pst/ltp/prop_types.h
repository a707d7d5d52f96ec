// Property types and tags. A property tag is (id << 16) | type; the type says how the value is
// stored and how large a fixed-size value is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pst {

using PropTag = std::uint32_t;

// Property type codes, as MAPI numbers them.
namespace prop_type {
inline constexpr std::uint16_t kUnspecified = 0x0000;
inline constexpr std::uint16_t kNull = 0x0001;
inline constexpr std::uint16_t kInt16 = 0x0002;      // PT_I2
inline constexpr std::uint16_t kInt32 = 0x0003;      // PT_LONG
inline constexpr std::uint16_t kFloat = 0x0004;      // PT_FLOAT
inline constexpr std::uint16_t kDouble = 0x0005;     // PT_DOUBLE
inline constexpr std::uint16_t kCurrency = 0x0006;   // PT_CURRENCY
inline constexpr std::uint16_t kAppTime = 0x0007;    // PT_APPTIME
inline constexpr std::uint16_t kError = 0x000A;      // PT_ERROR
inline constexpr std::uint16_t kBoolean = 0x000B;    // PT_BOOLEAN
inline constexpr std::uint16_t kObject = 0x000D;     // PT_OBJECT
inline constexpr std::uint16_t kInt64 = 0x0014;      // PT_I8
inline constexpr std::uint16_t kString8 = 0x001E;    // PT_STRING8: 8-bit text in a code page
inline constexpr std::uint16_t kUnicode = 0x001F;    // PT_UNICODE: UTF-16LE text
inline constexpr std::uint16_t kSysTime = 0x0040;    // PT_SYSTIME: FILETIME
inline constexpr std::uint16_t kGuid = 0x0048;       // PT_CLSID
inline constexpr std::uint16_t kServerId = 0x00FB;
inline constexpr std::uint16_t kRestriction = 0x00FD;
inline constexpr std::uint16_t kRuleAction = 0x00FE;
inline constexpr std::uint16_t kBinary = 0x0102;     // PT_BINARY
inline constexpr std::uint16_t kMultiValued = 0x1000;  // MV_FLAG, or-ed with a base type
}  // namespace prop_type

inline constexpr PropTag MakeTag(std::uint16_t id, std::uint16_t type) {
  return (static_cast<PropTag>(id) << 16) | type;
}
inline constexpr std::uint16_t PropIdOf(PropTag tag) { return static_cast<std::uint16_t>(tag >> 16); }
inline constexpr std::uint16_t PropTypeOf(PropTag tag) { return static_cast<std::uint16_t>(tag & 0xFFFF); }
inline constexpr bool IsMultiValued(std::uint16_t type) { return (type & prop_type::kMultiValued) != 0; }
inline constexpr std::uint16_t BaseType(std::uint16_t type) {
  return static_cast<std::uint16_t>(type & ~prop_type::kMultiValued);
}

// Size in bytes of one value of a fixed-size base type; 0 for variable-size types (strings,
// binaries, objects, server ids, restrictions, rule actions) and for unknown types.
std::size_t FixedSizeOf(std::uint16_t base_type);

// True for the types this library knows (fixed, variable, and their multi-valued forms).
bool IsKnownType(std::uint16_t type);

// "PT_UNICODE", "PT_MV_LONG", ...; "0x1234" for an unknown type.
std::string TypeName(std::uint16_t type);

// The type with that name (as TypeName writes it); 0xFFFF when unknown.
std::uint16_t TypeFromName(const std::string& name);

}  // namespace pst
