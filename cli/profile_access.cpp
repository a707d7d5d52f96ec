/*
 * Wraps the MAPI profile administration interfaces in plain functions that take and return strings
 * and report failures as ProfileError. Each public function works through a ProfileAdmin, directly
 * or by way of ListProfiles, so MAPI runs only for the length of a call and no state is kept
 * between calls. Work on a profile's PST files goes one level deeper: the profile's service
 * administration, the services that are PST services, and then the provider section that holds the
 * file path.
 */
#include "cli/profile_access.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "platform/mapi/mapi.h"

namespace quarvel::cli {
namespace {

// HRESULT is signed, so a failure code is cast first: MAPI_E_NOT_FOUND prints as 8004010F and not
// as a negative number.
std::string HexCode(HRESULT hr) { return fmt::format("{:X}", static_cast<std::uint32_t>(hr)); }

// MAPI started and the profile administration object, for one call.
class ProfileAdmin {
 public:
  ProfileAdmin() {
    HRESULT hr = MAPIInitialize(nullptr);
    if (FAILED(hr)) throw ProfileError("cannot start MAPI (" + HexCode(hr) + ")");
    hr = MAPIAdminProfiles(0, _admin.Out());
    if (FAILED(hr)) {
      // The destructor does not run when the constructor throws, so the successful MAPIInitialize
      // is balanced here by hand.
      MAPIUninitialize();
      throw ProfileError("cannot administer the MAPI profiles (" + HexCode(hr) + ")");
    }
  }
  ~ProfileAdmin() {
    // The interface pointer must be released while MAPI is still running. For the same reason,
    // callers declare their ProfileAdmin before any other MAPI pointer, so that it is destroyed
    // last.
    _admin = mapi::ComPtr<IProfAdmin>();
    MAPIUninitialize();
  }
  ProfileAdmin(const ProfileAdmin&) = delete;
  ProfileAdmin& operator=(const ProfileAdmin&) = delete;
  IProfAdmin* operator->() const { return _admin.Get(); }

  // Opens the administration of one profile's services. An unknown profile gets its own message;
  // other failures carry the code. The result must be released before this object is destroyed.
  mapi::ComPtr<IMsgServiceAdmin> Services(const std::string& profile) const {
    mapi::ComPtr<IMsgServiceAdmin> services;
    const HRESULT hr = _admin->AdminServices(profile.c_str(), nullptr, 0, 0, services.Out());
    if (hr == MAPI_E_NOT_FOUND) throw ProfileError(profile + ": no such profile");
    if (FAILED(hr)) throw ProfileError(profile + ": cannot administer the profile's services (" + HexCode(hr) + ")");
    return services;
  }

 private:
  mapi::ComPtr<IProfAdmin> _admin;
};

constexpr const char* kUnicodePstService = "MSUPST MS";
constexpr const char* kAnsiPstService = "MSPST MS";

// Returns the identifiers of the profile's PST services, of both the Unicode and the older format,
// in table order. Services of other kinds are left out.
std::vector<MAPIUID> PstServices(IMsgServiceAdmin* services, const std::string& profile) {
  mapi::ComPtr<IMAPITable> table;
  HRESULT hr = services->GetMsgServiceTable(0, table.Out());
  if (FAILED(hr)) throw ProfileError(profile + ": cannot read the service table (" + HexCode(hr) + ")");
  const mapi::TagArray columns{PR_SERVICE_NAME_A, PR_SERVICE_UID};
  mapi::RowSet rows;
  hr = HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out());
  if (FAILED(hr)) throw ProfileError(profile + ": cannot read the service table (" + HexCode(hr) + ")");
  std::vector<MAPIUID> uids;
  for (ULONG i = 0; rows && i < rows.Count(); ++i) {
    const SRow& row = rows[i];
    // A column the table cannot supply comes back under an error tag, so tags are compared before
    // values are read. The size test keeps the copy below from reading past a short identifier.
    if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_SERVICE_NAME_A || row.lpProps[0].Value.lpszA == nullptr ||
        row.lpProps[1].ulPropTag != PR_SERVICE_UID || row.lpProps[1].Value.bin.cb < sizeof(MAPIUID)) {
      continue;
    }
    const std::string name = row.lpProps[0].Value.lpszA;
    if (name != kUnicodePstService && name != kAnsiPstService) continue;
    MAPIUID uid{};
    // The bytes are copied because the row's memory belongs to the row set, which ends with this
    // function.
    std::memcpy(uid.ab, row.lpProps[1].Value.bin.lpb, sizeof uid.ab);
    uids.push_back(uid);
  }
  return uids;
}

