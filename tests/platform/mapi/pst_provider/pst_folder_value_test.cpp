// A folder's large binary value (a backup's key list, 32 bytes per message it ever received)
// through the PST service, in both file formats: written, read back by the same and by another
// folder object, set again unchanged, changed, listed and deleted; the file then passes the
// checks and is read by the independent readers.
#include <cstdlib>
#include <string>
#include <vector>

#include "pst_service_fixture.h"
#include "sound_file.h"
#include "tests/support/temp_home.h"

namespace mapi::test {
namespace {

constexpr ULONG kKeyList = PROP_TAG(PT_BINARY, 0x700D);

// `records` records of 32 bytes, each different.
Bytes KeyList(std::size_t records, BYTE seed) {
  Bytes list(records * 32);
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<BYTE>(i / 32 + i * 7 + seed);
  return list;
}

class PstFolderValueTest : public PstServiceTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    PstServiceTest::SetUp();
    _file = TempDir() / "target.pst";
    ASSERT_EQ(Configure(CreateService(GetParam()), WindowsPath(_file)), S_OK);
  }

  static HRESULT SetList(IMAPIFolder* folder, Bytes list) {
    SPropValue value{};
    value.ulPropTag = kKeyList;
    value.Value.bin = {static_cast<ULONG>(list.size()), list.data()};
    return HrSetOneProp(folder, &value);
  }

  // The folder's list; empty when it has none.
  static Bytes List(IMAPIFolder* folder) {
    Buffer<SPropValue> value;
    if (HrGetOneProp(folder, kKeyList, value.Out()) != S_OK) return {};
    return BytesOf(*value);
  }

  // Whether GetPropList lists the list.
  static bool Listed(IMAPIFolder* folder) {
    Buffer<SPropTagArray> tags;
    EXPECT_EQ(folder->GetPropList(0, tags.Out()), S_OK);
    for (ULONG i = 0; tags && i < tags->cValues; ++i) {
      if (tags->aulPropTag[i] == kKeyList) return true;
    }
    return false;
  }

  std::filesystem::path _file;
};

TEST_P(PstFolderValueTest, ALargeListIsWrittenReadChangedAndReadByOtherReaders) {
  auto store = OpenStore(MDB_WRITE);
  ASSERT_TRUE(store);
  auto top = Open<IMAPIFolder>(store.Get(), TopId(store.Get()));
  ComPtr<IMAPIFolder> box;
  ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, "Box", nullptr, nullptr, 0, box.Out()), S_OK);
  Buffer<SPropValue> boxId;
  ASSERT_EQ(HrGetOneProp(box.Get(), PR_ENTRYID, boxId.Out()), S_OK);
  const Bytes id = BytesOf(*boxId);

  const Bytes first = KeyList(30000, 1);  // about 1 MB
  ASSERT_EQ(SetList(box.Get(), first), S_OK);
  EXPECT_EQ(List(box.Get()), first);
  EXPECT_EQ(List(box.Get()), first);  // read again from the file, not kept
  EXPECT_TRUE(Listed(box.Get()));
  EXPECT_EQ(List(Open<IMAPIFolder>(store.Get(), id).Get()), first);

  // The same list set again changes nothing; one record more, or one record changed, does.
  ASSERT_EQ(SetList(box.Get(), first), S_OK);
  EXPECT_EQ(List(box.Get()), first);
  Bytes longer = first;
  const Bytes added = KeyList(1, 9);
  longer.insert(longer.end(), added.begin(), added.end());
  ASSERT_EQ(SetList(box.Get(), longer), S_OK);
  EXPECT_EQ(List(box.Get()), longer);
  Bytes changed = longer;
  changed[changed.size() / 2] ^= 0xFF;
  auto other = Open<IMAPIFolder>(store.Get(), id);
  ASSERT_EQ(SetList(other.Get(), changed), S_OK);
  EXPECT_EQ(List(other.Get()), changed);
  EXPECT_EQ(List(box.Get()), changed);  // an object opened before reads what the file holds

  // Deleted: gone for both objects and from the list of properties.
  SizedSPropTagArray(1, tags) = {1, {kKeyList}};
  ASSERT_EQ(other->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr), S_OK);
  EXPECT_FALSE(Listed(other.Get()));
  Buffer<SPropValue> gone;
  EXPECT_EQ(HrGetOneProp(other.Get(), kKeyList, gone.Out()), MAPI_E_NOT_FOUND);
  // Set again, and kept in the file.
  ASSERT_EQ(SetList(box.Get(), changed), S_OK);
  ASSERT_EQ(box->SaveChanges(0), S_OK);
  box.Reset();
  other.Reset();
  top.Reset();
  store.Reset();
  _session->Logoff(0, 0, 0);
  _session.Reset();

  ASSERT_NO_FATAL_FAILURE(ExpectSoundFile(_file));
  {
    auto again = OpenStore(0);
    ASSERT_TRUE(again);
    EXPECT_EQ(List(Open<IMAPIFolder>(again.Get(), id).Get()), changed);
  }
  _session->Logoff(0, 0, 0);
  _session.Reset();
  if (std::system("command -v readpst > /dev/null 2>&1") != 0 ||
      std::system("command -v pffexport > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "readpst or pffexport is not installed";
  }
  ExportCounts counts;
  const auto read = TempDir() / "read";
  std::filesystem::create_directories(read);
  ReadWithIndependentTools(_file, read, &counts);
}

INSTANTIATE_TEST_SUITE_P(Formats, PstFolderValueTest, ::testing::Values("MSPST MS", "MSUPST MS"));

}  // namespace
}  // namespace mapi::test
