/*
 * Presents a PST folder as a MAPI container, with its tables, properties, new subfolders and
 * message copies. Open reads the values into _props and keeps the tags of those left in the file
 * in _inFile, from where GetProps fetches them for a single call. Property changes and new
 * subfolders pass through Finish, which applies them to the shared file and reloads both lists.
 * CopyMessages copies at the file level through CopyStored where it can, else through
 * OpenStoreEntry, which also serves OpenEntry. The file's mutex is not recursive, so a method
 * holding it must not call one that locks it.
 */
#include "platform/mapi/pst_provider/pst_folder.h"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/prop_bag.h"
#include "platform/mapi/pst_provider/contents_rows.h"
#include "platform/mapi/pst_provider/named_props.h"
#include "platform/mapi/pst_provider/message_copy.h"
#include "platform/mapi/pst_provider/object_props.h"
#include "platform/mapi/pst_provider/pst_message.h"
#include "platform/mapi/pst_provider/pst_new_message.h"
#include "platform/mapi/pst_provider/pst_values.h"
#include "platform/mapi/pst_provider/stored_copy.h"
#include "platform/mapi/table.h"
#include "pst/messaging/entry_id.h"
#include "pst/messaging/stored_value.h"

namespace mapi::pst_provider {
namespace {

// Deeper subtrees than this are not listed by CONVENIENT_DEPTH (a guard against damaged files
// whose folders form a cycle the visited set does not catch).
constexpr LONG kMaxDepth = 64;

// Judges by the type held in the nid alone; whether the file has such a folder shows only when it
// is opened.
bool IsFolderNid(std::uint32_t nid) {
  const pst::NidType type = pst::TypeOf(nid);
  return type == pst::NidType::kNormalFolder || type == pst::NidType::kSearchFolder;
}

// Associated messages count as messages, so they can be opened and copied like normal ones.
bool IsMessageNid(std::uint32_t nid) {
  const pst::NidType type = pst::TypeOf(nid);
  return type == pst::NidType::kNormalMessage || type == pst::NidType::kAssocMessage;
}

// Appends the rows of folder nid's subfolders (and, when deep, of their subtrees).
pst::Status AddHierarchyRows(StoreContext& context, std::uint32_t nid, LONG depth, bool deep,
                             std::set<std::uint32_t>& visited, std::vector<TableRow>& rows) {
  PST_ASSIGN_OR_RETURN(pst::Folder folder, context.pst->File().OpenFolder(nid));
  PST_ASSIGN_OR_RETURN(const std::vector<pst::Nid> children, folder.SubfolderIds());
  for (const pst::Nid child : children) {
    // The set starts with the folder the table is made for, so a child that leads back to it, or
    // is listed under two parents, ends the walk with an error instead of an endless loop.
    if (!visited.insert(child).second) {
      return pst::Corrupt("folder " + std::to_string(child) + " is listed twice in the folder tree");
    }
    PST_ASSIGN_OR_RETURN(pst::Folder subfolder, context.pst->File().OpenFolder(child));
    PST_ASSIGN_OR_RETURN(TableRow row, FolderProps(context, subfolder, ValueSizes::kSmallOnly));
    // GetHierarchyTable starts at 1, so direct subfolders get depth 1 and their subfolders, when
    // deep, depth 2.
    PutProp(row, PropValue::Long(PR_DEPTH, depth));
    PutProp(row, InstanceKeyOf(child));
    rows.push_back(std::move(row));
    // Recursing right after the child's own row puts each subtree directly below its folder. With
    // the limit of 64, a folder at depth 63 still has its subfolders listed, one at depth 64 does
    // not.
    if (deep && depth < kMaxDepth) PST_RETURN_IF_ERROR(AddHierarchyRows(context, child, depth + 1, deep, visited, rows));
  }
  return pst::Status::Ok();
}

}  // namespace

HRESULT PstFolder::Open(const std::shared_ptr<StoreContext>& context, std::uint32_t nid, ComPtr<PstFolder>* folder,
                        LastError& error) {
  // Read into locals first: on an error *folder is left untouched, and the lock can end before the
  // object is made.
  std::vector<PropValue> props;
  std::vector<ULONG> inFile;
  {
    std::lock_guard lock(context->pst->Mutex());
    auto opened = context->pst->File().OpenFolder(nid);
    if (!opened.ok()) return error.Set(opened.status());
    auto read = FolderProps(*context, opened.value(), ValueSizes::kAll, &inFile);
    if (!read.ok()) return error.Set(read.status());
    props = std::move(read).value();
  }
  // Outside the file's mutex: a folder *folder held before goes now.
  *folder = MakeObject<PstFolder>(context, nid, std::move(props), std::move(inFile));
  return S_OK;
}

HRESULT PstFolder::GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
  if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::GetContentsTable");
  const bool associated = (ulFlags & MAPI_ASSOCIATED) != 0;
  std::vector<ULONG> columns{PR_ENTRYID, PR_INSTANCE_KEY, PR_MESSAGE_CLASS_A, PR_SUBJECT_A, PR_MESSAGE_FLAGS,
                             PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME, PR_HASATTACH};
  // Stays null when the index cannot be used; after the lock this decides which kind of table is
  // made.
  std::shared_ptr<ContentsIndexRows> indexed;
  std::vector<TableRow> rows;
  {
    std::lock_guard lock(_context->pst->Mutex());
    auto folder = _context->pst->File().OpenFolder(_nid);
    if (!folder.ok()) return _error.Set(folder.status());
    if (auto made = ContentsIndexRows::Make(_context, folder.value(), associated); made.ok()) {
      indexed = std::move(made).value();
    } else {
      // The folder's index cannot be read: every message is opened for its row.
      auto ids = associated ? folder->AssociatedMessageIds() : folder->MessageIds();
      if (!ids.ok()) return _error.Set(ids.status());
      auto opened = ContentsRowsOfMessages(*_context, ids.value(), _nid);
      if (!opened.ok()) return _error.Set(opened.status());
      rows = std::move(opened).value();
    }
  }
  // Outside the file's mutex: the rows read from the index (indexed) take it when read.
  if (indexed == nullptr) return CreateTable(std::move(rows), std::move(columns), lppTable);
  // Columns the index lacks come from the message itself, for the rows read. The table does
  // not keep the store open: once every object of the store is gone its rows stay as read.
  const std::weak_ptr<StoreContext> weak = _context;
  // The lambda copies the folder's nid instead of holding this, so the table may outlive the
  // folder object.
  RowCompleter complete = [weak, folderNid = _nid](std::size_t, TableRow& row) {
    const std::shared_ptr<StoreContext> context = weak.lock();
    const std::uint32_t nid = NidOfContentsRow(row);
    // Here, and when the message cannot be read below, the row silently stays as the index gave
    // it; the reader of the table gets no error.
    if (context == nullptr || nid == 0) return;
    std::lock_guard lock(context->pst->Mutex());
    if (auto full = ContentsRowOfMessage(*context, nid, folderNid); full.ok()) row = std::move(full).value();
  };
  return CreateTable(std::move(indexed), std::move(columns), std::move(complete), lppTable);
}