bool SameUid(const MAPIUID& a, const MAPIUID& b) { return std::memcmp(a.ab, b.ab, sizeof a.ab) == 0; }

// PR_PST_PATH_A of the store provider section of a PST service (empty when it has none).
std::string PstPathOfService(IMsgServiceAdmin* services, MAPIUID service) {
  // Failures on the way lead to an empty result instead of an exception, so one unreadable service
  // does not stop the listing of the others. The service identifier is taken by value because
  // AdminProviders wants a pointer it may write through.
  mapi::ComPtr<IProviderAdmin> providers;
  if (FAILED(services->AdminProviders(&service, 0, providers.Out()))) return "";
  mapi::ComPtr<IMAPITable> table;
  if (FAILED(providers->GetProviderTable(0, table.Out()))) return "";
  const mapi::TagArray columns{PR_PROVIDER_UID};
  mapi::RowSet rows;
  if (FAILED(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out())) || !rows) return "";
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SRow& row = rows[i];
    if (row.cValues < 1 || row.lpProps[0].ulPropTag != PR_PROVIDER_UID ||
        row.lpProps[0].Value.bin.cb < sizeof(MAPIUID)) {
      continue;
    }
    MAPIUID provider{};
    std::memcpy(provider.ab, row.lpProps[0].Value.bin.lpb, sizeof provider.ab);
    mapi::ComPtr<IProfSect> section;
    // A section that does not open, or has no path, is passed over; the first provider with a path
    // decides the result.
    if (FAILED(services->OpenProfileSection(&provider, nullptr, MAPI_FORCE_ACCESS, section.Out()))) continue;
    mapi::Buffer<SPropValue> path;
    if (SUCCEEDED(HrGetOneProp(section.Get(), PR_PST_PATH_A, path.Out())) && path->Value.lpszA != nullptr) {
      return path->Value.lpszA;
    }
  }
  return "";
}

}  // namespace

std::vector<ProfileInfo> ListProfiles() {
  const ProfileAdmin admin;
  mapi::ComPtr<IMAPITable> table;
  HRESULT hr = admin->GetProfileTable(0, table.Out());
  if (FAILED(hr)) throw ProfileError("cannot read the profile table (" + HexCode(hr) + ")");
  const mapi::TagArray columns{PR_DISPLAY_NAME_A, PR_DEFAULT_PROFILE};
  mapi::RowSet rows;
  hr = HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out());
  if (FAILED(hr)) throw ProfileError("cannot read the profile table (" + HexCode(hr) + ")");
  std::vector<ProfileInfo> profiles;
  for (ULONG i = 0; rows && i < rows.Count(); ++i) {
    const SRow& row = rows[i];
    // A row without a readable name is dropped. A missing default flag is tolerated and counts as
    // not default.
    if (row.cValues < 1 || row.lpProps[0].ulPropTag != PR_DISPLAY_NAME_A || row.lpProps[0].Value.lpszA == nullptr) {
      continue;
    }
    ProfileInfo info{row.lpProps[0].Value.lpszA, false};
    info.isDefault = row.cValues >= 2 && row.lpProps[1].ulPropTag == PR_DEFAULT_PROFILE && row.lpProps[1].Value.b != 0;
    profiles.push_back(std::move(info));
  }
  return profiles;
}

bool ProfileExists(const std::string& name) {
  const auto profiles = ListProfiles();
  // The comparison is exact, so names that differ only in case count as different here.
  return std::any_of(profiles.begin(), profiles.end(), [&](const ProfileInfo& p) { return p.name == name; });
}

std::string DefaultProfile() {
  for (const ProfileInfo& profile : ListProfiles()) {
    if (profile.isDefault) return profile.name;
  }
  return "";
}

