/*
 * Holds one MAPI property as a tag plus a variant that owns its data, and converts it to and from
 * the pointer-based SPropValue. FromSPropValue copies everything in; ToSPropValue copies it out,
 * chaining the extra memory to a parent MAPI block so that one MAPIFreeBuffer releases the whole
 * result. The code relies on one invariant: the type in the tag decides which variant alternative
 * is filled, and the factories, Make and FromSPropValue establish it. Types that cannot be held
 * become PT_ERROR values instead of failures. Text in PT_STRING8 is treated as UTF-8, and the two
 * converters at the end translate it to and from UTF-16.
 */
#include "platform/mapi/prop_value.h"

#include <cstring>

#include "platform/mapi/mapi_alloc.h"

namespace mapi {
namespace {

// Index into PropValue::Data of the alternative that a property type uses; -1 for types this
// form does not hold.
int DataIndexOf(ULONG type) {
  // The numbers are positions in the variant, so reordering its alternatives means renumbering
  // here; otherwise Make would refuse good values or accept mismatched ones. Several types share
  // an alternative, and the tag alone tells them apart.
  switch (type) {
    case PT_NULL:
    case PT_OBJECT:
      return 0;
    case PT_I2:
    case PT_LONG:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_CURRENCY:
    case PT_ERROR:
      return 1;
    case PT_R4:
    case PT_DOUBLE:
    case PT_APPTIME:
      return 2;
    case PT_SYSTIME:
      return 3;
    case PT_STRING8:
      return 4;
    case PT_UNICODE:
      return 5;
    case PT_BINARY:
      return 6;
    case PT_CLSID:
      return 7;
    case PT_MV_I2:
    case PT_MV_LONG:
    case PT_MV_I8:
    case PT_MV_CURRENCY:
      return 8;
    case PT_MV_R4:
    case PT_MV_DOUBLE:
    case PT_MV_APPTIME:
      return 9;
    case PT_MV_SYSTIME:
      return 10;
    case PT_MV_STRING8:
      return 11;
    case PT_MV_UNICODE:
      return 12;
    case PT_MV_BINARY:
      return 13;
    case PT_MV_CLSID:
      return 14;
    default:
      return -1;
  }
}

// Allocates count elements of T against parent; S_OK with *out null for count 0.
template <class T>
HRESULT AllocMore(std::size_t count, void* parent, T** out) {
  *out = nullptr;
  void* p = nullptr;
  const std::size_t bytes = count * sizeof(T);
  // The allocator takes a 32-bit size, so a larger request must be refused before the cast cuts it
  // down to a small block.
  if (bytes > 0xFFFFFFF0u) return MAPI_E_NOT_ENOUGH_MEMORY;
  // An empty array still requests one byte, so on success the pointer is not null even when the
  // count beside it is 0.
  if (HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(bytes == 0 ? 1 : bytes), parent, &p);
      FAILED(hr)) {
    return hr;
  }
  *out = static_cast<T*>(p);
  return S_OK;
}

// Copies the terminator too, hence size() + 1. The memory belongs to parent and is not freed on
// its own.
HRESULT CopyString8(const std::string& text, void* parent, LPSTR* out) {
  char* p = nullptr;
  if (HRESULT hr = AllocMore(text.size() + 1, parent, &p); FAILED(hr)) return hr;
  std::memcpy(p, text.c_str(), text.size() + 1);
  *out = p;
  return S_OK;
}

// Same as CopyString8, but the element count is in 16-bit units, so the memcpy length has to be
// scaled to bytes.
HRESULT CopyUnicode(const std::u16string& text, void* parent, char16_t** out) {
  char16_t* p = nullptr;
  if (HRESULT hr = AllocMore(text.size() + 1, parent, &p); FAILED(hr)) return hr;
  std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  *out = p;
  return S_OK;
}

// Sets the length first and the pointer only after the allocation, so a failure leaves lpb null
// while cb already holds the size; the caller must then discard the structure.
HRESULT CopyBytes(const Bytes& bytes, void* parent, SBinary* out) {
  out->cb = static_cast<ULONG>(bytes.size());
  out->lpb = nullptr;
  BYTE* p = nullptr;
  if (HRESULT hr = AllocMore(bytes.size(), parent, &p); FAILED(hr)) return hr;
  // data() of an empty vector may be null, which memcpy does not accept even for zero bytes.
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  out->lpb = p;
  return S_OK;
}

// A null pointer reads as empty text. Otherwise the text must be zero-terminated, since the length
// is found by scanning.
std::u16string U16FromPointer(const char16_t* p) {
  if (p == nullptr) return {};
  std::size_t n = 0;
  while (p[n] != 0) ++n;
  return std::u16string(p, n);
}

// Either a null pointer or a zero length gives empty bytes, so a nonzero cb with a null lpb is not
// dereferenced.
Bytes BytesFrom(const SBinary& bin) {
  if (bin.lpb == nullptr || bin.cb == 0) return {};
  return Bytes(bin.lpb, bin.lpb + bin.cb);
}

// Builds an owned vector by calling get for each index below cValues. With a count of 0 get is not
// called, so the array pointer may then be null; for other counts the caller checks it first.
template <class Array, class Elem, class Fn>
std::vector<Elem> MvFrom(const Array& array, Fn get) {
  std::vector<Elem> out;
  out.reserve(array.cValues);
  for (ULONG i = 0; i < array.cValues; ++i) out.push_back(get(i));
  return out;
}

// FILETIME is a plain Windows struct without an equality operator, so both halves are compared by
// hand.
bool SameFileTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

}  // namespace

