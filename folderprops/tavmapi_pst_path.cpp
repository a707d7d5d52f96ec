// The PST path exports: the file path of a PST store, found through the profile section of the
// store provider whose PR_ENTRYID is the store's entry identifier.
#include <cstring>
#include <string>

#include "folderprops/tavmapi_folder_frame.h"

namespace NS_TAVMAPI {

namespace {

// Opens the provider section through the section opener of the service administration, which
// opens any section whatever its access. It is asked for by interface identifier; a MAPI that
// has none answers E_NOINTERFACE and the section stays closed.
HRESULT OpenSectionThroughOpener(CTAVMAPI& t, IMsgServiceAdmin* services, MAPIUID* provider,
                                 mapi::ComPtr<IProfSect>& section) {
  mapi::ComPtr<IOpenSectionHack> opener;
  // QueryInterface fills a void pointer, so the result is received here first and moved into the
  // typed pointer only when the call succeeded and gave an object.
  void* out = nullptr;
  if (SUCCEEDED(services->QueryInterface(IID_IOpenSectionHack, &out)) && out != nullptr) {
    opener = mapi::ComPtr<IOpenSectionHack>(static_cast<IOpenSectionHack*>(out));
  }
  if (!opener) return MAPI_E_NOT_FOUND;
  t.WriteTrace("Open Section");
  const HRESULT hr = opener->OpenSection(provider, 0, section.Out());
  // Passed on without a line of its own, since the caller traces the code anyway; other failures
  // first leave "OpenSection failed" in the trace.
  if (hr == MAPI_E_NOT_FOUND) return hr;
  if (FAILED(hr)) {
    t.WriteTrace("OpenSection failed");
    return hr;
  }
  // A success code without a section is turned into a failure, because the caller goes on to use
  // the section with no further test.
  return section ? S_OK : MAPI_E_NOT_FOUND;
}

// The lookup shared by both exports; the path of the store named by storeHex, or nothing.
// lengthForm selects the trace texts of GetLengthPSTpath.
bool LookUpPstPath(CTAVMAPI& t, const char* storeHex, bool lengthForm, std::string& path,
                   bool& hasText) {
  t.WriteTrace("EntryID: ", storeHex);
  t.WriteTrace("Openning MAPISession");
  IMAPISession* session = t.GetMAPISession();
  t.WriteTrace("    lpSession: ", TraceNumber(session));
  if (session == nullptr) {
    t.WriteTrace("lpSession is NULL");
    return false;
  }
  // Tested only after the session, so a call with a null identifier still leaves the session lines
  // in the trace.
  if (storeHex == nullptr) return false;

  mapi::ComPtr<IMsgServiceAdmin> services;
  HRESULT hr = session->AdminServices(0, services.Out());
  if (FAILED(hr)) {
    t.WriteTrace("    AdminServices failed: ", TraceNumber(hr));
    return false;
  }
  mapi::ComPtr<IMAPITable> serviceTable;
  hr = services->GetMsgServiceTable(0, serviceTable.Out());
  if (FAILED(hr)) {
    t.WriteTrace("    GetMsgServiceTable failed: ", TraceNumber(hr));
    return false;
  }
  // Two hex digits for each byte: "0102AB" gives 3. The string below serves as a plain byte buffer
  // that may contain zeros, so it is compared by this count and never as text.
  const std::size_t cbStore = std::strlen(storeHex) / 2;
  std::string storeId(cbStore, '\0');
  FBinFromHex(storeHex, reinterpret_cast<LPBYTE>(storeId.data()));

  // The order matters: each row holds its values in column order, so PR_SERVICE_UID is lpProps[2]
  // in the loop below.
  const mapi::TagArray serviceColumns{PR_DISPLAY_NAME_A, PR_SERVICE_NAME_A, PR_SERVICE_UID};
  mapi::RowSet serviceRows;
  hr = HrQueryAllRows(serviceTable.Get(), serviceColumns.Get(), nullptr, nullptr, 0,
                      serviceRows.Out());
  if (FAILED(hr)) {
    t.WriteTrace("    HrQueryAllRows failed: ", TraceNumber(hr));
    return false;
  }
  t.WriteTrace(lengthForm ? "Nb services : " : "Nb services: ",
               static_cast<int>(serviceRows.Count()));

  // Takes one service at a time and stops at the first match. A failing administration call ends
  // the whole search with false, while a service that merely does not fit, having no provider, no
  // entry identifier or a different one, is skipped with continue.
  for (ULONG i = 0; i < serviceRows.Count(); ++i) {
    t.WriteTrace(" - - - - - - - - - ");
    t.WriteTrace("AdminProviders call");
    const SPropValue& serviceUid = serviceRows[i].lpProps[2];
    // A column that a row does not have comes back with an error type instead of its own, so the
    // type is tested before the bytes are used. The size test is needed because they are then read
    // as a MAPIUID of 16 bytes.
    if (PROP_TYPE(serviceUid.ulPropTag) != PT_BINARY || serviceUid.Value.bin.cb != sizeof(MAPIUID)) {
      t.WriteTrace("    AdminProviders failed: ", TraceNumber(MAPI_E_INVALID_PARAMETER));
      return false;
    }
    mapi::ComPtr<IProviderAdmin> providers;
    hr = services->AdminProviders(reinterpret_cast<LPMAPIUID>(serviceUid.Value.bin.lpb), 0,
                                  providers.Out());
    if (FAILED(hr)) {
      t.WriteTrace("    AdminProviders failed: ", TraceNumber(hr));
      return false;
    }
    t.WriteTrace("GetProviderTable call");
    mapi::ComPtr<IMAPITable> providerTable;
    hr = providers->GetProviderTable(0, providerTable.Out());
    if (FAILED(hr)) {
      t.WriteTrace("    GetProviderTable failed: ", TraceNumber(hr));
      return false;
    }
    t.WriteTrace("HrQueryAllRows call");
    const mapi::TagArray providerColumns{PR_PROVIDER_UID};
    mapi::RowSet providerRows;
    hr = HrQueryAllRows(providerTable.Get(), providerColumns.Get(), nullptr, nullptr, 0,
                        providerRows.Out());
    if (FAILED(hr)) {
      t.WriteTrace("    HrQueryAllRows failed: ", TraceNumber(hr));
      return false;
    }
    if (providerRows.Count() == 0) continue;
    // Only the first provider of a service is looked at, and providerColumns asks for a single
    // column, hence both indexes are 0.
    const SPropValue& providerUid = providerRows[0].lpProps[0];
    if (PROP_TYPE(providerUid.ulPropTag) != PT_BINARY ||
        providerUid.Value.bin.cb != sizeof(MAPIUID)) {
      continue;
    }
    MAPIUID provider{};
    std::memcpy(&provider, providerUid.Value.bin.lpb, sizeof provider);

    t.WriteTrace("OpenProfileSection call");
    mapi::ComPtr<IProfSect> section;
    // The regular way to open the section comes first; the opener is tried only if this fails and
    // leaves no section.
    hr = services->OpenProfileSection(&provider, nullptr, MAPI_FORCE_ACCESS | MAPI_MODIFY,
                                      section.Out());
    if (FAILED(hr)) {
      t.WriteTrace("Failed... Try the HACK");
      if (!section) {
        hr = OpenSectionThroughOpener(t, services.Get(), &provider, section);
        if (FAILED(hr)) {
          t.WriteTrace("    OpenProfileSection failed: ", TraceNumber(hr));
          return false;
        }
      }
    }

    t.WriteTrace("HrGetOneProp call on PR_ENTRYID");
    mapi::Buffer<SPropValue> entryId;
    hr = HrGetOneProp(section.Get(), PR_ENTRYID, entryId.Out());
    // Not an error for the search: a service that is no message store can lack this property, so
    // the loop moves on. When the call succeeded but gave no value, the trace shows
    // MAPI_E_NOT_FOUND.
    if (FAILED(hr) || !entryId) {
      t.WriteTrace(lengthForm ? "    HrGetOneProp failed: " : "HrGetOneProp failed: ",
                   TraceNumber(FAILED(hr) ? hr : MAPI_E_NOT_FOUND));
      t.WriteTrace("no Entry ID retrieved");
      continue;
    }
    // Sizes are compared before contents so that the memcmp below stays within both buffers.
    if (entryId->Value.bin.cb != cbStore) {
      t.WriteTrace("Entry IDs don't have the same size");
      continue;
    }
    t.WriteTrace("Entry IDs have the same size");
    if (cbStore != 0 && std::memcmp(entryId->Value.bin.lpb, storeId.data(), cbStore) != 0) {
      t.WriteTrace("Entry IDs are NOT equal");
      continue;
    }
    t.WriteTrace("Entry IDs are equal");
    t.WriteTrace("HrGetOneProp call on PR_PST_PATH");
    mapi::Buffer<SPropValue> pstPath;
    hr = HrGetOneProp(section.Get(), PR_PST_PATH_A, pstPath.Out());
    // The store has already been identified here, so a missing path ends the search instead of
    // trying further services.
    if (FAILED(hr) || !pstPath) {
      t.WriteTrace("    HrGetOneProp failed :", TraceNumber(FAILED(hr) ? hr : MAPI_E_NOT_FOUND));
      return false;
    }
    hasText = pstPath->Value.lpszA != nullptr;
    // A null text pointer becomes an empty path and still counts as found.
    path = hasText ? pstPath->Value.lpszA : "";
    return true;
  }
  return false;
}

}  // namespace

// PSTPath is written only when the store is found, and needs room for the length from
// GetLengthPSTpath_Class plus one for the terminator. With a null PSTPath the path is still traced
// and the result is still true.
bool CTAVMAPI::GetPSTpath_Class(char* StoreEntryID, char* PSTPath) {
  WriteTrace(kSeparator);
  WriteTrace("Entering GetPSTpath_Class");
  std::string path;
  bool hasText = false;
  bool result = LookUpPstPath(*this, StoreEntryID, false, path, hasText);
  if (result) {
    if (PSTPath != nullptr) std::memcpy(PSTPath, path.c_str(), path.size() + 1);
    WriteTrace(path.c_str());
  }
  WriteTrace("Exiting GetPSTpath_Class");
  WriteTrace(kSeparator);
  return result;
}

// Repeats the full lookup instead of keeping a path for the later GetPSTpath_Class call. The
// length leaves out the terminator, and 0 means either that nothing was found or that the path is
// empty.
int CTAVMAPI::GetLengthPSTpath_Class(char* StoreEntryID) {
  WriteTrace(kSeparator);
  WriteTrace("Entering GetLengthPSTpath_Class");
  std::string path;
  bool hasText = false;
  int length = 0;
  if (LookUpPstPath(*this, StoreEntryID, true, path, hasText)) {
    length = static_cast<int>(path.size());
    WriteTrace("PST path length ", length);
  }
  WriteTrace("Exiting GetLengthPSTpath_Class");
  WriteTrace(kSeparator);
  return length;
}

}  // namespace NS_TAVMAPI
