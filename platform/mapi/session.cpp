// IMAPISession and MAPILogonEx.
#include <atomic>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_state.h"
#include "platform/mapi/mapix.h"
#include "platform/mapi/profile_section.h"
#include "platform/mapi/profile_store.h"
#include "platform/mapi/ref_counted.h"
#include "platform/mapi/services.h"
#include "platform/mapi/table.h"
#include "platform/win32/registry.h"

namespace mapi {
namespace {

// The service and provider section holding a store entry identifier.
struct StoreLocation {
  services::ServiceInfo service;
  // Index into service.providers. An index, unlike a pointer to the element, doesn't depend on
  // where the service is moved.
  std::size_t provider;
};

// Compares the whole identifier byte for byte. If two sections hold the same one, the service
// created earlier wins.
std::optional<StoreLocation> FindStore(const std::string& profile, const Bytes& entryId) {
  for (auto& service : services::ListServices(profile)) {
    for (std::size_t i = 0; i < service.providers.size(); ++i) {
      const PropValue* v = FindProp(service.providers[i].props, PR_ENTRYID);
      if (v != nullptr && v->AsBinary() != nullptr && *v->AsBinary() == entryId) {
        // Moving the service out of the list is fine here because the loop is left at once.
        return StoreLocation{std::move(service), i};
      }
    }
  }
  return std::nullopt;
}

// Holds just the profile name and an ended flag. Profile contents are read again on each call, so
// a service added or removed meanwhile shows up in the next table or store lookup.
class Session final : public RefCounted<IMAPISession> {
 public:
  explicit Session(std::string profile) : _profile(std::move(profile)) {}

