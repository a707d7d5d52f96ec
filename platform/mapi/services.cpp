/*
 * Presents the flat sections of a profile as message services with their providers, and creates,
 * deletes and opens them. No list is kept in memory: each lookup goes through ListServices, which
 * reads the sections again and joins them by the identifiers they hold. CreateService writes the
 * properties that this join depends on, together with an order number that fixes the service's
 * place in the list. DeleteService finds a service the same way and uses OpenServiceSections to
 * let its store provider act before the sections go.
 */
#include "platform/mapi/services.h"

#include <algorithm>

#include "platform/mapi/mapi_flags.h"
#include "platform/mapi/profile_section.h"
#include "platform/mapi/profile_store.h"
#include "platform/win32/registry.h"

namespace mapi::services {
namespace {

// Yields a value only for a binary property of exactly sizeof(MAPIUID) bytes. The size test must
// stay ahead of the copy, which fills uid.ab without a bound of its own. A malformed identifier
// therefore counts as absent.
std::optional<MAPIUID> UidProp(const std::vector<PropValue>& props, ULONG tag) {
  const PropValue* v = FindProp(props, tag);
  if (v == nullptr || v->AsBinary() == nullptr || v->AsBinary()->size() != sizeof(MAPIUID)) return std::nullopt;
  MAPIUID uid{};
  std::copy(v->AsBinary()->begin(), v->AsBinary()->end(), uid.ab);
  return uid;
}

// A section without a usable order counts as 0 and sorts ahead of the services made by
// CreateServiceIn, whose orders start at 1.
LONG OrderOf(const ServiceInfo& service) {
  const PropValue* v = FindProp(service.props, PR_QUARVEL_SERVICE_ORDER);
  return v != nullptr && v->AsLong() ? *v->AsLong() : 0;
}

}  // namespace

std::vector<ServiceInfo> ListServices(const std::string& profile) {
  using profiles::Section;
  const std::vector<Section> sections = profiles::ReadSections(profile);
  std::vector<ServiceInfo> services;
  for (const Section& section : sections) {
    const auto serviceUid = UidProp(section.props, PR_SERVICE_UID);
    const PropValue* name = FindProp(section.props, PR_SERVICE_NAME_A);
    // Provider sections carry PR_SERVICE_UID and a service name too, but theirs is the identifier
    // of the owner. Only a section whose PR_SERVICE_UID is its own identifier is a service.
    if (!serviceUid || !(*serviceUid == section.uid) || name == nullptr || name->AsString8() == nullptr) continue;
    ServiceInfo service{section.uid, *name->AsString8(), section.props, {}};
    for (const Section& other : sections) {
      const auto providerUid = UidProp(other.props, PR_PROVIDER_UID);
      const auto owner = UidProp(other.props, PR_SERVICE_UID);
      // A provider has to name both itself and this service. Matches keep the order of
      // ReadSections, which decides the one OpenServiceSections takes as first.
      if (providerUid && *providerUid == other.uid && owner && *owner == section.uid) {
        service.providers.push_back(ProviderInfo{other.uid, other.props});
      }
    }
    services.push_back(std::move(service));
  }
  // The sort is stable so that services with equal orders, such as several at 0, stay in section
  // order.
  std::stable_sort(services.begin(), services.end(),
                   [](const ServiceInfo& a, const ServiceInfo& b) { return OrderOf(a) < OrderOf(b); });
  return services;
}

std::optional<ServiceInfo> FindService(const std::string& profile, const MAPIUID& serviceUid) {
  for (ServiceInfo& service : ListServices(profile)) {
    if (service.uid == serviceUid) return std::move(service);
  }
  return std::nullopt;
}

namespace {

HRESULT CreateServiceIn(const std::string& profile, const std::string& serviceName,
                        const std::string* displayName, MAPIUID* serviceUid) {
  if (!profiles::ProfileExists(profile)) return MAPI_E_NOT_FOUND;
  LONG order = 1;
  // Takes one more than the highest order in use: 1 and 4 give 5, and an empty profile gives 1.
  // Gaps below the highest are not filled, so a new service lands at the end.
  for (const ServiceInfo& service : ListServices(profile)) order = std::max(order, OrderOf(service) + 1);
  const MAPIUID uid = profiles::NewUid();
  const MAPIUID providerUid = profiles::NewUid();
  if (HRESULT hr = profiles::CreateSection(profile, uid); FAILED(hr)) return hr;
  std::vector<PropValue> serviceProps = {
      PropValue::String8(PR_SERVICE_NAME_A, serviceName),
      PropValue::Uid(PR_SERVICE_UID, uid),
      PropValue::Uid(PR_STORE_PROVIDERS, providerUid),
      PropValue::Long(PR_RESOURCE_FLAGS, 0),
      PropValue::Long(PR_QUARVEL_SERVICE_ORDER, order),
  };
  if (displayName != nullptr) serviceProps.push_back(PropValue::String8(PR_DISPLAY_NAME_A, *displayName));
  HRESULT hr = profiles::WriteSection(profile, uid, serviceProps);
  if (SUCCEEDED(hr)) hr = profiles::CreateSection(profile, providerUid);
  if (SUCCEEDED(hr)) {
    std::vector<PropValue> providerProps = {
        PropValue::Uid(PR_PROVIDER_UID, providerUid),
        PropValue::Uid(PR_SERVICE_UID, uid),
        PropValue::String8(PR_SERVICE_NAME_A, serviceName),
        PropValue::Long(PR_RESOURCE_TYPE, static_cast<LONG>(MAPI_STORE_PROVIDER)),
        PropValue::Long(PR_RESOURCE_FLAGS, 0),
        PropValue::String8(PR_PROVIDER_DISPLAY_A, serviceName),
    };
    if (displayName != nullptr) providerProps.push_back(PropValue::String8(PR_DISPLAY_NAME_A, *displayName));
    hr = profiles::WriteSection(profile, providerUid, providerProps);
  }
  // Undoes a half-made service. The results of the deletions are ignored, since the provider
  // section may not exist yet and the caller needs the error that caused the failure.
  if (FAILED(hr)) {
    profiles::DeleteSection(profile, providerUid);
    profiles::DeleteSection(profile, uid);
    return hr;
  }
  if (serviceUid != nullptr) *serviceUid = uid;
  return S_OK;
}

}  // namespace

HRESULT CreateService(const std::string& profile, const std::string& serviceName,
                      const std::string* displayName, MAPIUID* serviceUid) {
  // One transaction: the service appears with its provider section, and no other writer can
  // take its creation order between the reading of the services and the new one.
  win32::RegistryBatch batch(win32::RegistryBatch::Kind::kWrite);
  MAPIUID uid{};
  const HRESULT hr = profiles::AfterCommit(CreateServiceIn(profile, serviceName, displayName, &uid), batch.Commit());
  if (SUCCEEDED(hr) && serviceUid != nullptr) *serviceUid = uid;
  return hr;
}

// The provider is told while the sections still exist, so it can read them. If they can't be
// opened, the notice is skipped and the removal goes on.
HRESULT DeleteService(const std::string& profile, const MAPIUID& serviceUid) {
  const auto service = FindService(profile, serviceUid);
  if (!service) return MAPI_E_NOT_FOUND;
  if (auto provider = FindStoreProvider(service->name)) {
    ServiceSections sections;
    if (SUCCEEDED(OpenServiceSections(profile, *service, &sections))) provider->ServiceDeleted(sections);
  }
  HRESULT result = S_OK;
  for (const ProviderInfo& p : service->providers) {
    // A section that is already gone counts as deleted. Any other failure is remembered but
    // doesn't stop the remaining deletions; the last one is returned.
    if (HRESULT hr = profiles::DeleteSection(profile, p.uid); FAILED(hr) && hr != MAPI_E_NOT_FOUND) result = hr;
  }
  if (HRESULT hr = profiles::DeleteSection(profile, serviceUid); FAILED(hr) && hr != MAPI_E_NOT_FOUND) result = hr;
  return result;
}

// The names and identifiers are filled in before the sections are opened, so after a failure
// *sections may be partly set and should not be used.
HRESULT OpenServiceSections(const std::string& profile, const ServiceInfo& service, ServiceSections* sections) {
  if (service.providers.empty()) return MAPI_E_NOT_FOUND;
  sections->profileName = profile;
  sections->serviceName = service.name;
  sections->serviceUid = service.uid;
  sections->providerUid = service.providers.front().uid;
  if (HRESULT hr = OpenProfileSectionObject(profile, service.uid, true, nullptr, &sections->service); FAILED(hr)) {
    return hr;
  }
  return OpenProfileSectionObject(profile, sections->providerUid, true, nullptr, &sections->provider);
}

// The 8-bit name wins when both forms are present; with neither, the result is an empty string.
std::string DisplayNameOf(const std::vector<PropValue>& props) {
  if (const PropValue* v = FindProp(props, PR_DISPLAY_NAME_A)) return *v->AsString8();
  if (const PropValue* v = FindProp(props, PR_DISPLAY_NAME_W)) return Utf16ToUtf8(*v->AsUnicode());
  return {};
}

}  // namespace mapi::services
