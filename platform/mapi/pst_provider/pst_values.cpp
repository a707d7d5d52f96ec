#include "platform/mapi/pst_provider/pst_values.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <variant>

#include "pst/ltp/text.h"

namespace mapi::pst_provider {
namespace {

std::u16string Utf16FromBytes(const pst::Bytes& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

std::uint64_t LittleEndian(const pst::Bytes& bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size && i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

std::int64_t SignedOf(const pst::Bytes& bytes, std::uint16_t baseType) {
  const std::uint64_t raw = LittleEndian(bytes, bytes.size());
  switch (baseType) {
    case PT_I2:
      return static_cast<std::int16_t>(raw);
    case PT_LONG:
    case PT_ERROR:
      return static_cast<std::int32_t>(raw);
    case PT_BOOLEAN:
      return (raw & 0xFF) != 0 ? 1 : 0;
    default:
      return static_cast<std::int64_t>(raw);
  }
}

double DoubleOf(const pst::Bytes& bytes, std::uint16_t baseType) {
  if (baseType == PT_R4 && bytes.size() >= 4) {
    float f = 0;
    std::memcpy(&f, bytes.data(), 4);
    return f;
  }
  double d = 0;
  if (bytes.size() >= 8) std::memcpy(&d, bytes.data(), 8);
  return d;
}

GUID GuidOf(const pst::Bytes& bytes) {
  GUID guid{};
  if (bytes.size() < 16) return guid;
  guid.Data1 = static_cast<DWORD>(LittleEndian(bytes, 4));
  guid.Data2 = static_cast<WORD>(bytes[4] | (bytes[5] << 8));
  guid.Data3 = static_cast<WORD>(bytes[6] | (bytes[7] << 8));
  std::memcpy(guid.Data4, bytes.data() + 8, 8);
  return guid;
}

// Size a fixed-size base type must have; 0 for variable sizes.
std::size_t ExpectedSize(std::uint16_t baseType) {
  switch (baseType) {
    case PT_I2:
      return 2;
    case PT_LONG:
    case PT_ERROR:
    case PT_R4:
      return 4;
    case PT_BOOLEAN:
      return 0;  // stored in 2 or 4 bytes, only the low byte matters
    case PT_DOUBLE:
    case PT_APPTIME:
    case PT_CURRENCY:
    case PT_I8:
    case PT_SYSTIME:
      return 8;
    case PT_CLSID:
      return 16;
    default:
      return 0;
  }
}

std::optional<PropValue> ScalarOf(ULONG tag, const pst::Bytes& bytes, std::uint32_t codePage) {
  const std::uint16_t type = static_cast<std::uint16_t>(PROP_TYPE(tag));
  const std::size_t expected = ExpectedSize(type);
  if (expected != 0 && bytes.size() < expected) return std::nullopt;
  switch (type) {
    case PT_I2:
    case PT_LONG:
    case PT_ERROR:
    case PT_BOOLEAN:
    case PT_CURRENCY:
    case PT_I8:
      if (type == PT_BOOLEAN && bytes.empty()) return std::nullopt;
      return PropValue::Make(tag, SignedOf(bytes, type));
    case PT_R4:
    case PT_DOUBLE:
    case PT_APPTIME:
      return PropValue::Make(tag, DoubleOf(bytes, type));
    case PT_SYSTIME:
      return PropValue::SysTime(tag, FileTimeFromTicks(LittleEndian(bytes, 8)));
    case PT_CLSID:
      return PropValue::Guid(tag, GuidOf(bytes));
    case PT_STRING8:
      return PropValue::String8(tag, pst::CodePageToUtf8(bytes, codePage));
    case PT_UNICODE:
      return PropValue::Unicode(tag, Utf16FromBytes(bytes));
    case PT_BINARY:
      return PropValue::Binary(tag, bytes);
    default:
      return std::nullopt;
  }
}

template <class T, class F>
std::vector<T> MapElements(const std::vector<pst::Bytes>& elements, F f) {
  std::vector<T> out;
  out.reserve(elements.size());
  for (const pst::Bytes& e : elements) out.push_back(f(e));
  return out;
}

std::optional<PropValue> MultiOf(ULONG tag, const std::vector<pst::Bytes>& elements, std::uint32_t codePage) {
  const std::uint16_t base = static_cast<std::uint16_t>(PROP_TYPE(tag) & ~MV_FLAG);
  const std::size_t expected = ExpectedSize(base);
  for (const pst::Bytes& e : elements) {
    if (expected != 0 && e.size() < expected) return std::nullopt;
  }
  switch (base) {
    case PT_I2:
    case PT_LONG:
    case PT_CURRENCY:
    case PT_I8:
      return PropValue::Make(tag, MapElements<std::int64_t>(elements, [base](const pst::Bytes& e) { return SignedOf(e, base); }));
    case PT_R4:
    case PT_DOUBLE:
    case PT_APPTIME:
      return PropValue::Make(tag, MapElements<double>(elements, [base](const pst::Bytes& e) { return DoubleOf(e, base); }));
    case PT_SYSTIME:
      return PropValue::Make(tag, MapElements<FILETIME>(elements, [](const pst::Bytes& e) { return FileTimeFromTicks(LittleEndian(e, 8)); }));
    case PT_CLSID:
      return PropValue::Make(tag, MapElements<GUID>(elements, GuidOf));
    case PT_STRING8:
      return PropValue::Make(tag, MapElements<std::string>(elements, [codePage](const pst::Bytes& e) { return pst::CodePageToUtf8(e, codePage); }));
    case PT_UNICODE:
      return PropValue::Make(tag, MapElements<std::u16string>(elements, Utf16FromBytes));
    case PT_BINARY:
      return PropValue::Make(tag, elements);
    default:
      return std::nullopt;
  }
}

}  // namespace

bool InSubnode(const pst::PcRecord& record) {
  const std::uint16_t base = pst::BaseType(record.type);
  const bool variable = pst::IsMultiValued(record.type) || base == PT_STRING8 || base == PT_UNICODE ||
                        base == PT_BINARY || base == PT_OBJECT;
  return variable && (record.value_hnid & 0x1F) != 0;
}


std::size_t SizeOf(const std::vector<pst::PropertyInput>& inputs) {
  std::size_t size = 0;
  for (const pst::PropertyInput& input : inputs) size += input.value.size();
  return size;
}

FILETIME FileTimeFromTicks(std::uint64_t ticks) {
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

std::optional<PropValue> ToMapiValue(const pst::PropertyValue& value, std::uint32_t codePage) {
  const ULONG tag = value.tag();
  const ULONG type = PROP_TYPE(tag);
  if (type == PT_OBJECT || !pst::IsKnownType(static_cast<std::uint16_t>(type))) return std::nullopt;
  if (MVI_PROP(tag)) {
    auto elements = value.MultiValues();
    if (!elements.ok()) return std::nullopt;
    auto out = MultiOf(tag, elements.value(), codePage);
    if (out && out->IsError()) return std::nullopt;
    return out;
  }
  auto bytes = value.ReadAll();
  if (!bytes.ok()) return std::nullopt;
  auto out = ScalarOf(tag, bytes.value(), codePage);
  if (out && out->IsError() && type != PT_ERROR) return std::nullopt;
  return out;
}

std::vector<PropValue> ReadProperties(pst::PropertyContext& pc, std::uint32_t codePage, ValueSizes sizes) {
  std::vector<PropValue> props;
  props.reserve(pc.records().size());
  for (const pst::PcRecord& record : pc.records()) {
    if (sizes == ValueSizes::kSmallOnly && InSubnode(record)) continue;
    if (record.type == PT_OBJECT) continue;
    auto value = pc.Load(record);
    if (!value.ok()) continue;
    if (auto converted = ToMapiValue(value.value(), codePage)) props.push_back(std::move(*converted));
  }
  return props;
}

std::vector<PropValue> ReadPropertiesLeavingBinaries(pst::PropertyContext& pc, std::uint32_t codePage,
                                                     std::vector<ULONG>* leftInFile) {
  std::vector<PropValue> props;
  props.reserve(pc.records().size());
  for (const pst::PcRecord& record : pc.records()) {
    if (record.type == PT_OBJECT) continue;
    if (record.type == PT_BINARY && InSubnode(record)) {
      leftInFile->push_back(record.tag());
      continue;
    }
    auto value = pc.Load(record);
    if (!value.ok()) continue;
    if (auto converted = ToMapiValue(value.value(), codePage)) props.push_back(std::move(*converted));
  }
  return props;
}

std::vector<PropValue> ReadPropertiesOf(pst::PropertyContext& pc, std::uint32_t codePage,
                                        const std::vector<ULONG>& tags) {
  std::vector<PropValue> props;
  for (const pst::PcRecord& record : pc.records()) {
    if (std::find(tags.begin(), tags.end(), record.tag()) == tags.end()) continue;
    auto value = pc.Load(record);
    if (!value.ok()) continue;
    if (auto converted = ToMapiValue(value.value(), codePage)) props.push_back(std::move(*converted));
  }
  return props;
}

namespace {

pst::Bytes LittleEndianBytes(std::uint64_t value, std::size_t size) {
  pst::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

pst::Bytes TextBytes(const std::string& text) { return pst::Bytes(text.begin(), text.end()); }

// One element of base type in stored form (text as UTF-8); empty optional when data does not fit.
template <class T>
std::optional<pst::Bytes> ElementBytes(std::uint16_t base, const T& element) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return LittleEndianBytes(static_cast<std::uint64_t>(element), std::max<std::size_t>(pst::FixedSizeOf(base), 1));
  } else if constexpr (std::is_same_v<T, double>) {
    if (base == PT_R4) {
      const float f = static_cast<float>(element);
      std::uint32_t bits = 0;
      std::memcpy(&bits, &f, 4);
      return LittleEndianBytes(bits, 4);
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &element, 8);
    return LittleEndianBytes(bits, 8);
  } else if constexpr (std::is_same_v<T, FILETIME>) {
    return LittleEndianBytes((std::uint64_t{element.dwHighDateTime} << 32) | element.dwLowDateTime, 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return TextBytes(element);
  } else if constexpr (std::is_same_v<T, std::u16string>) {
    return TextBytes(Utf16ToUtf8(element));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return pst::Bytes(element.begin(), element.end());
  } else if constexpr (std::is_same_v<T, GUID>) {
    pst::Bytes out = LittleEndianBytes(element.Data1, 4);
    const pst::Bytes d2 = LittleEndianBytes(element.Data2, 2);
    const pst::Bytes d3 = LittleEndianBytes(element.Data3, 2);
    out.insert(out.end(), d2.begin(), d2.end());
    out.insert(out.end(), d3.begin(), d3.end());
    out.insert(out.end(), element.Data4, element.Data4 + 8);
    return out;
  } else {
    (void)base;
    (void)element;
    return std::nullopt;
  }
}

}  // namespace

std::optional<pst::PropertyInput> ToPropertyInput(const PropValue& value) {
  const ULONG type = value.Type();
  if (type == PT_ERROR || type == PT_NULL || type == PT_OBJECT || type == PT_UNSPECIFIED) return std::nullopt;
  const std::uint16_t base = static_cast<std::uint16_t>(type & ~MV_FLAG);
  return std::visit(
      [&](const auto& data) -> std::optional<pst::PropertyInput> {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string> &&
                             !std::is_same_v<T, std::u16string> && !std::is_same_v<T, Bytes>) {
          std::vector<pst::Bytes> elements;
          for (const auto& element : data) {
            auto bytes = ElementBytes(base, element);
            if (!bytes) return std::nullopt;
            elements.push_back(std::move(*bytes));
          }
          return pst::PropertyInput{value.Tag(), pst::EncodeMultiValue(base, elements)};
        } else {
          auto bytes = ElementBytes(base, data);
          if (!bytes) return std::nullopt;
          return pst::PropertyInput{value.Tag(), std::move(*bytes)};
        }
      },
      value.Value());
}

std::optional<pst::PropertyInput> ToPropertyInput(const SPropValue& value) {
  if (PROP_TYPE(value.ulPropTag) == PT_BINARY) {
    const SBinary& bin = value.Value.bin;
    if (bin.lpb == nullptr || bin.cb == 0) return pst::PropertyInput{value.ulPropTag, {}};
    return pst::PropertyInput{value.ulPropTag, pst::Bytes(bin.lpb, bin.lpb + bin.cb)};
  }
  return ToPropertyInput(PropValue::FromSPropValue(value));
}

void PutProp(std::vector<PropValue>& props, PropValue value) {
  for (PropValue& existing : props) {
    if (existing.Id() == value.Id()) {
      existing = std::move(value);
      return;
    }
  }
  props.push_back(std::move(value));
}

}  // namespace mapi::pst_provider
