/*
 * Puts one PST file into a MAPI profile of the process's own, reads its folder tree through MAPI
 * and then checks that the marking library sees the same store. The constructor drives this in a
 * fixed order: create the profile, add the file, make the profile the default, walk the folders,
 * call the library. The top folder identifier found by the walk is what later splits the library's
 * answer into folder and store. Close undoes the profile changes, both from the destructor and
 * from the constructor's later failure paths.
 */
#include "cli/mark_session.h"

#include <unistd.h>

#include <cstring>
#include <fmt/format.h>

#include "cli/command_frame.h"
#include "cli/host_paths.h"
#include "cli/profile_access.h"
#include "platform/mapi/mapi.h"

namespace quarvel::cli {
namespace {

// Bounds the recursion of WalkFolders. A tree with 64 levels below the top folder is still read; a
// folder on level 65 makes the whole walk fail.
constexpr int kMaxDepth = 64;

std::string Hex(const BYTE* bytes, ULONG count) {
  std::string text;
  for (ULONG i = 0; i < count; ++i) text += fmt::format("{:02X}", bytes[i]);
  return text;
}

std::string HexCode(HRESULT hr) { return fmt::format("{:X}", static_cast<std::uint32_t>(hr)); }

// A MAPI session on one profile, logged off and MAPI stopped when it ends.
class ProfileSession {
 public:
  // Keeps the first failure in _hr instead of throwing, so callers must check Result before using
  // the arrow operator: after a failed logon there is no session behind it. MAPI_NEW_SESSION keeps
  // the logon from joining a session that already exists.
  explicit ProfileSession(const std::string& profile) {
    _hr = MAPIInitialize(nullptr);
    if (FAILED(_hr)) return;
    _initialized = true;
    _hr = MAPILogonEx(0, profile.c_str(), nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION, _session.Out());
  }
  ~ProfileSession() {
    // The session has to be logged off and released while MAPI is still running, so
    // MAPIUninitialize comes last, and only when MAPIInitialize succeeded.
    if (_session) _session->Logoff(0, 0, 0);
    _session = mapi::ComPtr<IMAPISession>();
    if (_initialized) MAPIUninitialize();
  }
  ProfileSession(const ProfileSession&) = delete;
  ProfileSession& operator=(const ProfileSession&) = delete;
  HRESULT Result() const { return _hr; }
  IMAPISession* operator->() const { return _session.Get(); }