void CreateProfile(const std::string& name) {
  if (name.empty()) throw ProfileError("a profile needs a name");
  const ProfileAdmin admin;
  const HRESULT hr = admin->CreateProfile(name.c_str(), nullptr, 0, 0);
  // MAPI reports a name already taken as an access error, so this code is turned into a message
  // that says so.
  if (hr == MAPI_E_NO_ACCESS) throw ProfileError(name + ": a profile of that name exists");
  if (FAILED(hr)) throw ProfileError(name + ": cannot create the profile (" + HexCode(hr) + ")");
}

void DeleteProfile(const std::string& name) {
  const ProfileAdmin admin;
  const HRESULT hr = admin->DeleteProfile(name.c_str(), 0);
  if (hr == MAPI_E_NOT_FOUND) throw ProfileError(name + ": no such profile");
  if (FAILED(hr)) throw ProfileError(name + ": cannot delete the profile (" + HexCode(hr) + ")");
}

void SetDefaultProfile(const std::string& name) {
  const ProfileAdmin admin;
  // MAPI takes a null name as the request to have no default profile. Since DefaultProfile returns
  // empty text when there is none, its result can be passed back here to restore that state.
  const HRESULT hr = admin->SetDefaultProfile(name.empty() ? nullptr : name.c_str(), 0);
  if (hr == MAPI_E_NOT_FOUND) throw ProfileError(name + ": no such profile");
  if (FAILED(hr)) throw ProfileError(name + ": cannot make the profile the default (" + HexCode(hr) + ")");
}

void AddPstToProfile(const std::string& profile, const std::string& windowsPath) {
  const ProfileAdmin admin;
  const mapi::ComPtr<IMsgServiceAdmin> services = admin.Services(profile);
  // CreateMsgService does not return the identifier of the new service. It is found by comparing
  // the lists from before and after: with {A} before and {A, B} after, B is the new one.
  const std::vector<MAPIUID> before = PstServices(services.Get(), profile);
  HRESULT hr = services->CreateMsgService(kUnicodePstService, nullptr, 0, 0);
  if (FAILED(hr)) throw ProfileError(profile + ": cannot add a PST service (" + HexCode(hr) + ")");
  const std::vector<MAPIUID> after = PstServices(services.Get(), profile);
  const auto added = std::find_if(after.begin(), after.end(), [&](const MAPIUID& uid) {
    return std::none_of(before.begin(), before.end(), [&](const MAPIUID& old) { return SameUid(uid, old); });
  });
  if (added == after.end()) throw ProfileError(profile + ": the new PST service cannot be found");
  MAPIUID uid = *added;
  // The property structure takes a pointer to writable text, so the path is copied into a local
  // string that outlives the call.
  std::string path = windowsPath;
  SPropValue value{};
  value.ulPropTag = PR_PST_PATH_A;
  value.Value.lpszA = path.data();
  hr = services->ConfigureMsgService(&uid, 0, 0, 1, &value);
  if (FAILED(hr)) {
    // The service was already added without a file, so it is removed again before the error is
    // raised and the profile is left without a half-configured entry. The busy code gets its own
    // exception type so that callers can tell a file in use from one that cannot be opened.
    services->DeleteMsgService(&uid);
    if (hr == MAPI_E_BUSY) throw PstInUseError(windowsPath + ": in use by another process (" + HexCode(hr) + ")");
    throw ProfileError(windowsPath + ": cannot be opened as a PST file (" + HexCode(hr) + ")");
  }
}

std::vector<std::string> PstFilesOfProfile(const std::string& profile) {
  const ProfileAdmin admin;
  const mapi::ComPtr<IMsgServiceAdmin> services = admin.Services(profile);
  std::vector<std::string> files;
  for (const MAPIUID& uid : PstServices(services.Get(), profile)) {
    std::string path = PstPathOfService(services.Get(), uid);
    // Services whose path could not be found are left out, so the result can be shorter than the
    // number of PST services.
    if (!path.empty()) files.push_back(std::move(path));
  }
  return files;
}

}  // namespace quarvel::cli
