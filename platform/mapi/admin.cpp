// The profile administration objects: IProfAdmin, IMsgServiceAdmin, IProviderAdmin and the
// section opener of a service administration (IOpenSectionHack).
#include <algorithm>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_state.h"
#include "platform/mapi/profile_section.h"
#include "platform/mapi/profile_store.h"
#include "platform/mapi/ref_counted.h"
#include "platform/mapi/services.h"
#include "platform/mapi/table.h"
#include "platform/win32/registry.h"

namespace mapi {
namespace {

// Shared answer of every GetLastError here. The objects keep no extended error text, so the call
// succeeds with a null MAPIERROR, and a caller must test the pointer before reading it.
HRESULT NoErrorInfo(LPMAPIERROR* lppMAPIError) {
  if (lppMAPIError == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppMAPIError = nullptr;
  return S_OK;
}

// Equality without regard to case, one byte at a time. The casts to unsigned char matter:
// std::tolower is undefined for the negative values a plain char can have, such as accented
// letters in an 8-bit name.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Builds one row for both provider tables, the one of a single service and the one of the whole
// profile, so their columns stay the same. The provider's identifier doubles as the instance key,
// and the caller supplies the row number.
TableRow ProviderRow(const services::ServiceInfo& service, const services::ProviderInfo& provider, LONG rowId) {
  TableRow row = {
      PropValue::Uid(PR_PROVIDER_UID, provider.uid),
      PropValue::Long(PR_RESOURCE_TYPE, static_cast<LONG>(MAPI_STORE_PROVIDER)),
      PropValue::Uid(PR_SERVICE_UID, service.uid),
      PropValue::String8(PR_SERVICE_NAME_A, service.name),
      PropValue::String8(PR_DISPLAY_NAME_A, services::DisplayNameOf(provider.props)),
      PropValue::Uid(PR_INSTANCE_KEY, provider.uid),
      PropValue::Long(PR_ROWID, rowId),
  };
  // row[1] is the PR_RESOURCE_TYPE entry of the list above: a type stored with the provider
  // replaces the store-provider default. The index depends on the order of that list, so a column
  // inserted before it would make this line overwrite the wrong one.
  if (const PropValue* v = FindProp(provider.props, PR_RESOURCE_TYPE)) row[1] = *v;
  // This column and the next are appended only when the provider has them, so rows may differ in
  // length and a column's position past the seventh is not fixed.
  if (const PropValue* v = FindProp(provider.props, PR_PROVIDER_DISPLAY_A)) row.push_back(*v);
  if (const PropValue* v = FindProp(provider.props, PR_RESOURCE_FLAGS)) row.push_back(*v);
  return row;
}

// Common end of all the section openers below. The output is cleared before the identifier is
// checked, so a failure after that point leaves the caller a null pointer. Of the flags only
// MAPI_MODIFY is looked at; it decides whether the section is opened for writing.
HRESULT OpenSectionFor(const std::string& profile, LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags,
                       LPPROFSECT* lppProfSect) {
  if (lppProfSect == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppProfSect = nullptr;
  if (lpUID == nullptr) return MAPI_E_INVALID_PARAMETER;
  // Holds the reference until Detach passes it to the caller, who must release it.
  ComPtr<IProfSect> section;
  if (HRESULT hr = OpenProfileSectionObject(profile, *lpUID, (ulFlags & MAPI_MODIFY) != 0, lpInterface, &section);
      FAILED(hr)) {
    return hr;
  }
  *lppProfSect = section.Detach();
  return S_OK;
}

// Opens sections of one profile for writing. It keeps its own copy of the profile name and no
// pointer back to the administration object that made it.
class OpenSectionHack final : public RefCounted<IOpenSectionHack> {
 public:
  explicit OpenSectionHack(std::string profile) : _profile(std::move(profile)) {}

  HRESULT OpenSection(LPMAPIUID lpUID, ULONG, LPPROFSECT* lppProfSect) override {
    // A null output pointer is tolerated here and refused later by OpenSectionFor.
    if (lppProfSect != nullptr) *lppProfSect = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IOpenSectionHack::OpenSection");
    // The caller's flags are dropped and MAPI_MODIFY is passed instead, which is what makes this
    // opener differ from OpenProfileSection.
    return OpenSectionFor(_profile, lpUID, nullptr, MAPI_MODIFY, lppProfSect);
  }

 private:
  const std::string _profile;
};

// Remembers only the profile name and the service identifier, not the service's data. The table is
// therefore built from the current state at each call.
class ProviderAdmin final : public RefCounted<IProviderAdmin> {
 public:
  ProviderAdmin(std::string profile, const MAPIUID& service) : _profile(std::move(profile)), _service(service) {}

  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override { return NoErrorInfo(lppMAPIError); }

  HRESULT GetProviderTable(ULONG, LPMAPITABLE* lppTable) override {
    if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppTable = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IProviderAdmin::GetProviderTable");
    const auto service = services::FindService(_profile, _service);
    // Reached when the service was deleted after AdminProviders had handed out this object.
    if (!service) return MAPI_E_NOT_FOUND;
    std::vector<TableRow> rows;
    for (const auto& provider : service->providers) {
      // The size before the insertion is the row number, so rows count 0, 1, 2.
      rows.push_back(ProviderRow(*service, provider, static_cast<LONG>(rows.size())));
    }
    return CreateTable(std::move(rows), {}, lppTable);
  }

  HRESULT CreateProvider(LPCSTR, ULONG, LPSPropValue, ULONG_PTR, ULONG, MAPIUID*) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT DeleteProvider(LPMAPIUID) override { return MAPI_E_NO_SUPPORT; }

  HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT* lppProfSect) override {
    if (lppProfSect != nullptr) *lppProfSect = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IProviderAdmin::OpenProfileSection");
    // The identifier is looked up in the whole profile; _service plays no part.
    return OpenSectionFor(_profile, lpUID, lpInterface, ulFlags, lppProfSect);
  }

 private:
  const std::string _profile;
  const MAPIUID _service;
};

// Size of the IUnknown part of an implementation: the interface table pointer and the count.
static_assert(sizeof(RefCounted<IMsgServiceAdmin>) == 16);

// Administers the services of one profile, known by name only: each call reads the services anew,
// so changes made elsewhere show up. The object's memory layout is part of its contract, because
// some clients reach the section opener by offset rather than by QueryInterface.
class MsgServiceAdmin final : public RefCounted<IMsgServiceAdmin> {
 public:
  // Members are initialized in the order of their declaration, so _profile is ready when the
  // opener is made from it. _openerSlot is declared before _sectionOpener and can only be filled
  // here in the body, once the opener exists.
  explicit MsgServiceAdmin(std::string profile)
      : _profile(std::move(profile)), _sectionOpener(MakeObject<OpenSectionHack>(_profile)) {
    _openerSlot = _sectionOpener.Get();
  }

  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override { return NoErrorInfo(lppMAPIError); }

  HRESULT GetMsgServiceTable(ULONG, LPMAPITABLE* lppTable) override {
    if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppTable = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IMsgServiceAdmin::GetMsgServiceTable");
    win32::RegistryBatch batch(win32::RegistryBatch::Kind::kRead);
    // Tells a missing profile from an existing one without services, which gives an empty table.
    if (!profiles::ProfileExists(_profile)) return MAPI_E_NOT_FOUND;
    const std::vector<services::ServiceInfo> listed = services::ListServices(_profile);
    // The listing is a local copy, so the batch can end before the rows are built.
    batch.Commit();
    std::vector<TableRow> rows;
    for (const auto& service : listed) {
      TableRow row = {
          PropValue::String8(PR_DISPLAY_NAME_A, services::DisplayNameOf(service.props)),
          PropValue::String8(PR_SERVICE_NAME_A, service.name),
          PropValue::Uid(PR_SERVICE_UID, service.uid),
          PropValue::Long(PR_RESOURCE_FLAGS, 0),
          PropValue::Uid(PR_INSTANCE_KEY, service.uid),
          PropValue::Long(PR_ROWID, static_cast<LONG>(rows.size())),
      };
      // row[3] is the PR_RESOURCE_FLAGS entry, 0 unless the service has stored flags. As in
      // ProviderRow, the index must follow the order of the list.
      if (const PropValue* v = FindProp(service.props, PR_RESOURCE_FLAGS)) row[3] = *v;
      rows.push_back(std::move(row));
    }
    return CreateTable(std::move(rows), {}, lppTable);
  }

  HRESULT CreateMsgService(LPCSTR lpszService, LPCSTR lpszDisplayName, ULONG_PTR, ULONG) override {
    QUARVEL_MAPI_FAULT_POINT("IMsgServiceAdmin::CreateMsgService");
    if (lpszService == nullptr) return MAPI_E_INVALID_PARAMETER;
    if (!IsKnownServiceName(lpszService)) return MAPI_E_NOT_FOUND;
    const std::string display = lpszDisplayName == nullptr ? std::string() : std::string(lpszDisplayName);
    // A null display name is passed on as a null pointer, so that CreateService can tell "no name
    // given" from an empty name.
    return services::CreateService(_profile, lpszService, lpszDisplayName == nullptr ? nullptr : &display, nullptr);
  }

  HRESULT DeleteMsgService(LPMAPIUID lpUID) override {
    QUARVEL_MAPI_FAULT_POINT("IMsgServiceAdmin::DeleteMsgService");
    if (lpUID == nullptr) return MAPI_E_INVALID_PARAMETER;
    return services::DeleteService(_profile, *lpUID);
  }

  HRESULT CopyMsgService(LPMAPIUID, LPCSTR, LPCIID, LPCIID, LPVOID, ULONG_PTR, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }

  HRESULT RenameMsgService(LPMAPIUID lpUID, ULONG, LPCSTR lpszDisplayName) override {
    QUARVEL_MAPI_FAULT_POINT("IMsgServiceAdmin::RenameMsgService");
    if (lpUID == nullptr || lpszDisplayName == nullptr) return MAPI_E_INVALID_PARAMETER;
    // One write batch spans the lookup and the write, so the service found is the one renamed. The
    // early return below leaves the batch without a Commit.
    win32::RegistryBatch batch(win32::RegistryBatch::Kind::kWrite);
    if (!services::FindService(_profile, *lpUID)) return MAPI_E_NOT_FOUND;
    const HRESULT hr =
        profiles::WriteSection(_profile, *lpUID, {PropValue::String8(PR_DISPLAY_NAME_A, lpszDisplayName)});
    // The result is formed from both the write and the commit, since a write that succeeded inside
    // the batch counts only once the batch is committed.
    return profiles::AfterCommit(hr, batch.Commit());
  }

  HRESULT ConfigureMsgService(LPMAPIUID lpUID, ULONG_PTR, ULONG ulFlags, ULONG cValues, LPSPropValue lpProps) override {
    QUARVEL_MAPI_FAULT_POINT("IMsgServiceAdmin::ConfigureMsgService");
    // A null array is accepted when cValues is 0; with a count above 0 it is refused before
    // anything is read.
    if (lpUID == nullptr || (cValues > 0 && lpProps == nullptr)) return MAPI_E_INVALID_PARAMETER;
    // The sections are found, and the provider writes them, in one transaction. The provider
    // opens (or creates) the file meanwhile: other writers of the registry wait for that long.
    win32::RegistryBatch batch(win32::RegistryBatch::Kind::kWrite);
    const auto service = services::FindService(_profile, *lpUID);
    if (!service) return MAPI_E_NOT_FOUND;
    // The provider is chosen by the service's kind, not its identifier. MAPI_E_NOT_FOUND can thus
    // mean an unknown service or a kind without a registered provider.
    const auto provider = FindStoreProvider(service->name);
    if (provider == nullptr) return MAPI_E_NOT_FOUND;
    ServiceSections sections;
    if (HRESULT hr = services::OpenServiceSections(_profile, *service, &sections); FAILED(hr)) return hr;
    const HRESULT hr = provider->Configure(sections, ulFlags, PropValuesFromArray(lpProps, cValues));
    return profiles::AfterCommit(hr, batch.Commit());
  }

  HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT* lppProfSect) override {
    if (lppProfSect != nullptr) *lppProfSect = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IMsgServiceAdmin::OpenProfileSection");
    return OpenSectionFor(_profile, lpUID, lpInterface, ulFlags, lppProfSect);
  }

  HRESULT MsgServiceTransportOrder(ULONG, LPMAPIUID, ULONG) override { return MAPI_E_NO_SUPPORT; }

  HRESULT AdminProviders(LPMAPIUID lpUID, ULONG, LPPROVIDERADMIN* lppProviderAdmin) override {
    if (lppProviderAdmin == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppProviderAdmin = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IMsgServiceAdmin::AdminProviders");
    if (lpUID == nullptr) return MAPI_E_INVALID_PARAMETER;
    // Checked once, when the object is made; ProviderAdmin looks the service up again for its
    // table.
    if (!services::FindService(_profile, *lpUID)) return MAPI_E_NOT_FOUND;
    *lppProviderAdmin = MakeObject<ProviderAdmin>(_profile, *lpUID).Detach();
    return S_OK;
  }

  HRESULT SetPrimaryIdentity(LPMAPIUID, ULONG) override { return MAPI_E_NO_SUPPORT; }

  // Lists the providers of every service in one table. Row numbers run on across services: with
  // two providers in the first service and one in the second, the rows are 0, 1 and 2.
  HRESULT GetProviderTable(ULONG, LPMAPITABLE* lppTable) override {
    if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppTable = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IMsgServiceAdmin::GetProviderTable");
    std::vector<TableRow> rows;
    for (const auto& service : services::ListServices(_profile)) {
      for (const auto& provider : service.providers) {
        rows.push_back(ProviderRow(service, provider, static_cast<LONG>(rows.size())));
      }
    }
    return CreateTable(std::move(rows), {}, lppTable);
  }

 protected:
  // The opener is a separate object with its own reference count, so it is answered here before
  // the base class handles the remaining interfaces.
  IUnknown* FindInterface(REFIID riid) override {
    if (riid == IID_IOpenSectionHack) return _sectionOpener.Get();
    return RefCounted<IMsgServiceAdmin>::FindInterface(riid);
  }

 private:
  // Clients written for the mail client's MAPI find the section opener as the pointer 0x48
  // bytes from the start of the service-administration object; the first members keep it
  // there (the tests check the offset). The pointer is owned by _sectionOpener.
  alignas(8) BYTE _layoutPad[0x48 - sizeof(RefCounted<IMsgServiceAdmin>)] = {};
  // The base takes 16 bytes and the pad 0x48 - 16 = 56, so this pointer starts at byte 72, which
  // is 0x48. As 72 is a multiple of 8, the compiler adds no gap. Any member placed before it, or a
  // virtual base change that alters the base size, would move it.
  IOpenSectionHack* _openerSlot = nullptr;
  const std::string _profile;
  // Keeps the opener alive as long as this object, and with it the uncounted pointer in
  // _openerSlot. It must stay declared after _profile, from which it is built.
  const ComPtr<OpenSectionHack> _sectionOpener;
};

// Holds no state of its own: each call names its profile and works on the profile store directly,
// so several of these objects can be used side by side.
class ProfAdmin final : public RefCounted<IProfAdmin> {
 public:
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override { return NoErrorInfo(lppMAPIError); }

  HRESULT GetProfileTable(ULONG, LPMAPITABLE* lppTable) override {
    if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppTable = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IProfAdmin::GetProfileTable");
    const auto defaultName = profiles::DefaultProfile();
    std::vector<TableRow> rows;
    for (const std::string& name : profiles::ListProfiles()) {
      // Without a default profile no row is marked. The comparison ignores case, so a default
      // setting written in another case still marks its profile.
      const bool isDefault = defaultName && SameName(*defaultName, name);
      // The name's bytes, without a terminating null, serve as the instance key.
      rows.push_back({PropValue::String8(PR_DISPLAY_NAME_A, name), PropValue::Bool(PR_DEFAULT_PROFILE, isDefault),
                      PropValue::Binary(PR_INSTANCE_KEY, name.data(), name.size()),
                      PropValue::Long(PR_ROWID, static_cast<LONG>(rows.size()))});
    }
    return CreateTable(std::move(rows), {PR_DISPLAY_NAME_A, PR_DEFAULT_PROFILE}, lppTable);
  }

  // Password, window and flags are ignored. Only a null name is refused here; the other name rules
  // are left to profiles::CreateProfile.
  HRESULT CreateProfile(LPCSTR lpszProfileName, LPCSTR, ULONG_PTR, ULONG) override {
    QUARVEL_MAPI_FAULT_POINT("IProfAdmin::CreateProfile");
    if (lpszProfileName == nullptr) return MAPI_E_INVALID_PARAMETER;
    return profiles::CreateProfile(lpszProfileName);
  }

  HRESULT DeleteProfile(LPCSTR lpszProfileName, ULONG) override {
    QUARVEL_MAPI_FAULT_POINT("IProfAdmin::DeleteProfile");
    if (lpszProfileName == nullptr) return MAPI_E_INVALID_PARAMETER;
    const std::string name = lpszProfileName;
    // This check comes before the providers are told anything, so an unknown name has no side
    // effects.
    if (!profiles::ProfileExists(name)) return MAPI_E_NOT_FOUND;
    // Let the store providers close what they hold for these services.
    for (const auto& service : services::ListServices(name)) {
      if (auto provider = FindStoreProvider(service.name)) {
        ServiceSections sections;
        // Providers are told before the profile is removed, because their sections must still
        // exist to be opened. A service whose sections cannot be opened is skipped and does not
        // stop the deletion.
        if (SUCCEEDED(services::OpenServiceSections(name, service, &sections))) provider->ServiceDeleted(sections);
      }
    }
    return profiles::DeleteProfile(name);
  }

  HRESULT ChangeProfilePassword(LPCSTR, LPCSTR, LPCSTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT CopyProfile(LPCSTR, LPCSTR, LPCSTR, ULONG_PTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT RenameProfile(LPCSTR, LPCSTR, LPCSTR, ULONG_PTR, ULONG) override { return MAPI_E_NO_SUPPORT; }

  HRESULT SetDefaultProfile(LPCSTR lpszProfileName, ULONG) override {
    QUARVEL_MAPI_FAULT_POINT("IProfAdmin::SetDefaultProfile");
    // Null clears the default and so skips the existence check that a real name must pass.
    if (lpszProfileName == nullptr) return profiles::SetDefaultProfile(std::nullopt);
    if (!profiles::ProfileExists(lpszProfileName)) return MAPI_E_NOT_FOUND;
    return profiles::SetDefaultProfile(std::string(lpszProfileName));
  }

  HRESULT AdminServices(LPCSTR lpszProfileName, LPCSTR, ULONG_PTR, ULONG, LPSERVICEADMIN* lppServiceAdmin) override {
    if (lppServiceAdmin == nullptr) return MAPI_E_INVALID_PARAMETER;
    *lppServiceAdmin = nullptr;
    QUARVEL_MAPI_FAULT_POINT("IProfAdmin::AdminServices");
    if (lpszProfileName == nullptr) return MAPI_E_INVALID_PARAMETER;
    // The service administration is made from a name alone, so a missing profile has to be caught
    // here.
    if (!profiles::ProfileExists(lpszProfileName)) return MAPI_E_NOT_FOUND;
    *lppServiceAdmin = NewMsgServiceAdmin(lpszProfileName).Detach();
    return S_OK;
  }
};

}  // namespace

ComPtr<IProfAdmin> NewProfAdmin() { return MakeObject<ProfAdmin>(); }

// Does not check that the profile exists; AdminServices does so before it calls this.
ComPtr<IMsgServiceAdmin> NewMsgServiceAdmin(const std::string& profile) {
  return MakeObject<MsgServiceAdmin>(profile);
}

}  // namespace mapi

// Entry point to the profile administration. The output is cleared first, so every later failure
// leaves it null; on success the caller owns the one reference that Detach hands over. The flags
// are ignored.
HRESULT MAPIAdminProfiles(ULONG, LPPROFADMIN* lppProfAdmin) {
  if (lppProfAdmin == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppProfAdmin = nullptr;
  // Comes before the initialization check, so an injected failure is returned even when MAPI has
  // not been started.
  if (HRESULT hr = mapi::fault::Check("MAPIAdminProfiles"); FAILED(hr)) return hr;
  if (!mapi::IsMapiInitialized()) return MAPI_E_NOT_INITIALIZED;
  *lppProfAdmin = mapi::NewProfAdmin().Detach();
  return S_OK;
}
