/*
 * Keeps the process-wide map from service names to store providers. One mutex guards each access,
 * and lookups hand out shared pointers, so provider methods run outside the lock and may
 * themselves use these functions.
 */
#include "platform/mapi/store_provider.h"

#include <map>
#include <mutex>

namespace mapi {
namespace {

// The process-wide provider registrations.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<StoreProvider>> providers;
};

// Built on first use, so registration also works during static initialisation.
Registry& Providers() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterStoreProvider(const std::string& serviceName, std::shared_ptr<StoreProvider> provider) {
  Registry& registry = Providers();
  std::lock_guard lock(registry.mutex);
  // A null provider means removal, which UnregisterStoreProvider relies on.
  if (provider == nullptr) {
    registry.providers.erase(serviceName);
  } else {
    registry.providers[serviceName] = std::move(provider);
  }
}

void UnregisterStoreProvider(const std::string& serviceName) { RegisterStoreProvider(serviceName, nullptr); }

std::shared_ptr<StoreProvider> FindStoreProvider(const std::string& serviceName) {
  Registry& registry = Providers();
  std::lock_guard lock(registry.mutex);
  auto it = registry.providers.find(serviceName);
  // The returned copy keeps the provider alive even if it is unregistered meanwhile.
  return it == registry.providers.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<StoreProvider>> RegisteredStoreProviders() {
  Registry& registry = Providers();
  std::lock_guard lock(registry.mutex);
  std::vector<std::shared_ptr<StoreProvider>> out;
  for (const auto& [name, provider] : registry.providers) {
    bool seen = false;
    // One object registered under two names is listed once, at the place of the name that sorts
    // first.
    for (const auto& p : out) seen = seen || p == provider;
    if (!seen) out.push_back(provider);
  }
  return out;
}

// Doesn't consult the registrations: a name can be known while no provider serves it.
bool IsKnownServiceName(const std::string& serviceName) {
  return serviceName == "MSPST MS" || serviceName == "MSUPST MS";
}

void RegisterBuiltinStoreProviders() {
#ifdef QUARVEL_MAPI_PST_PROVIDER
  RegisterPstStoreProviders();
#endif
}

}  // namespace mapi
