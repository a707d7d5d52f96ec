// Adding a PST file to a profile: a new PST message service of the kind that fits the job,
// pointed at the file (the provider creates an empty file when there is none), and what the
// profile tells of the services it holds.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/hex_text.h"
#include "engine/opst.h"
#include "engine/pst_backup.h"
#include "mapistore/profile_key.h"
#include "mapistore/pst_format.h"
#include "mapistore/service_admin.h"
#include "mapistore/trace_scope.h"
#include "platform/mapi/mapi.h"
#include "platform/mapi/profile_store.h"
#include "platform/win32/last_error.h"
#include "platform/win32/registry.h"

namespace QuarvelBackup {
namespace {

// The profile-section value of PR_DISPLAY_NAME_A: present as text exactly when the service
// serves an 8-bit file.
constexpr const char* kAnsiDisplayNameValue = "001e3001";

// MAPIUID is a plain 16-byte structure without a comparison operator, so the identifiers are
// compared byte by byte.
bool SameUid(const MAPIUID& a, const MAPIUID& b) { return std::memcmp(a.ab, b.ab, sizeof a.ab) == 0; }

// The default argument is evaluated at the call, so the lines carry the caller's source location
// and not this helper's. The level test comes first, so no hexadecimal text is built when detail
// tracing is off.
void TraceUids(const TAVTraceNetNS::TraceRef& trace, const char* title, const std::vector<MAPIUID>& uids,
               const std::source_location& where = std::source_location::current()) {
  if (trace->CurrentTracelvl() < TAVTraceNetNS::TRACELVL_DETAIL) return;
  trace->TRACE(title, where);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    trace->TRACE("MAPIUID " + std::to_string(i) + ": " + HexBytes(uids[i].ab), where);
  }
}

}  // namespace

// Attaches the file in a fixed order: choose the service kind, list the PST services, create one,
// list again, configure the newcomer, commit, and only then give the record its service
// identifier. A failure before that last step leaves the identifier in `pst` as it was.
HRESULT PSTBackup::AddPSTFileToProfile(OPST& pst, const std::string& profileName) {
  TraceScope scope(TAVTrace);
  TAVTrace->TRACE("Create PST file : " + pst._PSTName);
  // The profile's reads and changes below are one registry transaction, committed once the
  // service is configured: other processes see the new service only then. A commit that fails
  // leaves the profile as it was and fails the call.
  win32::RegistryBatch profileChanges(win32::RegistryBatch::Kind::kWrite);

  mapi::ComPtr<IMsgServiceAdmin> serviceAdmin;
  HRESULT hr = OpenServiceAdmin(TAVTrace, profileName, &serviceAdmin);
  if (FAILED(hr)) return hr;

  // The format follows the job's current source (the file itself while there is none).
  const bool migration = _typeBackup == kMigrationJob;
  // A first source has no current source with a file name to follow and is judged by its own
  // record. While that record has no service identifier, GetPSTVersion answers 1, so a backup job
  // creates "MSPST MS" and a migration "MSUPST MS".
  const OPST& reference =
      _currentPSTSource != nullptr && !_currentPSTSource->_PSTName.empty() ? *_currentPSTSource : pst;
  const LONG version = GetPSTVersion(reference);
  const char* service = ServiceForFormat(version, migration);
  // Null comes only from a migration whose reference is already Unicode (version 0). The call ends
  // here, before any service is created.
  if (service == nullptr) {
    TAVTrace->TRACE_ERROR(FormatChoiceTrace(version, migration));
    return MAPI_E_INVALID_PARAMETER;
  }
  TAVTrace->TRACE(FormatChoiceTrace(version, migration));

  // CreateMsgService does not report the identifier of the service it makes, so the new one is
  // found by comparing the lists taken before and after it.
  std::vector<MAPIUID> before;
  ULONG count = 0;
  hr = GetPSTUIDS(serviceAdmin.Get(), &before, &count);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("Error while retrieving MAPIUID list to compare after adding.");
    return hr;
  }
  TraceUids(TAVTrace, "MAPIUIDS before :", before);

  hr = serviceAdmin->CreateMsgService(service, nullptr, 0, 0);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("Error while creating a minimal PST service.");
    return hr;
  }

  std::vector<MAPIUID> after;
  hr = GetPSTUIDS(serviceAdmin.Get(), &after, &count);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("Error while retrieving MAPIUID list to compare after adding.");
    return hr;
  }
  TraceUids(TAVTrace, "MAPIUIDS after :", after);

  // Takes the first identifier that is in the second list but not in the first: with {A, B} before
  // and {A, B, C} after, it yields C. Comparing by content keeps this independent of the order of
  // the table rows.
  const auto added = std::find_if(after.begin(), after.end(), [&](const MAPIUID& uid) {
    return std::none_of(before.begin(), before.end(), [&](const MAPIUID& old) { return SameUid(uid, old); });
  });
  if (added == after.end()) {
    TAVTrace->TRACE_ERROR("No new PST service found in the profile after creating one.");
    return MAPI_E_NOT_FOUND;
  }
  const MAPIUID uid = *added;
  TAVTrace->TRACE("Found the new PST MAPIUID");

  hr = ConfigurePstPath(serviceAdmin.Get(), uid, pst._PSTName);
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("PST not created ! ConfigureMsgService failed on " + pst._PSTName +
                          " error : " + HexResult(hr));
    return hr;
  }
  hr = mapi::profiles::AfterCommit(hr, profileChanges.Commit());
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("PST not created ! The profile could not be saved for " + pst._PSTName +
                          " error : " + HexResult(hr));
    return hr;
  }
  // Done after the commit, so the record never names a service whose creation was not saved.
  if (const SCODE sc = pst.SetServiceUID(&uid); FAILED(sc)) {
    TAVTrace->TRACE_ERROR("MAPIAllocateBuffer failed");
    return sc;
  }
  TAVTrace->TRACE("PST created.");
  return hr;
}

