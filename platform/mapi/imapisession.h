// IMAPISession: a logon to one profile (MAPILogonEx). Stores are opened through it and served
// by the store provider registered for their service (platform/mapi/store_provider.h).
#pragma once

#include "platform/mapi/admin_interfaces.h"
#include "platform/mapi/store_interfaces.h"

class IMAPISession : public IUnknown {
 public:
  virtual HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) = 0;
  // One row per store-provider section of the profile that has a store entry identifier
  // (configured services), in service order: PR_ENTRYID, PR_DISPLAY_NAME_A, PR_MDB_PROVIDER,
  // PR_PROVIDER_UID, PR_SERVICE_UID, PR_SERVICE_NAME_A, PR_RESOURCE_FLAGS, PR_DEFAULT_STORE,
  // PR_INSTANCE_KEY, PR_ROWID, and PR_IPM_SUBTREE_ENTRYID where the section holds one.
  virtual HRESULT GetMsgStoresTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  // Opens the store of a store entry identifier through the provider of the service whose
  // section holds it (MDB_WRITE, MDB_NO_DIALOG, MDB_TEMPORARY, MAPI_BEST_ACCESS).
  // MAPI_E_UNKNOWN_ENTRYID when no provider knows the identifier.
  virtual HRESULT OpenMsgStore(ULONG_PTR ulUIParam, ULONG cbEntryID, LPENTRYID lpEntryID,
                               LPCIID lpInterface, ULONG ulFlags, LPMDB* lppMDB) = 0;
  // As IMsgServiceAdmin::OpenProfileSection, on the session's profile.
  virtual HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags,
                                     LPPROFSECT* lppProfSect) = 0;
  // A store entry identifier opens its store (*lpulObjType = MAPI_STORE) as OpenMsgStore does
  // (MAPI_BEST_ACCESS gives write access); other identifiers give MAPI_E_UNKNOWN_ENTRYID.
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  // Byte comparison of two entry identifiers.
  virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                  LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) = 0;
  // Ends the session; later calls other than Release give MAPI_E_END_OF_SESSION.
  virtual HRESULT Logoff(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG ulReserved) = 0;
  // The service administration of the session's profile.
  virtual HRESULT AdminServices(ULONG ulFlags, LPSERVICEADMIN* lppServiceAdmin) = 0;

 protected:
  ~IMAPISession() = default;
};
using LPMAPISESSION = IMAPISession*;
