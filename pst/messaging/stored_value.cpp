/*
 * Converts property values between the callers' form and the form a file stores. ToStored first
 * settles the tag with StoredTag, then passes text through EncodeText, piece by piece when it is
 * multi-valued, while other values keep their bytes. FromStored goes the other way and hands text
 * back as UTF-8. The small constructors at the end only build PropertyInput values, and no
 * conversion happens until ToStored sees them.
 */
#include "pst/messaging/stored_value.h"

#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/text.h"
#include "pst/ltp/write_le.h"

namespace pst {
namespace {

bool IsText(std::uint16_t base) { return base == prop_type::kUnicode || base == prop_type::kString8; }

Bytes FromUtf8(std::uint16_t stored_base, std::string_view text) {
  return stored_base == prop_type::kUnicode ? Utf8ToUtf16Le(text) : Utf8ToWindows1252(text);
}

// UTF-16LE without a trailing odd byte and trailing NUL characters.
Bytes TrimmedUtf16(const Bytes& bytes) {
  // Clearing the lowest bit drops an odd last byte, so the loop works on whole characters. The
  // bytes 41 00 00 00 00 are cut to four and then to 41 00; the zero high byte of the letter stays
  // because both bytes of a pair must be zero.
  std::size_t size = bytes.size() & ~std::size_t{1};
  while (size >= 2 && bytes[size - 1] == 0 && bytes[size - 2] == 0) size -= 2;
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

Bytes Trimmed8Bit(const Bytes& bytes) {
  std::size_t size = bytes.size();
  while (size > 0 && bytes[size - 1] == 0) --size;
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// One text value (`given_base` is its type as given) in the stored form of `stored_base`.
Bytes EncodeText(std::uint16_t stored_base, std::uint16_t given_base, const PropertyInput& form, const Bytes& value) {
  // The text form is tested before the type, so a value marked kUtf8 is read as UTF-8 even when
  // its tag says PT_STRING8.
  if (form.text_form == TextForm::kUtf8) {
    return FromUtf8(stored_base, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  if (given_base == prop_type::kUnicode) {
    if (stored_base == prop_type::kUnicode) return TrimmedUtf16(value);
    return Utf8ToWindows1252(Utf16LeToUtf8(value));
  }
  // 8-bit text: kept unless it is UTF-8 (a text of another code page is read as windows-1252).
  if (form.code_page == kCodePageUtf8) return FromUtf8(stored_base, CodePageToUtf8(value, kCodePageUtf8));
  // UTF-8 was handled above, so bytes of another code page are kept here without looking at which
  // page it is.
  if (stored_base == prop_type::kString8) return Trimmed8Bit(value);
  return FromUtf8(stored_base, CodePageToUtf8(value, form.code_page));
}

// Marks text as already stored. Left in the default UTF-8 form, a second ToStored would read
// UTF-16LE bytes as UTF-8 and garble them.
PropertyInput StoredInput(PropTag tag, Bytes value) {
  return PropertyInput{tag, std::move(value), TextForm::kStored, kCodePageWindows1252};
}

Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

PropTag StoredTag(PropTag tag, Format format) {
  const std::uint16_t type = PropTypeOf(tag);
  if (format == Format::kAnsi && BaseType(type) == prop_type::kUnicode) {
    // The property id and the multi-valued flag survive and only the base type changes: 0x3001001F
    // becomes 0x3001001E.
    return MakeTag(PropIdOf(tag), static_cast<std::uint16_t>((type & prop_type::kMultiValued) | prop_type::kString8));
  }
  return tag;
}

Result<PropertyInput> ToStored(const PropertyInput& given, Format format) {
  const std::uint16_t type = PropTypeOf(given.tag);
  const PropTag tag = StoredTag(given.tag, format);
  const std::uint16_t stored_base = BaseType(PropTypeOf(tag));
  const std::uint16_t given_base = BaseType(type);
  if (!IsText(given_base)) return PropertyInput{tag, given.value};
  if (!IsMultiValued(type)) return StoredInput(tag, EncodeText(stored_base, given_base, given, given.value));
  // The value is split by the type it was given with, since its bytes still have that layout. The
  // pieces are joined again under the stored type because encoding can change their lengths.
  auto pieces = PropertyValue(given.tag, given.value).MultiValues();
  if (!pieces.ok()) {
    return Status(Code::kInvalidArgument, "property " + HexNumber(given.tag) + ": " + pieces.status().message());
  }
  std::vector<Bytes> stored;
  stored.reserve(pieces->size());
  for (const Bytes& p : *pieces) stored.push_back(EncodeText(stored_base, given_base, given, p));
  return StoredInput(tag, EncodeMultiValue(stored_base, stored));
}

Result<PropertyInput> ToStored(PropertyInput&& given, Format format) {
  if (IsText(BaseType(PropTypeOf(given.tag)))) return ToStored(static_cast<const PropertyInput&>(given), format);
  // Only the bytes are moved. Text takes the copying overload above, as its encoding builds a new
  // buffer anyway.
  return PropertyInput{StoredTag(given.tag, format), std::move(given.value)};
}

Result<PropertyInput> FromStored(const PropertyValue& stored, std::uint32_t code_page) {
  const std::uint16_t type = stored.type();
  PST_ASSIGN_OR_RETURN(Bytes bytes, stored.ReadAll());
  if (!IsText(BaseType(type))) return PropertyInput{stored.tag(), std::move(bytes)};
  if (!IsMultiValued(type)) return PropertyInput{stored.tag(), AsBytes(TextToUtf8(type, bytes, code_page))};
  PST_ASSIGN_OR_RETURN(const std::vector<Bytes> pieces, stored.MultiValues());
  std::vector<Bytes> utf8;
  for (const Bytes& p : pieces) utf8.push_back(AsBytes(TextToUtf8(BaseType(type), p, code_page)));
  // The pieces are UTF-8 although the tag may still say Unicode; ToStored accepts that form, so
  // the result can be given back to it.
  return PropertyInput{stored.tag(), EncodeMultiValue(BaseType(type), utf8)};
}

PropertyInput TextProp(PropTag tag, const std::string& utf8) { return PropertyInput{tag, AsBytes(utf8)}; }

PropertyInput StoredTextProp(PropTag tag, Bytes stored, std::uint32_t code_page) {
  return PropertyInput{tag, std::move(stored), TextForm::kStored, code_page};
}

// Stored as four little-endian bytes; a negative number keeps its two's complement bits, so -1
// gives FF FF FF FF.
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
