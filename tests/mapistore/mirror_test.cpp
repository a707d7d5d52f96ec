// Mirrored folder trees in new target files: a chain three levels deep, created once and
// opened the second time, a halt on the way, a folder without a container class.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/mapistore/store_test_support.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::TraceLine;

// Number of folders below `folder`, at every depth.
ULONG FolderCount(IMAPIFolder* folder) {
  mapi::ComPtr<IMAPITable> table;
  // CONVENIENT_DEPTH puts descendants of all levels into the table. With 0 it would hold direct
  // children only, and mirroring lokay-m with its two levels below would raise the count by 1
  // instead of 3.
  EXPECT_EQ(folder->GetHierarchyTable(CONVENIENT_DEPTH, table.Out()), S_OK);
  ULONG count = 0;
  EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
  return count;
}

// Runs with the enron source opened and a target of the same file name attached; the two files do
// not clash because sources are copied to the mail directory and targets go to the backup
// directory. The base SetUp has to come first, since OpenTree needs MAPI started and the profile
// created.
class MirrorTest : public EnronTreeTest {
 protected:
  void SetUp() override {
    EnronTreeTest::SetUp();
    OpenTree(NewTarget("enron.pst"));
  }
};

TEST_F(MirrorTest, AFolderThreeLevelsDownIsMirroredOnceAndOpenedTheSecondTime) {
  // A new target may already hold folders of its own, so the checks compare with this count
  // instead of with a fixed total.
  const ULONG before = FolderCount(_target->_rootMAPIFolder);
  CountCalls("IMAPIFolder::CreateFolder");
  mapi::ComPtr<IMAPIFolder> mirrored;
  ASSERT_EQ(_job->CreateMAPIFolderTree(_commercial.Get(), &mirrored, *_target), S_OK);
  ASSERT_TRUE(mirrored);
  // One call for each level of the chain: lokay-m, MLOKAY (Non-Privileged) and TW-Commercial
  // Group.
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CreateFolder"), 3u);
  EXPECT_EQ(FolderCount(_target->_rootMAPIFolder), before + 3);
  // Outermost first, each with its source's name and class.
  const long a = _trace->IndexOf("Trying to create:lokay-m");
  const long b = _trace->IndexOf("Trying to create:MLOKAY (Non-Privileged)");
  const long c = _trace->IndexOf("Trying to create:TW-Commercial Group");
  // Only a is compared with zero: once a is not negative, a < b < c keeps the other two from being
  // negative too, so a missing line fails the check.
  EXPECT_TRUE(a >= 0 && a < b && b < c) << a << " " << b << " " << c;
  // The chain is walked again through the target's store, so the names and the nesting are checked
  // in the file and not only on the returned folder.
  auto lokay = Subfolder(_target->_msgStore, _target->_rootMAPIFolder, "lokay-m");
  ASSERT_TRUE(lokay);
  auto mlokay = Subfolder(_target->_msgStore, lokay.Get(), "MLOKAY (Non-Privileged)");
  ASSERT_TRUE(mlokay);
  auto commercial = Subfolder(_target->_msgStore, mlokay.Get(), "TW-Commercial Group");
  ASSERT_TRUE(commercial);
  // A class missing on both sides compares equal here, because TextProp gives "(absent)" for each.
  EXPECT_EQ(TextProp(lokay.Get(), PR_CONTAINER_CLASS_A), TextProp(_lokay.Get(), PR_CONTAINER_CLASS_A));
  EXPECT_EQ(TextProp(mlokay.Get(), PR_CONTAINER_CLASS_A), TextProp(_mlokay.Get(), PR_CONTAINER_CLASS_A));
  EXPECT_EQ(TextProp(commercial.Get(), PR_CONTAINER_CLASS_A), TextProp(_commercial.Get(), PR_CONTAINER_CLASS_A));
  OwnedBinary first;
  ASSERT_EQ(_job->GetEntryID(mirrored.Get(), &first), S_OK);

  // The second time nothing is created, and the classes are written again.
  const std::string sourceClass = TextProp(_mlokay.Get(), PR_CONTAINER_CLASS_A);
  // The middle folder of the target gets a class its source does not have, so that the second run
  // has something to put right.
  ASSERT_EQ(SetText(mlokay.Get(), PR_CONTAINER_CLASS_A, "IPF.Changed"), S_OK);
  ASSERT_EQ(mlokay->SaveChanges(0), S_OK);
  // Drops this folder object, so the class checked at the end is read through a newly opened
  // folder and not from this one.
  mlokay.Reset();
  ASSERT_EQ(_job->CreateMAPIFolderTree(_commercial.Get(), &mirrored, *_target), S_OK);
  EXPECT_EQ(FolderCount(_target->_rootMAPIFolder), before + 3);
  OwnedBinary second;
  ASSERT_EQ(_job->GetEntryID(mirrored.Get(), &second), S_OK);
  // The same entry identifier means that the second call returned the folder made by the first
  // one, not another of the same name.
  EXPECT_EQ(std::memcmp(first.lpb(), second.lpb(), first.cb()), 0);
  mlokay = Subfolder(_target->_msgStore, lokay.Get(), "MLOKAY (Non-Privileged)");
  ASSERT_TRUE(mlokay);
  EXPECT_EQ(TextProp(mlokay.Get(), PR_CONTAINER_CLASS_A), sourceClass);
}

