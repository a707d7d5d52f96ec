// The store exports: the list of the session's PST stores with their top folders (and its
// length), and whether a store is a PST store.
#include <cstring>
#include <string>

#include "folderprops/tavmapi_folder_frame.h"

namespace NS_TAVMAPI {

namespace {

// HexFromBin writes two digits per byte and a closing null, so the buffer is larger than the text
// and is cut back afterwards: 16 bytes take 34 characters, of which 32 are kept.
std::string Hex(const SBinary& bin) {
  std::string text(2 * static_cast<std::size_t>(bin.cb) + 2, '\0');
  HexFromBin(bin.lpb, static_cast<int>(bin.cb), text.data());
  text.resize(2 * static_cast<std::size_t>(bin.cb));
  return text;
}

// The type is tested first because Value is a union and bin means something only for PT_BINARY; a
// column the provider lacks arrives as PT_ERROR. The size test keeps memcmp within the 16 bytes of
// a MAPIUID.
bool IsPstProvider(const SPropValue& value) {
  return PROP_TYPE(value.ulPropTag) == PT_BINARY && value.Value.bin.cb == sizeof(MAPIUID) &&
         std::memcmp(value.Value.bin.lpb, &MSPST_UID_PROVIDER, sizeof(MAPIUID)) == 0;
}

// Logs off and releases a store.
void CloseStore(mapi::ComPtr<IMsgStore>& store) {
  if (!store) return;
  ULONG flags = LOGOFF_NO_WAIT;
  store->StoreLogoff(&flags);
  store.Reset();
}

// The message-store table of the session read with columns; empty on failure.
mapi::RowSet StoreRows(IMAPISession* session, const mapi::TagArray& columns) {
  mapi::RowSet rows;
  mapi::ComPtr<IMAPITable> table;
  if (FAILED(session->GetMsgStoresTable(0, table.Out()))) return rows;
  if (FAILED(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()))) {
    rows.Reset();
  }
  return rows;
}

// The walk over the session's PST stores. With fill, appends each entry to it and gives true
// once a usable row was taken; without, returns the length of the entries as a number.
int WalkStores(CTAVMAPI& t, char* fill) {
  const bool counting = fill == nullptr;
  int result = 0;
  IMAPISession* session = t.GetMAPISession();
  if (session == nullptr) return 0;
  const mapi::TagArray columns{PR_ENTRYID, PR_MDB_PROVIDER, PR_IPM_SUBTREE_ENTRYID};
  const mapi::RowSet rows = StoreRows(session, columns);
  if (!rows) return 0;
  if (counting) t.WriteTrace("Message Store to look at : ", static_cast<int>(rows.Count()));
  mapi::ComPtr<IMsgStore> store;
  bool complete = true;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SRow& row = rows[i];
    const SPropValue& entryId = row.lpProps[0];
    if (PROP_TYPE(entryId.ulPropTag) == PT_ERROR) {
      t.WriteTrace("Prop is PT_ERROR");
      continue;
    }
    if (!IsPstProvider(row.lpProps[1])) {
      t.WriteTrace("MDB_PROVIDER has not a PST GUID : not a PST !");
      // A store of another provider counts as a usable row, so a session without PST stores can
      // still give true with nothing appended.
      if (!counting) result = 1;
      continue;
    }
    t.WriteTrace("This message store is a PST");
    t.WriteTrace("bytes in the entries identifier");
    t.WriteTrace("MDB_PROVIDER cb=", static_cast<int>(row.lpProps[1].Value.bin.cb));
    t.WriteTrace("STORE_ENTRYID cb=", static_cast<int>(entryId.Value.bin.cb));
    std::string storeText = Hex(entryId.Value.bin);
    t.WriteTrace("(HexFromBin)szStoreEntryID: ", storeText.c_str());
    t.WriteTrace("OpenMsgStore");
    const HRESULT hr = session->OpenMsgStore(
        0, entryId.Value.bin.cb, reinterpret_cast<LPENTRYID>(entryId.Value.bin.lpb), nullptr,
        MAPI_BEST_ACCESS, store.Out());
    // A store that cannot be opened ends the walk instead of being skipped. What earlier rows gave
    // stays in result and fill.
    if (FAILED(hr)) {
      t.WriteTrace("OpenMsgStore is KO");
      t.WriteTrace("Check the parameters of OpenMsgStore");
      t.WriteTrace("cbEntryID :", static_cast<int>(entryId.Value.bin.cb));
      t.WriteTrace("lpEntryID :", TraceNumber(entryId.Value.bin.lpb));
      t.WriteTrace("lppMDB :", TraceNumber(store.Get()));
      t.WriteTrace("Error :CdoE_INVALID_PARAMETER", TraceNumber(hr));
      complete = false;
      break;
    }
    t.WriteTrace("OpenMsgStore is OK");
    t.WriteTrace("Get PR_IPM_SUBTREE_ENTRYID property");
    mapi::Buffer<SPropValue> root;
    if (FAILED(HrGetOneProp(store.Get(), PR_IPM_SUBTREE_ENTRYID, root.Out())) || !root ||
        PROP_TYPE(root->ulPropTag) != PT_BINARY) {
      t.WriteTrace("HrGetOneProp is KO");
      complete = false;
      break;
    }
    t.WriteTrace("HrGetOneProp is OK");
    std::string rootText = Hex(root->Value.bin);
    t.WriteTrace("(HexFromBin)szRootEntryID: ", rootText.c_str());
    if (counting) {
      // The 1 is the semicolon. A 24-byte root and a 60-byte store identifier give 48 + 120 + 1 =
      // 169; the closing null is not included, so the buffer needs one character more.
      result += static_cast<int>(rootText.size() + storeText.size() + 1);
      t.WriteTrace("Clean up lpsProp");
      t.WriteTrace("Clean up szStoreEntryID");
      t.WriteTrace("Clean up szRootEntryID");
    } else {
      const std::string entry = rootText + storeText + ";";
      // Appends at the present end of the text, so the caller must pass a null-terminated string,
      // empty for a fresh list. The extra byte copied is the new terminator, which the next pass
      // searches for.
      std::memcpy(fill + std::strlen(fill), entry.c_str(), entry.size() + 1);
      t.WriteTrace("entryPropertieID temp: ", fill);
      result = 1;
    }
    root.Reset();
    t.WriteTrace("'StoreLogoff' Clean up lppMDB");
    if (counting) t.WriteTrace("Clean up lppMDB");
    CloseStore(store);
    if (counting) {
      t.WriteTrace("'0' alocate Clean up lppMDB");
      t.WriteTrace("exit Clean up lppMDB");
    }
  }
  if (complete) {
    if (counting) {
      t.WriteTrace("Length for allocate: ", result);
    } else {
      t.WriteTrace("entryPropertieIDs: ", fill);
    }
  }
  // Has work to do after a break that left a store open, as when the subtree property could not be
  // read.
  CloseStore(store);
  return result;
}

}  // namespace

