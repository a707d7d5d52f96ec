// Opening the store of a PST service of the temporary profile through the job's session, its
// top folder (PR_IPM_SUBTREE_ENTRYID), any folder by entry identifier, and entry identifiers.
#include <cstring>
#include <span>
#include <string>

#include "engine/hex_text.h"
#include "engine/opst.h"
#include "engine/pst_backup.h"
#include "mapistore/text_property.h"
#include "mapistore/trace_scope.h"
#include "platform/mapi/mapi.h"
#include "platform/win32/registry.h"

namespace QuarvelBackup {
namespace {

// Used for targets, and by ReOpenPSTMessageStore for whatever record it is given.
constexpr ULONG kTargetAccess = MDB_WRITE | MAPI_BEST_ACCESS;
constexpr const char* kTargetNamePrefix = "Backup archive of ";

// The 16 bytes of a binary column, when it holds them.
bool UidFromColumn(const SPropValue& value, ULONG tag, MAPIUID* uid) {
  // The tag is tested first because the value is a union: an error value in the column must not be
  // read as a pointer and a length.
  if (value.ulPropTag != tag || value.Value.bin.lpb == nullptr || value.Value.bin.cb < sizeof(MAPIUID)) return false;
  std::memcpy(uid->ab, value.Value.bin.lpb, sizeof uid->ab);
  return true;
}

// The folder of an OpenEntry result; anything else is released.
HRESULT AsFolder(ULONG objectType, mapi::ComPtr<IUnknown> object, mapi::ComPtr<IMAPIFolder>* folder) {
  // `object` is held by value, so returning here drops its reference. On success Detach hands that
  // same reference to the folder pointer without counting it twice.
  if (objectType != MAPI_FOLDER || !object) return MAPI_E_INVALID_ENTRYID;
  *folder = mapi::ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(object.Detach()));
  return S_OK;
}

}  // namespace