// The factories from here to Error keep the identifier of the tag and overwrite its type, so the
// tag always agrees with the data. Long with tag 0x3001001E gives 0x30010003, whatever type the
// caller passed.
PropValue PropValue::Long(ULONG tag, LONG value) {
  return PropValue(CHANGE_PROP_TYPE(tag, PT_LONG), std::int64_t{value});
}
PropValue PropValue::Bool(ULONG tag, bool value) {
  // Stored as exactly 0 or 1, as in FromSPropValue, so that two true values compare equal.
  return PropValue(CHANGE_PROP_TYPE(tag, PT_BOOLEAN), std::int64_t{value ? 1 : 0});
}
PropValue PropValue::I8(ULONG tag, std::int64_t value) {
  return PropValue(CHANGE_PROP_TYPE(tag, PT_I8), value);
}
PropValue PropValue::Double(ULONG tag, double value) {
  return PropValue(CHANGE_PROP_TYPE(tag, PT_DOUBLE), value);
}
PropValue PropValue::SysTime(ULONG tag, FILETIME value) {
  return PropValue(CHANGE_PROP_TYPE(tag, PT_SYSTIME), value);
}
PropValue PropValue::String8(ULONG tag, std::string value) {
  return PropValue(CHANGE_PROP_TYPE(tag, PT_STRING8), std::move(value));
}
PropValue PropValue::Unicode(ULONG tag, std::u16string value) {
  return PropValue(CHANGE_PROP_TYPE(tag, PT_UNICODE), std::move(value));
}
PropValue PropValue::Binary(ULONG tag, Bytes value) {
  return PropValue(CHANGE_PROP_TYPE(tag, PT_BINARY), std::move(value));
}
PropValue PropValue::Binary(ULONG tag, const void* data, std::size_t size) {
  const BYTE* p = static_cast<const BYTE*>(data);
  // A null pointer with a nonzero size gives empty bytes instead of a read through null.
  return Binary(tag, size == 0 || p == nullptr ? Bytes{} : Bytes(p, p + size));
}
PropValue PropValue::Guid(ULONG tag, const GUID& value) {
  return PropValue(CHANGE_PROP_TYPE(tag, PT_CLSID), value);
}
PropValue PropValue::Error(ULONG tag, SCODE code) {
  // The code shares the integer alternative with the numeric types. AsInteger therefore has to
  // exclude errors, and AsError narrows back to SCODE.
  return PropValue(CHANGE_PROP_TYPE(tag, PT_ERROR), std::int64_t{code});
}

// Takes the tag as it is, so the alternative must already fit its type. A PT_LONG tag (index 1)
// with a std::string (index 4) becomes a PT_ERROR value with the same identifier. Only the kind of
// data is checked, not the range of a number.
PropValue PropValue::Make(ULONG tag, Data data) {
  const int index = DataIndexOf(PROP_TYPE(tag));
  if (index < 0 || static_cast<std::size_t>(index) != data.index()) {
    return Error(tag, MAPI_E_INVALID_TYPE);
  }
  return PropValue(tag, std::move(data));
}

