/*
 * Serves the store object of an open PST file from a property list in memory, which Load fills
 * from the file and then overlays with values computed from the shared StoreContext. SetProps
 * passes accepted values to the file's writer and loads the list again under the same lock, so
 * later reads show what the file now holds. CompareEntryIDs resolves identifiers to nodes before
 * it compares them, and StoreLogoff flushes pending changes. The context's writable flag steers
 * the support mask, the refusal of SetProps and the work done at logoff.
 */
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
// Advertised alone for a read-only store; a writable one gets the modify and create flags below
// instead, not both kinds.
constexpr LONG kStoreReadOnly = 0x00000002;
constexpr LONG kStoreModifyOk = 0x00000008;
constexpr LONG kStoreCreateOk = 0x00000010;
constexpr LONG kStoreAttachOk = 0x00000020;
constexpr LONG kStoreMvPropsOk = 0x00000200;
constexpr LONG kStoreRestrictionOk = 0x00001000;
constexpr LONG kStoreSortOk = 0x00002000;
constexpr LONG kStoreAnsiOk = 0x00020000;
constexpr LONG kStoreUnicodeOk = 0x00040000;

}  // namespace

PstMsgStore::PstMsgStore(std::shared_ptr<StoreContext> context) : PstPropObject(std::move(context), "IMsgStore") {
  std::lock_guard lock(_context->pst->Mutex());
  Load();
}

// Replaces the whole list, so it can run again after a write. Stored values are read first and the
// computed ones put after them; in the other order a value from the file could hide a computed
// one.
void PstMsgStore::Load() {
  _props = ReadProperties(_context->pst->File().store().properties(), _context->codePage);
  const pst::RecordKey& key = _context->recordKey;
  PutProp(_props, PropValue::Binary(PR_ENTRYID, _context->storeEntryId));
  PutProp(_props, PropValue::Binary(PR_STORE_ENTRYID, _context->storeEntryId));
  // The same key bytes serve as record key, store record key and mapping signature, so objects
  // compared by any of the three lead back to this file.
  PutProp(_props, PropValue::Binary(PR_RECORD_KEY, key.data(), key.size()));
  PutProp(_props, PropValue::Binary(PR_STORE_RECORD_KEY, key.data(), key.size()));
  PutProp(_props, PropValue::Binary(PR_MAPPING_SIGNATURE, key.data(), key.size()));
  PutProp(_props, PropValue::Uid(PR_MDB_PROVIDER, MSPST_UID_PROVIDER));
  PutProp(_props, PropValue::Long(PR_OBJECT_TYPE, MAPI_STORE));
  PutProp(_props, PropValue::Long(PR_ACCESS_LEVEL, _context->writable ? MAPI_MODIFY : 0));
  // What this provider offers, whatever the file says.
  const LONG changes = _context->writable ? kStoreModifyOk | kStoreCreateOk : kStoreReadOnly;
  // With the constants above, a writable store reports 0x63239 and a read-only one 0x63223; the
  // two differ just in the change flags.
  PutProp(_props, PropValue::Long(PR_STORE_SUPPORT_MASK, kStoreEntryIdUnique | changes | kStoreAttachOk | kStoreMvPropsOk |
                                                              kStoreRestrictionOk | kStoreSortOk | kStoreAnsiOk |
                                                              kStoreUnicodeOk));
}

// Values are judged one by one: a refused value becomes a problem carrying its index in the
// caller's array, and the others are still written together.
HRESULT PstMsgStore::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
  if (lppProblems != nullptr) *lppProblems = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMsgStore::SetProps");
  if (cValues != 0 && lpPropArray == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (!_context->writable) return RefuseChange(*_context, _error, "IMsgStore::SetProps");
  // Matched by property id alone, so a computed property is refused whatever type the caller gives
  // it. The last three name folders and are refused too, though Load does not put them itself.
  static constexpr ULONG kComputed[] = {PROP_ID(PR_ENTRYID),          PROP_ID(PR_STORE_ENTRYID),
                                        PROP_ID(PR_RECORD_KEY),       PROP_ID(PR_STORE_RECORD_KEY),
                                        PROP_ID(PR_MAPPING_SIGNATURE), PROP_ID(PR_MDB_PROVIDER),
                                        PROP_ID(PR_OBJECT_TYPE),      PROP_ID(PR_ACCESS_LEVEL),
                                        PROP_ID(PR_STORE_SUPPORT_MASK), PROP_ID(PR_IPM_SUBTREE_ENTRYID),
                                        PROP_ID(PR_IPM_WASTEBASKET_ENTRYID), PROP_ID(PR_FINDER_ENTRYID)};
  std::vector<SPropProblem> problems;
  std::vector<pst::PropertyInput> inputs;
  for (ULONG i = 0; i < cValues; ++i) {
    const PropValue value = PropValue::FromSPropValue(lpPropArray[i]);
    if (std::find(std::begin(kComputed), std::end(kComputed), value.Id()) != std::end(kComputed)) {
      problems.push_back({i, lpPropArray[i].ulPropTag, MAPI_E_COMPUTED});
    } else if (auto input = ToPropertyInput(value)) {
      inputs.push_back(std::move(*input));
    } else {
      problems.push_back({i, lpPropArray[i].ulPropTag, MAPI_E_INVALID_TYPE});
    }
  }
  // When no value was accepted, the file is neither locked nor changed and only the problems are
  // handed out.
  if (!inputs.empty()) {
    std::lock_guard lock(_context->pst->Mutex());
    const pst::Status status =
        _context->pst->Apply([&] { return _context->pst->Writer()->SetStoreProperties(inputs); },
                             {.storeChanged = true, .bytes = SizeOf(inputs)});
    // On failure the list keeps its earlier values, because Load is not reached, and no problem
    // array is handed out.
    if (!status.ok()) return _error.Set(HrFromStatus(status), "IMsgStore::SetProps: " + status.message());
    Load();
  }
  return HandOutProblems(problems, lppProblems);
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
    // An empty identifier stands for the root folder, so it compares equal to that folder's own
    // identifier.
    if (size == 0) return pst::kNidRootFolder;
    auto nid = _context->pst->File().Resolve(pst::Bytes(bytes, bytes + size));
    if (!nid.ok()) return std::nullopt;
    return nid.value();
  };
  const auto first = nidOf(a, cbEntryID1);
  const auto second = nidOf(b, cbEntryID2);
  // Nodes are compared only when both identifiers resolve. Otherwise the bytes decide, and the
  // lengths are checked first so that the comparison stays within both buffers.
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
  if (!_context->writable) return S_OK;
  std::lock_guard lock(_context->pst->Mutex());
  // Apply may still hold changes for a later group commit; flushing here lets the client learn of
  // a failure at logoff.
  const pst::Status flushed = _context->pst->Flush();
  return flushed.ok() ? S_OK : _error.Set(HrFromStatus(flushed), "IMsgStore::StoreLogoff: " + flushed.message());
}

}  // namespace mapi::pst_provider