HRESULT PstFolder::GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
  if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::GetHierarchyTable");
  std::vector<TableRow> rows;
  {
    std::lock_guard lock(_context->pst->Mutex());
    std::set<std::uint32_t> visited{_nid};
    // An error anywhere in the walk fails the whole table; the rows gathered until then are not
    // handed out.
    const pst::Status status =
        AddHierarchyRows(*_context, _nid, 1, (ulFlags & CONVENIENT_DEPTH) != 0, visited, rows);
    if (!status.ok()) return _error.Set(status);
  }
  return CreateTable(std::move(rows),
                     {PR_ENTRYID, PR_INSTANCE_KEY, PR_DISPLAY_NAME_A, PR_DEPTH, PR_CONTENT_COUNT, PR_SUBFOLDERS,
                      PR_CONTAINER_CLASS_A},
                     lppTable);
}

// The identifier is resolved against the whole store, so an entry that does not lie below this
// folder opens as well.
HRESULT PstFolder::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                             ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  if (lppUnk != nullptr) *lppUnk = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::OpenEntry");
  return OpenStoreEntry(_context, cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk, _error);
}

HRESULT PstFolder::CreateMessage(LPCIID, ULONG, LPMESSAGE* lppMessage) {
  if (lppMessage != nullptr) *lppMessage = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::CreateMessage");
  if (lppMessage == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (!_context->writable) return RefuseChange(*_context, _error, "IMAPIFolder::CreateMessage");
  // The new message is given the store and this folder's nid, not the folder object, so the caller
  // may release the folder first.
  return HandOut(MakeObject<PstNewMessage>(_context, _nid), lppMessage);
}

// Copies in list order and stops at the first failure; nothing here undoes the copies made before
// it. The error text counts from 1, so a failure at index 2 of five entries is reported as message
// 3 of 5.
HRESULT PstFolder::CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder, ULONG_PTR,
                                LPMAPIPROGRESS, ULONG ulFlags) {
  QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::CopyMessages");
  if (lpMsgList == nullptr || lpDestFolder == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (lpInterface != nullptr && !(*lpInterface == IID_IMAPIFolder)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
  if ((ulFlags & MESSAGE_MOVE) != 0) return RefuseChange(*_context, _error, "IMAPIFolder::CopyMessages (MESSAGE_MOVE)");
  auto* destination = static_cast<IMAPIFolder*>(lpDestFolder);
  // A PST destination takes the copies into its ordinary group of changes: the group rules
  // commit them, not the end of this call (see OpenPst::Batch).
  std::optional<OpenPst::Batch> batch;
  // Null when the destination belongs to another provider; its copies then go through
  // CopyMessageInto and plain MAPI calls.
  auto* pstDestination = dynamic_cast<PstFolder*>(destination);
  // Making and destroying the Batch both lock the destination's mutex, so it must not be held here
  // or at any return below.
  if (pstDestination != nullptr && pstDestination->Context()->writable) batch.emplace(*pstDestination->Context()->pst);
  // Between two stores of this provider a message is copied at the file level (stored_copy.h),
  // into a writable store; it gives what the copy through MAPI calls gives.
  const bool stored = pstDestination != nullptr && pstDestination->Context()->writable &&
                      pstDestination->Context()->pst->Writer() != nullptr;
  for (ULONG i = 0; i < lpMsgList->cValues; ++i) {
    const SBinary& id = lpMsgList->lpbin[i];
    std::string why;
    HRESULT hr = S_OK;
    // An identifier that names no message gives nullopt too and goes on to OpenStoreEntry, which
    // produces the error for it.
    const std::optional<std::uint32_t> nid = stored ? MessageNidOf(id) : std::nullopt;
    if (nid) {
      bool opened = false;
      hr = CopyStored(*nid, *pstDestination, &why, &opened);
      // Tells two failures apart: a message that could not be opened returns its error unchanged,
      // one opened but not copied gets its position and the reason added below.
      if (!opened) return hr;  // as OpenEntry fails
    } else {
      ComPtr<IUnknown> unk;
      ULONG type = 0;
      hr = OpenStoreEntry(_context, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), &IID_IMessage, 0, &type, unk.Out(),
                          _error);
      if (FAILED(hr)) return hr;
      // The rest of the loop casts the object to IMessage, so anything else has to stop here.
      if (type != MAPI_MESSAGE) return _error.Set(MAPI_E_INVALID_ENTRYID, "CopyMessages: an identifier names no message");
      hr = CopyMessageInto(static_cast<IMessage*>(unk.Get()), destination, &why);
    }
    if (FAILED(hr)) {
      return _error.Set(hr, "CopyMessages: message " + std::to_string(i + 1) + " of " +
                                std::to_string(lpMsgList->cValues) + " could not be copied into the destination folder" +
                                (why.empty() ? "" : ": " + why));
    }
  }
  return S_OK;
}

// An empty identifier is no message here, whereas OpenStoreEntry takes it for the root folder.
std::optional<std::uint32_t> PstFolder::MessageNidOf(const SBinary& entryId) const {
  if (entryId.cb == 0 || entryId.lpb == nullptr) return std::nullopt;
  const pst::Bytes id(entryId.lpb, entryId.lpb + entryId.cb);
  auto resolved = _context->pst->File().Resolve(id);  // reads only the store's record key
  if (!resolved.ok() || !IsMessageNid(resolved.value())) return std::nullopt;
  return resolved.value();
}

PstFolder::~PstFolder() = default;

// Tries two ways in turn: the message's node as stored, then its content read through the message
// object. Both read under the source's mutex and release it before writing, as source and
// destination may be the same file with a single mutex. *opened tells the caller whether a failure
// came from opening the message or from copying it.
HRESULT PstFolder::CopyStored(std::uint32_t nid, PstFolder& destination, std::string* why, bool* opened) {
  *opened = false;
  // The message's node as stored, where that makes the same message (stored_copy.h).
  bool checked = false;  // the fault point of the copy's new message was passed
  std::string damage;    // what reading the message as stored found damaged
  if (MayCopyAsStored(*_context, *destination.Context())) {
    std::optional<RawMessage> raw;
    {
      std::lock_guard lock(_context->pst->Mutex());
      auto read = ReadRawMessage(*_context, nid, &damage);
      if (!read.ok()) return _error.Set(read.status());  // as opening it fails
      raw = std::move(read).value();
    }
    // No raw message and no error means that this one cannot be taken as stored; the second way
    // handles it, and damage is kept for its error text.
    if (raw) {
      *opened = true;
      if (const HRESULT hr = fault::Check("IMAPIFolder::CreateMessage"); FAILED(hr)) return hr;
      checked = true;
      bool fallBack = false;
      const HRESULT hr = WriteRawMessage(*raw, *_context, *destination.Context(), destination.Nid(), why, &fallBack);
      // On a fallback hr is discarded and the message is read again below. Opened turns false once
      // more, because the second way has to open the message itself.
      if (!fallBack) return hr;
      *opened = false;
    }
  }
  std::optional<StoredMessage> read;
  {
    std::lock_guard lock(_context->pst->Mutex());
    auto message = _context->pst->File().OpenMessage(nid);
    if (!message.ok()) return _error.Set(message.status());
    *opened = true;
    // The fault point stands for one new message, so it is passed once per copy: not again when
    // the first way already did.
    if (const HRESULT hr = checked ? S_OK : fault::Check("IMAPIFolder::CreateMessage"); FAILED(hr)) return hr;
    auto stored = ReadStoredMessage(*_context, message.value());
    if (!stored.ok()) {
      *why = stored.status().message() + (damage.empty() ? "" : " (" + damage + ")");
      return HrFromStatus(stored.status());
    }
    read = std::move(stored).value();
  }
  return WriteStoredMessage(std::move(*read), *_context, *destination.Context(), destination.Nid(), why);
}

// Refused in a writable store too, as no test of writable comes first.
HRESULT PstFolder::DeleteMessages(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
  QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::DeleteMessages");
  return RefuseChange(*_context, _error, "IMAPIFolder::DeleteMessages");
}

HRESULT PstFolder::CreateFolder(ULONG ulFolderType, LPCSTR lpszFolderName, LPCSTR lpszFolderComment, LPCIID,
                                ULONG ulFlags, LPMAPIFOLDER* lppFolder) {
  if (lppFolder != nullptr) *lppFolder = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::CreateFolder");
  if (lppFolder == nullptr || lpszFolderName == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (!_context->writable) return RefuseChange(*_context, _error, "IMAPIFolder::CreateFolder");
  if (ulFolderType != FOLDER_GENERIC) return _error.Set(MAPI_E_NO_SUPPORT, "CreateFolder: only FOLDER_GENERIC folders");
  // With MAPI_UNICODE the LPCSTR parameters really point to UTF-16 text, so the name and the
  // comment both go through text() before use.
  const bool wide = (ulFlags & MAPI_UNICODE) != 0;
  auto text = [wide](LPCSTR p) {
    return wide ? Utf16ToUtf8(reinterpret_cast<LPCWSTR>(p)) : std::string(p);
  };
  const std::string name = text(lpszFolderName);
  if (name.empty()) return _error.Set(MAPI_E_INVALID_PARAMETER, "CreateFolder: the name is empty");
  // Folds only the letters A to Z: "Reports" and "REPORTS" are the same name, while names
  // differing in the case of an accented letter are not.
  const auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return t;
  };
  std::uint32_t nid = 0;
  {
    // Held from the search to the creation, so that no other thread can add a folder of the same
    // name in between.
    std::lock_guard lock(_context->pst->Mutex());
    auto folder = _context->pst->File().OpenFolder(_nid);
    if (!folder.ok()) return _error.Set(folder.status());
    auto children = folder->SubfolderIds();
    if (!children.ok()) return _error.Set(children.status());
    for (const pst::Nid child : children.value()) {
      auto existing = _context->pst->File().OpenFolder(child);
      // A subfolder that cannot be opened is passed over, and among several matches the last one
      // counts.
      if (existing.ok() && lower(existing->display_name()) == lower(name)) nid = child;
    }
    // nid is nonzero only after a match. With OPEN_IF_EXISTS the creation is then skipped and the
    // existing folder is opened as it is; the comment passed in is not applied to it.
    if (nid != 0 && (ulFlags & OPEN_IF_EXISTS) == 0) {
      return _error.Set(MAPI_E_COLLISION, "CreateFolder: a subfolder named '" + name + "' exists");
    }
    if (nid == 0) {
      pst::PstWriter& writer = *_context->pst->Writer();
      // The folder and its comment form one change, so a comment that cannot be written undoes the
      // new folder as well.
      const auto create = [&]() -> pst::Status {
        PST_ASSIGN_OR_RETURN(nid, writer.CreateFolder(_nid, name));
        if (lpszFolderComment == nullptr) return pst::Status::Ok();
        return writer.SetFolderProperties(
            nid, {pst::TextProp(PROP_TAG(PT_UNICODE, PROP_ID(PR_COMMENT_W)), text(lpszFolderComment))});
      };
      if (const HRESULT hr = Finish(create, "CreateFolder", name.size()); FAILED(hr)) return hr;
    }
  }
  ComPtr<PstFolder> folder;
  // Called after the lock has ended, because Open takes the mutex itself.
  if (const HRESULT hr = PstFolder::Open(_context, nid, &folder, _error); FAILED(hr)) return hr;
  *lppFolder = folder.Detach();
  return S_OK;
}

HRESULT PstFolder::DeleteFolder(ULONG, LPENTRYID, ULONG_PTR, LPMAPIPROGRESS, ULONG) {
  QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::DeleteFolder");
  return RefuseChange(*_context, _error, "IMAPIFolder::DeleteFolder");
}

namespace {

// Names the properties the provider works out itself: SetProps answers MAPI_E_COMPUTED for them,
// and DeleteProps hands this test to DeletablePropIds. Only ids are compared, so asking with
// another property type does not get round it.
bool IsComputedFolderProp(ULONG id) {
  static constexpr ULONG kComputed[] = {
      PROP_ID(PR_ENTRYID),        PROP_ID(PR_PARENT_ENTRYID),    PROP_ID(PR_RECORD_KEY),
      PROP_ID(PR_STORE_ENTRYID),  PROP_ID(PR_STORE_RECORD_KEY),  PROP_ID(PR_MAPPING_SIGNATURE),
      PROP_ID(PR_OBJECT_TYPE),    PROP_ID(PR_ACCESS_LEVEL),      PROP_ID(PR_FOLDER_TYPE),
      PROP_ID(PR_CONTENT_COUNT),  PROP_ID(PR_CONTENT_UNREAD),    PROP_ID(PR_ASSOC_CONTENT_COUNT),
      PROP_ID(PR_SUBFOLDERS),     PROP_ID(PR_INSTANCE_KEY),      PROP_ID(PR_DEPTH)};
  return std::find(std::begin(kComputed), std::end(kComputed), id) != std::end(kComputed);
}

}  // namespace

// Needs the file's mutex. When the folder cannot be opened the old values stay; when reading fails
// after the clearing, they are gone.
pst::Status PstFolder::Reload() {
  PST_ASSIGN_OR_RETURN(pst::Folder folder, _context->pst->File().OpenFolder(_nid));
  // The values held go before they are read again, so that a large one (a target folder's key
  // list) is not in memory twice.
  _props.clear();
  _inFile.clear();
  PST_ASSIGN_OR_RETURN(_props, FolderProps(*_context, folder, ValueSizes::kAll, &_inFile));
  return pst::Status::Ok();
}

// Values left in the file appear with their tag and empty content, so listing reads nothing from
// the file. Take only tags from the result, not values.
std::vector<PropValue> PstFolder::ListedProps() const {
  std::vector<PropValue> listed = _props;
  for (const ULONG tag : _inFile) listed.push_back(PropValue::Binary(tag, Bytes{}));
  return listed;
}

HRESULT PstFolder::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                            LPSPropValue* lppPropArray) {
  if (lppPropArray != nullptr) *lppPropArray = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::GetProps");
  std::vector<ULONG> wanted;
  // Collects the large values this call asks for; a null array asks for all of them. The match is
  // by id, so a request with another type still finds the value.
  for (const ULONG tag : _inFile) {
    bool asked = lpPropTagArray == nullptr;
    for (ULONG i = 0; !asked && i < lpPropTagArray->cValues; ++i) {
      asked = PROP_ID(lpPropTagArray->aulPropTag[i]) == PROP_ID(tag);
    }
    if (asked) wanted.push_back(tag);
  }
  // With no large value asked for, the answer comes from memory and the file's mutex is not
  // needed.
  if (wanted.empty()) return GetPropsFrom(_props, lpPropTagArray, ulFlags, lpcValues, lppPropArray);
  std::vector<PropValue> read;
  {
    std::lock_guard lock(_context->pst->Mutex());
    auto folder = _context->pst->File().OpenFolder(_nid);
    if (!folder.ok()) return _error.Set(folder.status());
    read = ReadPropertiesOf(folder->properties(), _context->codePage, wanted);
  }
  // Handed out with the held values, then dropped again: the caller's copy is the only one.
  const std::size_t held = _props.size();
  // Moved in, not copied, so that a large value is held only once before GetPropsFrom makes the
  // caller's copy.
  _props.insert(_props.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  read.clear();
  const HRESULT hr = GetPropsFrom(_props, lpPropTagArray, ulFlags, lpcValues, lppPropArray);
  // Cuts _props back to its former length, whether or not GetPropsFrom succeeded: with 12 values
  // held and 2 read, entries 12 and 13 go and the first 12 stay.
  _props.erase(_props.begin() + static_cast<std::ptrdiff_t>(held), _props.end());
  return hr;
}

// SetProps and DeleteProps have applied their changes already; what is left is to make them
// durable. Flush commits the file's whole group, including changes made through other objects. A
// read-only store has nothing to save and gets S_OK.
HRESULT PstFolder::SaveChanges(ULONG) {
  QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::SaveChanges");
  if (!_context->writable) return S_OK;
  std::lock_guard lock(_context->pst->Mutex());
  const pst::Status flushed = _context->pst->Flush();
  return flushed.ok() ? S_OK : _error.Set(HrFromStatus(flushed), "IMAPIFolder::SaveChanges: " + flushed.message());
}

// Runs a change and then reads the folder again, so that _props and _inFile show what was written.
// Needs the file's mutex, which Apply and Reload both rely on. An error from Reload comes after
// the change was accepted and does not undo it.
HRESULT PstFolder::Finish(const std::function<pst::Status()>& change, const char* method, std::size_t bytes) {
  const pst::Status status = _context->pst->Apply(change, {.bytes = bytes});
  if (!status.ok()) return _error.Set(HrFromStatus(status), std::string(method) + ": " + status.message());
  const pst::Status reloaded = Reload();
  if (!reloaded.ok()) return _error.Set(reloaded);
  return S_OK;
}

// Values that cannot be set are reported one by one in problems, with their index, and do not fail
// the call. The others are gathered in inputs and written as one change, so they succeed or fail
// together.
HRESULT PstFolder::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
  if (lppProblems != nullptr) *lppProblems = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::SetProps");
  if (cValues != 0 && lpPropArray == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (!_context->writable) return RefuseChange(*_context, _error, "IMAPIFolder::SetProps");
  std::vector<SPropProblem> problems;
  std::vector<pst::PropertyInput> inputs;
  // Taken before the loop, since HoldsAlready uses the writer and Finish expects the lock to be
  // held.
  std::lock_guard lock(_context->pst->Mutex());
  for (ULONG i = 0; i < cValues; ++i) {
    if (IsComputedFolderProp(PROP_ID(lpPropArray[i].ulPropTag))) {
      problems.push_back({i, lpPropArray[i].ulPropTag, MAPI_E_COMPUTED});
      continue;
    }
    // A large binary value the folder holds already (a key list written again unchanged) is
    // compared where it is and not copied: setting it would change nothing.
    if (const HRESULT hr = HoldsAlready(lpPropArray[i]); hr != S_FALSE) {
      if (FAILED(hr)) return hr;
      continue;
    }
    auto input = ToPropertyInput(lpPropArray[i]);
    if (!input) {
      problems.push_back({i, lpPropArray[i].ulPropTag, MAPI_E_INVALID_TYPE});
      continue;
    }
    inputs.push_back(std::move(*input));
  }
  // When every value was refused or is held already, no change is made and the group does not
  // grow.
  if (!inputs.empty()) {
    // The values are moved into the writer, which holds what it keeps of them.
    const std::size_t bytes = SizeOf(inputs);
    // The size had to be taken beforehand, because running this lambda empties inputs; for the
    // same reason it can run only once.
    const auto change = [&] { return _context->pst->Writer()->SetFolderProperties(_nid, std::move(inputs)); };
    if (const HRESULT hr = Finish(change, "SetProps", bytes); FAILED(hr)) {
      return hr;
    }
  }
  return HandOutProblems(problems, lppProblems);
}

// Returns S_OK when the file holds exactly this value and S_FALSE when it has to be set. Only
// binary values from 16,384 bytes on are compared; one of 16,383 bytes gives S_FALSE without a
// look at the file. Needs the mutex and a file open for writing.
HRESULT PstFolder::HoldsAlready(const SPropValue& value) {
  constexpr std::size_t kCompared = 16 * 1024;
  if (PROP_TYPE(value.ulPropTag) != PT_BINARY || value.Value.bin.lpb == nullptr || value.Value.bin.cb < kCompared) {
    return S_FALSE;
  }
  const SBinary& bin = value.Value.bin;
  auto holds = _context->pst->Writer()->FolderHoldsValue(_nid, value.ulPropTag, {bin.lpb, bin.cb});
  if (!holds.ok()) return _error.Set(HrFromStatus(holds.status()), "SetProps: " + holds.status().message());
  if (!holds.value()) return S_FALSE;
  // The file holds it; this object lists it as a value left there.
  if (std::find(_inFile.begin(), _inFile.end(), value.ulPropTag) == _inFile.end()) {
    // Both lists are cleared by id, not by tag, so an entry of the same property under another
    // type does not remain beside the new one.
    std::erase_if(_props, [&](const PropValue& p) { return p.Id() == PROP_ID(value.ulPropTag); });
    std::erase_if(_inFile, [&](ULONG tag) { return PROP_ID(tag) == PROP_ID(value.ulPropTag); });
    _inFile.push_back(value.ulPropTag);
  }
  return S_OK;
}

HRESULT PstFolder::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
  if (lppProblems != nullptr) *lppProblems = nullptr;
  QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::DeleteProps");
  if (lpPropTagArray == nullptr) return MAPI_E_INVALID_PARAMETER;
  if (!_context->writable) return RefuseChange(*_context, _error, "IMAPIFolder::DeleteProps");
  std::vector<SPropProblem> problems;
  // Works on ListedProps rather than _props, so that values left in the file can be deleted too.
  // Computed properties are held back by the predicate.
  const std::vector<std::uint16_t> ids = DeletablePropIds(*lpPropTagArray, ListedProps(), IsComputedFolderProp, &problems);
  if (!ids.empty()) {
    std::lock_guard lock(_context->pst->Mutex());
    // The empty first list sets nothing; ids names what is removed, all in one change.
    if (const HRESULT hr =
            Finish([&] { return _context->pst->Writer()->SetFolderProperties(_nid, {}, ids); }, "DeleteProps");
        FAILED(hr)) {
      return hr;
    }
  }
  return HandOutProblems(problems, lppProblems);
}