  // No error details are recorded, so success with a null pointer tells the caller that there are
  // none.
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override {
    if (lppMAPIError == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppMAPIError = nullptr;
    return S_OK;
  }

  HRESULT GetMsgStoresTable(ULONG, LPMAPITABLE* lppTable) override {
    if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppTable = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IMAPISession::GetMsgStoresTable");
    if (_ended) return MAPI_E_END_OF_SESSION;
    std::vector<TableRow> rows;
    for (const auto& service : services::ListServices(_profile)) {
      for (const auto& provider : service.providers) {
        const PropValue* entryId = FindProp(provider.props, PR_ENTRYID);
        // A provider section without a binary PR_ENTRYID has no store that could be opened, so it
        // gets no row.
        if (entryId == nullptr || entryId->AsBinary() == nullptr) continue;
        TableRow row = {*entryId, PropValue::String8(PR_DISPLAY_NAME_A, services::DisplayNameOf(provider.props))};
        // The value in the section takes precedence over the registered provider's. With neither,
        // the row simply lacks PR_MDB_PROVIDER.
        if (const PropValue* v = FindProp(provider.props, PR_MDB_PROVIDER)) {
          row.push_back(*v);
        } else if (auto store = FindStoreProvider(service.name)) {
          row.push_back(PropValue::Uid(PR_MDB_PROVIDER, store->MdbProvider()));
        }
        row.push_back(PropValue::Uid(PR_PROVIDER_UID, provider.uid));
        row.push_back(PropValue::Uid(PR_SERVICE_UID, service.uid));
        row.push_back(PropValue::String8(PR_SERVICE_NAME_A, service.name));
        const PropValue* flags = FindProp(provider.props, PR_RESOURCE_FLAGS);
        row.push_back(flags != nullptr ? *flags : PropValue::Long(PR_RESOURCE_FLAGS, 0));
        row.push_back(PropValue::Bool(PR_DEFAULT_STORE, false));
        row.push_back(PropValue::Uid(PR_INSTANCE_KEY, provider.uid));
        // Uses the count before this row is added, so identifiers run 0, 1, 2 without gaps even
        // when providers were skipped above. They belong to this table only; PR_INSTANCE_KEY holds
        // the provider identifier instead.
        row.push_back(PropValue::Long(PR_ROWID, static_cast<LONG>(rows.size())));
        // Present only where the provider section has it, and not in the column list passed to
        // CreateTable below.
        if (const PropValue* v = FindProp(provider.props, PR_IPM_SUBTREE_ENTRYID)) row.push_back(*v);
        rows.push_back(std::move(row));
      }
    }
    return CreateTable(std::move(rows), {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_MDB_PROVIDER, PR_PROVIDER_UID,
                                         PR_SERVICE_UID, PR_SERVICE_NAME_A, PR_RESOURCE_FLAGS, PR_DEFAULT_STORE,
                                         PR_INSTANCE_KEY, PR_ROWID},
                       lppTable);
  }

  HRESULT OpenMsgStore(ULONG_PTR, ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                       LPMDB* lppMDB) override {
    if (lppMDB == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppMDB = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IMAPISession::OpenMsgStore");
    ComPtr<IMsgStore> store;
    // The local pointer owns the store until Detach hands its reference to the caller. On failure
    // *lppMDB stays null.
    HRESULT hr = OpenStoreById(cbEntryID, lpEntryID, lpInterface, ulFlags, &store);
    if (FAILED(hr)) return hr;
    *lppMDB = store.Detach();
    return hr;
  }

  HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT* lppProfSect) override {
    if (lppProfSect == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppProfSect = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IMAPISession::OpenProfileSection");
    if (_ended) return MAPI_E_END_OF_SESSION;
    if (lpUID == nullptr) return MAPI_E_INVALID_PARAMETER;
    ComPtr<IProfSect> section;
    // Write access is requested only when the caller passes MAPI_MODIFY.
    if (HRESULT hr = OpenProfileSectionObject(_profile, *lpUID, (ulFlags & MAPI_MODIFY) != 0, lpInterface, &section);
        FAILED(hr)) {
      return hr;
    }
    *lppProfSect = section.Detach();
    return S_OK;
  }

  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override {
    if (lppUnk == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppUnk = nullptr;
    if (lpulObjType != nullptr) *lpulObjType = 0;
    QUARVEL_MAPI_FAULT_POINT("IMAPISession::OpenEntry");
    // Store providers expect the flags of OpenMsgStore, so only those pass through. A request to
    // modify, or for the best access, is turned into MDB_WRITE; without that step a caller using
    // MAPI_MODIFY would not ask the provider for write access.
    ULONG storeFlags = ulFlags & (MDB_WRITE | MDB_NO_DIALOG | MDB_TEMPORARY | MAPI_BEST_ACCESS);
    if ((ulFlags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0) storeFlags |= MDB_WRITE;
    ComPtr<IMsgStore> store;
    HRESULT hr = OpenStoreById(cbEntryID, lpEntryID, lpInterface, storeFlags, &store);
    // Callers of OpenEntry get MAPI_E_UNKNOWN_ENTRYID where OpenMsgStore would report
    // MAPI_E_NOT_FOUND, for example when the service's name has no registered provider.
    if (FAILED(hr)) return hr == MAPI_E_NOT_FOUND ? MAPI_E_UNKNOWN_ENTRYID : hr;
    if (lpulObjType != nullptr) *lpulObjType = MAPI_STORE;
    *lppUnk = store.Detach();
    return hr;
  }

  // Compares bytes without asking a provider, so two different identifiers of one store count as
  // different. It doesn't check _ended and still answers after Logoff.
  HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2, ULONG,
                          ULONG* lpulResult) override {
    if (lpulResult == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lpulResult = FALSE;
    // A null pointer is accepted with length 0, and two empty identifiers compare as equal.
    if ((cbEntryID1 > 0 && lpEntryID1 == nullptr) || (cbEntryID2 > 0 && lpEntryID2 == nullptr)) {
      return MAPI_E_INVALID_PARAMETER;
    }
    // The lengths are compared before the bytes, so std::equal can't run past the shorter buffer:
    // 16 against 20 bytes gives FALSE with nothing read.
    const auto* a = reinterpret_cast<const BYTE*>(lpEntryID1);
    const auto* b = reinterpret_cast<const BYTE*>(lpEntryID2);
    *lpulResult = cbEntryID1 == cbEntryID2 && (cbEntryID1 == 0 || std::equal(a, a + cbEntryID1, b)) ? TRUE : FALSE;
    return S_OK;
  }

  // Only sets the flag. Calls that test it then return MAPI_E_END_OF_SESSION, while one already
  // past its test runs on. The session keeps no list of the stores it opened, so none are closed
  // here.
  HRESULT Logoff(ULONG_PTR, ULONG, ULONG) override {
    QUARVEL_MAPI_FAULT_POINT("IMAPISession::Logoff");
    _ended = true;
    return S_OK;
  }

  HRESULT AdminServices(ULONG, LPSERVICEADMIN* lppServiceAdmin) override {
    if (lppServiceAdmin == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppServiceAdmin = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IMAPISession::AdminServices");
    if (_ended) return MAPI_E_END_OF_SESSION;
    // The profile may have been deleted since logon, so its existence is checked again.
    if (!profiles::ProfileExists(_profile)) return MAPI_E_NOT_FOUND;
    *lppServiceAdmin = NewMsgServiceAdmin(_profile).Detach();
    return S_OK;
  }

 private:
  // The checks OpenMsgStore and OpenEntry share, then OpenStore.
  HRESULT OpenStoreById(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG flags,
                        ComPtr<IMsgStore>* store) {
    if (_ended) return MAPI_E_END_OF_SESSION;
    if (cbEntryID == 0 || lpEntryID == nullptr) return MAPI_E_INVALID_PARAMETER;
    // The interface is only checked here and not passed on; a null one is accepted. The provider
    // hands back an IMsgStore in each case, which also serves for the two base interfaces.
    if (lpInterface != nullptr && !(*lpInterface == IID_IMsgStore || *lpInterface == IID_IMAPIProp ||
                                    *lpInterface == IID_IUnknown)) {
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    const auto* bytes = reinterpret_cast<const BYTE*>(lpEntryID);
    return OpenStore(Bytes(bytes, bytes + cbEntryID), flags, store);
  }

  // Tries the profile first: a section holding the identifier settles which provider is asked.
  // Only when no section matches are the registered providers asked in turn.
  HRESULT OpenStore(const Bytes& entryId, ULONG flags, ComPtr<IMsgStore>* store) {
    // The profile's sections are read from one snapshot, which ends before the file is opened.
    win32::RegistryBatch lookup(win32::RegistryBatch::Kind::kRead);
    if (const auto location = FindStore(_profile, entryId)) {
      const auto provider = FindStoreProvider(location->service.name);
      // The section has named its service, so a missing provider ends the search here; the others
      // are not tried.
      if (provider == nullptr) return MAPI_E_NOT_FOUND;
      ServiceSections sections;
      if (HRESULT hr = services::OpenServiceSections(_profile, location->service, &sections); FAILED(hr)) return hr;
      // OpenServiceSections opened the first provider section. When the identifier sits in a later
      // one, say index 1, both the identifier and the open section are replaced, or the provider
      // would work with another store's settings.
      if (location->provider != 0) {
        const MAPIUID uid = location->service.providers[location->provider].uid;
        sections.providerUid = uid;
        if (HRESULT hr = OpenProfileSectionObject(_profile, uid, true, nullptr, &sections.provider); FAILED(hr)) {
          return hr;
        }
      }
      lookup.Commit();
      HRESULT hr = provider->OpenStore(&sections, entryId, flags, store);
      // A provider that reports success without a store would leave the caller with a null
      // pointer, so in this branch that becomes a failure.
      if (SUCCEEDED(hr) && !*store) return MAPI_E_CALL_FAILED;
      return hr;
    }
    // No section of this profile names it: a provider may still know the identifier.
    lookup.Commit();
    for (const auto& provider : RegisteredStoreProviders()) {
      // Null sections tell the provider that it has only the identifier to go by.
      HRESULT hr = provider->OpenStore(nullptr, entryId, flags, store);
      if (SUCCEEDED(hr) && *store) return hr;
      store->Reset();
      // These three codes mean that the provider doesn't know the identifier, so the next is
      // asked. Any other failure ends the search, so that a store which was recognised but
      // couldn't be opened isn't reported as unknown.
      if (hr != MAPI_E_UNKNOWN_ENTRYID && hr != MAPI_E_NOT_FOUND && hr != MAPI_E_INVALID_ENTRYID) return hr;
    }
    return MAPI_E_UNKNOWN_ENTRYID;
  }

  // Fixed at construction, so concurrent calls can read it without a lock.
  const std::string _profile;
  // Atomic because Logoff may run on one thread while another is entering a call. It is never set
  // back to false.
  std::atomic<bool> _ended{false};
};

}  // namespace
}  // namespace mapi

// Picks the profile by name or by default and creates a session for it. No store is opened here,
// so a broken store only shows when it is opened.
HRESULT MAPILogonEx(ULONG_PTR, LPCSTR lpszProfileName, LPCSTR, ULONG flFlags, LPMAPISESSION* lppSession) {
  if (lppSession == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppSession = nullptr;
  if (HRESULT hr = mapi::fault::Check("MAPILogonEx"); FAILED(hr)) return hr;
  if (!mapi::IsMapiInitialized()) return MAPI_E_NOT_INITIALIZED;
  win32::RegistryBatch lookup(win32::RegistryBatch::Kind::kRead);
  std::string profile;
  // An empty name is treated like a null one and leads to the default profile.
  if (lpszProfileName != nullptr && lpszProfileName[0] != '\0') {
    profile = lpszProfileName;
  } else {
    // No dialog here: joining the running session, asking the user or using the default all
    // come to the default profile.
    if ((flFlags & (MAPI_ALLOW_OTHERS | MAPI_LOGON_UI | MAPI_USE_DEFAULT)) == 0) return MAPI_E_LOGON_FAILED;
    const auto name = mapi::profiles::DefaultProfile();
    if (!name) return MAPI_E_LOGON_FAILED;
    profile = *name;
  }
  // Covers a name given by the caller as well as a default that points to a profile no longer
  // there.
  if (!mapi::profiles::ProfileExists(profile)) return MAPI_E_LOGON_FAILED;
  *lppSession = mapi::MakeObject<mapi::Session>(profile).Detach();
  return S_OK;
}
