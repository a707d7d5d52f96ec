// The message services and providers of a profile as the profile sections describe them
// (see store_provider.h for the layout), shared by the service administration and sessions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/prop_value.h"
#include "platform/mapi/store_provider.h"

namespace mapi::services {

// Creation order of a service within its profile (a property of the service section).
inline constexpr ULONG PR_QUARVEL_SERVICE_ORDER = PROP_TAG(PT_LONG, 0x66F1);

struct ProviderInfo {
  MAPIUID uid;
  std::vector<PropValue> props;  // the provider section
};

struct ServiceInfo {
  MAPIUID uid;
  std::string name;
  std::vector<PropValue> props;  // the service section
  std::vector<ProviderInfo> providers;
};

// The services of a profile, in creation order, each with its provider sections.
std::vector<ServiceInfo> ListServices(const std::string& profile);
std::optional<ServiceInfo> FindService(const std::string& profile, const MAPIUID& serviceUid);

// Adds a service: its section and one store-provider section. *serviceUid gets its identifier.
HRESULT CreateService(const std::string& profile, const std::string& serviceName,
                      const std::string* displayName, MAPIUID* serviceUid);
// Removes a service with its provider sections (telling its store provider first).
HRESULT DeleteService(const std::string& profile, const MAPIUID& serviceUid);

// Opens the sections of a service for its store provider (first provider section).
HRESULT OpenServiceSections(const std::string& profile, const ServiceInfo& service, ServiceSections* sections);

// The display name a service or provider section shows (PR_DISPLAY_NAME_A or the _W form).
std::string DisplayNameOf(const std::vector<PropValue>& props);

}  // namespace mapi::services