// Makes a deep copy: strings, bytes, GUIDs and arrays are duplicated, so the source buffer may be
// freed afterwards. Failure shows only as a PT_ERROR value, which callers such as SetPropsInto
// test with IsError().
PropValue PropValue::FromSPropValue(const SPropValue& value) {
  const ULONG tag = value.ulPropTag;
  const _PV& v = value.Value;
  switch (PROP_TYPE(tag)) {
    case PT_NULL:
    case PT_OBJECT:
      // Only the tag survives for these types; an object pointer is not kept.
      return PropValue(tag, std::monostate{});
    case PT_I2:
      return PropValue(tag, std::int64_t{v.i});
    case PT_LONG:
      return PropValue(tag, std::int64_t{v.l});
    case PT_BOOLEAN:
      // MAPI booleans are 16-bit and may hold other nonzero values, so they are reduced to 1.
      return PropValue(tag, std::int64_t{v.b != 0 ? 1 : 0});
    case PT_I8:
      return PropValue(tag, std::int64_t{v.li.QuadPart});
    case PT_CURRENCY:
      return PropValue(tag, std::int64_t{v.cur.int64});
    case PT_ERROR:
      return PropValue(tag, std::int64_t{v.err});
    case PT_R4:
      // Widening float to double is exact, so the cast back in ToSPropValue restores the same
      // number.
      return PropValue(tag, double{v.flt});
    case PT_DOUBLE:
      return PropValue(tag, v.dbl);
    case PT_APPTIME:
      return PropValue(tag, v.at);
    case PT_SYSTIME:
      return PropValue(tag, v.ft);
    case PT_STRING8:
      return PropValue(tag, std::string(v.lpszA == nullptr ? "" : v.lpszA));
    case PT_UNICODE:
      return PropValue(tag, U16FromPointer(v.lpszW));
    case PT_BINARY:
      return PropValue(tag, BytesFrom(v.bin));
    case PT_CLSID:
      // A GUID has no natural empty form, unlike text or bytes, so a null pointer becomes an error
      // value.
      if (v.lpguid == nullptr) return Error(tag, MAPI_E_INVALID_PARAMETER);
      return PropValue(tag, *v.lpguid);
    case PT_MV_I2:
      // In the multi-valued cases a positive count with a null array leaves the switch and ends as
      // MAPI_E_INVALID_TYPE; a count of 0 is a valid empty list whatever the pointer.
      if (v.MVi.cValues > 0 && v.MVi.lpi == nullptr) break;
      return PropValue(tag, MvFrom<SShortArray, std::int64_t>(v.MVi, [&](ULONG i) { return std::int64_t{v.MVi.lpi[i]}; }));
    case PT_MV_LONG:
      if (v.MVl.cValues > 0 && v.MVl.lpl == nullptr) break;
      return PropValue(tag, MvFrom<SLongArray, std::int64_t>(v.MVl, [&](ULONG i) { return std::int64_t{v.MVl.lpl[i]}; }));
    case PT_MV_I8:
      if (v.MVli.cValues > 0 && v.MVli.lpli == nullptr) break;
      return PropValue(tag, MvFrom<SLargeIntegerArray, std::int64_t>(v.MVli, [&](ULONG i) { return std::int64_t{v.MVli.lpli[i].QuadPart}; }));
    case PT_MV_CURRENCY:
      if (v.MVcur.cValues > 0 && v.MVcur.lpcur == nullptr) break;
      return PropValue(tag, MvFrom<SCurrencyArray, std::int64_t>(v.MVcur, [&](ULONG i) { return std::int64_t{v.MVcur.lpcur[i].int64}; }));
    case PT_MV_R4:
      if (v.MVflt.cValues > 0 && v.MVflt.lpflt == nullptr) break;
      return PropValue(tag, MvFrom<SRealArray, double>(v.MVflt, [&](ULONG i) { return double{v.MVflt.lpflt[i]}; }));
    case PT_MV_DOUBLE:
      if (v.MVdbl.cValues > 0 && v.MVdbl.lpdbl == nullptr) break;
      return PropValue(tag, MvFrom<SDoubleArray, double>(v.MVdbl, [&](ULONG i) { return v.MVdbl.lpdbl[i]; }));
    case PT_MV_APPTIME:
      if (v.MVat.cValues > 0 && v.MVat.lpat == nullptr) break;
      return PropValue(tag, MvFrom<SAppTimeArray, double>(v.MVat, [&](ULONG i) { return v.MVat.lpat[i]; }));
    case PT_MV_SYSTIME:
      if (v.MVft.cValues > 0 && v.MVft.lpft == nullptr) break;
      return PropValue(tag, MvFrom<SDateTimeArray, FILETIME>(v.MVft, [&](ULONG i) { return v.MVft.lpft[i]; }));
    case PT_MV_STRING8:
      if (v.MVszA.cValues > 0 && v.MVszA.lppszA == nullptr) break;
      return PropValue(tag, MvFrom<SLPSTRArray, std::string>(v.MVszA, [&](ULONG i) {
                         // A null element becomes an empty string, so the list keeps its length
                         // and positions. The wide and binary lists do the same through their
                         // helpers.
                         return std::string(v.MVszA.lppszA[i] == nullptr ? "" : v.MVszA.lppszA[i]);
                       }));
    case PT_MV_UNICODE:
      if (v.MVszW.cValues > 0 && v.MVszW.lppszW == nullptr) break;
      return PropValue(tag, MvFrom<SWStringArray, std::u16string>(v.MVszW, [&](ULONG i) { return U16FromPointer(v.MVszW.lppszW[i]); }));
    case PT_MV_BINARY:
      if (v.MVbin.cValues > 0 && v.MVbin.lpbin == nullptr) break;
      return PropValue(tag, MvFrom<SBinaryArray, Bytes>(v.MVbin, [&](ULONG i) { return BytesFrom(v.MVbin.lpbin[i]); }));
    case PT_MV_CLSID:
      if (v.MVguid.cValues > 0 && v.MVguid.lpguid == nullptr) break;
      return PropValue(tag, MvFrom<SGuidArray, GUID>(v.MVguid, [&](ULONG i) { return v.MVguid.lpguid[i]; }));
    default:
      break;
  }
  return Error(tag, MAPI_E_INVALID_TYPE);
}