 private:
  HRESULT _hr = S_OK;
  bool _initialized = false;
  mapi::ComPtr<IMAPISession> _session;
};

HRESULT OpenFolder(IMsgStore* store, const SBinary& entryId, mapi::ComPtr<IMAPIFolder>* folder) {
  ULONG type = 0;
  mapi::ComPtr<IUnknown> object;
  HRESULT hr = store->OpenEntry(entryId.cb, reinterpret_cast<LPENTRYID>(entryId.lpb), nullptr, MAPI_BEST_ACCESS,
                                &type, object.Out());
  if (FAILED(hr)) return hr;
  // The cast below is valid only for a folder, so the reported object type is checked first.
  // Detach hands the reference over to the new pointer, so it is not released twice.
  if (type != MAPI_FOLDER || !object) return MAPI_E_INVALID_ENTRYID;
  *folder = mapi::ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(object.Detach()));
  return S_OK;
}

// Appends the subfolders of `folder` (and theirs) to `out`.
HRESULT WalkFolders(IMsgStore* store, IMAPIFolder* folder, const std::string& path, int depth,
                    std::vector<MarkFolder>* out) {
  if (depth > kMaxDepth) return MAPI_E_CALL_FAILED;
  mapi::ComPtr<IMAPITable> table;
  HRESULT hr = folder->GetHierarchyTable(0, table.Out());
  if (FAILED(hr)) return hr;
  const mapi::TagArray columns{PR_ENTRYID, PR_DISPLAY_NAME_A};
  mapi::RowSet rows;
  hr = HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out());
  if (FAILED(hr)) return hr;
  for (ULONG i = 0; rows && i < rows.Count(); ++i) {
    const SRow& row = rows[i];
    // Columns come back in the order requested, but a value the table lacks arrives under an error
    // tag, so the tag is checked before the value is read. A row without an identifier is skipped;
    // one without a name is kept with an empty name.
    if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_ENTRYID) continue;
    const SBinary& entryId = row.lpProps[0].Value.bin;
    const std::string name =
        row.lpProps[1].ulPropTag == PR_DISPLAY_NAME_A && row.lpProps[1].Value.lpszA ? row.lpProps[1].Value.lpszA : "";
    // Below "Inbox" at depth 1, a folder "Projects" gets the path "Inbox/Projects" and depth 2.
    // Directly below the top folder the path is the bare name, with no leading slash.
    MarkFolder entry{name, path.empty() ? name : path + "/" + name, Hex(entryId.lpb, entryId.cb), depth + 1};
    // Adding the folder before descending puts each parent ahead of its subfolders. The recursion
    // takes its path from the local entry, since growing the vector can move the elements.
    out->push_back(entry);
    mapi::ComPtr<IMAPIFolder> child;
    hr = OpenFolder(store, entryId, &child);
    if (FAILED(hr)) return hr;
    hr = WalkFolders(store, child.Get(), entry.path, depth + 1, out);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

MarkSession::MarkSession(std::string command, const std::filesystem::path& file)
    : _command(std::move(command)), _tavmapi(_command), _hostFile(AbsoluteHostPath(file).string()) {
  _windowsFile = WindowsPathOrFail(_command, file);
  std::error_code ec;
  // AddPstToProfile creates a missing file, so without this check a mistyped path would yield a
  // new, empty PST file instead of an error.
  if (!std::filesystem::is_regular_file(file, ec)) FailCommand(_command, _hostFile + ": no such PST file");
  // The process id keeps commands running at the same time on separate profiles. A profile left
  // under the same name by an earlier process is deleted before the new one is created.
  _profile = "QuarvelMarks-" + std::to_string(static_cast<long>(getpid()));
  // The default profile is unchanged so far, so a failure here is reported without calling Close.
  try {
    _previousDefault = DefaultProfile();
    if (ProfileExists(_profile)) DeleteProfile(_profile);
    CreateProfile(_profile);
  } catch (const ProfileError& e) {
    FailCommand(_command, e.what());
  }
  // A constructor that throws never gets its destructor run, so each handler from here on calls
  // Close itself. PstInUseError derives from ProfileError and must be caught first to keep its own
  // message.
  try {
    AddPstToProfile(_profile, _windowsFile);
    SetDefaultProfile(_profile);
    ReadFolderTree();
  } catch (const PstInUseError&) {
    Close();
    FailCommand(_command, _hostFile + ": in use by another process (a backup or another program has it open)");
  } catch (const ProfileError&) {
    Close();
    FailCommand(_command, _hostFile + ": cannot be opened as a PST file");
  } catch (...) {
    Close();
    throw;
  }
  // The marking library's view of the store: its entry identifier and top folder.
  const int length = Tavmapi().GetLengthEntryPropertiesID();
  // One byte more than the reported length leaves room for the terminating zero. With a length of
  // zero or less the test below fails before the library is asked to write anything.
  std::string stores(static_cast<std::size_t>(length > 0 ? length : 0) + 1, '\0');
  if (length <= 0 || !Tavmapi().GetMsgStoresTable(stores.data())) {
    Close();
    FailCommand(_command, _hostFile + ": the marking library cannot open the store");
  }
  stores.resize(std::strlen(stores.c_str()));
  // "<top folder hex><store hex>;": the top folder's identifier is the one the tree started at.
  const std::size_t end = stores.find(';');
  const std::string entry = stores.substr(0, end);
  // With the top folder "00AB", an entry "00ABFF12" gives the store identifier "FF12". An entry
  // that starts differently, or has nothing after the folder part, is rejected.
  if (entry.size() <= _topFolderId.size() || entry.compare(0, _topFolderId.size(), _topFolderId) != 0) {
    Close();
    FailCommand(_command, _hostFile + ": the marking library sees another store");
  }
  _storeId = entry.substr(_topFolderId.size());
}

MarkSession::~MarkSession() { Close(); }

void MarkSession::Close() {
  // An empty _profile marks the session as closed, so a second call does nothing.
  if (_profile.empty()) return;
  // The library leaves its session before the profile under it is deleted. Errors from the profile
  // calls are swallowed because this runs in the destructor and just before another error is
  // reported.
  Tavmapi().CloseMAPISession();
  try {
    SetDefaultProfile(_previousDefault);
  } catch (const ProfileError&) {
    // The previous default is gone; leave no default rather than ours.
    try {
      SetDefaultProfile("");
    } catch (const ProfileError&) {
    }
  }
  try {
    DeleteProfile(_profile);
  } catch (const ProfileError&) {
  }
  _profile.clear();
}

void MarkSession::ReadFolderTree() {
  // Declared first and so destroyed last: the table, store and folder pointers below are released
  // before MAPI stops.
  const ProfileSession session(_profile);
  if (FAILED(session.Result())) throw ProfileError("logon failed (" + HexCode(session.Result()) + ")");
  mapi::ComPtr<IMAPITable> table;
  HRESULT hr = session->GetMsgStoresTable(0, table.Out());
  const mapi::TagArray columns{PR_ENTRYID};
  mapi::RowSet rows;
  if (SUCCEEDED(hr)) hr = HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out());
  // The profile was given a single PST service, so the first row is taken as its store.
  if (FAILED(hr) || !rows || rows.Count() == 0 || rows[0].lpProps[0].ulPropTag != PR_ENTRYID) {
    throw ProfileError("no store");
  }
  const SBinary& storeId = rows[0].lpProps[0].Value.bin;
  mapi::ComPtr<IMsgStore> store;
  hr = session->OpenMsgStore(0, storeId.cb, reinterpret_cast<LPENTRYID>(storeId.lpb), nullptr, MAPI_BEST_ACCESS,
                             store.Out());
  if (hr == MAPI_E_BUSY) throw PstInUseError("store in use");
  if (FAILED(hr)) throw ProfileError("store not opened");
  mapi::Buffer<SPropValue> subtree;
  hr = HrGetOneProp(store.Get(), PR_IPM_SUBTREE_ENTRYID, subtree.Out());
  if (FAILED(hr)) throw ProfileError("no top folder");
  mapi::ComPtr<IMAPIFolder> top;
  hr = OpenFolder(store.Get(), subtree->Value.bin, &top);
  if (FAILED(hr)) throw ProfileError("top folder not opened");
  _topFolderId = Hex(subtree->Value.bin.lpb, subtree->Value.bin.cb);
  // The top folder is entered with an empty path, which is what FolderAt looks for when given ""
  // or "/".
  _folders.push_back(MarkFolder{"", "", _topFolderId, 0});
  hr = WalkFolders(store.Get(), top.Get(), "", 0, &_folders);
  if (FAILED(hr)) throw ProfileError("folder tree not read");
  ULONG logoffFlags = 0;
  store->StoreLogoff(&logoffFlags);
}

const MarkFolder& MarkSession::FolderAt(const std::string& path) const {
  // Slashes are stripped at both ends, so "/Inbox/Projects/" finds "Inbox/Projects". If two
  // folders share a path, the first in tree order is returned.
  std::string wanted = path;
  while (!wanted.empty() && wanted.front() == '/') wanted.erase(0, 1);
  while (!wanted.empty() && wanted.back() == '/') wanted.pop_back();
  for (const MarkFolder& folder : _folders) {
    if (folder.path == wanted) return folder;
  }
  FailFolder(path, "no such folder");
}

void MarkSession::FailFolder(const std::string& path, const std::string& message) const {
  FailCommand(_command, _hostFile + ": folder '" + path + "': " + message);
}

}  // namespace quarvel::cli
