#include "platform/mapi/pst_provider/pst_msg_store.h"

#include <algorithm>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_bag.h"
#include "platform/mapi/pst_provider/named_props.h"
#include "platform/mapi/pst_provider/object_props.h"
#include "platform/mapi/pst_provider/pst_folder.h"
#include "platform/mapi/pst_provider/pst_values.h"

namespace mapi::pst_provider {
namespace {

// PR_STORE_SUPPORT_MASK flags (MAPI's values).
constexpr LONG kStoreEntryIdUnique = 0x00000001;
constexpr LONG kStoreReadOnly = 0x00000002;
constexpr LONG kStoreAttachOk = 0x00000020;
constexpr LONG kStoreMvPropsOk = 0x00000200;
constexpr LONG kStoreRestrictionOk = 0x00001000;
constexpr LONG kStoreSortOk = 0x00002000;
constexpr LONG kStoreAnsiOk = 0x00020000;
constexpr LONG kStoreUnicodeOk = 0x00040000;

}  // namespace

PstMsgStore::PstMsgStore(std::shared_ptr<StoreContext> context) : PstPropObject(std::move(context), "IMsgStore") {
  std::lock_guard lock(_context->pst->Mutex());
  _props = ReadProperties(_context->pst->File().store().properties(), _context->codePage);
  const pst::RecordKey& key = _context->recordKey;
  PutProp(_props, PropValue::Binary(PR_ENTRYID, _context->storeEntryId));
  PutProp(_props, PropValue::Binary(PR_STORE_ENTRYID, _context->storeEntryId));
  PutProp(_props, PropValue::Binary(PR_RECORD_KEY, key.data(), key.size()));
  PutProp(_props, PropValue::Binary(PR_STORE_RECORD_KEY, key.data(), key.size()));
  PutProp(_props, PropValue::Binary(PR_MAPPING_SIGNATURE, key.data(), key.size()));
  PutProp(_props, PropValue::Uid(PR_MDB_PROVIDER, MSPST_UID_PROVIDER));
  PutProp(_props, PropValue::Long(PR_OBJECT_TYPE, MAPI_STORE));
  PutProp(_props, PropValue::Long(PR_ACCESS_LEVEL, _context->writable ? MAPI_MODIFY : 0));
  // What this provider offers, whatever the file says: no changes in this build.
  PutProp(_props, PropValue::Long(PR_STORE_SUPPORT_MASK, kStoreEntryIdUnique | kStoreReadOnly | kStoreAttachOk |
                                                              kStoreMvPropsOk | kStoreRestrictionOk | kStoreSortOk |
                                                              kStoreAnsiOk | kStoreUnicodeOk));
}

HRESULT PstMsgStore::CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                     ULONG, ULONG* lpulResult) {
  if (lpulResult == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lpulResult = FALSE;
  QUARVEL_MAPI_FAULT_POINT("IMsgStore::CompareEntryIDs");
  if ((cbEntryID1 != 0 && lpEntryID1 == nullptr) || (cbEntryID2 != 0 && lpEntryID2 == nullptr)) {
    return MAPI_E_INVALID_PARAMETER;
  }
  const auto* a = reinterpret_cast<const BYTE*>(lpEntryID1);
  const auto* b = reinterpret_cast<const BYTE*>(lpEntryID2);
  auto nidOf = [this](const BYTE* bytes, ULONG size) -> std::optional<std::uint32_t> {
    if (size == 0) return pst::kNidRootFolder;
    auto nid = _context->pst->File().Resolve(pst::Bytes(bytes, bytes + size));
    if (!nid.ok()) return std::nullopt;
    return nid.value();
  };
  const auto first = nidOf(a, cbEntryID1);
  const auto second = nidOf(b, cbEntryID2);
  if (first && second) {
    *lpulResult = *first == *second ? TRUE : FALSE;
    return S_OK;
  }
  // Identifiers of no object of this store (the store's own identifier, say): equal bytes.
  *lpulResult = cbEntryID1 == cbEntryID2 && std::equal(a, a + cbEntryID1, b) ? TRUE : FALSE;
  return S_OK;
}

HRESULT PstMsgStore::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                               ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  if (lppUnk != nullptr) *lppUnk = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMsgStore::OpenEntry");
  return OpenStoreEntry(_context, cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk, _error);
}

HRESULT PstMsgStore::StoreLogoff(ULONG* lpulFlags) {
  QUARVEL_MAPI_FAULT_POINT("IMsgStore::StoreLogoff");
  if (lpulFlags != nullptr) *lpulFlags = 0;
  return S_OK;
}

}  // namespace mapi::pst_provider
