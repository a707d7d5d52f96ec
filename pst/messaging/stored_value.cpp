#include "pst/messaging/stored_value.h"

#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/text.h"
#include "pst/ltp/write_le.h"

namespace pst {
namespace {

bool IsText(std::uint16_t base) { return base == prop_type::kUnicode || base == prop_type::kString8; }

Bytes EncodeText(std::uint16_t stored_base, const Bytes& utf8) {
  const std::string_view text(reinterpret_cast<const char*>(utf8.data()), utf8.size());
  return stored_base == prop_type::kUnicode ? Utf8ToUtf16Le(text) : Utf8ToWindows1252(text);
}

Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

PropTag StoredTag(PropTag tag, Format format) {
  const std::uint16_t type = PropTypeOf(tag);
  if (format == Format::kAnsi && BaseType(type) == prop_type::kUnicode) {
    return MakeTag(PropIdOf(tag), static_cast<std::uint16_t>((type & prop_type::kMultiValued) | prop_type::kString8));
  }
  return tag;
}

Result<PropertyInput> ToStored(const PropertyInput& given, Format format) {
  const std::uint16_t type = PropTypeOf(given.tag);
  const PropTag tag = StoredTag(given.tag, format);
  const std::uint16_t stored_base = BaseType(PropTypeOf(tag));
  if (!IsText(BaseType(type))) return PropertyInput{tag, given.value};
  if (!IsMultiValued(type)) return PropertyInput{tag, EncodeText(stored_base, given.value)};
  PST_ASSIGN_OR_RETURN(const std::vector<Bytes> pieces, PropertyValue(given.tag, given.value).MultiValues());
  std::vector<Bytes> stored;
  stored.reserve(pieces.size());
  for (const Bytes& p : pieces) stored.push_back(EncodeText(stored_base, p));
  return PropertyInput{tag, EncodeMultiValue(stored_base, stored)};
}

Result<PropertyInput> FromStored(const PropertyValue& stored, std::uint32_t code_page) {
  const std::uint16_t type = stored.type();
  PST_ASSIGN_OR_RETURN(Bytes bytes, stored.ReadAll());
  if (!IsText(BaseType(type))) return PropertyInput{stored.tag(), std::move(bytes)};
  if (!IsMultiValued(type)) return PropertyInput{stored.tag(), AsBytes(TextToUtf8(type, bytes, code_page))};
  PST_ASSIGN_OR_RETURN(const std::vector<Bytes> pieces, stored.MultiValues());
  std::vector<Bytes> utf8;
  for (const Bytes& p : pieces) utf8.push_back(AsBytes(TextToUtf8(BaseType(type), p, code_page)));
  return PropertyInput{stored.tag(), EncodeMultiValue(BaseType(type), utf8)};
}

PropertyInput TextProp(PropTag tag, const std::string& utf8) { return PropertyInput{tag, AsBytes(utf8)}; }

PropertyInput Int32Prop(PropTag tag, std::int32_t value) {
  Bytes b;
  PutU32(b, static_cast<std::uint32_t>(value));
  return PropertyInput{tag, std::move(b)};
}

PropertyInput BoolProp(PropTag tag, bool value) { return PropertyInput{tag, Bytes{static_cast<std::uint8_t>(value)}}; }

PropertyInput Int64Prop(PropTag tag, std::int64_t value) {
  Bytes b;
  PutU64(b, static_cast<std::uint64_t>(value));
  return PropertyInput{tag, std::move(b)};
}

PropertyInput BinaryProp(PropTag tag, Bytes value) { return PropertyInput{tag, std::move(value)}; }

}  // namespace pst
