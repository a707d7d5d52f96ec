/*
 * Gives the tests a view of profiles, PST files and the trace that does not go through the library
 * under test. WithStore carries the reading side: it has CreateProfiles make a profile for one
 * file, logs on, hands the open store to a callback and then removes the profile. ChildFolders and
 * ReadFolderProperty supply such callbacks and reach folders by hex identifier. MAPI is started
 * and stopped around each piece of work, and the interface pointers are released before the stop.
 */
#include "tavmapi_test_profile.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/win32/paths.h"

namespace tavmapi::test {

namespace {

// Carries the first failure through a chain of calls. Later failures change neither the code nor
// the text, so the report names the call where things went wrong first.
struct Failure {
  std::string* why;
  HRESULT hr = S_OK;
  bool Check(HRESULT result, const std::string& call) {
    if (FAILED(result) && SUCCEEDED(hr)) {
      hr = result;
      // The code is written as an unsigned decimal: 0x80040102 appears as 2147746050.
      if (why != nullptr) *why = call + " failed: " + std::to_string(static_cast<unsigned>(result));
    }
    return SUCCEEDED(result);
  }
};

HRESULT AddProfile(IProfAdmin* admin, const ProfileSpec& spec, Failure& failure) {
  if (!failure.Check(admin->CreateProfile(spec.name.c_str(), nullptr, 0, 0), "CreateProfile")) {
    return failure.hr;
  }
  mapi::ComPtr<IMsgServiceAdmin> services;
  if (!failure.Check(admin->AdminServices(spec.name.c_str(), nullptr, 0, 0, services.Out()),
                     "AdminServices")) {
    return failure.hr;
  }
  for (const auto& file : spec.pstFiles) {
    if (!failure.Check(services->CreateMsgService("MSUPST MS", nullptr, 0, 0), "CreateMsgService")) {
      return failure.hr;
    }
    mapi::ComPtr<IMAPITable> table;
    mapi::RowSet rows;
    const mapi::TagArray columns{PR_SERVICE_UID};
    if (!failure.Check(services->GetMsgServiceTable(0, table.Out()), "GetMsgServiceTable") ||
        !failure.Check(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()),
                       "HrQueryAllRows") ||
        rows.Count() == 0) {
      return FAILED(failure.hr) ? failure.hr : MAPI_E_NOT_FOUND;
    }
    MAPIUID uid{};
    // CreateMsgService does not return the identifier of the new service, so the last row of the
    // table is taken as the one just added. This relies on the table listing services in the order
    // they were created.
    const SBinary& bin = rows[rows.Count() - 1].lpProps[0].Value.bin;
    std::memcpy(&uid, bin.lpb, sizeof uid);
    // A named string, because the property holds only a pointer to the text, which must stay valid
    // until ConfigureMsgService returns.
    std::string path = WindowsPath(file);
    SPropValue prop{};
    prop.ulPropTag = PR_PST_PATH_A;
    prop.Value.lpszA = path.data();
    if (!failure.Check(services->ConfigureMsgService(&uid, 0, 0, 1, &prop),
                       "ConfigureMsgService " + path)) {
      return failure.hr;
    }
  }
  if (spec.isDefault) {
    failure.Check(admin->SetDefaultProfile(spec.name.c_str(), 0), "SetDefaultProfile");
  }
  return failure.hr;
}

}  // namespace

HRESULT CreateProfiles(const std::vector<ProfileSpec>& profiles, std::string* why) {
  Failure failure{why};
  if (!failure.Check(MAPIInitialize(nullptr), "MAPIInitialize")) return failure.hr;
  {
    mapi::ComPtr<IProfAdmin> admin;
    if (failure.Check(MAPIAdminProfiles(0, admin.Out()), "MAPIAdminProfiles")) {
      for (const auto& spec : profiles) {
        // Stops at the first profile that fails; those made before it stay.
        if (FAILED(AddProfile(admin.Get(), spec, failure))) break;
      }
    }
  }
  // Reached after a failure inside the block as well, so each successful start has its stop.
  MAPIUninitialize();
  return failure.hr;
}

std::filesystem::path TraceFilePath() {
  const char* home = std::getenv("QUARVEL_HOME");
  // Without QUARVEL_HOME the path is relative to the working directory.
  return std::filesystem::path(home == nullptr ? "" : home) / "drive_c" / "TAVMAPI.txt";
}

void CreateTraceFile() {
  std::filesystem::create_directories(TraceFilePath().parent_path());
  // The temporary stream opens the file, cuts it to zero length and closes it in the same
  // statement.
  std::ofstream(TraceFilePath(), std::ios::binary | std::ios::trunc);
}