// Writes the value into *out and allocates whatever it points to against parent, which must be a
// block from MAPIAllocateBuffer. If an allocation fails, *out may be half filled and earlier
// pieces stay chained to parent, so the caller has to free parent and not use *out.
HRESULT PropValue::ToSPropValue(SPropValue* out, void* parent) const {
  if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
  out->ulPropTag = _tag;
  out->dwAlignPad = 0;
  // Clearing the whole union gives unused bytes and pointers not yet set a defined zero value, as
  // most types fill only part of it.
  std::memset(&out->Value, 0, sizeof(out->Value));
  _PV& v = out->Value;
  const ULONG type = Type();
  switch (type) {
    case PT_NULL:
    case PT_OBJECT:
      v.x = 0;
      return S_OK;
    case PT_I2:
      // std::get throws if the alternative does not match, so these reads depend on tag and data
      // agreeing. The cast keeps the low 16 bits: 70000 under a PT_I2 tag would go out as 4464.
      v.i = static_cast<short>(std::get<std::int64_t>(_data));
      return S_OK;
    case PT_LONG:
      v.l = static_cast<LONG>(std::get<std::int64_t>(_data));
      return S_OK;
    case PT_BOOLEAN:
      v.b = static_cast<unsigned short>(std::get<std::int64_t>(_data) != 0 ? 1 : 0);
      return S_OK;
    case PT_I8:
      v.li.QuadPart = std::get<std::int64_t>(_data);
      return S_OK;
    case PT_CURRENCY:
      v.cur.int64 = std::get<std::int64_t>(_data);
      return S_OK;
    case PT_ERROR:
      v.err = static_cast<SCODE>(std::get<std::int64_t>(_data));
      return S_OK;
    case PT_R4:
      v.flt = static_cast<float>(std::get<double>(_data));
      return S_OK;
    case PT_DOUBLE:
      v.dbl = std::get<double>(_data);
      return S_OK;
    case PT_APPTIME:
      v.at = std::get<double>(_data);
      return S_OK;
    case PT_SYSTIME:
      v.ft = std::get<FILETIME>(_data);
      return S_OK;
    case PT_STRING8:
      return CopyString8(std::get<std::string>(_data), parent, &v.lpszA);
    case PT_UNICODE:
      return CopyUnicode(std::get<std::u16string>(_data), parent, &v.lpszW);
    case PT_BINARY:
      return CopyBytes(std::get<Bytes>(_data), parent, &v.bin);
    case PT_CLSID: {
      GUID* g = nullptr;
      if (HRESULT hr = AllocMore(1, parent, &g); FAILED(hr)) return hr;
      *g = std::get<GUID>(_data);
      v.lpguid = g;
      return S_OK;
    }
    default:
      // Not a failure yet: the remaining types are handled by the second switch, which rejects
      // what it does not know either.
      break;
  }
  // Multi-valued types.
  auto count = [](std::size_t n) { return static_cast<ULONG>(n); };
  switch (type) {
    case PT_MV_I2:
    case PT_MV_LONG:
    case PT_MV_I8:
    case PT_MV_CURRENCY: {
      // Four types share this vector of 64-bit integers, so the type picks the output array and
      // the width each item is cut to.
      const auto& items = std::get<std::vector<std::int64_t>>(_data);
      if (type == PT_MV_I2) {
        v.MVi.cValues = count(items.size());
        if (HRESULT hr = AllocMore(items.size(), parent, &v.MVi.lpi); FAILED(hr)) return hr;
        for (std::size_t i = 0; i < items.size(); ++i) v.MVi.lpi[i] = static_cast<short>(items[i]);
      } else if (type == PT_MV_LONG) {
        v.MVl.cValues = count(items.size());
        if (HRESULT hr = AllocMore(items.size(), parent, &v.MVl.lpl); FAILED(hr)) return hr;
        for (std::size_t i = 0; i < items.size(); ++i) v.MVl.lpl[i] = static_cast<LONG>(items[i]);
      } else if (type == PT_MV_I8) {
        v.MVli.cValues = count(items.size());
        if (HRESULT hr = AllocMore(items.size(), parent, &v.MVli.lpli); FAILED(hr)) return hr;
        for (std::size_t i = 0; i < items.size(); ++i) v.MVli.lpli[i].QuadPart = items[i];
      } else {
        v.MVcur.cValues = count(items.size());
        if (HRESULT hr = AllocMore(items.size(), parent, &v.MVcur.lpcur); FAILED(hr)) return hr;
        for (std::size_t i = 0; i < items.size(); ++i) v.MVcur.lpcur[i].int64 = items[i];
      }
      return S_OK;
    }
    case PT_MV_R4:
    case PT_MV_DOUBLE:
    case PT_MV_APPTIME: {
      // The three floating-point lists share one vector as well; only PT_MV_R4 narrows its items
      // back to float.
      const auto& items = std::get<std::vector<double>>(_data);
      if (type == PT_MV_R4) {
        v.MVflt.cValues = count(items.size());
        if (HRESULT hr = AllocMore(items.size(), parent, &v.MVflt.lpflt); FAILED(hr)) return hr;
        for (std::size_t i = 0; i < items.size(); ++i) v.MVflt.lpflt[i] = static_cast<float>(items[i]);
      } else if (type == PT_MV_DOUBLE) {
        v.MVdbl.cValues = count(items.size());
        if (HRESULT hr = AllocMore(items.size(), parent, &v.MVdbl.lpdbl); FAILED(hr)) return hr;
        for (std::size_t i = 0; i < items.size(); ++i) v.MVdbl.lpdbl[i] = items[i];
      } else {
        v.MVat.cValues = count(items.size());
        if (HRESULT hr = AllocMore(items.size(), parent, &v.MVat.lpat); FAILED(hr)) return hr;
        for (std::size_t i = 0; i < items.size(); ++i) v.MVat.lpat[i] = items[i];
      }
      return S_OK;
    }
    case PT_MV_SYSTIME: {
      const auto& items = std::get<std::vector<FILETIME>>(_data);
      v.MVft.cValues = count(items.size());
      if (HRESULT hr = AllocMore(items.size(), parent, &v.MVft.lpft); FAILED(hr)) return hr;
      for (std::size_t i = 0; i < items.size(); ++i) v.MVft.lpft[i] = items[i];
      return S_OK;
    }
    case PT_MV_STRING8: {
      const auto& items = std::get<std::vector<std::string>>(_data);
      v.MVszA.cValues = count(items.size());
      // Two levels of memory: first the array of pointers, then one block per string. Both hang
      // directly on parent, so no nested freeing is needed. The PT_MV_UNICODE and PT_MV_BINARY
      // cases follow the same pattern.
      if (HRESULT hr = AllocMore(items.size(), parent, &v.MVszA.lppszA); FAILED(hr)) return hr;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (HRESULT hr = CopyString8(items[i], parent, &v.MVszA.lppszA[i]); FAILED(hr)) return hr;
      }
      return S_OK;
    }
    case PT_MV_UNICODE: {
      const auto& items = std::get<std::vector<std::u16string>>(_data);
      v.MVszW.cValues = count(items.size());
      if (HRESULT hr = AllocMore(items.size(), parent, &v.MVszW.lppszW); FAILED(hr)) return hr;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (HRESULT hr = CopyUnicode(items[i], parent, &v.MVszW.lppszW[i]); FAILED(hr)) return hr;
      }
      return S_OK;
    }
    case PT_MV_BINARY: {
      const auto& items = std::get<std::vector<Bytes>>(_data);
      v.MVbin.cValues = count(items.size());
      if (HRESULT hr = AllocMore(items.size(), parent, &v.MVbin.lpbin); FAILED(hr)) return hr;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (HRESULT hr = CopyBytes(items[i], parent, &v.MVbin.lpbin[i]); FAILED(hr)) return hr;
      }
      return S_OK;
    }
    case PT_MV_CLSID: {
      const auto& items = std::get<std::vector<GUID>>(_data);
      v.MVguid.cValues = count(items.size());
      if (HRESULT hr = AllocMore(items.size(), parent, &v.MVguid.lpguid); FAILED(hr)) return hr;
      for (std::size_t i = 0; i < items.size(); ++i) v.MVguid.lpguid[i] = items[i];
      return S_OK;
    }
    default:
      return MAPI_E_INVALID_TYPE;
  }
}