TEST_F(MirrorTest, ALongContainerClassIsMirroredWhole) {
  // The class is 709 characters long, 9 for the prefix and 700 for the filling, so a copy cut off
  // at a short fixed length would not compare equal.
  const std::string longClass = "IPF.Note." + std::string(700, 'x');
  ASSERT_EQ(SetText(_commercial.Get(), PR_CONTAINER_CLASS_A, longClass), S_OK);
  mapi::ComPtr<IMAPIFolder> mirrored;
  ASSERT_EQ(_job->CreateMAPIFolderTree(_commercial.Get(), &mirrored, *_target), S_OK);
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(TextProp(mirrored.Get(), PR_CONTAINER_CLASS_A), longClass);
}

TEST_F(MirrorTest, AHaltOnTheWayKeepsTheFoldersCreatedSoFar) {
  // The stop flag is raised from inside the trace call that reports the first folder, which places
  // the halt between the first and the second level without any timing.
  _trace->SetHook([this](const TraceLine& line) {
    if (line.text == "first folder created on the root of the PST") _job->_stop.store(true);
  });
  mapi::ComPtr<IMAPIFolder> mirrored;
  EXPECT_THROW(_job->CreateMAPIFolderTree(_commercial.Get(), &mirrored, *_target), HaltJobException);
  _trace->SetHook(nullptr);
  // The halt also uses up the stop request: the flag set by the hook reads false again once the
  // exception has left the method.
  EXPECT_FALSE(_job->IsStopRequested());
  auto lokay = Subfolder(_target->_msgStore, _target->_rootMAPIFolder, "lokay-m");
  ASSERT_TRUE(lokay);
  EXPECT_FALSE(Subfolder(_target->_msgStore, lokay.Get(), "MLOKAY (Non-Privileged)"));
}

// Needs no enron tree: the test makes its own source folder in a copy of an empty store and
// attaches the target itself.
class PlainFolderTest : public RealStoreTest {};

TEST_F(PlainFolderTest, AFolderBelowTheTopFolderWithoutAClassGivesOneWithoutAClass) {
  auto source = Source(quarvel::test::SharedFixture("Empty.pst"), "source.pst");
  StartWith(source);
  mapi::ComPtr<IMAPIFolder> plain;
  ASSERT_EQ(source->_rootMAPIFolder->CreateFolder(FOLDER_GENERIC, "Plain", nullptr, nullptr, 0, plain.Out()), S_OK);
  ASSERT_EQ(TextProp(plain.Get(), PR_CONTAINER_CLASS_A), "(absent)");
  auto target = NewTarget("source.pst");
  ASSERT_EQ(_job->AddTargetPST(*target), S_OK);

  // Counting starts after the test's own CreateFolder call on the source, so the single call
  // expected below is the job's.
  CountCalls("IMAPIFolder::CreateFolder");
  mapi::ComPtr<IMAPIFolder> mirrored;
  ASSERT_EQ(_job->CreateMAPIFolderTree(plain.Get(), &mirrored, *target), S_OK);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CreateFolder"), 1u);
  // Plain lies directly below the top folder, so its parent is already the root and no level in
  // between is visited; the opposite trace line must therefore be missing.
  EXPECT_TRUE(_trace->Has("the parent folder IS the root of PST folders"));
  EXPECT_FALSE(_trace->Has("the parent folder IS NOT the root of PST folders"));
  EXPECT_EQ(TextProp(mirrored.Get(), PR_DISPLAY_NAME_A), "Plain");
  EXPECT_EQ(TextProp(mirrored.Get(), PR_CONTAINER_CLASS_A), "(absent)");
}

}  // namespace
}  // namespace QuarvelBackup::test
