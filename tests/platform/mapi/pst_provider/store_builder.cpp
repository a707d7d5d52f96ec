/*
 * Turns a tree of folder specs into a PST file by driving MAPI. Build checks the path, starts MAPI
 * and calls BuildIn, which makes a temporary profile, configures the PST service with the file's
 * path, logs on, opens the store and walks the specs depth first. One Failure object goes by
 * reference through the steps: the void helpers report through it and their callers test its hr to
 * stop. Teardown then runs from the store outwards to MAPI itself.
 */
#include "store_builder.h"

#include <atomic>
#include <cstdio>

#include "platform/mapi/pst_provider/pst_service.h"
#include "platform/mapi/tag_array.h"
#include "platform/win32/paths.h"

namespace quarvel::test {
namespace {

using mapi::ComPtr;
using mapi::PropValue;

// Carries the first failure out of the nested steps.
struct Failure {
  HRESULT hr = S_OK;
  std::string what;
  // The first failure wins: a later one, such as StoreLogoff failing during cleanup, leaves hr and
  // what alone. The return value speaks of result only, so callers that need the overall state
  // test hr.
  bool Check(HRESULT result, const std::string& call) {
    if (FAILED(result) && SUCCEEDED(hr)) {
      hr = result;
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
      what = call + " failed with " + code;
    }
    return SUCCEEDED(result);
  }
};

HRESULT SetValues(IMAPIProp* object, const std::vector<PropValue>& values) {
  if (values.empty()) return S_OK;
  ULONG count = 0;
  mapi::Buffer<SPropValue> array;
  HRESULT hr = mapi::PropValuesToArray(values, &count, array.Out());
  if (SUCCEEDED(hr)) hr = object->SetProps(count, array.Get(), nullptr);
  return hr;
}

// A failing step returns before the message's own SaveChanges, so the message is released unsaved.
void BuildMessage(IMAPIFolder* folder, const MessageSpec& spec, Failure& failure) {
  ComPtr<IMessage> message;
  if (!failure.Check(folder->CreateMessage(nullptr, 0, message.Out()), "CreateMessage '" + spec.subject + "'")) return;
  std::vector<PropValue> values = {PropValue::String8(PR_MESSAGE_CLASS_A, "IPM.Note"),
                                   PropValue::String8(PR_SUBJECT_A, spec.subject),
                                   PropValue::String8(PR_BODY_A, spec.body)};
  if (spec.modified) values.push_back(PropValue::SysTime(PR_LAST_MODIFICATION_TIME, *spec.modified));
  values.insert(values.end(), spec.props.begin(), spec.props.end());
  if (!failure.Check(SetValues(message.Get(), values), "SetProps of message '" + spec.subject + "'")) return;

  if (!spec.recipients.empty()) {
    mapi::Buffer<ADRLIST> list = mapi::Buffer<ADRLIST>::Allocate(static_cast<ULONG>(CbNewADRLIST(static_cast<ULONG>(spec.recipients.size()))));
    if (!failure.Check(list ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY, "MAPIAllocateBuffer")) return;
    // cEntries counts finished rows only and goes up after a row's values are in place. If the
    // third of three rows fails it is 2, so the owner, which takes over the list here, does not
    // walk into an unset entry.
    list->cEntries = 0;
    mapi::AdrList owner(list.Detach());
    for (const RecipientSpec& r : spec.recipients) {
      const std::vector<PropValue> row = {PropValue::String8(PR_DISPLAY_NAME_A, r.name),
                                          PropValue::String8(PR_EMAIL_ADDRESS_A, r.address),
                                          PropValue::String8(PR_ADDRTYPE_A, "SMTP"),
                                          PropValue::Long(PR_RECIPIENT_TYPE, r.type)};
      ADRENTRY& entry = owner->aEntries[owner->cEntries];
      entry.ulReserved1 = 0;
      if (!failure.Check(mapi::PropValuesToArray(row, &entry.cValues, &entry.rgPropVals), "MAPIAllocateBuffer")) return;
      ++owner->cEntries;
    }
    if (!failure.Check(message->ModifyRecipients(MODRECIP_ADD, owner.Get()), "ModifyRecipients of '" + spec.subject + "'")) return;
  }

  for (const AttachmentSpec& a : spec.attachments) {
    ComPtr<IAttach> attach;
    ULONG num = 0;
    if (!failure.Check(message->CreateAttach(nullptr, 0, &num, attach.Out()), "CreateAttach '" + a.filename + "'")) return;
    const std::vector<PropValue> values = {PropValue::Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE),
                                           PropValue::String8(PR_ATTACH_LONG_FILENAME_A, a.filename),
                                           PropValue::String8(PR_ATTACH_FILENAME_A, a.filename),
                                           PropValue::String8(PR_DISPLAY_NAME_A, a.filename),
                                           PropValue::Binary(PR_ATTACH_DATA_BIN, a.data)};
    if (!failure.Check(SetValues(attach.Get(), values), "SetProps of attachment '" + a.filename + "'")) return;
    // The attachment is saved before its message: this call only hands it to the open message, and
    // the message's SaveChanges below puts both in the store.
    if (!failure.Check(attach->SaveChanges(0), "IAttach::SaveChanges '" + a.filename + "'")) return;
  }
  failure.Check(message->SaveChanges(0), "IMessage::SaveChanges '" + spec.subject + "'");
}

// Handles the folder's own properties and messages first, then each subfolder by recursion.
// OPEN_IF_EXISTS lets two specs of one name under the same parent fill one folder instead of
// colliding.
void BuildFolder(IMAPIFolder* parent, const FolderSpec& spec, Failure& failure) {
  ComPtr<IMAPIFolder> folder;
  if (!failure.Check(parent->CreateFolder(FOLDER_GENERIC, spec.name.c_str(), nullptr, nullptr, OPEN_IF_EXISTS, folder.Out()),
                     "CreateFolder '" + spec.name + "'")) {
    return;
  }
  if (!failure.Check(SetValues(folder.Get(), spec.props), "SetProps of folder '" + spec.name + "'")) return;
  if (!failure.Check(folder->SaveChanges(KEEP_OPEN_READWRITE), "IMAPIFolder::SaveChanges '" + spec.name + "'")) return;
  for (const MessageSpec& m : spec.messages) {
    BuildMessage(folder.Get(), m, failure);
    if (FAILED(failure.hr)) return;
  }
  for (const FolderSpec& sub : spec.subfolders) {
    BuildFolder(folder.Get(), sub, failure);
    if (FAILED(failure.hr)) return;
  }
}

// The steps of Build inside one MAPI session on a profile of its own.
void BuildIn(const std::string& profile, const std::string& windowsPath, const char* serviceName,
             const std::vector<FolderSpec>& folders, Failure& failure) {
  ComPtr<IProfAdmin> admin;
  if (!failure.Check(MAPIAdminProfiles(0, admin.Out()), "MAPIAdminProfiles")) return;
  // The last early return: once the profile exists, failures must fall through to DeleteProfile at
  // the end.
  if (!failure.Check(admin->CreateProfile(profile.c_str(), nullptr, 0, 0), "CreateProfile")) return;
  {
    ComPtr<IMsgServiceAdmin> services;
    ComPtr<IMAPISession> session;
    ComPtr<IMsgStore> store;
    if (failure.Check(admin->AdminServices(profile.c_str(), nullptr, 0, 0, services.Out()), "AdminServices") &&
        failure.Check(services->CreateMsgService(serviceName, nullptr, 0, 0), "CreateMsgService")) {
      ComPtr<IMAPITable> table;
      mapi::RowSet rows;
      const mapi::TagArray columns{PR_SERVICE_UID};
      if (failure.Check(services->GetMsgServiceTable(0, table.Out()), "GetMsgServiceTable") &&
          failure.Check(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), "HrQueryAllRows") &&
          rows.Count() == 1) {
        MAPIUID uid{};
        std::copy(rows[0].lpProps[0].Value.bin.lpb, rows[0].lpProps[0].Value.bin.lpb + 16, uid.ab);
        std::string path = windowsPath;
        SPropValue prop{};
        prop.ulPropTag = PR_PST_PATH_A;
        prop.Value.lpszA = path.data();
        const HRESULT hr = services->ConfigureMsgService(&uid, 0, 0, 1, &prop);
        // The provider's own reason is added only on failure. Every check before this one passed,
        // so Check has just set what for this call and the reason lands behind the right name.
        std::string reason;
        if (auto* provider = dynamic_cast<mapi::pst_provider::PstStoreProvider*>(mapi::FindStoreProvider(serviceName).get())) {
          reason = ": " + provider->LastFailure();
        }
        failure.Check(hr, "ConfigureMsgService '" + windowsPath + "'");
        if (FAILED(hr)) failure.what += reason;
      }
    }
    // Tests hr because the nested conditions above can fail at several points. MAPI_NEW_SESSION
    // asks for a session apart from any shared one.
    if (SUCCEEDED(failure.hr) &&
        failure.Check(MAPILogonEx(0, profile.c_str(), "", MAPI_EXTENDED | MAPI_NEW_SESSION, session.Out()), "MAPILogonEx")) {
      ComPtr<IMAPITable> stores;
      mapi::RowSet rows;
      const mapi::TagArray columns{PR_ENTRYID};
      // A row count other than 1 becomes MAPI_E_NOT_FOUND, so that Check records it like a failed
      // call.
      if (failure.Check(session->GetMsgStoresTable(0, stores.Out()), "GetMsgStoresTable") &&
          failure.Check(HrQueryAllRows(stores.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), "HrQueryAllRows") &&
          failure.Check(rows.Count() == 1 ? S_OK : MAPI_E_NOT_FOUND, "the store of the new service")) {
        const SBinary& id = rows[0].lpProps[0].Value.bin;
        if (failure.Check(session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MDB_WRITE,
                                                store.Out()),
                          "OpenMsgStore")) {
          mapi::Buffer<SPropValue> top;
          ComPtr<IUnknown> unk;
          ULONG type = 0;
          if (failure.Check(HrGetOneProp(store.Get(), PR_IPM_SUBTREE_ENTRYID, top.Out()), "PR_IPM_SUBTREE_ENTRYID") &&
              failure.Check(store->OpenEntry(top->Value.bin.cb, reinterpret_cast<LPENTRYID>(top->Value.bin.lpb), nullptr,
                                             MAPI_MODIFY, &type, unk.Out()),
                            "OpenEntry of the top folder")) {
            // No interface was named in OpenEntry, so a folder comes back as IMAPIFolder.
            // topFolder borrows unk's reference and is valid only while unk holds it.
            auto* topFolder = static_cast<IMAPIFolder*>(unk.Get());
            for (const FolderSpec& f : folders) {
              BuildFolder(topFolder, f, failure);
              // A break, not a return: the store, session and profile still have to be closed and
              // removed below.
              if (FAILED(failure.hr)) break;
            }
          }
          ULONG flags = 0;
          failure.Check(store->StoreLogoff(&flags), "StoreLogoff");
        }
      }
      store.Reset();
      session->Logoff(0, 0, 0);
    }
  }
  // Runs after success and failure alike; its result is ignored and cannot change the outcome.
  admin->DeleteProfile(profile.c_str(), 0);
}

}  // namespace

