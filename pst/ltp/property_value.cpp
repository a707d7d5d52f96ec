/*
 * Decodes the stored bytes of one property into integers, floating-point numbers, UTF-8 text or a
 * list of elements, as the type in its tag says. The bytes lie either in _data or behind _subnode,
 * and Read, ReadAll and TakeAll choose between the two by whether _subnode is set. The typed
 * accessors build on ReadAll: they test the type first, then fetch the bytes, and the fixed-size
 * ones fetch through Small, so that no decoder meets a value of the wrong length.
 */
#include "pst/ltp/property_value.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pst/ltp/le.h"
#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/text.h"

namespace pst {
namespace {

// Values larger than this are not loaded whole by the typed accessors (they are texts, binaries
// and multi-valued lists of a few megabytes at most in real files).
constexpr std::uint64_t kMaxWholeValue = 256u << 20;

// Gives kInvalidArgument rather than the corrupt status: asking for a type the tag does not have
// is the caller's mistake and says nothing about the stored data.
Status WrongType(PropTag tag, const char* wanted) {
  return Status(Code::kInvalidArgument, "property " + HexNumber(tag) + " is " + TypeName(PropTypeOf(tag)) + ", not " + wanted);
}

}  // namespace

// The size is taken from the member, as the parameter has been moved from by then. This relies on
// _data being declared before _size in the class.
PropertyValue::PropertyValue(PropTag tag, Bytes data) : _tag(tag), _data(std::move(data)), _size(_data.size()) {}

// The size is taken as given here; ReadAll compares it with what the subnode really yields.
PropertyValue::PropertyValue(PropTag tag, std::shared_ptr<Node> subnode, std::uint64_t size)
    : _tag(tag), _subnode(std::move(subnode)), _size(size) {}

Result<Bytes> PropertyValue::Read(std::uint64_t offset, std::size_t length) const {
  // An offset at or past the end gives no bytes rather than an error, so a loop of reads can stop
  // at the first empty piece. It also keeps the subtraction below from wrapping.
  if (offset >= _size) return Bytes{};
  // With 10 bytes stored, offset 8 and length 5 give n = 2.
  const std::uint64_t n = std::min<std::uint64_t>(length, _size - offset);
  if (_subnode) return _subnode->Read(offset, static_cast<std::size_t>(n));
  const auto begin = _data.begin() + static_cast<std::ptrdiff_t>(offset);
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(n));
}

Result<Bytes> PropertyValue::ReadAll() const {
  if (!_subnode) return _data;
  // Tested before the read, so an oversized value is refused before memory is asked for. A value
  // already in memory has no such limit.
  if (_size > kMaxWholeValue) {
    return Status(Code::kUnsupported, "property " + HexNumber(_tag) + " of " + std::to_string(_size) +
                                          " bytes is too large to read whole");
  }
  PST_ASSIGN_OR_RETURN(Bytes all, _subnode->Read(0, static_cast<std::size_t>(_size)));
  // A short read becomes an error here, so callers can rely on getting exactly size() bytes from a
  // subnode.
  if (all.size() != _size) {
    return Corrupt("property " + HexNumber(_tag) + " in subnode " + HexNumber(_subnode->Id()) + " holds " +
                   std::to_string(all.size()) + " of its " + std::to_string(_size) + " bytes");
  }
  return all;
}

// A value in a subnode has nothing to move: it is read as ReadAll reads it and can be taken again.
Result<Bytes> PropertyValue::TakeAll() {
  if (!_subnode) return std::move(_data);
  return ReadAll();
}

// The length check is what lets the callers decode a fixed number of bytes without looking at the
// size themselves.
Result<Bytes> PropertyValue::Small(std::size_t expected) const {
  PST_ASSIGN_OR_RETURN(Bytes data, ReadAll());
  if (data.size() != expected) {
    return Corrupt("property " + HexNumber(_tag) + " has " + std::to_string(data.size()) + " bytes, its type takes " +
                   std::to_string(expected));
  }
  return data;
}

Result<std::int64_t> PropertyValue::AsInt64() const {
  switch (type()) {
    case prop_type::kInt16: {
      PST_ASSIGN_OR_RETURN(const Bytes b, Small(2));
      // The step through the signed 16-bit type extends the sign: bytes FF FF read as 65535,
      // become -1 and stay -1 in 64 bits.
      return static_cast<std::int64_t>(static_cast<std::int16_t>(le::U16(b.data())));
    }
    case prop_type::kInt32:
    case prop_type::kError: {
      PST_ASSIGN_OR_RETURN(const Bytes b, Small(4));
      return static_cast<std::int64_t>(static_cast<std::int32_t>(le::U32(b.data())));
    }
    case prop_type::kBoolean: {
      PST_ASSIGN_OR_RETURN(const Bytes b, Small(1));
      // Any nonzero byte counts as true and comes out as 1.
      return static_cast<std::int64_t>(b[0] != 0);
    }
    case prop_type::kInt64:
    case prop_type::kCurrency:
    case prop_type::kSysTime: {
      PST_ASSIGN_OR_RETURN(const Bytes b, Small(8));
      return static_cast<std::int64_t>(le::U64(b.data()));
    }
    default:
      return WrongType(_tag, "an integer");
  }
}

