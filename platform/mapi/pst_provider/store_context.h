// What the objects of one open PST store share: the open file, the access the store was opened
// with, and the identifiers every object's properties carry. Also the helpers they have in
// common: error translation, the refusal of changes, extended error texts and entry
// identifiers of the store's objects.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/mapi/mapi_types.h"
#include "platform/mapi/prop_value.h"
#include "platform/mapi/pst_provider/pst_file_registry.h"
#include "pst/status.h"

namespace mapi::pst_provider {

struct StoreContext {
  std::shared_ptr<OpenPst> pst;
  bool writable = false;      // the store was opened with MDB_WRITE
  Bytes storeEntryId;         // PR_ENTRYID of the store (PR_STORE_ENTRYID of its objects)
  pst::RecordKey recordKey{}; // PR_RECORD_KEY of the store (PR_STORE_RECORD_KEY)
  bool unicode = false;       // the file is a Unicode PST
  std::uint32_t codePage = 1252;  // of 8-bit text stored without a code page of its own

  // The 24-byte entry identifier of folder or message nid of this store.
  Bytes EntryIdOf(std::uint32_t nid) const;
};

// The MAPI code for a PST library failure.
HRESULT HrFromStatus(const pst::Status& status);

// The extended error text of an object: the reason of its last failure, handed out by
// IMAPIProp::GetLastError.
class LastError {
 public:
  // Records text for hr and returns hr.
  HRESULT Set(HRESULT hr, std::string text);
  HRESULT Set(const pst::Status& status) { return Set(HrFromStatus(status), status.message()); }
  // GetLastError: a MAPIERROR (one buffer) with the text recorded for hr, else a generic one.
  HRESULT Get(HRESULT hr, ULONG ulFlags, LPMAPIERROR* lppMAPIError);

 private:
  std::mutex _mutex;
  HRESULT _hr = S_OK;
  std::string _text;
};

// Text of the refusal of changes: a store opened without MDB_WRITE refuses them with
// MAPI_E_NO_ACCESS; changing PST files is not available in this build (MAPI_E_NO_SUPPORT).
HRESULT RefuseChange(const StoreContext& context, LastError& error, const char* method);

}  // namespace mapi::pst_provider
