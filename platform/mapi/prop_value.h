// mapi::PropValue: an owning C++ form of one property value (tag and data), for code that keeps
// properties (tables, profile sections, the store provider) and converts to and from
// SPropValue at the MAPI line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_types.h"

namespace mapi {

using Bytes = std::vector<BYTE>;

class PropValue {
 public:
  // Integers of every width (PT_I2, PT_LONG, PT_BOOLEAN, PT_I8, PT_CURRENCY, PT_ERROR) are held
  // as int64; PT_R4, PT_DOUBLE and PT_APPTIME as double; PT_NULL and PT_OBJECT as monostate.
  using Data = std::variant<std::monostate, std::int64_t, double, FILETIME, std::string,
                            std::u16string, Bytes, GUID, std::vector<std::int64_t>,
                            std::vector<double>, std::vector<FILETIME>, std::vector<std::string>,
                            std::vector<std::u16string>, std::vector<Bytes>, std::vector<GUID>>;

  // PR_NULL.
  PropValue() = default;

  static PropValue Long(ULONG tag, LONG value);
  static PropValue Bool(ULONG tag, bool value);
  static PropValue I8(ULONG tag, std::int64_t value);
  static PropValue Double(ULONG tag, double value);
  static PropValue SysTime(ULONG tag, FILETIME value);
  static PropValue String8(ULONG tag, std::string value);
  static PropValue Unicode(ULONG tag, std::u16string value);
  static PropValue Binary(ULONG tag, Bytes value);
  static PropValue Binary(ULONG tag, const void* data, std::size_t size);
  static PropValue Guid(ULONG tag, const GUID& value);
  // The 16 bytes of a MAPIUID as PT_BINARY.
  static PropValue Uid(ULONG tag, const MAPIUID& uid) { return Binary(tag, uid.ab, sizeof uid.ab); }
  // The PT_ERROR form of tag (type replaced by PT_ERROR) holding code.
  static PropValue Error(ULONG tag, SCODE code);
  // Any type: data must hold the alternative that the tag's type uses (see Data); otherwise
  // the result is Error(tag, MAPI_E_INVALID_TYPE).
  static PropValue Make(ULONG tag, Data data);

  // A deep copy of a MAPI value; an unknown type gives Error(tag, MAPI_E_INVALID_TYPE).
  static PropValue FromSPropValue(const SPropValue& value);
  // Writes the value into *out; the pointed-to data are allocated with MAPIAllocateMore
  // against parent (a MAPIAllocateBuffer block).
  HRESULT ToSPropValue(SPropValue* out, void* parent) const;

  ULONG Tag() const { return _tag; }
  ULONG Type() const { return PROP_TYPE(_tag); }
  ULONG Id() const { return PROP_ID(_tag); }
  bool IsError() const { return Type() == PT_ERROR; }
  const Data& Value() const { return _data; }

  // Typed reads; std::nullopt / null when the value holds another kind.
  std::optional<std::int64_t> AsInteger() const;  // PT_I2, PT_LONG, PT_BOOLEAN, PT_I8, ...
  std::optional<LONG> AsLong() const;
  std::optional<bool> AsBool() const;
  std::optional<SCODE> AsError() const;
  std::optional<double> AsDouble() const;
  std::optional<FILETIME> AsSysTime() const;
  const std::string* AsString8() const;
  const std::u16string* AsUnicode() const;
  const Bytes* AsBinary() const;
  // PT_STRING8 as is, PT_UNICODE converted to UTF-8; null for other types.
  std::optional<std::string> AsUtf8() const;

  friend bool operator==(const PropValue& a, const PropValue& b);

 private:
  PropValue(ULONG tag, Data data) : _tag(tag), _data(std::move(data)) {}

  ULONG _tag = PR_NULL;
  Data _data;
};

// Copies of a MAPI property array, and back into one new MAPIAllocateBuffer block.
std::vector<PropValue> PropValuesFromArray(const SPropValue* values, ULONG count);
HRESULT PropValuesToArray(const std::vector<PropValue>& values, ULONG* lpcValues,
                          LPSPropValue* lppPropArray);

// The first value in values with tag's identifier (and type, unless tag's type is
// PT_UNSPECIFIED), or null.
const PropValue* FindProp(const std::vector<PropValue>& values, ULONG tag);

// Text conversions between the 8-bit form (UTF-8 on this platform) and UTF-16. Invalid input
// sequences become U+FFFD.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace mapi
