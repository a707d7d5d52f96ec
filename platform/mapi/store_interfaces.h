// The message-store interfaces: IMsgStore, IMAPIContainer, IMAPIFolder and IMessage. The store
// provider (the PST message service) implements them; the engine and TAVMAPI call them.
//
// Entry identifiers passed in are read during the call only; objects handed out are new
// references; tables are snapshots made at the call.
#pragma once

#include "platform/mapi/imapiprop.h"
#include "platform/mapi/imapitable.h"

class IMessage;
class IMAPIFolder;
using LPMESSAGE = IMessage*;
using LPMAPIFOLDER = IMAPIFolder*;

class IMAPIContainer : public IMAPIProp {
 public:
  // The messages of the container (MAPI_ASSOCIATED: its associated messages).
  virtual HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  // The subfolders (CONVENIENT_DEPTH: the whole subtree, with PR_DEPTH).
  virtual HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  // Opens the object named by an entry identifier of this container's store; *lpulObjType
  // receives MAPI_FOLDER, MAPI_MESSAGE, ... lpInterface null gives the object's own interface.
  // ulFlags: MAPI_MODIFY, MAPI_BEST_ACCESS, MAPI_DEFERRED_ERRORS. Unknown identifiers give
  // MAPI_E_NOT_FOUND or MAPI_E_INVALID_ENTRYID.
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  virtual HRESULT SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList,
                                    ULONG ulSearchFlags) {
    (void)lpRestriction;
    (void)lpContainerList;
    (void)ulSearchFlags;
    return MAPI_E_NO_SUPPORT;
  }
  virtual HRESULT GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction,
                                    LPENTRYLIST* lppContainerList, ULONG* lpulSearchState) {
    (void)ulFlags;
    (void)lppRestriction;
    (void)lppContainerList;
    (void)lpulSearchState;
    return MAPI_E_NO_SUPPORT;
  }

 protected:
  ~IMAPIContainer() = default;
};
using LPMAPICONTAINER = IMAPIContainer*;

class IMAPIFolder : public IMAPIContainer {
 public:
  // A new, unsaved message in this folder (saved by IMessage::SaveChanges).
  virtual HRESULT CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) = 0;
  // Copies (MESSAGE_MOVE: moves) the listed messages of this folder into lpDestFolder, an
  // IMAPIFolder (lpInterface null or IID_IMAPIFolder), with all their properties, recipients and
  // attachments.
  virtual HRESULT CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder,
                               ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  virtual HRESULT DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam,
                                 LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  // Creates a subfolder (FOLDER_GENERIC) named lpszFolderName; with OPEN_IF_EXISTS a subfolder
  // of that name that exists is opened instead, else MAPI_E_COLLISION.
  virtual HRESULT CreateFolder(ULONG ulFolderType, LPCSTR lpszFolderName, LPCSTR lpszFolderComment,
                               LPCIID lpInterface, ULONG ulFlags, LPMAPIFOLDER* lppFolder) = 0;
  virtual HRESULT CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                             LPVOID lpDestFolder, LPCSTR lpszNewFolderName, ULONG_PTR ulUIParam,
                             LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    (void)cbEntryID;
    (void)lpEntryID;
    (void)lpInterface;
    (void)lpDestFolder;
    (void)lpszNewFolderName;
    (void)ulUIParam;
    (void)lpProgress;
    (void)ulFlags;
    return MAPI_E_NO_SUPPORT;
  }
  // Deletes a subfolder; DEL_FOLDERS / DEL_MESSAGES allow a non-empty one.
  virtual HRESULT DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam,
                               LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  virtual HRESULT SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam,
                               LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    (void)lpMsgList;
    (void)ulUIParam;
    (void)lpProgress;
    (void)ulFlags;
    return MAPI_E_NO_SUPPORT;
  }
  virtual HRESULT GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags,
                                   ULONG* lpulMessageStatus) {
    (void)cbEntryID;
    (void)lpEntryID;
    (void)ulFlags;
    if (lpulMessageStatus != nullptr) *lpulMessageStatus = 0;
    return MAPI_E_NO_SUPPORT;
  }
  virtual HRESULT SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus,
                                   ULONG ulNewStatusMask, ULONG* lpulOldStatus) {
    (void)cbEntryID;
    (void)lpEntryID;
    (void)ulNewStatus;
    (void)ulNewStatusMask;
    if (lpulOldStatus != nullptr) *lpulOldStatus = 0;
    return MAPI_E_NO_SUPPORT;
  }
  virtual HRESULT SaveContentsSort(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) {
    (void)lpSortCriteria;
    (void)ulFlags;
    return MAPI_E_NO_SUPPORT;
  }
  virtual HRESULT EmptyFolder(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    (void)ulUIParam;
    (void)lpProgress;
    (void)ulFlags;
    return MAPI_E_NO_SUPPORT;
  }

 protected:
  ~IMAPIFolder() = default;
};

class IMessage : public IMAPIProp {
 public:
  // Columns include PR_ATTACH_NUM (the number OpenAttach and DeleteAttach take).
  virtual HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  virtual HRESULT OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags,
                             LPATTACH* lppAttach) = 0;
  // A new attachment; kept when the attachment and then the message are saved.
  virtual HRESULT CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum,
                               LPATTACH* lppAttach) = 0;
  // Removes an attachment; kept when the message is saved.
  virtual HRESULT DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam,
                               LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  // Columns include PR_ROWID, PR_RECIPIENT_TYPE, PR_DISPLAY_NAME.
  virtual HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) = 0;
  // ulFlags 0 replaces all recipients; MODRECIP_ADD / MODRECIP_MODIFY / MODRECIP_REMOVE work
  // on the entries named by PR_ROWID.
  virtual HRESULT ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) = 0;
  virtual HRESULT SubmitMessage(ULONG ulFlags) {
    (void)ulFlags;
    return MAPI_E_NO_SUPPORT;
  }
  virtual HRESULT SetReadFlag(ULONG ulFlags) {
    (void)ulFlags;
    return MAPI_E_NO_SUPPORT;
  }

 protected:
  ~IMessage() = default;
};

class IMsgStore : public IMAPIProp {
 public:
  // *lpulResult is TRUE when both identifiers name the same object of this store.
  virtual HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                  LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) = 0;
  // Opens a folder or message of the store by entry identifier (null/empty: the root folder).
  virtual HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) = 0;
  // Ends the store's use by this client (LOGOFF_NO_WAIT, LOGOFF_PURGE, ...); the object stays
  // valid until released.
  virtual HRESULT StoreLogoff(ULONG* lpulFlags) = 0;
  virtual HRESULT SetReceiveFolder(LPCSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID,
                                   LPENTRYID lpEntryID) {
    (void)lpszMessageClass;
    (void)ulFlags;
    (void)cbEntryID;
    (void)lpEntryID;
    return MAPI_E_NO_SUPPORT;
  }
  virtual HRESULT GetReceiveFolder(LPCSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                                   LPENTRYID* lppEntryID, LPSTR* lppszExplicitClass) {
    (void)lpszMessageClass;
    (void)ulFlags;
    if (lpcbEntryID != nullptr) *lpcbEntryID = 0;
    if (lppEntryID != nullptr) *lppEntryID = nullptr;
    if (lppszExplicitClass != nullptr) *lppszExplicitClass = nullptr;
    return MAPI_E_NO_SUPPORT;
  }

 protected:
  ~IMsgStore() = default;
};
using LPMDB = IMsgStore*;
