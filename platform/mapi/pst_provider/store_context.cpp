/*
 * Turns PST library failures into MAPI results and keeps the text that explains them. An object
 * records a failure through LastError::Set, which passes the code back so that it can be returned
 * in the same statement; a later Get with that code hands the text out. RefuseChange feeds the
 * same path for calls that would modify the store.
 */
#include "platform/mapi/pst_provider/store_context.h"

#include <cstring>

#include "platform/mapi/buffer.h"
#include "pst/messaging/entry_id.h"

namespace mapi::pst_provider {

Bytes StoreContext::EntryIdOf(std::uint32_t nid) const {
  pst::EntryId id;
  id.record_key = recordKey;
  id.nid = nid;
  return id.Encode();
}

HRESULT HrFromStatus(const pst::Status& status) {
  switch (status.code()) {
    case pst::Code::kOk:
      return S_OK;
    case pst::Code::kIoError:
      return MAPI_E_DISK_ERROR;
    case pst::Code::kNotPst:
    case pst::Code::kCorrupt:
      return MAPI_E_CORRUPT_STORE;
    case pst::Code::kUnsupported:
      return MAPI_E_NO_SUPPORT;
    case pst::Code::kNotFound:
      return MAPI_E_NOT_FOUND;
    case pst::Code::kPasswordProtected:
      return MAPI_E_NO_ACCESS;
    case pst::Code::kLocked:
      return MAPI_E_BUSY;
    case pst::Code::kReadOnly:
      return MAPI_E_NO_ACCESS;
    case pst::Code::kInvalidArgument:
      return MAPI_E_INVALID_PARAMETER;
    case pst::Code::kNoSpace:
      return MAPI_E_NOT_ENOUGH_DISK;
  }
  // The switch has no default, so a code outside its cases ends up here.
  return MAPI_E_CALL_FAILED;
}

HRESULT LastError::Set(HRESULT hr, std::string text) {
  std::lock_guard lock(_mutex);
  _hr = hr;
  _text = std::move(text);
  return hr;
}

HRESULT LastError::Get(HRESULT hr, ULONG, LPMAPIERROR* lppMAPIError) {
  if (lppMAPIError == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppMAPIError = nullptr;
  std::string text;
  {
    std::lock_guard lock(_mutex);
    // Only the latest failure is kept: asking for an earlier, different code yields the generic
    // text.
    text = (hr == _hr && !_text.empty()) ? _text : "no further information on this error";
  }
  static constexpr char kComponent[] = "PST message service";
  // Both terminators are counted: a text of 3 characters takes 4 bytes, and sizeof kComponent
  // already includes its own.
  const ULONG size = static_cast<ULONG>(sizeof(MAPIERROR) + text.size() + 1 + sizeof kComponent);
  auto error = Buffer<MAPIERROR>::Allocate(size);
  if (!error) return MAPI_E_NOT_ENOUGH_MEMORY;
  std::memset(error.Get(), 0, size);
  // The strings follow the struct inside the one allocation, so freeing that buffer releases them
  // too.
  char* textAt = reinterpret_cast<char*>(error.Get() + 1);
  std::memcpy(textAt, text.c_str(), text.size() + 1);
  char* componentAt = textAt + text.size() + 1;
  std::memcpy(componentAt, kComponent, sizeof kComponent);
  error->ulVersion = 0;
  error->lpszError = textAt;
  error->lpszComponent = componentAt;
  error->ulLowLevelError = static_cast<ULONG>(hr);
  *lppMAPIError = error.Detach();
  return S_OK;
}

HRESULT RefuseChange(const StoreContext& context, LastError& error, const char* method) {
  if (!context.writable) {
    return error.Set(MAPI_E_NO_ACCESS, std::string(method) + ": the store '" + context.pst->HostPath() +
                                           "' was opened without write access (MDB_WRITE)");
  }
  return error.Set(MAPI_E_NO_SUPPORT, std::string(method) + ": changing PST files is not available in this build");
}

}  // namespace mapi::pst_provider
