// New target files: their display names after the last named source, the " - 2003" suffix of
// migration targets, and the write access of targets against read-only sources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/mapistore/store_test_support.h"

namespace QuarvelBackup::test {
namespace {

class TargetNamesTest : public RealStoreTest {};

TEST_F(TargetNamesTest, TargetsAreNamedAfterTheLastSourceThatHadAName) {
  // A target made before any named source keeps the provider's name.
  auto empty = Source(quarvel::test::SharedFixture("Empty.pst"), "unnamed.pst");
  StartWith(empty);
  ASSERT_EQ(SetText(empty->_msgStore, PR_DISPLAY_NAME_A, ""), S_OK);
  _job->_sourcePSTDisplayName.clear();
  auto first = NewTarget("first.pst");
  ASSERT_EQ(_job->AddTargetPST(*first), S_OK);
  EXPECT_EQ(TextProp(first->_msgStore, PR_DISPLAY_NAME_A).rfind("Backup archive of ", 0), std::string::npos);

  auto enron = Source(quarvel::test::EnronPst(), "enron.pst");
  ASSERT_EQ(SwitchTo(enron), S_OK);
  const std::string name = TextProp(enron->_msgStore, PR_DISPLAY_NAME_A);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(_job->_sourcePSTDisplayName, name);
  // A source without a name leaves the remembered one.
  ASSERT_EQ(SwitchTo(empty), S_OK);
  EXPECT_EQ(_job->_sourcePSTDisplayName, name);

  auto second = NewTarget("second.pst");
  ASSERT_EQ(_job->AddTargetPST(*second), S_OK);
  EXPECT_EQ(TextProp(second->_msgStore, PR_DISPLAY_NAME_A), "Backup archive of " + name);
  EXPECT_TRUE(_trace->Has("New displayname: Backup archive of " + name));

  // The migration suffix, once per call.
  EXPECT_EQ(_job->ChangeTargetTopFolderName(second->_msgStore), S_OK);
  EXPECT_EQ(TextProp(second->_msgStore, PR_DISPLAY_NAME_A), "Backup archive of " + name + " - 2003");
  EXPECT_EQ(_job->ChangeTargetTopFolderName(second->_msgStore), S_OK);
  EXPECT_EQ(TextProp(second->_msgStore, PR_DISPLAY_NAME_A), "Backup archive of " + name + " - 2003 - 2003");
  // A store without a display name (which the PST service never gives) is left alone.
  mapi::testing::FailNthCall("HrGetOneProp", 1, MAPI_E_NOT_FOUND);
  CountCalls("HrSetOneProp");
  EXPECT_EQ(_job->ChangeTargetTopFolderName(second->_msgStore), S_OK);
  EXPECT_EQ(mapi::testing::CallCount("HrSetOneProp"), 0u);
  EXPECT_EQ(TextProp(second->_msgStore, PR_DISPLAY_NAME_A), "Backup archive of " + name + " - 2003 - 2003");
  EXPECT_EQ(_job->ChangeTargetTopFolderName(nullptr), E_INVALIDARG);
}

TEST_F(TargetNamesTest, AReadOnlySourceIsOpenedWithoutWriteAccessAndATargetWithIt) {
  auto source = Source(quarvel::test::SharedFixture("Empty.pst"), "ro.pst");
  // What the access probe gives a file it could open for reading only.
  source->_accessFlags = MDB_TEMPORARY | MDB_NO_DIALOG;
  StartWith(source);
  EXPECT_EQ(SetText(source->_msgStore, PR_DISPLAY_NAME_A, "changed"), MAPI_E_NO_ACCESS);
  auto target = NewTarget("t.pst");
  ASSERT_EQ(_job->AddTargetPST(*target), S_OK);
  EXPECT_EQ(SetText(target->_msgStore, PR_DISPLAY_NAME_A, "changed"), S_OK);
}

}  // namespace
}  // namespace QuarvelBackup::test