std::string TraceText() {
  std::ifstream in(TraceFilePath(), std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened gives an empty text, not an error.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> TraceBodies() {
  std::vector<std::string> bodies;
  const std::string text = TraceText();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    // A last line without its line end still counts; start then passes the end of the text and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::size_t body = line.find(" : ");
    // Cuts at the first " : " only, so a later one stays in the body; a line without any is kept
    // whole.
    bodies.push_back(body == std::string::npos ? line : line.substr(body + 3));
    start = end + 2;
  }
  return bodies;
}

std::string WindowsPath(const std::filesystem::path& host) {
  return win32::WindowsPathFromHost(host.string()).value_or("");
}

std::string Hex(const void* bytes, std::size_t count) {
  // One character more than the digits, for the null that HexFromBin writes; 3 bytes need 7
  // characters and resize leaves 6.
  std::string text(2 * count + 1, '\0');
  HexFromBin(static_cast<LPBYTE>(const_cast<void*>(bytes)), static_cast<int>(count), text.data());
  text.resize(2 * count);
  return text;
}

bool WithStore(const std::filesystem::path& pst, const std::function<void(IMsgStore*)>& work) {
  std::string why;
  if (FAILED(CreateProfiles({{"TavmapiCheck", {pst}, false}}, &why))) return false;
  bool done = false;
  if (FAILED(MAPIInitialize(nullptr))) return false;
  {
    mapi::ComPtr<IMAPISession> session;
    if (SUCCEEDED(MAPILogonEx(0, "TavmapiCheck", nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION,
                              session.Out()))) {
      mapi::ComPtr<IMAPITable> table;
      mapi::RowSet rows;
      const mapi::TagArray columns{PR_ENTRYID};
      mapi::ComPtr<IMsgStore> store;
      if (SUCCEEDED(session->GetMsgStoresTable(0, table.Out())) &&
          SUCCEEDED(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out())) &&
          rows.Count() == 1) {
        const SBinary& id = rows[0].lpProps[0].Value.bin;
        if (SUCCEEDED(session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                            0, store.Out()))) {
          work(store.Get());
          done = true;
          ULONG flags = 0;
          store->StoreLogoff(&flags);
        }
      }
      // The store has to be released before the session that opened it logs off.
      store.Reset();
      session->Logoff(0, 0, 0);
    }
    mapi::ComPtr<IProfAdmin> admin;
    // Runs after a failed logon too, so the name is free for the next call.
    if (SUCCEEDED(MAPIAdminProfiles(0, admin.Out()))) admin->DeleteProfile("TavmapiCheck", 0);
  }
  MAPIUninitialize();
  return done;
}

namespace {

mapi::ComPtr<IMAPIProp> OpenByHex(IMsgStore* store, const std::string& hex) {
  std::vector<BYTE> id(hex.size() / 2);
  mapi::ComPtr<IMAPIProp> prop;
  // Text that is not hex and an entry that cannot be opened both give an empty pointer, which the
  // callers test.
  if (!FBinFromHex(hex.c_str(), id.data())) return prop;
  ULONG type = 0;
  mapi::ComPtr<IUnknown> unknown;
  if (SUCCEEDED(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                 nullptr, 0, &type, unknown.Out()))) {
    prop = unknown.As<IMAPIProp>(IID_IMAPIProp);
  }
  return prop;
}

}  // namespace

std::string ReadFolderProperty(const std::filesystem::path& pst, const std::string& folderHex,
                               ULONG tag, bool* found) {
  *found = false;
  std::string text;
  // The result is not looked at: a store that cannot be opened reads like an absent property, with
  // *found false and an empty text.
  WithStore(pst, [&](IMsgStore* store) {
    auto folder = OpenByHex(store, folderHex);
    mapi::Buffer<SPropValue> value;
    if (!folder || FAILED(HrGetOneProp(folder.Get(), tag, value.Out())) || !value) return;
    *found = true;
    // The type inside the requested tag decides which member of the value is valid to read.
    switch (PROP_TYPE(tag)) {
      case PT_LONG: text = std::to_string(value->Value.l); break;
      case PT_BOOLEAN: text = std::to_string(value->Value.b); break;
      case PT_STRING8: text = value->Value.lpszA; break;
      case PT_BINARY: text = Hex(value->Value.bin.lpb, value->Value.bin.cb); break;
      default: text = "?"; break;
    }
  });
  return text;
}

std::vector<std::pair<std::string, std::string>> ChildFolders(const std::filesystem::path& pst) {
  std::vector<std::pair<std::string, std::string>> children;
  WithStore(pst, [&](IMsgStore* store) {
    mapi::Buffer<SPropValue> top;
    if (FAILED(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, top.Out())) || !top) return;
    // Goes through hex text so that the top folder is opened the same way as any other folder.
    auto prop = OpenByHex(store, Hex(top->Value.bin.lpb, top->Value.bin.cb));
    auto folder = prop.As<IMAPIFolder>(IID_IMAPIFolder);
    mapi::ComPtr<IMAPITable> table;
    mapi::RowSet rows;
    const mapi::TagArray columns{PR_DISPLAY_NAME_A, PR_ENTRYID};
    if (!folder || FAILED(folder->GetHierarchyTable(0, table.Out())) ||
        FAILED(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()))) {
      return;
    }
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SPropValue* v = rows[i].lpProps;
      // MAPI puts an error tag in the place of a column it cannot supply, and the value then holds
      // no pointer to read, so such a row is skipped.
      if (v[0].ulPropTag != PR_DISPLAY_NAME_A || v[1].ulPropTag != PR_ENTRYID) continue;
      children.emplace_back(v[0].Value.lpszA, Hex(v[1].Value.bin.lpb, v[1].Value.bin.cb));
    }
  });
  return children;
}

}  // namespace tavmapi::test