// Fills the caller's buffer with root hex, store hex and a semicolon per PST store. The buffer has
// to be sized beforehand from GetLengthEntryPropertiesID_Class; a null one gives false without a
// logon.
bool CTAVMAPI::GetMsgStoresTable_Class(char* entryPropertieIDs) {
  WriteTrace(kSeparator);
  WriteTrace("Entering GetMsgStoresTable_Class");
  const bool result = entryPropertieIDs != nullptr && WalkStores(*this, entryPropertieIDs) != 0;
  WriteTrace("Exiting GetMsgStoresTable_Class");
  WriteTrace(kSeparator);
  return result;
}

// Runs the same walk as the fill, which keeps length and text in step as long as the stores do not
// change in between. Zero stands for no PST store as well as for a missing session.
int CTAVMAPI::GetLengthEntryPropertiesID_Class() {
  WriteTrace(kSeparator);
  WriteTrace("Entering GetLengthEntryPropertiesID_Class");
  const int length = WalkStores(*this, nullptr);
  WriteTrace("Exiting GetLengthEntryPropertiesID_Class");
  WriteTrace(kSeparator);
  return length;
}

// Looks the identifier up by comparing hex text, so the digits must match in letter case as well.
// The first match decides; an identifier not in the table gives false.
bool CTAVMAPI::IsMSPST_Class(char* lpStoreEID) {
  WriteTrace(kSeparator);
  WriteTrace("Entering IsMSPST_Class");
  bool result = false;
  IMAPISession* session = lpStoreEID == nullptr ? nullptr : GetMAPISession();
  if (session != nullptr) {
    const mapi::TagArray columns{PR_ENTRYID, PR_MDB_PROVIDER};
    const mapi::RowSet rows = StoreRows(session, columns);
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SRow& row = rows[i];
      if (PROP_TYPE(row.lpProps[0].ulPropTag) == PT_ERROR) {
        WriteTrace("Prop is PT_ERROR");
        continue;
      }
      WriteTrace("CurrEID: Buffer is allocate");
      if (Hex(row.lpProps[0].Value.bin) != lpStoreEID) continue;
      result = IsPstProvider(row.lpProps[1]);
      WriteTrace(result ? "This message store is a PST" : "This message store is not a PST");
      break;
    }
  }
  WriteTrace("Exiting IsMSPST_Class");
  WriteTrace(kSeparator);
  return result;
}

}  // namespace NS_TAVMAPI