// Lists the identifiers of the 8-bit and Unicode PST services of a profile, passing over every
// other service. A profile without any PST service gives success with an empty list. The outputs
// are reset only once the table has been read, so after an early error they still hold their
// former values.
HRESULT PSTBackup::GetPSTUIDS(IMsgServiceAdmin* lpSvcAdmin, std::vector<MAPIUID>* uidsOut, ULONG* nbUIDS) {
  TraceScope scope(TAVTrace);
  if (lpSvcAdmin == nullptr || uidsOut == nullptr || nbUIDS == nullptr) return E_INVALIDARG;
  mapi::ComPtr<IMAPITable> table;
  HRESULT hr = lpSvcAdmin->GetMsgServiceTable(0, table.Out());
  if (FAILED(hr)) {
    TAVTrace->TRACE_ERROR("Error while retrieving informations from the serviceadmin.");
    return hr;
  }
  // The order of the tags fixes the order of the values in each row: the name is lpProps[0] and
  // the identifier lpProps[1].
  const mapi::TagArray columns{PR_SERVICE_NAME_A, PR_SERVICE_UID};
  mapi::RowSet rows;
  hr = HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out());
  if (FAILED(hr)) {
    TAVTrace->TRACE("HrQueryAllRows failed");
    return hr;
  }
  if (!rows) {
    TAVTrace->TRACE_ERROR("Error: no rows to check.");
    return E_FAIL;
  }
  TAVTrace->TRACE("Nb of Mapi services to check: " + std::to_string(rows.Count()));
  uidsOut->clear();
  *nbUIDS = 0;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SRow& row = rows[i];
    if (row.cValues < 2 || row.lpProps == nullptr) continue;
    const SPropValue& name = row.lpProps[0];
    const SPropValue& uid = row.lpProps[1];
    // MAPI returns a column it cannot supply with an error tag in place of the requested one. The
    // tag must therefore match before the value union is read as text.
    if (name.ulPropTag != PR_SERVICE_NAME_A || name.Value.lpszA == nullptr) continue;
    const std::string serviceName = name.Value.lpszA;
    if (serviceName != kAnsiPstService && serviceName != kUnicodePstService) continue;
    TAVTrace->TRACE("MSPST found");
    if (uid.ulPropTag != PR_SERVICE_UID || uid.Value.bin.lpb == nullptr || uid.Value.bin.cb < sizeof(MAPIUID)) {
      continue;
    }
    // Copied out because the row memory belongs to `rows` and goes away when the method returns.
    MAPIUID copy{};
    std::memcpy(copy.ab, uid.Value.bin.lpb, sizeof copy.ab);
    uidsOut->push_back(copy);
    ++*nbUIDS;
    TAVTrace->TRACE("OpenAllPSTConfig MsgStoreUID retrieved");
  }
  return hr;
}

// Tells the format from the registry section named after the service identifier. Without an
// identifier, without the section, or on a registry error, the answer is the 8-bit format; Unicode
// is returned only when the section could be opened and queried.
LONG PSTBackup::GetPSTVersion(const OPST& pstfile) {
  TraceScope scope(TAVTrace);
  if (!pstfile._MAPI_SERVICE_UID) {
    TAVTrace->TRACE("No MAPIUID : no type ! = > MSPST");
    return kAnsiPstFormat;
  }
  // Two digits for each of the 16 bytes plus the terminating null: 33 characters.
  char hex[2 * sizeof(MAPIUID) + 1] = {};
  HexFromBin(pstfile._MAPI_SERVICE_UID->ab, static_cast<int>(sizeof(MAPIUID)), hex);
  // The job's own temporary profile holds the section, whatever profile a file is added to.
  const std::string path = ProfileRegistryKey(_profileName) + "\\" + hex;
  TAVTrace->TRACE("Open " + path);
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
  // A missing key and a missing value mean opposite things: no section at all gives the 8-bit
  // format here, while a section without the display name value gives Unicode further down.
  if (rc == ERROR_FILE_NOT_FOUND) {
    TAVTrace->TRACE("Unknown type assuming it is a MSPST for compatibility purposes...");
    return kAnsiPstFormat;
  }
  if (rc != ERROR_SUCCESS) {
    TAVTrace->TRACE_ERROR(std::string("An error occured, Assuming it is a MSPST. ") +
                          win32::SystemErrorText(static_cast<DWORD>(rc)));
    return kAnsiPstFormat;
  }
  DWORD type = REG_NONE;
  // Only the presence and type of the value matter, so no data buffer is passed.
  rc = RegQueryValueExA(key, kAnsiDisplayNameValue, nullptr, &type, nullptr, nullptr);
  RegCloseKey(key);
  if (rc == ERROR_SUCCESS && type == REG_SZ) {
    TAVTrace->TRACE("Key 001e3000 exists: MSPST");
    return kAnsiPstFormat;
  }
  // A missing value is an expected answer and must not be caught here, or Unicode files would be
  // reported as 8-bit.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    TAVTrace->TRACE_ERROR(std::string("An error occured, Assuming it is a MSPST. ") +
                          win32::SystemErrorText(static_cast<DWORD>(rc)));
    return kAnsiPstFormat;
  }
  // Reached when the value is absent, and also when it exists with a type other than REG_SZ.
  TAVTrace->TRACE("Key 001e3000 does not exists: MSUPST");
  return kUnicodePstFormat;
}

}  // namespace QuarvelBackup