// Follows a chain of identifiers: the record's service identifier leads to the service row, that
// to its store provider, the provider to its profile section, and the section to the store's entry
// identifier, with which the session opens the store and then its top folder. After a failure in
// the lookup the record keeps its open objects; after a failure in the opening it has already
// given them up.
HRESULT PSTBackup::OpenPSTMsgStoreFromMAPIUD(OPST& pst, bool isSource) {
  TraceScope scope(TAVTrace);
  // Both come from earlier steps: the session from OpenMAPISession, the identifier from attaching
  // the file to the profile.
  if (_lpMAPISession == nullptr || !pst._MAPI_SERVICE_UID) {
    TAVTrace->TRACE_ERROR("failed: MAPI_E_INVALID_PARAMETER");
    return E_INVALIDARG;
  }
  // The profile is read from one registry snapshot, up to the opening of the store.
  win32::RegistryBatch profileReads(win32::RegistryBatch::Kind::kRead);
  mapi::ComPtr<IMsgServiceAdmin> serviceAdmin;
  HRESULT hr = _lpMAPISession->AdminServices(0, serviceAdmin.Out());
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("AdminServices failed");
    return hr;
  }

  // The service of the record, found by its identifier.
  MAPIUID serviceUid{};
  {
    // The table and its rows are released at the end of this block; only serviceUid is carried on.
    mapi::ComPtr<IMAPITable> services;
    hr = serviceAdmin->GetMsgServiceTable(0, services.Out());
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("GetMsgServiceTable failed");
      return hr;
    }
    SPropValue wanted{};
    wanted.ulPropTag = PR_SERVICE_UID;
    wanted.Value.bin = SBinary{sizeof(MAPIUID), pst._MAPI_SERVICE_UID->ab};
    SRestriction restriction{};
    restriction.rt = RES_CONTENT;
    restriction.res.resContent = SContentRestriction{FL_SUBSTRING | FL_IGNORECASE | FL_LOOSE, PR_SERVICE_UID, &wanted};
    hr = services->Restrict(&restriction, 0);
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("Restriction failed");
      return hr;
    }
    const mapi::TagArray columns{PR_DISPLAY_NAME_A, PR_SERVICE_NAME_A, PR_SERVICE_UID};
    mapi::RowSet rows;
    hr = HrQueryAllRows(services.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out());
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("HrQueryAllRows failed");
      return hr;
    }
    // The identifier was requested as the third column, hence index 2 and the minimum of three
    // values. The count is tested first, so an empty result is not indexed.
    if (rows.Count() == 0 || rows[0].cValues < 3 || !UidFromColumn(rows[0].lpProps[2], PR_SERVICE_UID, &serviceUid)) {
      TAVTrace->TRACE_ERROR("No PST service with the MAPIUID " + HexBytes(pst._MAPI_SERVICE_UID->ab) +
                            " in the profile");
      return MAPI_E_NOT_FOUND;
    }
  }

  // The store provider of the service, and the store entry identifier in its section.
  mapi::ComPtr<IProviderAdmin> providerAdmin;
  hr = serviceAdmin->AdminProviders(&serviceUid, 0, providerAdmin.Out());
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("AdminProviders failed");
    return hr;
  }
  mapi::ComPtr<IMAPITable> providers;
  hr = providerAdmin->GetProviderTable(0, providers.Out());
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("GetProviderTable failed");
    return hr;
  }
  const mapi::TagArray providerColumns{PR_PROVIDER_UID};
  mapi::RowSet providerRows;
  hr = HrQueryAllRows(providers.Get(), providerColumns.Get(), nullptr, nullptr, 0, providerRows.Out());
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("HrQueryAllRows failed");
    return hr;
  }
  MAPIUID providerUid{};
  // The first provider row is the one used. A service without any provider row has no store to
  // open.
  if (providerRows.Count() == 0 || providerRows[0].cValues < 1 ||
      !UidFromColumn(providerRows[0].lpProps[0], PR_PROVIDER_UID, &providerUid)) {
    TAVTrace->TRACE_ERROR("The PST service has no store provider");
    return MAPI_E_NOT_FOUND;
  }
  mapi::ComPtr<IProfSect> section;
  // The section belongs to the provider, not to this client; MAPI_FORCE_ACCESS asks for it
  // nevertheless.
  hr = serviceAdmin->OpenProfileSection(&providerUid, nullptr, MAPI_MODIFY | MAPI_FORCE_ACCESS, section.Out());
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("OpenProfileSection failed");
    return hr;
  }
  {
    mapi::Buffer<SPropValue> entryId;
    hr = HrGetOneProp(section.Get(), PR_ENTRYID, entryId.Out());
    // The property can also arrive with an unexpected type while hr is a success code.
    // MAPI_E_NOT_FOUND then replaces it, so that the caller does not take the call for a success.
    if (FAILED(hr) || !entryId || PROP_TYPE(entryId->ulPropTag) != PT_BINARY) {
      TAVTrace->TRACE_ERROR("HrGetOneProp failed");
      return FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
    }
    const SBinary& bin = entryId->Value.bin;
    // A null data pointer is treated as zero bytes, whatever length stands beside it.
    hr = pst._msgStoreEID.Assign(std::span<const BYTE>(bin.lpb, bin.lpb != nullptr ? bin.cb : 0));
    if (FAILED(hr)) {
      TAVTrace->TRACE_ERROR("MAPIAllocateBuffer failed");
      return hr;
    }
  }

  // What the record still holds goes before it gets the new objects.
  pst.ReleaseMAPIFolder();
  // The folder was opened through this store, so the store is released after it.
  pst.ReleaseMsgStore();
  ULONG access = kTargetAccess;
  if (isSource) {
    access = pst._accessFlags;
    // A migration only reads its source. Without MDB_WRITE the store service shares the file
    // for reading, so the date-stamped copy of the source can still be made while the store is
    // open; the job then knows that nothing can be written back onto the source.
    if (_typeBackup == kMigrationJob && (access & MDB_WRITE) != 0) {
      // With access flags MDB_WRITE | MAPI_BEST_ACCESS, only MAPI_BEST_ACCESS remains. _readOnly
      // is set only when the flag was really taken away, and this method does not set it back.
      access &= ~static_cast<ULONG>(MDB_WRITE);
      _readOnly = true;
    }
  }
  TAVTrace->TRACE("OpenMsgStore");
  mapi::ComPtr<IMsgStore> store;
  hr = _lpMAPISession->OpenMsgStore(0, pst._msgStoreEID.cb(), reinterpret_cast<LPENTRYID>(pst._msgStoreEID.lpb()),
                                    nullptr, access, store.Out());
  // Placed before the result is tested, so the read batch ends in the same way whether or not the
  // store opened.
  profileReads.Commit();
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("OpenMsgStore failed");
    return hr;
  }
  // The store and folder stay in local pointers until both are open. If the top folder cannot be
  // opened, they are released on return and the record does not receive a store without its
  // folder.
  mapi::ComPtr<IMAPIFolder> root;
  OwnedBinary rootId;
  hr = OpenRootMapiFolder(store.Get(), &root, &rootId);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("failed getting the root mapiFolder");
    return hr;
  }
  // Detach passes the references to the raw pointers of the record, which must release them from
  // now on.
  pst._msgStore = store.Detach();
  pst._rootMAPIFolder = root.Detach();
  pst._rootMAPIFolderEID = std::move(rootId);

  // The source's name is remembered for the targets opened later: a source shown as "Mail" gives
  // targets named "Backup archive of Mail". A target opened while no source name is known keeps
  // its own name.
  if (isSource) {
    std::string name;
    if (SUCCEEDED(GetTextProperty(pst._msgStore, PR_DISPLAY_NAME_A, &name)) && !name.empty()) {
      TAVTrace->TRACE("Displayname: " + name);
      _sourcePSTDisplayName = name;
    }
  } else if (!_sourcePSTDisplayName.empty()) {
    const std::string name = kTargetNamePrefix + _sourcePSTDisplayName;
    TAVTrace->TRACE("New displayname: " + name);
    TAVTrace->TRACE("Set new name");
    // The name is only a label, so a failure is traced and the opened store is still reported as a
    // success.
    if (FAILED(SetTextProperty(pst._msgStore, PR_DISPLAY_NAME_A, name))) TAVTrace->TRACE("Unable to set new name");
  }
  return hr;
}

