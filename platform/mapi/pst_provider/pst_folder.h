// IMAPIFolder of a PST store: a folder's properties (counts and identifiers computed from its
// tables), its hierarchy and contents tables, and the folders and messages it opens.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/prop_value.h"
#include "platform/mapi/pst_provider/store_context.h"
#include "platform/mapi/pst_provider/prop_object.h"
#include "platform/mapi/store_interfaces.h"

namespace mapi::pst_provider {

class PstFolder final : public PstPropObject<IMAPIFolder> {
 public:
  // props: the folder's values but those left in the file, whose tags are inFile.
  PstFolder(std::shared_ptr<StoreContext> context, std::uint32_t nid, std::vector<PropValue> props,
            std::vector<ULONG> inFile)
      : PstPropObject(std::move(context), "IMAPIFolder"), _nid(nid), _inFile(std::move(inFile)) {
    _props = std::move(props);
  }
  ~PstFolder() override;

  // Opens folder nid of the store. REQUIRES: the caller does not hold the file's mutex.
  static HRESULT Open(const std::shared_ptr<StoreContext>& context, std::uint32_t nid, ComPtr<PstFolder>* folder,
                      LastError& error);

  // Folder properties are written at SetProps and DeleteProps and committed with the file's
  // group of changes (see OpenPst::Apply); SaveChanges commits the group. Computed properties
  // (identifiers, counts, PR_SUBFOLDERS) are problems MAPI_E_COMPUTED.
  HRESULT SaveChanges(ULONG ulFlags) override;
  // The folder's binary values kept in subnodes of the file (a target folder's key list grows
  // with every message it receives) are not held by the object: GetProps reads those it is
  // asked for from the file and hands them out without keeping them.
  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                   LPSPropValue* lppPropArray) override;
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override;
  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override;

  // Rows: each message's properties held in its own heap (large bodies and data are left
  // out), with PR_ENTRYID, PR_INSTANCE_KEY, PR_HASATTACH. MAPI_ASSOCIATED: associated messages.
  // The rows are read from the folder's contents table context; a column it lacks is read
  // from the message for the rows read (see contents_rows.h). A folder whose context cannot
  // be read has its messages opened instead.
  HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  // Rows: each subfolder's properties with PR_ENTRYID, PR_CONTENT_COUNT, PR_SUBFOLDERS, PR_DEPTH
  // (CONVENIENT_DEPTH: the whole subtree, depth-first, depth 1 for the children).
  HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;

  HRESULT CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) override;
  // The copies join the ordinary group of changes of the destination's file (a PST store's),
  // committed by its rules, not at the end of the call (see OpenPst::Batch).
  HRESULT CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                       LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
  HRESULT DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                         ULONG ulFlags) override;
  // FOLDER_GENERIC only; names compare without regard to ASCII case. MAPI_UNICODE: the name
  // and comment are UTF-16.
  HRESULT CreateFolder(ULONG ulFolderType, LPCSTR lpszFolderName, LPCSTR lpszFolderComment, LPCIID lpInterface,
                       ULONG ulFlags, LPMAPIFOLDER* lppFolder) override;
  HRESULT DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                       ULONG ulFlags) override;

 private:
  // Reads the folder's properties again after a change. REQUIRES: the file's mutex is held.
  pst::Status Reload();
  // S_OK when value is a large binary value the folder's file holds already, byte for byte;
  // S_FALSE when it is not (or not large), a failure when the file cannot be read.
  // REQUIRES: the file's mutex is held.
  HRESULT HoldsAlready(const SPropValue& value);
  // The held values with an empty value for each one left in the file.
  std::vector<PropValue> ListedProps() const override;
  // Runs a change through the writer as one unit of the file's group of changes (see
  // OpenPst::Apply; bytes: the size of the values it writes) and reads the folder's properties
  // again. REQUIRES: the file's mutex is held.
  HRESULT Finish(const std::function<pst::Status()>& change, const char* method, std::size_t bytes = 0);

  // The node id of the message an entry identifier of this store names; nullopt when it names
  // none (the copy through MAPI calls then gives the failure).
  std::optional<std::uint32_t> MessageNidOf(const SBinary& entryId) const;
  // Copies message nid of this store into destination at the file level (stored_copy.h): as
  // stored where that gives the same message, else through the writer.
  // *opened: false when the message could not be opened (the failure recorded as OpenEntry
  // records it); otherwise a failure's reason is in *why. REQUIRES: no file mutex is held.
  HRESULT CopyStored(std::uint32_t nid, PstFolder& destination, std::string* why, bool* opened);

  const std::uint32_t _nid;
  std::vector<ULONG> _inFile;  // tags of the values left in the file

 public:
  const std::shared_ptr<StoreContext>& Context() const { return _context; }
  std::uint32_t Nid() const { return _nid; }
};

// OpenEntry of a store or folder: a folder or message of the store named by a 24-byte entry
// identifier (null or empty: the root folder). MAPI_MODIFY on a store opened without write
// access gives MAPI_E_NO_ACCESS unless MAPI_BEST_ACCESS is given too.
HRESULT OpenStoreEntry(const std::shared_ptr<StoreContext>& context, ULONG cbEntryID, LPENTRYID lpEntryID,
                       LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType, LPUNKNOWN* lppUnk, LastError& error);

}  // namespace mapi::pst_provider
