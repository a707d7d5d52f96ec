/*
 * Reads and writes one MAPI property per call through HrGetOneProp and HrSetOneProp. Both readers
 * keep the returned value in a mapi::Buffer, check its type before they touch the union, and copy
 * the data out while the buffer still lives.
 */
#include "mapistore/text_property.h"

#include <span>

#include "platform/mapi/buffer.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"

namespace QuarvelBackup {

HRESULT GetTextProperty(IMAPIProp* object, ULONG tag, std::string* text, std::size_t maxChars) {
  if (object == nullptr || text == nullptr) return E_INVALIDARG;
  mapi::Buffer<SPropValue> value;
  const HRESULT hr = HrGetOneProp(object, tag, value.Out());
  if (FAILED(hr)) return hr;
  // A value of another type is reported as not found, because lpszA would then read the wrong
  // member of the union.
  if (!value || PROP_TYPE(value->ulPropTag) != PT_STRING8 || value->Value.lpszA == nullptr) {
    return MAPI_E_NOT_FOUND;
  }
  const std::string full(value->Value.lpszA);
  *text = full.substr(0, maxChars);
  return hr;
}

HRESULT SetTextProperty(IMAPIProp* object, ULONG tag, const std::string& text) {
  if (object == nullptr) return E_INVALIDARG;
  // lpszA is a non-const pointer, so the call gets a local copy.
  std::string copy = text;
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.lpszA = copy.data();
  return HrSetOneProp(object, &value);
}

HRESULT GetBinaryProperty(IMAPIProp* object, ULONG tag, OwnedBinary* bytes) {
  if (object == nullptr || bytes == nullptr) return E_INVALIDARG;
  mapi::Buffer<SPropValue> value;
  const HRESULT hr = HrGetOneProp(object, tag, value.Out());
  if (FAILED(hr)) return hr;
  if (!value || PROP_TYPE(value->ulPropTag) != PT_BINARY) return MAPI_E_NOT_FOUND;
  const SBinary& bin = value->Value.bin;
  // A null lpb gives an empty span whatever cb says.
  return bytes->Assign(std::span<const BYTE>(bin.lpb, bin.lpb != nullptr ? bin.cb : 0));
}

}  // namespace QuarvelBackup
