// Registration of store providers: the code that serves the stores of a message service kind
// ("MSPST MS", "MSUPST MS"). The profile administration and the session stay generic and
// delegate to the provider registered for a service's name:
//
// - IMsgServiceAdmin::ConfigureMsgService  -> StoreProvider::Configure
// - IMAPISession::OpenMsgStore / OpenEntry -> StoreProvider::OpenStore
// - IMsgServiceAdmin::DeleteMsgService     -> StoreProvider::ServiceDeleted (before removal)
// - IMAPISession::GetMsgStoresTable        -> StoreProvider::MdbProvider (PR_MDB_PROVIDER when the
//                                             provider section holds none)
//
// Profile layout the provider works with: CreateMsgService makes the service section
// (identifier = service UID; PR_SERVICE_NAME_A, PR_SERVICE_UID, PR_DISPLAY_NAME_A when given)
// and one store-provider section (identifier = provider UID; PR_PROVIDER_UID, PR_SERVICE_UID,
// PR_SERVICE_NAME_A, PR_RESOURCE_TYPE = MAPI_STORE_PROVIDER). Configure is expected to write
// into the provider section PR_PST_PATH_A, PR_ENTRYID (the store entry identifier) and
// PR_DISPLAY_NAME_A, optionally PR_MDB_PROVIDER and PR_IPM_SUBTREE_ENTRYID (both then appear
// in the store table), and into the service section the display name (PR_DISPLAY_NAME_A for
// an 8-bit file, PR_DISPLAY_NAME_W for a Unicode one). A provider section holding PR_ENTRYID
// is a configured store: it is listed in the session's store table.
//
// Providers are process-wide and are called from any thread that uses MAPI; they must be
// thread-safe. Registrations outlive MAPIUninitialize.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/mapi/com_ptr.h"
#include "platform/mapi/imapiprop.h"
#include "platform/mapi/prop_value.h"
#include "platform/mapi/store_interfaces.h"

namespace mapi {

// The profile sections of one message service, opened with write access.
struct ServiceSections {
  std::string profileName;
  std::string serviceName;  // "MSPST MS", ...
  MAPIUID serviceUid;
  MAPIUID providerUid;
  ComPtr<IProfSect> service;   // the service section
  ComPtr<IProfSect> provider;  // the store provider section
};

class StoreProvider {
 public:
  virtual ~StoreProvider() = default;

  // PR_MDB_PROVIDER of the stores this provider serves (MSPST_UID_PROVIDER for PST files).
  virtual MAPIUID MdbProvider() const = 0;

  // ConfigureMsgService of a service of this kind: props are the caller's values
  // (PR_PST_PATH_A, ...), read during the call only. Writes the sections as described above
  // and returns S_OK, or fails with the reason (the sections may then be partly written).
  virtual HRESULT Configure(const ServiceSections& sections, ULONG ulFlags,
                            const std::vector<PropValue>& props) = 0;

  // Opens the store of entryId (the bytes of a PR_ENTRYID this provider wrote). sections is
  // the service whose provider section holds that identifier, or null when no section of the
  // session's profile does (the provider may still open a store it recognises, or answer
  // MAPI_E_UNKNOWN_ENTRYID). ulFlags: MDB_WRITE, MDB_NO_DIALOG, MDB_TEMPORARY,
  // MAPI_BEST_ACCESS as passed to OpenMsgStore.
  virtual HRESULT OpenStore(const ServiceSections* sections, const Bytes& entryId, ULONG ulFlags,
                            ComPtr<IMsgStore>* store) = 0;

  // The service is about to be removed from its profile.
  virtual void ServiceDeleted(const ServiceSections& sections) { (void)sections; }
};

// Registers provider for a service name (exact, case-sensitive), replacing an earlier one.
void RegisterStoreProvider(const std::string& serviceName, std::shared_ptr<StoreProvider> provider);
// Removes the registration of serviceName, if any.
void UnregisterStoreProvider(const std::string& serviceName);
// The provider registered for serviceName, or null.
std::shared_ptr<StoreProvider> FindStoreProvider(const std::string& serviceName);
// Every registered provider (each once), for entry identifiers no profile section names.
std::vector<std::shared_ptr<StoreProvider>> RegisteredStoreProviders();

// Service names CreateMsgService accepts.
bool IsKnownServiceName(const std::string& serviceName);

// Registers the providers built into quarvel_mapi; MAPIInitialize calls it at each start. When
// the PST message service is part of the build (platform/mapi/pst_provider/CMakeLists.txt adds
// its sources to quarvel_mapi, which then defines QUARVEL_MAPI_PST_PROVIDER), this calls
// RegisterPstStoreProviders, which that service defines. Registrations that exist are kept
// (tests register their own).
void RegisterBuiltinStoreProviders();
// Defined by the PST message service: registers "MSPST MS" and "MSUPST MS" where no provider
// is registered for them yet.
void RegisterPstStoreProviders();

}  // namespace mapi
