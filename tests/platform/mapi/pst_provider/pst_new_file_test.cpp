// A new, empty file made by ConfigureMsgService, of both formats, is accepted by an independent
// reader of the format (pffinfo, when installed), whose name-to-id map needs entries; and its
// first named property registered still gets 0x8000.
#include <cstdlib>
#include <string>

#include "pst_service_fixture.h"
#include "tests/support/temp_home.h"

namespace mapi::test {
namespace {

class PstNewFileTest : public PstServiceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PstNewFileTest, ANewEmptyFileIsAcceptedByPffinfo) {
  if (std::system("command -v pffinfo > /dev/null 2>&1") != 0) GTEST_SKIP() << "pffinfo is not installed";
  const auto file = TempDir() / "new.pst";
  ASSERT_EQ(Configure(CreateService(GetParam()), WindowsPath(file)), S_OK);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::system(("pffinfo '" + file.string() + "' > /dev/null 2>&1").c_str()), 0);

  // Names registered in the new file take ids from 0x8000 on.
  auto store = OpenStore(MDB_WRITE);
  ASSERT_TRUE(store);
  GUID publicStrings = MapiInterfaceId(0x00020329);
  std::u16string name = u"Keywords-new";
  MAPINAMEID id{};
  id.lpguid = &publicStrings;
  id.ulKind = MNID_STRING;
  id.Kind.lpwstrName = name.data();
  LPMAPINAMEID names[] = {&id};
  Buffer<SPropTagArray> tags;
  ASSERT_EQ(store->GetIDsFromNames(1, names, MAPI_CREATE, tags.Out()), S_OK);
  EXPECT_EQ(PROP_ID(tags->aulPropTag[0]), 0x8000u);
  store.Reset();
  _session->Logoff(0, 0, 0);
  _session.Reset();
  EXPECT_EQ(std::system(("pffinfo '" + file.string() + "' > /dev/null 2>&1").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, PstNewFileTest, ::testing::Values("MSPST MS", "MSUPST MS"));

}  // namespace
}  // namespace mapi::test