// Takes just the types whose values fit in 32 bits, so the narrowing cast loses nothing. A 64-bit
// type is refused even when its value is small.
Result<std::int32_t> PropertyValue::AsInt32() const {
  switch (type()) {
    case prop_type::kInt16:
    case prop_type::kInt32:
    case prop_type::kError:
    case prop_type::kBoolean: {
      PST_ASSIGN_OR_RETURN(const std::int64_t v, AsInt64());
      return static_cast<std::int32_t>(v);
    }
    default:
      return WrongType(_tag, "a 32-bit integer");
  }
}

Result<bool> PropertyValue::AsBool() const {
  PST_ASSIGN_OR_RETURN(const std::int64_t v, AsInt64());
  return v != 0;
}

Result<double> PropertyValue::AsDouble() const {
  switch (type()) {
    case prop_type::kFloat: {
      PST_ASSIGN_OR_RETURN(const Bytes b, Small(4));
      const std::uint32_t bits = le::U32(b.data());
      float f = 0;
      // Copies the bit pattern, where a cast would convert the number: bytes 00 00 80 3F give bits
      // 0x3F800000, which is 1.0.
      std::memcpy(&f, &bits, sizeof f);
      return static_cast<double>(f);
    }
    case prop_type::kDouble:
    case prop_type::kAppTime: {
      PST_ASSIGN_OR_RETURN(const Bytes b, Small(8));
      const std::uint64_t bits = le::U64(b.data());
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    default:
      return WrongType(_tag, "a floating-point number");
  }
}

std::string TextToUtf8(std::uint16_t base_type, const Bytes& bytes, std::uint32_t code_page) {
  if (base_type == prop_type::kUnicode) return Utf16LeToUtf8(bytes);
  return CodePageToUtf8(bytes, code_page);
}

Result<std::string> PropertyValue::AsUtf8(std::uint32_t code_page) const {
  // A multi-valued text type is refused too; its elements come from MultiValues and are decoded
  // one by one with TextToUtf8.
  if (type() != prop_type::kUnicode && type() != prop_type::kString8) return WrongType(_tag, "text");
  PST_ASSIGN_OR_RETURN(const Bytes b, ReadAll());
  return TextToUtf8(type(), b, code_page);
}

Result<std::vector<Bytes>> PropertyValue::MultiValues() const {
  if (!IsMultiValued(type())) return WrongType(_tag, "multi-valued");
  PST_ASSIGN_OR_RETURN(const Bytes b, ReadAll());
  std::vector<Bytes> out;
  // Zero means that the elements vary in size and are found through an offset table.
  const std::size_t fixed = FixedSizeOf(BaseType(type()));
  if (fixed != 0) {
    if (b.size() % fixed != 0) {
      return Corrupt("multi-valued property " + HexNumber(_tag) + " has " + std::to_string(b.size()) +
                     " bytes, not a multiple of " + std::to_string(fixed));
    }
    for (std::size_t at = 0; at < b.size(); at += fixed) out.emplace_back(b.begin() + at, b.begin() + at + fixed);
    return out;
  }
  if (b.empty()) return out;
  if (b.size() < 4) return Corrupt("multi-valued property " + HexNumber(_tag) + " is too short for its count");
  const std::uint32_t count = le::U32(b.data());
  // Dividing the room left, rather than multiplying the count, keeps a huge count from
  // overflowing. 20 bytes leave room for at most 4 offsets.
  if (count > (b.size() - 4) / 4) {
    return Corrupt("multi-valued property " + HexNumber(_tag) + " claims " + std::to_string(count) + " values in " +
                   std::to_string(b.size()) + " bytes");
  }
  // Offsets count from the start of the whole value, so none may point before the end of the
  // offset table. With count 2, offsets 12 and 15 and 20 bytes in all, data_start is 12 and the
  // elements are 12..15 and 15..20.
  const std::size_t data_start = 4 + 4 * static_cast<std::size_t>(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t begin = le::U32(b.data() + 4 + 4 * i);
    const std::size_t end = i + 1 < count ? le::U32(b.data() + 4 + 4 * (i + 1)) : b.size();
    // Equal begin and end are allowed and give an empty element.
    if (begin < data_start || end < begin || end > b.size()) {
      return Corrupt("multi-valued property " + HexNumber(_tag) + ": value " + std::to_string(i) + " spans " +
                     std::to_string(begin) + ".." + std::to_string(end) + " outside its " +
                     std::to_string(b.size()) + " bytes");
    }
    out.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(begin), b.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace pst