HRESULT StoreBuilder::Build(const std::filesystem::path& hostPath, std::string* why) const {
  // Gives each call in the process its own profile name, across threads too: "StoreBuilder 1",
  // then "StoreBuilder 2".
  static std::atomic<unsigned> counter{0};
  const std::string profile = "StoreBuilder " + std::to_string(++counter);
  const std::optional<std::string> windowsPath = win32::WindowsPathFromHost(std::filesystem::absolute(hostPath).string());
  Failure failure;
  // Both path checks come before MAPIInitialize, so they leave nothing to undo. Check gives them
  // the usual text, such as "the path 'a.pst' (exists) failed with 0x80040604".
  if (!windowsPath) {
    failure.Check(MAPI_E_INVALID_PARAMETER, "the path '" + hostPath.string() + "'");
  } else if (std::filesystem::exists(hostPath)) {
    failure.Check(MAPI_E_COLLISION, "the path '" + hostPath.string() + "' (exists)");
  } else if (failure.Check(MAPIInitialize(nullptr), "MAPIInitialize")) {
    BuildIn(profile, *windowsPath, _format == PstFormat::kAnsi ? "MSPST MS" : "MSUPST MS", _folders, failure);
    // BuildIn's interface pointers were its locals and are released by now, as they must be before
    // MAPI shuts down.
    MAPIUninitialize();
  }
  if (why != nullptr) *why = failure.what;
  return failure.hr;
}

}  // namespace quarvel::test