// Covers PT_I2, PT_LONG, PT_BOOLEAN, PT_I8 and PT_CURRENCY. The error test must come first, or an
// error code would pass for a number. Currency comes back as its raw scaled integer.
std::optional<std::int64_t> PropValue::AsInteger() const {
  if (IsError()) return std::nullopt;
  if (const auto* p = std::get_if<std::int64_t>(&_data)) return *p;
  return std::nullopt;
}
std::optional<LONG> PropValue::AsLong() const {
  // Checks the type rather than the alternative: booleans and 64-bit values are refused, although
  // they are stored the same way. After this test AsInteger cannot be empty, so dereferencing it
  // is valid.
  if (Type() != PT_LONG && Type() != PT_I2) return std::nullopt;
  return static_cast<LONG>(*AsInteger());
}
std::optional<bool> PropValue::AsBool() const {
  if (Type() != PT_BOOLEAN) return std::nullopt;
  return *AsInteger() != 0;
}
std::optional<SCODE> PropValue::AsError() const {
  if (!IsError()) return std::nullopt;
  return static_cast<SCODE>(std::get<std::int64_t>(_data));
}
std::optional<double> PropValue::AsDouble() const {
  // Also answers for PT_R4 and PT_APPTIME, which use the same alternative.
  if (const auto* p = std::get_if<double>(&_data)) return *p;
  return std::nullopt;
}
std::optional<FILETIME> PropValue::AsSysTime() const {
  if (const auto* p = std::get_if<FILETIME>(&_data)) return *p;
  return std::nullopt;
}
// These three return a pointer into the value itself, or null for another type. It stays valid
// only while the PropValue lives unchanged.
const std::string* PropValue::AsString8() const { return std::get_if<std::string>(&_data); }
const std::u16string* PropValue::AsUnicode() const { return std::get_if<std::u16string>(&_data); }
const Bytes* PropValue::AsBinary() const { return std::get_if<Bytes>(&_data); }

