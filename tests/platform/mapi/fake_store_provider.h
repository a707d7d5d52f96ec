// A store provider for tests of the profile administration and sessions: Configure records
// what it gets and writes the sections as the PST provider does; OpenStore hands out a store
// that holds a few properties in memory.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mapi/mapi.h"
#include "platform/mapi/prop_bag.h"
#include "platform/mapi/prop_value.h"
#include "platform/mapi/ref_counted.h"
#include "platform/mapi/store_provider.h"

namespace mapi::test {

// 24-byte top-folder identifier of a fake store named by path.
inline Bytes FakeSubtreeId(const std::string& path) {
  // The path's bytes are added up in positions 4 to 23, starting over after 20 characters: "ab"
  // puts 0x61 in byte 4 and 0x62 in byte 5. Sums wrap at 256 and byte 23 is overwritten at the
  // end, so different paths can give the same identifier.
  Bytes id(24, 0);
  for (std::size_t i = 0; i < path.size(); ++i) id[4 + i % 20] = static_cast<BYTE>(id[4 + i % 20] + path[i]);
  id[23] = 0x22;
  return id;
}

// Four zero bytes, the mark FK and then the path without a terminator, so "a.pst" gives 11 bytes.
// OpenStore relies on this layout to get the path back.
inline Bytes FakeStoreEntryId(const std::string& path) {
  Bytes id = {0, 0, 0, 0, 'F', 'K'};
  id.insert(id.end(), path.begin(), path.end());
  return id;
}

// Keeps its properties in memory for the life of the object. OpenStore makes a new one per call,
// so values set in one store are not seen in the next.
class FakeStore final : public RefCounted<IMsgStore> {
 public:
  FakeStore(std::vector<PropValue> props, ULONG flags) : _props(std::move(props)), _flags(flags) {}

  ULONG OpenFlags() const { return _flags; }

  HRESULT SaveChanges(ULONG) override { return S_OK; }
  HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* out) override {
    return GetPropsFrom(_props, tags, flags, count, out);
  }
  HRESULT GetPropList(ULONG, LPSPropTagArray* out) override { return PropTagsOf(_props, out); }
  // The problem array is cleared first, so the caller gets null on an early return. Without
  // MDB_WRITE the values are not looked at.
  HRESULT SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) override {
    if (problems != nullptr) *problems = nullptr;
    if ((_flags & MDB_WRITE) == 0) return MAPI_E_NO_ACCESS;
    std::vector<SPropProblem> found;
    SetPropsInto(_props, count, values, &found);
    return HandOutProblems(found, problems);
  }
  HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray* problems) override {
    if (problems != nullptr) *problems = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG* result) override {
    *result = FALSE;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN* unk) override {
    *unk = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT StoreLogoff(ULONG*) override { return S_OK; }

 private:
  std::vector<PropValue> _props;
  const ULONG _flags;
};

// Configure turns a path into identifiers and writes them to the profile sections; OpenStore later
// needs just the entry identifier to build a matching store. The counters and last values are
// public for tests to read.
class FakeStoreProvider final : public StoreProvider {
 public:
  MAPIUID MdbProvider() const override { return MSPST_UID_PROVIDER; }

  HRESULT Configure(const ServiceSections& sections, ULONG, const std::vector<PropValue>& props) override {
    std::lock_guard lock(_mutex);
    // The call is counted and its properties kept before any check, so refused calls show up as
    // well.
    ++configureCalls;
    lastProps = props;
    const PropValue* path = FindProp(props, PR_PST_PATH_A);
    if (path == nullptr || path->AsString8() == nullptr) return MAPI_E_INVALID_PARAMETER;
    // This path lets a test provoke a failing service; nothing has been written to the sections
    // yet.
    if (*path->AsString8() == "refused") return MAPI_E_CORRUPT_DATA;
    const std::string file = *path->AsString8();
    const Bytes entryId = FakeStoreEntryId(file);
    const Bytes subtree = FakeSubtreeId(file);
    std::vector<PropValue> providerValues = {PropValue::String8(PR_PST_PATH_A, file),
                                             PropValue::Binary(PR_ENTRYID, entryId),
                                             PropValue::String8(PR_DISPLAY_NAME_A, "Personal Folders"),
                                             PropValue::Binary(PR_IPM_SUBTREE_ENTRYID, subtree)};
    ULONG count = 0;
    LPSPropValue array = nullptr;
    HRESULT hr = PropValuesToArray(providerValues, &count, &array);
    if (SUCCEEDED(hr)) hr = sections.provider->SetProps(count, array, nullptr);
    // The array is freed before the result is looked at, so a failed SetProps does not leak it.
    MAPIFreeBuffer(array);
    if (FAILED(hr)) return hr;
    // The service section says the format: 8-bit text for an 8-bit file.
    SPropValue name{};
    char ansi[] = "Personal Folders";
    char16_t wide[] = u"Personal Folders";
    if (sections.serviceName == "MSUPST MS") {
      name.ulPropTag = PR_DISPLAY_NAME_W;
      name.Value.lpszW = wide;
    } else {
      name.ulPropTag = PR_DISPLAY_NAME_A;
      name.Value.lpszA = ansi;
    }
    // The name points into the local arrays above, so it has to be written before they go out of
    // scope.
    return HrSetOneProp(sections.service.Get(), &name);
  }

  HRESULT OpenStore(const ServiceSections* sections, const Bytes& entryId, ULONG ulFlags,
                    ComPtr<IMsgStore>* store) override {
    std::lock_guard lock(_mutex);
    ++openCalls;
    lastOpenFlags = ulFlags;
    // Six bytes are the zero bytes and the mark, so an identifier with an empty path still passes.
    // Of the mark, the first letter alone is compared.
    if (sections == nullptr || entryId.size() < 6 || entryId[4] != 'F') return MAPI_E_UNKNOWN_ENTRYID;
    // The path is what follows the mark. Since the same function makes the subtree identifier from
    // it, the store reports the value Configure wrote.
    const std::string path(entryId.begin() + 6, entryId.end());
    *store = ComPtr<IMsgStore>(MakeObject<FakeStore>(
                                   std::vector<PropValue>{PropValue::Binary(PR_ENTRYID, entryId),
                                                          PropValue::String8(PR_DISPLAY_NAME_A, "Personal Folders"),
                                                          PropValue::Binary(PR_IPM_SUBTREE_ENTRYID, FakeSubtreeId(path)),
                                                          PropValue::Binary(PR_MDB_PROVIDER, MSPST_UID_PROVIDER.ab, 16)},
                                   ulFlags)
                                   .Detach());
    return S_OK;
  }

  // Takes no lock, which is why this counter is atomic while the others are plain integers guarded
  // by _mutex.
  void ServiceDeleted(const ServiceSections&) override { ++deletedCalls; }

  std::mutex _mutex;
  int configureCalls = 0;
  int openCalls = 0;
  std::atomic<int> deletedCalls{0};
  ULONG lastOpenFlags = 0;
  std::vector<PropValue> lastProps;
};

}  // namespace mapi::test
