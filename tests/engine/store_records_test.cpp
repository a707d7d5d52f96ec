/*
 * Checks the records kept for stores and folders: how they own identifiers in MAPI buffers, give
 * back an open store, print themselves and are found in their collections. A counting store
 * reports log-offs and its own destruction through variables of the test, which shows whether a
 * record gives up its reference exactly once. Lookups by identifier pass an SBinary that points
 * into a byte vector of the test, so that vector has to live through the call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/eid.h"
#include "engine/mapi_buffer.h"
#include "engine/opst.h"
#include "engine/pst_array.h"
#include "host/capturing_trace.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_flags.h"
#include "platform/mapi/ref_counted.h"
#include "platform/mapi/store_interfaces.h"

namespace QuarvelBackup {
namespace {

using TAVTraceNetNS::CapturingTrace;

// A store that only counts how it is logged off and released.
class CountingStore final : public mapi::RefCounted<IMsgStore> {
 public:
  // The three pointers belong to the test and must outlive the store, because the destructor still
  // writes through one of them.
  CountingStore(int* logoffs, ULONG* logoffFlags, bool* destroyed)
      : _logoffs(logoffs), _logoffFlags(logoffFlags), _destroyed(destroyed) {}
  // Runs when the last reference is released, which lets a test tell a released store from a
  // destroyed one.
  ~CountingStore() override { *_destroyed = true; }

  HRESULT SaveChanges(ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetPropList(ULONG, LPSPropTagArray*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG*) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) override {
    return MAPI_E_NO_SUPPORT;
  }
  // The flags are an in/out parameter of MAPI; the value passed in is recorded and left unchanged.
  HRESULT StoreLogoff(ULONG* flags) override {
    ++*_logoffs;
    *_logoffFlags = *flags;
    return S_OK;
  }

 private:
  int* _logoffs;
  ULONG* _logoffFlags;
  bool* _destroyed;
};

// Takes ints so that calls can list plain numbers; the cast keeps the low eight bits of each.
std::vector<BYTE> Bytes(std::initializer_list<int> values) {
  std::vector<BYTE> bytes;
  for (int v : values) bytes.push_back(static_cast<BYTE>(v));
  return bytes;
}

// Copies nothing: the result points into the vector and dangles once that is resized or destroyed.
// The non-const reference keeps a temporary from being passed.
SBinary View(std::vector<BYTE>& bytes) { return SBinary{static_cast<ULONG>(bytes.size()), bytes.data()}; }

class StoreRecordsTest : public testing::Test {
 protected:
  // An empty storeEid leaves the store identifier unset. EXPECT is used because ASSERT can only
  // return from a void function.
  std::shared_ptr<OPST> Record(const std::string& path, std::vector<BYTE> storeEid = {}) {
    auto record = std::make_shared<OPST>(_trace);
    record->_PSTName = path;
    if (!storeEid.empty()) {
      EXPECT_EQ(record->_msgStoreEID.Assign(storeEid), S_OK);
    }
    return record;
  }

  std::shared_ptr<CapturingTrace> _trace = std::make_shared<CapturingTrace>();
};

TEST_F(StoreRecordsTest, TextFormShowsOnlyWhatIsSet) {
  OPST record(_trace);
  EXPECT_EQ(record.ToString(), "");
  record._PSTName = "C:\\Mail\\a.pst";
  EXPECT_EQ(record.ToString(), "PST Name : C:\\Mail\\a.pst\r\n");

  MAPIUID uid{};
  // 17 is 0x11, so the bytes run 00, 11, 22 up to 15 * 17 = 255, or FF. Each byte is different, so
  // a wrong order would show in the text.
  for (int i = 0; i < 16; ++i) uid.ab[i] = static_cast<BYTE>(i * 17);
  ASSERT_EQ(record.SetServiceUID(&uid), S_OK);
  ASSERT_EQ(record._msgStoreEID.Assign(Bytes({0x00, 0x0A})), S_OK);
  ASSERT_EQ(record._rootMAPIFolderEID.Assign(Bytes({0xFF})), S_OK);
  // Bytes print as two upper-case hex digits with leading zeros kept, so 00 0A reads 000A. The
  // lines keep this order, and each ends in CR LF.
  EXPECT_EQ(record.ToString(),
            "PST Name : C:\\Mail\\a.pst\r\n"
            "MAPIUID : 00112233445566778899AABBCCDDEEFF\r\n"
            "Message Store EntryID : 000A\r\n"
            "Root Folder EntryID : FF\r\n");
}

TEST_F(StoreRecordsTest, ServiceIdentifierCanBeCopiedFromTheRecordsOwnBuffer) {
  OPST record(_trace);
  MAPIUID uid{};
  uid.ab[0] = 0x42;
  ASSERT_EQ(record.SetServiceUID(&uid), S_OK);
  // This points into the buffer that the next call replaces, so the bytes have to be copied before
  // the old buffer is freed.
  MAPIUID* old = record._MAPI_SERVICE_UID.Get();
  ASSERT_EQ(record.SetServiceUID(old), S_OK);  // a new buffer, the old one freed once
  EXPECT_EQ(record._MAPI_SERVICE_UID->ab[0], 0x42);
  // Null is a valid argument: it clears the identifier and still reports success.
  ASSERT_EQ(record.SetServiceUID(nullptr), S_OK);
  EXPECT_FALSE(record._MAPI_SERVICE_UID);
}

TEST_F(StoreRecordsTest, OwnedIdentifiersTakeMapiBuffersAndFreeThemOnce) {
  OwnedBinary eid;
  LPVOID block = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(24, &block), S_OK);
  std::memset(block, 7, 24);
  // The block now belongs to eid. The test must not free it, and it has to come from the MAPI
  // allocator because it is released as a MAPI buffer.
  eid.Reset(24, static_cast<LPBYTE>(block));
  EXPECT_EQ(eid.cb(), 24u);
  ASSERT_EQ(eid.Assign(eid.Bytes()), S_OK);  // a copy of its own bytes
  EXPECT_EQ(eid.Bytes()[23], 7);
  OwnedBinary moved = std::move(eid);
  // The moved-from object is left empty, so only one of the two frees the block.
  EXPECT_EQ(eid.cb(), 0u);
  EXPECT_EQ(moved.cb(), 24u);
  moved.Reset();
  EXPECT_EQ(moved.lpb(), nullptr);
}

TEST_F(StoreRecordsTest, ReleasingWithNothingOpenChangesNothing) {
  OPST record(_trace);
  EXPECT_EQ(record.ReleaseMsgStore(), 0u);
  EXPECT_EQ(record.ReleaseMAPIFolder(), 0u);
  EXPECT_EQ(record._msgStore, nullptr);
}

TEST_F(StoreRecordsTest, TheStoreIsLoggedOffAndReleasedOnce) {
  int logoffs = 0;
  ULONG flags = 0;
  bool destroyed = false;
  OPST record(_trace);
  auto store = mapi::MakeObject<CountingStore>(&logoffs, &flags, &destroyed);
  // MakeObject gives the first reference and this call adds a second. The record takes over one of
  // them through the raw pointer below.
  store->AddRef();  // the test keeps one reference to look at the count
  record._msgStore = store.Get();
  // The returned 1 is the reference the test still holds. The second call finds the field already
  // null, returns 0 and does not log off again.
  EXPECT_EQ(record.ReleaseMsgStore(), 1u);
  EXPECT_EQ(record.ReleaseMsgStore(), 0u);
  EXPECT_EQ(logoffs, 1);
  EXPECT_EQ(flags, LOGOFF_NO_WAIT | LOGOFF_PURGE);
  EXPECT_EQ(record._msgStore, nullptr);
  EXPECT_FALSE(destroyed);
  store.Reset();
  EXPECT_TRUE(destroyed);
}

TEST_F(StoreRecordsTest, ARecordDroppedWithItsStoreOpenGivesItBack) {
  int logoffs = 0;
  ULONG flags = 0;
  bool destroyed = false;
  {
    OPST record(_trace);
    // Detach hands over the only reference without releasing it, so the record's destructor at the
    // closing brace must log off and release the store.
    record._msgStore = mapi::MakeObject<CountingStore>(&logoffs, &flags, &destroyed).Detach();
  }
  EXPECT_EQ(logoffs, 1);
  EXPECT_TRUE(destroyed);
}

TEST_F(StoreRecordsTest, CollectionIsKeyedByExactPath) {
  PSTArray array(_trace);
  array.AddPST("C:\\a.pst", Record("C:\\a.pst"));
  array.AddPST("C:\\b.pst", Record("C:\\b.pst"));
  // A second record under a known path is refused with an exception, and the count below stays at
  // 2.
  EXPECT_THROW(array.AddPST("C:\\a.pst", Record("C:\\a.pst")), std::invalid_argument);
  EXPECT_EQ(array.GetCount(), 2);
  EXPECT_TRUE(_trace->Has("PST Count : 2"));
  EXPECT_EQ(array.GetPSTFromName("C:\\a.pst")->_PSTName, "C:\\a.pst");
  // The comparison is case-sensitive, although Windows file names usually are not.
  EXPECT_EQ(array.GetPSTFromName("c:\\A.pst"), nullptr);
  // The cast gives the null a character pointer type, so that overload is the one called.
  EXPECT_EQ(array.GetPSTFromName(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(array.GetPST(-1), nullptr);
  // Valid positions run from 0 to count - 1, here 0 and 1, in the order of adding.
  EXPECT_EQ(array.GetPST(2), nullptr);
  EXPECT_EQ(array.GetPST(1)->_PSTName, "C:\\b.pst");
}

TEST_F(StoreRecordsTest, IterationVisitsEveryRecordOnce) {
  PSTArray empty(_trace);
  EXPECT_EQ(empty.GetFirst(), nullptr);
  EXPECT_EQ(empty.ToString(), "");
  PSTArray array(_trace);
  array.AddPST("C:\\a.pst", Record("C:\\a.pst"));
  array.AddPST("C:\\b.pst", Record("C:\\b.pst"));
  EXPECT_EQ(array.GetNext(), nullptr);  // GetFirst not called yet
  std::vector<std::string> seen;
  // The array keeps the position itself, so GetFirst has to start a walk and two walks over one
  // array would disturb each other.
  for (OPST* r = array.GetFirst(); r != nullptr; r = array.GetNext()) seen.push_back(r->_PSTName);
  EXPECT_EQ(seen, (std::vector<std::string>{"C:\\a.pst", "C:\\b.pst"}));
  // The separator stands before each record, with nothing after the last.
  EXPECT_EQ(array.ToString(),
            "\r\n----------------------------\r\nPST Name : C:\\a.pst\r\n"
            "\r\n----------------------------\r\nPST Name : C:\\b.pst\r\n");
}

TEST_F(StoreRecordsTest, StoreLookupByEntryIdentifier) {
  PSTArray array(_trace);
  auto wanted = Bytes({1, 2, 3, 4});
  EXPECT_EQ(array.GetPSTFromEID(nullptr), nullptr);
  SBinary key = View(wanted);
  EXPECT_EQ(array.GetPSTFromEID(&key), nullptr);  // empty collection
  EXPECT_FALSE(_trace->HasPart("INPUT ENTRYID"));

  // These three bytes are the start of the key, so this record must be passed over for its length.
  array.AddPST("C:\\short.pst", Record("C:\\short.pst", Bytes({1, 2, 3})));
  array.AddPST("C:\\a.pst", Record("C:\\a.pst", Bytes({1, 2, 3, 4})));
  // Has the same identifier as a.pst; the record added first has to win.
  array.AddPST("C:\\b.pst", Record("C:\\b.pst", Bytes({1, 2, 3, 4})));
  // Raised before the lookup so that the identifier lines expected below are captured.
  _trace->SetTracelvl(TAVTraceNetNS::TRACELVL_DETAIL);
  EXPECT_EQ(array.GetPSTFromEID(&key)->_PSTName, "C:\\a.pst");
  EXPECT_TRUE(_trace->Has("INPUT ENTRYID:   01020304"));
  EXPECT_TRUE(_trace->Has("OBJECT ENTRYID:  01020304"));
  // The short record's identifier is not traced. Has must compare more than a part of the line
  // here, since 010203 is also the start of 01020304.
  EXPECT_FALSE(_trace->Has("OBJECT ENTRYID:  010203"));

  // Same length as the key but a different last byte, so the comparison has to reach the end.
  auto differs = Bytes({1, 2, 3, 5});
  SBinary other = View(differs);
  EXPECT_EQ(array.GetPSTFromEID(&other), nullptr);
}

TEST_F(StoreRecordsTest, FolderListFindsTheFirstMatchAndBoundsItsPositions) {
  EIDs list(_trace);
  auto a = Bytes({9, 9});
  auto first = std::make_unique<EID>();
  first->ShareEID(View(a));
  // The list takes ownership; the returned pointer serves below to recognise the entry.
  EID* added = list.Add(std::move(first));
  OwnedBinary owned;
  ASSERT_EQ(owned.Assign(a), S_OK);
  auto second = std::make_unique<EID>();
  // The second entry gets its identifier as a buffer moved into it, the first as a view. Both hold
  // 9, 9, so a lookup by bytes meets two equal entries.
  second->OwnEID(std::move(owned));
  list.Add(std::move(second));

  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetEID(View(a)), added);
  auto none = Bytes({9, 8});
  EXPECT_EQ(list.GetEID(View(none)), nullptr);
  EXPECT_EQ(list.GetAt(2), nullptr);
  EXPECT_EQ(list.GetAt(-1), nullptr);
  // A new entry starts with -1 for its maximum, untreated and without a log.
  EXPECT_EQ(list.GetAt(1)->_nbMaxItems.load(), -1);
  EXPECT_FALSE(list.GetAt(1)->_treated);
  EXPECT_EQ(list.GetAt(1)->_folderLog, nullptr);
}

}  // namespace
}  // namespace QuarvelBackup
