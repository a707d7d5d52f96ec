// MAPIInitialize / MAPIUninitialize: a per-process start count.
#include <mutex>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_flags.h"
#include "platform/mapi/mapi_state.h"
#include "platform/mapi/mapix.h"
#include "platform/mapi/store_provider.h"

namespace mapi {
namespace {

struct InitState {
  std::mutex mutex;
  ULONG count = 0;
};

// The function-local static is built on first use, and the language makes that construction
// thread-safe.
InitState& State() {
  static InitState state;
  return state;
}

}  // namespace

bool IsMapiInitialized() {
  InitState& state = State();
  std::lock_guard lock(state.mutex);
  return state.count > 0;
}

}  // namespace mapi

HRESULT MAPIInitialize(LPVOID lpMapiInit) {
  if (HRESULT hr = mapi::fault::Check("MAPIInitialize"); FAILED(hr)) return hr;
  if (lpMapiInit != nullptr) {
    const auto* init = static_cast<const MAPIINIT_0*>(lpMapiInit);
    if (init->ulVersion != MAPI_INIT_VERSION) return MAPI_E_VERSION;
    constexpr ULONG kKnown = MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT | MAPI_NT_SERVICE;
    // Both checks come before the count is touched, so a rejected call needs no matching
    // MAPIUninitialize.
    if ((init->ulFlags & ~kKnown) != 0) return MAPI_E_UNKNOWN_FLAGS;
  }
  mapi::InitState& state = mapi::State();
  std::lock_guard lock(state.mutex);
  // Registration runs under the lock before the count rises, so no concurrent caller sees an
  // initialized state without it. It runs again after the count has returned to 0.
  if (state.count == 0) mapi::RegisterBuiltinStoreProviders();
  ++state.count;
  return S_OK;
}

void MAPIUninitialize() {
  mapi::InitState& state = mapi::State();
  std::lock_guard lock(state.mutex);
  // A surplus call is ignored; decrementing 0 would wrap the unsigned count.
  if (state.count > 0) --state.count;
}
