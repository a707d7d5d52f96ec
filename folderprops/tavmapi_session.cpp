// The shared MAPI session of TAVMAPI and opening a folder from its hex identifiers.
#include <cstring>

#include "folderprops/tavmapi_class.h"

namespace NS_TAVMAPI {

// Shared by every CTAVMAPI object in the process. Null means that the next GetMAPISession has to
// start MAPI and log on; otherwise that call returns this pointer without a new logon.
IMAPISession* lpSession = nullptr;

// Returns the cached session, or starts MAPI and logs on in up to two attempts. The pointer comes
// back without an extra AddRef, so callers share the one reference held in lpSession. Null means
// that MAPI could not be started or that no logon gave S_OK.
IMAPISession* CTAVMAPI::GetMAPISession() {
  WriteTrace("Entering GetMAPISession");
  WriteTrace("    lpSession: ", TraceNumber(lpSession));
  if (lpSession == nullptr) {
    WriteTrace("    MAPIInitialize");
    MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
    const HRESULT initHr = MAPIInitialize(&init);
    if (FAILED(initHr)) {
      WriteTrace("MAPIInitialize failed hr= ", TraceNumber(initHr));
    } else {
      WriteTrace("    Making MAPILogon");
      // Joins the session that the mail client holds (here: the default profile).
      HRESULT hr = MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_ALLOW_OTHERS, &lpSession);
      if (hr == S_OK) {
        WriteTrace("    MAPILogon Successfull");
      } else if (hr == MAPI_E_LOGON_FAILED) {
        WriteTrace("    MAPILogon failed to retrieve current openned session");
        WriteTrace("    Asked to the user the profile to use");
        // The second try adds MAPI_NEW_SESSION and MAPI_LOGON_UI so that the user can pick a
        // profile. It is reached on MAPI_E_LOGON_FAILED alone; other errors show no dialog.
        hr = MAPILogonEx(0, nullptr, nullptr,
                         MAPI_EXTENDED | MAPI_ALLOW_OTHERS | MAPI_NEW_SESSION | MAPI_LOGON_UI,
                         &lpSession);
        if (hr == S_OK) {
          WriteTrace("    MAPILogon Successfull");
        } else {
          WriteTrace("    MAPILogon failed, hr= ", TraceNumber(hr));
        }
      } else {
        WriteTrace("    MAPILogon failed, hr= ", TraceNumber(hr));
      }
      // hr holds the result of the last attempt. A warning code counts as failure too and may come
      // with a session, hence the release before the pointer is cleared.
      if (hr != S_OK) {
        if (lpSession != nullptr) lpSession->Release();
        lpSession = nullptr;
        // Without a session nothing will undo this start; the next call starts again.
        MAPIUninitialize();
      }
    }
  }
  WriteTrace("Exiting GetMAPISession");
  return lpSession;
}

// Logs off and drops the reference, then takes back one MAPIInitialize. The last step runs for a
// null session too, so the call has to pair with a start of MAPI that still stands.
void CTAVMAPI::CloseMAPISession(IMAPISession* session) {
  WriteTrace("Entering CloseMAPISession");
  if (session != nullptr) {
    WriteTrace("    Logoff");
    session->Logoff(0, 0, 0);
    session->Release();
  } else {
    WriteTrace("    lpSession is NULL");
  }
  WriteTrace("    MAPIUninitialize");
  MAPIUninitialize();
  WriteTrace("Exiting CloseMAPISession");
}

