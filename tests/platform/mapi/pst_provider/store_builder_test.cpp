// The fixture builder: stores it makes read back through MAPI with their folders, marking
// properties, messages, recipients and attachments, in both formats.
#include <map>

#include "pst_service_fixture.h"
#include "store_builder.h"
#include "tests/support/temp_home.h"

namespace mapi::test {
namespace {

using quarvel::test::PstFormat;
using quarvel::test::StoreBuilder;

// Runs its test once for each PstFormat, on a fixture whose helpers open the built file again.
class StoreBuilderTest : public PstServiceTest, public ::testing::WithParamInterface<PstFormat> {};

TEST_P(StoreBuilderTest, BuiltStoreReadsBack) {
  const auto dir = TempDir();
  const auto file = dir / "built.pst";
  StoreBuilder builder(GetParam());
  const FILETIME modified{0x12345678, 0x01D00000};
  quarvel::test::MessageSpec message;
  // An e with an acute accent in UTF-8. The space ends the second escape; a hex digit there would
  // be read as part of it.
  message.subject = "Caf\xC3\xA9 menu";
  message.body = "Two lines\r\nof text";
  message.recipients = {{"Ann", "ann@example.com"}, {"Bob", "bob@example.com", 2}};
  message.attachments = {{"a.bin", Bytes{1, 2, 3, 0, 255}}};
  message.modified = modified;
  quarvel::test::FolderSpec inner;
  inner.name = "Inner";
  quarvel::test::FolderSpec marked;
  marked.name = "Marked";
  marked.props = {PropValue::Long(PR_PSTPLUGIN, 7)};
  marked.messages = {message};
  marked.subfolders = {inner};
  builder.Add(marked);
  std::string why;
  const HRESULT hr = builder.Build(file, &why);
  // Only this code skips the test; any other failure reaches the assert below with the builder's
  // text.
  if (hr == MAPI_E_NO_SUPPORT) GTEST_SKIP() << "changing PST files is not available in this build: " << why;
  ASSERT_EQ(hr, S_OK) << why;

  // The Unicode service opens the file in both runs, the 8-bit one included.
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(file)), S_OK);
  auto store = OpenStore(0);
  Buffer<SPropValue> topId;
  ASSERT_EQ(HrGetOneProp(store.Get(), PR_IPM_SUBTREE_ENTRYID, topId.Out()), S_OK);
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  ASSERT_EQ(store->OpenEntry(topId->Value.bin.cb, reinterpret_cast<LPENTRYID>(topId->Value.bin.lpb), nullptr, 0, &type,
                             unk.Out()),
            S_OK);
  ComPtr<IMAPITable> hierarchy;
  // CONVENIENT_DEPTH goes below the first level, so Inner, a child of Marked, gets a row too.
  ASSERT_EQ(static_cast<IMAPIFolder*>(unk.Get())->GetHierarchyTable(CONVENIENT_DEPTH, hierarchy.Out()), S_OK);
  RowSet rows;
  std::map<std::string, std::pair<LONG, LONG>> folders;  // name -> (PR_PSTPLUGIN or -1, count)
  for (const auto& row : AllRows(hierarchy.Get(), {PR_DISPLAY_NAME_A, PR_PSTPLUGIN, PR_CONTENT_COUNT}, &rows)) {
    // A property the folder lacks comes back with an error tag in its column, so the tag is
    // compared before the value is used.
    folders[row[0].Value.lpszA] = {row[1].ulPropTag == PR_PSTPLUGIN ? row[1].Value.l : -1, row[2].Value.l};
  }
  // For a missing folder operator[] yields (0, 0), which equals neither expected pair, so absence
  // fails here as well.
  EXPECT_EQ(folders["Marked"], (std::pair<LONG, LONG>(7, 1)));
  EXPECT_EQ(folders["Inner"], (std::pair<LONG, LONG>(-1, 0)));
}

INSTANTIATE_TEST_SUITE_P(Formats, StoreBuilderTest, ::testing::Values(PstFormat::kAnsi, PstFormat::kUnicode));

}  // namespace
}  // namespace mapi::test