// Opens again what the record lacks, using the store entry identifier it already holds, so the
// profile is not searched. That identifier must have been filled in earlier, as
// OpenPSTMsgStoreFromMAPIUD does. An open store or folder is kept as it is.
HRESULT PSTBackup::ReOpenPSTMessageStore(OPST& pst) {
  TraceScope scope(TAVTrace);
  if (_lpMAPISession == nullptr) {
    TAVTrace->TRACE_ERROR("failed: MAPI_E_INVALID_PARAMETER");
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  TAVTrace->TRACE("OpenMsgStore");
  if (pst._msgStore == nullptr) {
    TAVTrace->TRACE("_msgStore = 0");
    // The folder belonged to the store that is gone.
    pst.ReleaseMAPIFolder();
    hr = _lpMAPISession->OpenMsgStore(0, pst._msgStoreEID.cb(), reinterpret_cast<LPENTRYID>(pst._msgStoreEID.lpb()),
                                      nullptr, kTargetAccess, &pst._msgStore);
    if (FAILED(hr)) {
      // The call wrote straight into the record, so the pointer is cleared to let a later call see
      // that no store is open.
      pst._msgStore = nullptr;
      TAVTrace->TRACE_ERROR("OpenMsgStore failed");
      return hr;
    }
  }
  TAVTrace->TRACE("Open the root Mapi folder of the pst");
  if (pst._rootMAPIFolder != nullptr) {
    TAVTrace->TRACE("Already open");
    return hr;
  }
  mapi::ComPtr<IMAPIFolder> root;
  OwnedBinary rootId;
  hr = OpenRootMapiFolder(pst._msgStore, &root, &rootId);
  // The store stays open in the record here; a repeated call skips its opening and tries only the
  // folder.
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("failed getting the root mapiFolder");
    return hr;
  }
  pst._rootMAPIFolder = root.Detach();
  pst._rootMAPIFolderEID = std::move(rootId);
  TAVTrace->TRACE("Root MAPI folder opened");
  return hr;
}