std::optional<std::string> PropValue::AsUtf8() const {
  // PT_STRING8 bytes are passed through without checking that they are well-formed UTF-8; only the
  // wide form is converted.
  if (const auto* s = AsString8()) return *s;
  if (const auto* w = AsUnicode()) return Utf16ToUtf8(*w);
  return std::nullopt;
}

bool operator==(const PropValue& a, const PropValue& b) {
  // Tags must match in full, so the same text as PT_STRING8 and PT_UNICODE is unequal. The equal
  // index also makes each std::get on b below valid.
  if (a._tag != b._tag || a._data.index() != b._data.index()) return false;
  if (const auto* ft = std::get_if<FILETIME>(&a._data)) {
    return SameFileTime(*ft, std::get<FILETIME>(b._data));
  }
  if (const auto* fts = std::get_if<std::vector<FILETIME>>(&a._data)) {
    const auto& other = std::get<std::vector<FILETIME>>(b._data);
    if (fts->size() != other.size()) return false;
    for (std::size_t i = 0; i < fts->size(); ++i) {
      if (!SameFileTime((*fts)[i], other[i])) return false;
    }
    return true;
  }
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // The FILETIME types need a branch of their own because x == ... would not compile for
        // them; the code above has already returned for both.
        if constexpr (std::is_same_v<T, FILETIME> || std::is_same_v<T, std::vector<FILETIME>>) {
          return false;  // handled above
        } else if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else {
          return x == std::get<T>(b._data);
        }
      },
      a._data);
}

