#include "engine/opst.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/hex_text.h"
#include "platform/mapi/mapi_flags.h"
#include "platform/mapi/store_interfaces.h"

namespace QuarvelBackup {

OPST::OPST(TAVTraceNetNS::TraceRef trace) : TAVTrace(std::move(trace)), _EIDsToBackup(TAVTrace) {
  if (TAVTrace == nullptr) throw std::invalid_argument("OPST: no trace object given");
}

OPST::~OPST() {
  // The store and folder are normally released when the session closes; a record dropped
  // earlier (a failed job) gives its references back here, after its item counter has ended.
  _aSyncCountItem.reset();
  if (_rootMAPIFolder != nullptr) ReleaseMAPIFolder();
  if (_msgStore != nullptr) ReleaseMsgStore();
}

std::string OPST::ToString() const {
  std::string text;
  if (!_PSTName.empty()) text += "PST Name : " + _PSTName + "\r\n";
  if (_MAPI_SERVICE_UID) text += "MAPIUID : " + HexBytes(_MAPI_SERVICE_UID->ab) + "\r\n";
  if (_msgStoreEID.cb() != 0) text += "Message Store EntryID : " + HexBytes(_msgStoreEID.Bytes()) + "\r\n";
  if (_rootMAPIFolderEID.cb() != 0)
    text += "Root Folder EntryID : " + HexBytes(_rootMAPIFolderEID.Bytes()) + "\r\n";
  return text;
}

ULONG OPST::ReleaseMsgStore() {
  TAVTrace->TRACE_ENTER();
  ULONG count = 0;
  if (_msgStore != nullptr) {
    IMsgStore* store = std::exchange(_msgStore, nullptr);
    ULONG flags = LOGOFF_NO_WAIT | LOGOFF_PURGE;
    store->StoreLogoff(&flags);
    count = store->Release();
  }
  TAVTrace->TRACE_EXIT();
  return count;
}

ULONG OPST::ReleaseMAPIFolder() {
  TAVTrace->TRACE_ENTER();
  ULONG count = 0;
  if (_rootMAPIFolder != nullptr) count = std::exchange(_rootMAPIFolder, nullptr)->Release();
  TAVTrace->TRACE_EXIT();
  return count;
}

SCODE OPST::SetServiceUID(const MAPIUID* uid) {
  if (uid == nullptr) {
    _MAPI_SERVICE_UID.Reset();
    return S_OK;
  }
  LPVOID block = nullptr;
  const SCODE sc = MAPIAllocateBuffer(sizeof(MAPIUID), &block);
  if (sc < 0 || block == nullptr) {
    _MAPI_SERVICE_UID.Reset();
    return sc < 0 ? sc : MAPI_E_NOT_ENOUGH_MEMORY;
  }
  // Copy before the old buffer goes: uid may point into it.
  std::memcpy(block, uid, sizeof(MAPIUID));
  _MAPI_SERVICE_UID = mapi::Buffer<MAPIUID>(static_cast<MAPIUID*>(block));
  return sc;
}

}  // namespace QuarvelBackup