// Reads the subtree identifier from the store and opens that folder. The identifier is handed out
// only when the folder did open, because MirrorFolderChain compares parents with it to recognise
// the top of the source.
HRESULT PSTBackup::OpenRootMapiFolder(IMsgStore* lppMDB, mapi::ComPtr<IMAPIFolder>* rootFolder,
                                      OwnedBinary* entryID) {
  TraceScope scope(TAVTrace);
  if (lppMDB == nullptr || rootFolder == nullptr || entryID == nullptr) return E_INVALIDARG;
  TAVTrace->TRACE("Get the subtree first folder's EntryID");
  OwnedBinary subtree;
  HRESULT hr = GetBinaryProperty(lppMDB, PR_IPM_SUBTREE_ENTRYID, &subtree);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR(hr == MAPI_E_NOT_ENOUGH_MEMORY ? "MAPIAllocateBuffer failed"
                                                          : "failed on HrGetOneProp for PR_IPM_SUBTREE_ENTRYID");
    return hr;
  }
  ULONG objectType = 0;
  mapi::ComPtr<IUnknown> object;
  // The null interface asks for the object's default one; objectType then tells whether it may be
  // treated as a folder.
  hr = lppMDB->OpenEntry(subtree.cb(), reinterpret_cast<LPENTRYID>(subtree.lpb()), nullptr, MAPI_BEST_ACCESS,
                         &objectType, object.Out());
  if (SUCCEEDED(hr)) hr = AsFolder(objectType, std::move(object), rootFolder);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("failed to get root mapifolder");
    return hr;
  }
  *entryID = std::move(subtree);
  TAVTrace->TRACE("MapiFolder retrieved");
  return hr;
}

// Opens a folder of the given store by an identifier the caller holds, `size` being its length in
// bytes. MirrorFolderChain climbs from a source folder to its parent this way.
HRESULT PSTBackup::OpenMapiFolder(IMsgStore* lppMDB, ULONG size, LPENTRYID entryID,
                                  mapi::ComPtr<IMAPIFolder>* openedFolder) {
  TraceScope scope(TAVTrace);
  if (lppMDB == nullptr || entryID == nullptr || openedFolder == nullptr) return E_INVALIDARG;
  ULONG objectType = 0;
  mapi::ComPtr<IUnknown> object;
  HRESULT hr = lppMDB->OpenEntry(size, entryID, nullptr, MAPI_BEST_ACCESS, &objectType, object.Out());
  if (SUCCEEDED(hr)) hr = AsFolder(objectType, std::move(object), openedFolder);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("failed to get mapifolder");
    return hr;
  }
  TAVTrace->TRACE("MapiFolder retrieved");
  return hr;
}

// CreateMAPIFolder calls this to prove that a new folder is usable, and MirrorFolderChain to
// notice a folder that is its own parent. It traces at the verbose level.
HRESULT PSTBackup::GetEntryID(IMAPIProp* object, OwnedBinary* entryID) {
  TraceScope scope(TAVTrace, TAVTraceNetNS::TRACELVL_VERBOSE);
  if (object == nullptr || entryID == nullptr) return E_INVALIDARG;
  const HRESULT hr = GetBinaryProperty(object, PR_ENTRYID, entryID);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR(hr == MAPI_E_NOT_ENOUGH_MEMORY ? "MAPIAllocateBuffer failed"
                                                          : "failed on HrGetOneProp for PR_ENTRYID");
  }
  return hr;
}

}  // namespace QuarvelBackup
