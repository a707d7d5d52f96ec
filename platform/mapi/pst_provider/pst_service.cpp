#include "platform/mapi/pst_provider/pst_service.h"

#include <cstdio>

#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/buffer.h"
#include "platform/mapi/pst_provider/pst_msg_store.h"
#include "platform/mapi/pst_provider/store_entry_id.h"
#include "platform/win32/paths.h"
#include "pst/messaging/pst_writer.h"

namespace mapi::pst_provider {
namespace {

// Display name of a store whose file holds none.
constexpr const char* kDefaultDisplayName = "Personal Folders";

HRESULT SetSectionProps(IProfSect* section, const std::vector<PropValue>& values) {
  ULONG count = 0;
  Buffer<SPropValue> array;
  HRESULT hr = PropValuesToArray(values, &count, array.Out());
  if (SUCCEEDED(hr)) hr = section->SetProps(count, array.Get(), nullptr);
  return hr;
}

HRESULT DeleteSectionProp(IProfSect* section, ULONG tag) {
  SizedSPropTagArray(1, tags) = {1, {tag}};
  return section->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
}

}  // namespace

MAPIUID PstStoreProvider::MdbProvider() const { return MSPST_UID_PROVIDER; }

std::string PstStoreProvider::LastFailure() {
  std::lock_guard lock(_mutex);
  return _lastFailure;
}

HRESULT PstStoreProvider::Fail(HRESULT hr, std::string text) {
  std::lock_guard lock(_mutex);
  _lastFailure = std::move(text);
  return hr;
}

HRESULT PstStoreProvider::OpenFile(const std::string& windowsPath, bool create, bool write,
                                   std::shared_ptr<OpenPst>* file) {
  const std::optional<std::string> host = win32::HostPathFromWindows(windowsPath);
  if (!host) return Fail(MAPI_E_NOT_FOUND, "the path '" + windowsPath + "' names no file on this system");
  auto opened = _registry->Open(*host, write);
  if (!opened.ok()) {
    const pst::Status& status = opened.status();
    if (status.code() == pst::Code::kNotFound && create) {
      // No file there: a new, empty store of this service's format, committed and closed, then
      // opened like any other.
      auto created = pst::PstWriter::Create(*host, _unicodeFiles ? pst::Format::kUnicode : pst::Format::kAnsi);
      if (!created.ok()) {
        return Fail(HrFromStatus(created.status()), "'" + windowsPath + "' could not be created: " + created.status().message());
      }
      created.value().reset();
      return OpenFile(windowsPath, false, write, file);
    }
    if (status.code() == pst::Code::kNotFound) return Fail(MAPI_E_NOT_FOUND, "'" + windowsPath + "' does not exist");
    std::string reason = status.message();
    if (status.code() == pst::Code::kNotPst) reason = "'" + windowsPath + "' is not a PST file: " + reason;
    if (status.code() == pst::Code::kCorrupt) reason = "'" + windowsPath + "' is damaged: " + reason;
    if (status.code() == pst::Code::kLocked && reason.find("in this process") == std::string::npos) {
      reason = "'" + windowsPath + "' is in use by another process: " + reason;
    }
    return Fail(HrFromStatus(status), reason);
  }
  std::shared_ptr<OpenPst> open = std::move(opened).value();
  bool passworded = false;
  {
    std::lock_guard lock(open->Mutex());
    passworded = open->File().store().password_protected();
  }
  if (passworded) return Fail(MAPI_E_NO_ACCESS, "'" + windowsPath + "' is protected by a password");
  *file = std::move(open);
  return S_OK;
}

HRESULT PstStoreProvider::Configure(const ServiceSections& sections, ULONG, const std::vector<PropValue>& props) {
  const PropValue* pathValue = FindProp(props, PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_PST_PATH_A)));
  const std::optional<std::string> path = pathValue != nullptr ? pathValue->AsUtf8() : std::nullopt;
  if (!path || path->empty()) return Fail(MAPI_E_INVALID_PARAMETER, "ConfigureMsgService needs PR_PST_PATH_A");
  if (!sections.provider || !sections.service) return Fail(MAPI_E_INVALID_PARAMETER, "the service has no sections");
  std::shared_ptr<OpenPst> file;
  if (const HRESULT hr = OpenFile(*path, true, false, &file); FAILED(hr)) return hr;

  StoreEntryId storeId;
  storeId.windowsPath = *path;
  std::string displayName;
  std::optional<pst::EntryId> subtree;
  bool unicode = false;
  {
    std::lock_guard lock(file->Mutex());
    pst::PstFile& pst = file->File();
    storeId.recordKey = pst.store().record_key();
    displayName = pst.store().display_name();
    subtree = pst.store().ipm_subtree();
    unicode = pst.format() == pst::Format::kUnicode;
  }
  if (displayName.empty()) displayName = kDefaultDisplayName;

  std::vector<PropValue> providerValues = {PropValue::String8(PR_PST_PATH_A, *path),
                                           PropValue::Binary(PR_ENTRYID, storeId.Encode()),
                                           PropValue::String8(PR_DISPLAY_NAME_A, displayName),
                                           PropValue::Uid(PR_MDB_PROVIDER, MSPST_UID_PROVIDER)};
  if (subtree) providerValues.push_back(PropValue::Binary(PR_IPM_SUBTREE_ENTRYID, subtree->Encode()));
  HRESULT hr = SetSectionProps(sections.provider.Get(), providerValues);
  if (FAILED(hr)) return Fail(hr, "the provider section of the profile could not be written");

  // The service section tells the file's format by the type of its display name.
  DeleteSectionProp(sections.service.Get(), unicode ? PR_DISPLAY_NAME_A : PR_DISPLAY_NAME_W);
  hr = SetSectionProps(sections.service.Get(),
                       {unicode ? PropValue::Unicode(PR_DISPLAY_NAME_W, Utf8ToUtf16(displayName))
                                : PropValue::String8(PR_DISPLAY_NAME_A, displayName)});
  if (FAILED(hr)) return Fail(hr, "the service section of the profile could not be written");
  return S_OK;
}