// Goes from the session to the store and from the store to the folder, turning each hex identifier
// into bytes first. A failure at any step leaves the result null; a folder that is returned
// carries a reference the caller must release.
IMAPIFolder* CTAVMAPI::GetMAPIFolderFromEntryID(IMAPISession* session, const char* StoreID,
                                                const char* EntryID) {
  WriteTrace("Entering GetMAPIFolderFromEntryID");
  if (StoreID == nullptr || *StoreID == '\0' || EntryID == nullptr || *EntryID == '\0') {
    WriteTrace("Parameter are not fine initialized");
    WriteTrace("Exiting GetMAPIFolderFromEntryID");
    return nullptr;
  }
  WriteTrace("    Parameters:");
  WriteTrace("      StoreID: ", StoreID);
  WriteTrace("      EntryID: ", EntryID);
  WriteTrace("    lpSession: ", TraceNumber(session));

  IMAPIFolder* folder = nullptr;
  if (session == nullptr) {
    WriteTrace("    lpSession is NULL");
  } else {
    WriteTrace("    Open MsgStore");
    // Two hex digits give one byte: a StoreID of 48 characters needs a buffer of 24.
    const ULONG cbStore = static_cast<ULONG>(std::strlen(StoreID) / 2);
    mapi::Buffer<BYTE> storeBytes;
    const SCODE allocHr = MAPIAllocateBuffer(cbStore, storeBytes.OutVoid());
    WriteTrace("    MAPIAllocateBuffer return ", TraceNumber(allocHr));
    if (SUCCEEDED(allocHr) && FBinFromHex(StoreID, storeBytes.Get())) {
      WriteTrace("    Conversion of StoreID OK");
      WriteTrace("    Open MsgStore from lpSession to lpMDB");
      ULONG objType = 0;
      mapi::ComPtr<IUnknown> opened;
      const HRESULT hr =
          session->OpenEntry(cbStore, reinterpret_cast<LPENTRYID>(storeBytes.Get()), nullptr,
                             MAPI_BEST_ACCESS, &objType, opened.Out());
      if (hr == MAPI_E_UNKNOWN_ENTRYID) {
        WriteTrace("    OpenEntry : ERROR - MAPI_E_UNKNOWN_ENTRYID");
      }
      mapi::ComPtr<IMsgStore> store;
      if (hr == S_OK && opened) store = opened.As<IMsgStore>(IID_IMsgStore);
      if (store) {
        WriteTrace("    Free EID");
        storeBytes.Reset();
        WriteTrace("    MsgStore openned");
        WriteTrace("    Open Folder");
        const ULONG cbEntry = static_cast<ULONG>(std::strlen(EntryID) / 2);
        mapi::Buffer<BYTE> entryBytes;
        if (SUCCEEDED(MAPIAllocateBuffer(cbEntry, entryBytes.OutVoid())) &&
            FBinFromHex(EntryID, entryBytes.Get())) {
          WriteTrace("    Conversion EntryID OK");
          ULONG folderType = 0;
          mapi::ComPtr<IUnknown> entry;
          const HRESULT folderHr =
              store->OpenEntry(cbEntry, reinterpret_cast<LPENTRYID>(entryBytes.Get()), nullptr,
                               MAPI_BEST_ACCESS, &folderType, entry.Out());
          mapi::ComPtr<IMAPIFolder> opened_folder;
          if (folderHr == S_OK) opened_folder = entry.As<IMAPIFolder>(IID_IMAPIFolder);
          if (opened_folder) {
            WriteTrace("    Folder openned");
            // Detach gives up the smart pointer's reference; otherwise the end of this block would
            // release the folder being returned.
            folder = opened_folder.Detach();
          } else {
            // When OpenEntry succeeds but the object does not offer IMAPIFolder, folderHr holds no
            // failure code, so the trace shows MAPI_E_INTERFACE_NOT_SUPPORTED instead.
            WriteTrace("    ERROR - Folder not openned, OpenEntry return hr=",
                       TraceNumber(FAILED(folderHr) ? folderHr : MAPI_E_INTERFACE_NOT_SUPPORTED));
          }
        }
      }
      // The store is released here; the folder keeps what it needs of it.
    }
  }
  WriteTrace("Exiting GetMAPIFolderFromEntryID");
  return folder;
}

}  // namespace NS_TAVMAPI