// Turns an entry identifier into an object: resolves it to a nid, picks folder or message by the
// nid's type, then asks for the interface wanted. The outputs are cleared first, so a failure
// leaves a null object and type 0. The caller must not hold the file's mutex, which both branches
// lock.
HRESULT OpenStoreEntry(const std::shared_ptr<StoreContext>& context, ULONG cbEntryID, LPENTRYID lpEntryID,
                       LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk, LastError& error) {
  if (lppUnk == nullptr) return MAPI_E_INVALID_PARAMETER;
  *lppUnk = nullptr;
  if (lpulObjType != nullptr) *lpulObjType = 0;
  // MAPI_BEST_ACCESS lets the request through even in a read-only store, since the caller then
  // accepts whatever access there is.
  if ((ulFlags & MAPI_MODIFY) != 0 && (ulFlags & MAPI_BEST_ACCESS) == 0 && !context->writable) {
    return error.Set(MAPI_E_NO_ACCESS, "OpenEntry: the store '" + context->pst->HostPath() +
                                           "' was opened without write access (MDB_WRITE)");
  }
  // An empty identifier keeps this value and opens the root folder.
  std::uint32_t nid = pst::kNidRootFolder;
  if (cbEntryID != 0) {
    if (lpEntryID == nullptr) return MAPI_E_INVALID_PARAMETER;
    const auto* bytes = reinterpret_cast<const BYTE*>(lpEntryID);
    const pst::Bytes id(bytes, bytes + cbEntryID);
    auto resolved = context->pst->File().Resolve(id);  // reads only the store's record key
    if (!resolved.ok()) {
      // Only an identifier the library rejects as an argument counts as invalid; its other
      // failures are reported as not found.
      return error.Set(resolved.status().code() == pst::Code::kInvalidArgument ? MAPI_E_INVALID_ENTRYID
                                                                               : MAPI_E_NOT_FOUND,
                       "OpenEntry: " + resolved.status().message());
    }
    nid = resolved.value();
  }
  ComPtr<IUnknown> object;
  ULONG type = 0;
  if (IsFolderNid(nid)) {
    ComPtr<PstFolder> folder;
    // No lock here, because PstFolder::Open takes it; the message branch uses File() directly and
    // has to lock for itself.
    if (const HRESULT hr = PstFolder::Open(context, nid, &folder, error); FAILED(hr)) return hr;
    object = ComPtr<IUnknown>(static_cast<IMAPIFolder*>(folder.Detach()));
    type = MAPI_FOLDER;
  } else if (IsMessageNid(nid)) {
    std::lock_guard lock(context->pst->Mutex());
    auto message = context->pst->File().OpenMessage(nid);
    if (!message.ok()) return error.Set(message.status());
    const std::uint32_t parent = ParentOf(*context, nid);
    object = ComPtr<IUnknown>(static_cast<IMessage*>(MakeObject<PstMessage>(context, std::move(message).value(), parent).Detach()));
    type = MAPI_MESSAGE;
  } else {
    return error.Set(MAPI_E_INVALID_ENTRYID, "OpenEntry: the identifier names neither a folder nor a message");
  }
  if (lpInterface != nullptr) {
    LPVOID asked = nullptr;
    // On success the caller gets the pointer of the interface it named, which is why CopyMessages
    // can cast its result to IMessage.
    if (FAILED(object->QueryInterface(*lpInterface, &asked))) {
      return error.Set(MAPI_E_INTERFACE_NOT_SUPPORTED, "OpenEntry: the object does not offer that interface");
    }
    object = ComPtr<IUnknown>(static_cast<IUnknown*>(asked));
  }
  if (lpulObjType != nullptr) *lpulObjType = type;
  *lppUnk = object.Detach();
  return S_OK;
}

}  // namespace mapi::pst_provider
