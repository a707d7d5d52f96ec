// Profile administration: IProfAdmin (profiles), IMsgServiceAdmin (the message services of one
// profile), IProviderAdmin (the providers of one service) and IOpenSectionHack (the section
// opener that a service-administration object holds).
//
// Profiles live in HKEY_CURRENT_USER under kProfilesKey (platform/mapi/profile_registry.h).
// Text arguments are 8-bit strings; they are read during the call only.
#pragma once

#include "platform/mapi/imapiprop.h"
#include "platform/mapi/imapitable.h"

class IMsgServiceAdmin;
class IProviderAdmin;
using LPSERVICEADMIN = IMsgServiceAdmin*;
using LPPROVIDERADMIN = IProviderAdmin*;

class IProfAdmin : public IUnknown {
 public:
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  // One row per profile, in name order: PR_DISPLAY_NAME_A, PR_DEFAULT_PROFILE (TRUE on the
  // default one).
  virtual HRESULT GetProfileTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  // Creates an empty profile. MAPI_E_NO_ACCESS when a profile of that name exists,
  // MAPI_E_INVALID_PARAMETER for a null or empty name. MAPI_DEFAULT_SERVICES adds nothing here.
  virtual HRESULT CreateProfile(LPCSTR lpszProfileName, LPCSTR lpszPassword, ULONG_PTR ulUIParam,
                                ULONG ulFlags) = 0;
  // Removes a profile with all its sections; MAPI_E_NOT_FOUND when there is none. Clears the
  // default-profile setting when it named this profile.
  virtual HRESULT DeleteProfile(LPCSTR lpszProfileName, ULONG ulFlags) = 0;
  virtual HRESULT ChangeProfilePassword(LPCSTR lpszProfileName, LPCSTR lpszOldPassword,
                                        LPCSTR lpszNewPassword, ULONG ulFlags) = 0;
  virtual HRESULT CopyProfile(LPCSTR lpszOldProfileName, LPCSTR lpszOldPassword,
                              LPCSTR lpszNewProfileName, ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  virtual HRESULT RenameProfile(LPCSTR lpszOldProfileName, LPCSTR lpszOldPassword,
                                LPCSTR lpszNewProfileName, ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  // Makes the named profile the default (value DefaultProfile of the profiles key); a null
  // name clears the default. MAPI_E_NOT_FOUND for a profile that does not exist.
  virtual HRESULT SetDefaultProfile(LPCSTR lpszProfileName, ULONG ulFlags) = 0;
  // The service administration of a profile; MAPI_E_NOT_FOUND when it does not exist.
  virtual HRESULT AdminServices(LPCSTR lpszProfileName, LPCSTR lpszPassword, ULONG_PTR ulUIParam,
                                ULONG ulFlags, LPSERVICEADMIN* lppServiceAdmin) = 0;

 protected:
  ~IProfAdmin() = default;
};
using LPPROFADMIN = IProfAdmin*;

class IMsgServiceAdmin : public IUnknown {
 public:
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  // One row per service, in creation order: PR_DISPLAY_NAME_A, PR_SERVICE_NAME_A,
  // PR_SERVICE_UID, PR_RESOURCE_FLAGS, PR_INSTANCE_KEY, PR_ROWID.
  virtual HRESULT GetMsgServiceTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  // Adds a service of a known kind ("MSPST MS", "MSUPST MS") with a new service identifier and
  // one store-provider section; MAPI_E_NOT_FOUND for any other service name. The service is
  // not configured: ConfigureMsgService gives it its file.
  virtual HRESULT CreateMsgService(LPCSTR lpszService, LPCSTR lpszDisplayName, ULONG_PTR ulUIParam,
                                   ULONG ulFlags) = 0;
  // Removes a service with its provider sections; MAPI_E_NOT_FOUND for an unknown identifier.
  virtual HRESULT DeleteMsgService(LPMAPIUID lpUID) = 0;
  virtual HRESULT CopyMsgService(LPMAPIUID lpUID, LPCSTR lpszDisplayName, LPCIID lpInterfaceToCopy,
                                 LPCIID lpInterfaceDst, LPVOID lpObjectDst, ULONG_PTR ulUIParam,
                                 ULONG ulFlags) = 0;
  virtual HRESULT RenameMsgService(LPMAPIUID lpUID, ULONG ulFlags, LPCSTR lpszDisplayName) = 0;
  // Hands the properties to the service's store provider (mapi::StoreProvider::Configure,
  // platform/mapi/store_provider.h), which writes the profile sections. MAPI_E_NOT_FOUND for
  // an unknown identifier or when no provider is registered for the service's kind.
  virtual HRESULT ConfigureMsgService(LPMAPIUID lpUID, ULONG_PTR ulUIParam, ULONG ulFlags,
                                      ULONG cValues, LPSPropValue lpProps) = 0;
  // Opens any section of the profile by identifier. Without MAPI_MODIFY the section is
  // read-only (SetProps gives MAPI_E_NO_ACCESS). MAPI_FORCE_ACCESS is accepted. MAPI_E_NOT_FOUND
  // when the section does not exist.
  virtual HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags,
                                     LPPROFSECT* lppProfSect) = 0;
  virtual HRESULT MsgServiceTransportOrder(ULONG cUID, LPMAPIUID lpUIDList, ULONG ulFlags) = 0;
  // The provider administration of one service; MAPI_E_NOT_FOUND for an unknown service.
  virtual HRESULT AdminProviders(LPMAPIUID lpUID, ULONG ulFlags,
                                 LPPROVIDERADMIN* lppProviderAdmin) = 0;
  virtual HRESULT SetPrimaryIdentity(LPMAPIUID lpUID, ULONG ulFlags) = 0;
  // The providers of all services of the profile (columns as IProviderAdmin::GetProviderTable).
  virtual HRESULT GetProviderTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;

 protected:
  ~IMsgServiceAdmin() = default;
};

class IProviderAdmin : public IUnknown {
 public:
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  // One row per provider of the service: PR_PROVIDER_UID, PR_RESOURCE_TYPE
  // (MAPI_STORE_PROVIDER), PR_SERVICE_UID, PR_SERVICE_NAME_A, PR_DISPLAY_NAME_A,
  // PR_PROVIDER_DISPLAY_A, PR_INSTANCE_KEY, PR_ROWID.
  virtual HRESULT GetProviderTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT CreateProvider(LPCSTR lpszProvider, ULONG cValues, LPSPropValue lpProps,
                                 ULONG_PTR ulUIParam, ULONG ulFlags, MAPIUID* lpUID) = 0;
  virtual HRESULT DeleteProvider(LPMAPIUID lpUID) = 0;
  // As IMsgServiceAdmin::OpenProfileSection.
  virtual HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags,
                                     LPPROFSECT* lppProfSect) = 0;

 protected:
  ~IProviderAdmin() = default;
};

// The section opener of a service-administration object: opens a profile section with full
// access whatever the flags. Reached with IMsgServiceAdmin::QueryInterface(IID_IOpenSectionHack)
// (a new reference), or, as clients of the mail client's MAPI do, as the pointer stored 0x48
// bytes from the start of the IMsgServiceAdmin object (no reference of its own; valid while the
// administration object lives).
class IOpenSectionHack : public IUnknown {
 public:
  // lpUID: the section's identifier; ulFlags 0 (MAPI_MODIFY is implied); MAPI_E_NOT_FOUND when
  // the section does not exist.
  virtual HRESULT OpenSection(LPMAPIUID lpUID, ULONG ulFlags, LPPROFSECT* lppProfSect) = 0;

 protected:
  ~IOpenSectionHack() = default;
};
using LPOPENSECTIONHACK = IOpenSectionHack*;
