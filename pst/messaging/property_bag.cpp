/*
 * Reads single properties by id, either from a property context or from the values of a table row,
 * and turns every failure into nullopt. Both groups of functions find the value first and then
 * share the Text and Int32 conversions, so an absent property, a failed read and an unfitting type
 * look the same to the caller.
 */
#include "pst/messaging/property_bag.h"

namespace pst {
namespace {

std::optional<std::string> Text(const PropertyValue& v, std::uint32_t code_page) {
  auto text = v.AsUtf8(code_page);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

std::optional<std::int32_t> Int32(const PropertyValue& v) {
  auto n = v.AsInt32();
  if (!n.ok()) return std::nullopt;
  return *n;
}

}  // namespace

std::optional<std::string> TextOf(PropertyContext& pc, std::uint16_t id, std::uint32_t code_page) {
  auto v = pc.Get(id);
  if (!v.ok()) return std::nullopt;
  return Text(*v, code_page);
}

std::optional<std::int32_t> Int32Of(PropertyContext& pc, std::uint16_t id) {
  auto v = pc.Get(id);
  if (!v.ok()) return std::nullopt;
  return Int32(*v);
}

std::optional<Bytes> BinaryOf(PropertyContext& pc, std::uint16_t id) {
  auto v = pc.Get(id);
  if (!v.ok() || v->type() != prop_type::kBinary) return std::nullopt;
  auto all = v->ReadAll();
  if (!all.ok()) return std::nullopt;
  return std::move(all).value();
}

// Returns a pointer into `values`, good only while the vector stays unchanged. The first match is
// taken if an id occurs twice.
const PropertyValue* FindValue(const std::vector<PropertyValue>& values, std::uint16_t id) {
  for (const auto& v : values) {
    if (v.id() == id) return &v;
  }
  return nullptr;
}

std::optional<std::string> TextOf(const std::vector<PropertyValue>& values, std::uint16_t id, std::uint32_t code_page) {
  const PropertyValue* v = FindValue(values, id);
  return v ? Text(*v, code_page) : std::nullopt;
}

std::optional<std::int32_t> Int32Of(const std::vector<PropertyValue>& values, std::uint16_t id) {
  const PropertyValue* v = FindValue(values, id);
  return v ? Int32(*v) : std::nullopt;
}

}  // namespace pst
