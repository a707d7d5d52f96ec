// IMsgStore of a PST file: the store's properties (stored ones plus PR_ENTRYID, PR_RECORD_KEY,
// PR_MDB_PROVIDER, PR_OBJECT_TYPE), OpenEntry of its folders and messages, CompareEntryIDs and
// StoreLogoff. Every folder, message and attachment it hands out shares its StoreContext, so
// the file stays open until the last of them is released.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "platform/mapi/prop_value.h"
#include "platform/mapi/pst_provider/store_context.h"
#include "platform/mapi/pst_provider/prop_object.h"
#include "platform/mapi/store_interfaces.h"

namespace mapi::pst_provider {

class PstMsgStore final : public PstPropObject<IMsgStore> {
 public:
  // REQUIRES: the caller does not hold the file's mutex.
  explicit PstMsgStore(std::shared_ptr<StoreContext> context);

  // Store properties (PR_DISPLAY_NAME_A, ...) persist at SetProps (one commit of the file);
  // identifiers and computed ones are problems MAPI_E_COMPUTED.
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override;
  HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                          ULONG ulFlags, ULONG* lpulResult) override;
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;
  // Ends this client's use of the store; the object stays valid until released (the file is
  // closed when the last object of the store is released).
  HRESULT StoreLogoff(ULONG* lpulFlags) override;

 private:
  // Reads the store's properties. REQUIRES: the file's mutex is held.
  void Load();

};

}  // namespace mapi::pst_provider