// Entry i of the result always comes from values[i]: an unsupported entry becomes a PT_ERROR value
// and is not dropped. A null array gives an empty list, whatever the count.
std::vector<PropValue> PropValuesFromArray(const SPropValue* values, ULONG count) {
  std::vector<PropValue> out;
  if (values == nullptr) return out;
  out.reserve(count);
  for (ULONG i = 0; i < count; ++i) out.push_back(PropValue::FromSPropValue(values[i]));
  return out;
}

// Hands out one buffer that the caller frees with a single MAPIFreeBuffer, since ToSPropValue
// chains strings and arrays to it. The outputs are cleared first and filled only after the last
// conversion, so on failure the caller sees 0 and null.
HRESULT PropValuesToArray(const std::vector<PropValue>& values, ULONG* lpcValues,
                          LPSPropValue* lppPropArray) {
  if (lpcValues == nullptr || lppPropArray == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lpcValues = 0;
  *lppPropArray = nullptr;
  void* block = nullptr;
  // Room for one entry even when the list is empty, so the caller gets a real buffer with a count
  // of 0.
  const std::size_t n = values.empty() ? 1 : values.size();
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(n * sizeof(SPropValue)), &block); FAILED(hr)) {
    return hr;
  }
  auto* array = static_cast<SPropValue*>(block);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (HRESULT hr = values[i].ToSPropValue(&array[i], block); FAILED(hr)) {
      // Also releases what the earlier entries had chained to the block.
      MAPIFreeBuffer(block);
      return hr;
    }
  }
  *lpcValues = static_cast<ULONG>(values.size());
  *lppPropArray = array;
  return S_OK;
}

// Stricter than LookupProp: it converts no text and does not skip PT_ERROR values. The pointer
// refers into the vector, so adding or erasing values can invalidate it.
const PropValue* FindProp(const std::vector<PropValue>& values, ULONG tag) {
  const bool anyType = PROP_TYPE(tag) == PT_UNSPECIFIED;
  for (const PropValue& v : values) {
    if (anyType ? v.Id() == PROP_ID(tag) : v.Tag() == tag) return &v;
  }
  return nullptr;
}

// Decodes by length, so embedded zeros survive. Malformed input does not fail; it yields U+FFFD
// and decoding goes on.
std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  // Enough for the whole result: no sequence gives more units than it has bytes, as four bytes
  // give at most two.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Stays in place for bytes that cannot start a sequence, such as a stray continuation byte;
    // those are consumed one at a time.
    char32_t cp = 0xFFFD;
    const unsigned char c = s[i];
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      bool ok = i + len <= n;
      // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4
      // bytes. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
      char32_t value = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; ok && k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) {
          ok = false;
        } else {
          value = (value << 6) | (s[i + k] & 0x3F);
        }
      }
      // The smallest code point that needs this length. It rejects overlong forms such as C0 80,
      // which would decode to 0.
      const char32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (ok && value >= minimum && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
        cp = value;
      } else {
        // Only the lead byte is skipped, so a valid character after a broken sequence is kept: E2
        // 41 gives U+FFFD and then A.
        len = 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair. U+1F600 leaves 0xF600, whose upper part 0x3D gives D83D and
      // whose low ten bits 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Unpaired surrogates become U+FFFD, so ill-formed text does not survive a round trip. The reserve
// is only a starting size, because a unit can take up to three bytes.
std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Reverses the split in Utf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra ++i consumes the second unit, which would otherwise be read again as a lone
      // surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // The lead byte carries the length marker and the top bits, and each following byte carries
      // six more: U+00E9 becomes C3 A9. The longer forms below work alike, with U+1F600 giving F0
      // 9F 98 80.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace mapi