HRESULT PstStoreProvider::OpenStore(const ServiceSections*, const Bytes& entryId, ULONG ulFlags,
                                    ComPtr<IMsgStore>* store) {
  if (store == nullptr) return MAPI_E_INVALID_PARAMETER;
  const std::optional<StoreEntryId> id = StoreEntryId::DecodeFrom(entryId);
  if (!id) return Fail(MAPI_E_UNKNOWN_ENTRYID, "the identifier names no PST store");
  std::shared_ptr<OpenPst> file;
  // Written only when asked for MDB_WRITE; MAPI_BEST_ACCESS settles for reading when the file
  // cannot be had for writing.
  const bool write = (ulFlags & MDB_WRITE) != 0;
  HRESULT hr = OpenFile(id->windowsPath, false, write, &file);
  if (FAILED(hr) && write && (ulFlags & MAPI_BEST_ACCESS) != 0) hr = OpenFile(id->windowsPath, false, false, &file);
  if (FAILED(hr)) return hr;
  auto context = std::make_shared<StoreContext>();
  {
    std::lock_guard lock(file->Mutex());
    pst::PstFile& pst = file->File();
    if (pst.store().record_key() != id->recordKey) {
      return Fail(MAPI_E_UNKNOWN_ENTRYID, "'" + id->windowsPath + "' now holds another store");
    }
    context->recordKey = pst.store().record_key();
    context->unicode = pst.format() == pst::Format::kUnicode;
  }
  context->pst = std::move(file);
  context->writable = write && context->pst->Writer() != nullptr;
  context->storeEntryId = entryId;
  *store = ComPtr<IMsgStore>(MakeObject<PstMsgStore>(std::move(context)));
  return S_OK;
}

}  // namespace mapi::pst_provider

namespace mapi {

void RegisterPstStoreProviders() {
  using pst_provider::PstStoreProvider;
  // Both services share one registry of open files: reuse the one of a service still registered.
  std::shared_ptr<pst_provider::PstFileRegistry> registry;
  for (const char* name : {pst_provider::kAnsiServiceName, pst_provider::kUnicodeServiceName}) {
    if (auto* existing = dynamic_cast<PstStoreProvider*>(FindStoreProvider(name).get())) registry = existing->Registry();
  }
  if (!registry) registry = std::make_shared<pst_provider::PstFileRegistry>();
  if (!FindStoreProvider(pst_provider::kAnsiServiceName)) {
    RegisterStoreProvider(pst_provider::kAnsiServiceName, std::make_shared<PstStoreProvider>(registry, false));
  }
  if (!FindStoreProvider(pst_provider::kUnicodeServiceName)) {
    RegisterStoreProvider(pst_provider::kUnicodeServiceName, std::make_shared<PstStoreProvider>(registry, true));
  }
}

}  // namespace mapi
