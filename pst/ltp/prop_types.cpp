/*
 * Answers questions about property types from constant tables: value size, validity and name.
 * Lookups by code strip the multi-value flag where needed and index an array built at compile
 * time, while lookups by name scan the entries. TypeName and TypeFromName are meant to mirror each
 * other, so a change to one name form needs the other changed too.
 */
#include "pst/ltp/prop_types.h"

#include <array>
#include <cstdio>
#include <utility>

namespace pst {
namespace {

// A fixed_size of 0 marks a type without a fixed size. Names must start with "PT_", since TypeName
// cuts off three characters to build the multi-valued form.
struct TypeInfo {
  std::uint16_t type;
  std::size_t fixed_size;
  bool multi_ok;  // has a multi-valued form
  const char* name;
};

// The array size must match the list: surplus entries would have type 0 and a null name, and would
// displace PT_UNSPECIFIED in the index.
constexpr std::array<TypeInfo, 19> kTypes{{
    {prop_type::kUnspecified, 0, false, "PT_UNSPECIFIED"},
    {prop_type::kNull, 0, false, "PT_NULL"},
    {prop_type::kInt16, 2, true, "PT_I2"},
    {prop_type::kInt32, 4, true, "PT_LONG"},
    {prop_type::kFloat, 4, true, "PT_FLOAT"},
    {prop_type::kDouble, 8, true, "PT_DOUBLE"},
    {prop_type::kCurrency, 8, true, "PT_CURRENCY"},
    {prop_type::kAppTime, 8, true, "PT_APPTIME"},
    {prop_type::kError, 4, false, "PT_ERROR"},
    {prop_type::kBoolean, 1, false, "PT_BOOLEAN"},
    {prop_type::kObject, 0, false, "PT_OBJECT"},
    {prop_type::kInt64, 8, true, "PT_I8"},
    {prop_type::kString8, 0, true, "PT_STRING8"},
    {prop_type::kUnicode, 0, true, "PT_UNICODE"},
    {prop_type::kSysTime, 8, true, "PT_SYSTIME"},
    {prop_type::kGuid, 16, true, "PT_CLSID"},
    {prop_type::kServerId, 0, false, "PT_SVREID"},
    {prop_type::kRestriction, 0, false, "PT_SRESTRICTION"},
    {prop_type::kRuleAction, 0, false, "PT_ACTIONS"},
}};
constexpr TypeInfo kBinary{prop_type::kBinary, 0, true, "PT_BINARY"};

// Every known base type is below kBinary + 1: the entry of each is found by indexing, since
// readers ask for it for every cell they read.
constexpr std::size_t kIndexed = prop_type::kBinary + 1;

// This runs at compile time, so an entry whose code is beyond the index fails to compile. Unfilled
// slots stay null and mean an unknown type.
constexpr std::array<const TypeInfo*, kIndexed> MakeIndex() {
  std::array<const TypeInfo*, kIndexed> index{};
  for (const auto& t : kTypes) index[t.type] = &t;
  index[kBinary.type] = &kBinary;
  return index;
}
constexpr std::array<const TypeInfo*, kIndexed> kIndex = MakeIndex();

// Expects a code without the multi-value flag; a flagged one such as 0x101F is past the index and
// yields null.
const TypeInfo* Find(std::uint16_t base) { return base < kIndexed ? kIndex[base] : nullptr; }

}  // namespace

std::size_t FixedSizeOf(std::uint16_t base_type) {
  const TypeInfo* info = Find(base_type);
  return info ? info->fixed_size : 0;
}

bool IsKnownType(std::uint16_t type) {
  const TypeInfo* info = Find(BaseType(type));
  if (!info) return false;
  // The flag alone is not enough: 0x101F is known, but 0x100B is not, because PT_BOOLEAN has no
  // multi-valued form.
  return !IsMultiValued(type) || info->multi_ok;
}

std::string TypeName(std::uint16_t type) {
  if (IsKnownType(type)) {
    std::string base = Find(BaseType(type))->name;
    if (!IsMultiValued(type)) return base;
    // For 0x1003 the base name PT_LONG loses its first three characters and becomes PT_MV_LONG.
    return "PT_MV_" + base.substr(3);
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", type);
  return buf;
}

std::uint16_t TypeFromName(const std::string& name) {
  bool multi = false;
  std::string base = name;
  if (base.rfind("PT_MV_", 0) == 0) {
    multi = true;
    base = "PT_" + base.substr(6);
  }
  const TypeInfo* found = nullptr;
  if (base == kBinary.name) found = &kBinary;
  for (const auto& t : kTypes) {
    if (base == t.name) found = &t;
  }
  if (found && (!multi || found->multi_ok)) {
    return static_cast<std::uint16_t>(found->type | (multi ? prop_type::kMultiValued : 0));
  }
  // Accepts the hex form TypeName writes for unknown types, so "0x1234" comes back as 0x1234.
  if (name.size() == 6 && name.rfind("0x", 0) == 0) {
    unsigned value = 0;
    if (std::sscanf(name.c_str() + 2, "%4x", &value) == 1) return static_cast<std::uint16_t>(value);
  }
  return 0xFFFF;
}

}  // namespace pst
