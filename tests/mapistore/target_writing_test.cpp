// New target files: their display names, the " - 2003" suffix of migration targets, and the
// mirrored folder trees they receive.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/mapistore/store_test_support.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::TraceLine;

// Reads an 8-bit text property, so the tag must be of that type. Every failure of HrGetOneProp
// becomes "(absent)", while a property that is present but empty gives "". The text is copied into
// the result before the buffer frees the value.
std::string TextProp(IMAPIProp* object, ULONG tag) {
  mapi::Buffer<SPropValue> value;
  if (FAILED(HrGetOneProp(object, tag, value.Out()))) return "(absent)";
  return value->Value.lpszA;
}

// The text is taken by value because lpszA needs a writable pointer. The result is handed back
// unchecked, so a test can also expect a refusal.
HRESULT SetText(IMAPIProp* object, ULONG tag, std::string text) {
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.lpszA = text.data();
  return HrSetOneProp(object, &value);
}

// Number of folders below `folder`, at every depth.
ULONG FolderCount(IMAPIFolder* folder) {
  // CONVENIENT_DEPTH makes the table list the folders of all levels as rows, so the row count is
  // the answer without any recursion.
  mapi::ComPtr<IMAPITable> table;
  EXPECT_EQ(folder->GetHierarchyTable(CONVENIENT_DEPTH, table.Out()), S_OK);
  ULONG count = 0;
  EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
  return count;
}

// Gives tests target records for files that do not exist yet. NewTarget makes the directory and
// the record; attaching the file is left to AddTargetPST.
class TargetWritingTest : public RealStoreTest {
 protected:
  // A target record on a new file in the backup directory.
  std::shared_ptr<OPST> NewTarget(const std::string& name) {
    // An existing directory is no error here, so one test can ask for several targets.
    std::filesystem::create_directories(quarvel::test::Home() / "backup");
    return Record(WindowsPathOf(quarvel::test::Home() / "backup" / name));
  }

};

TEST_F(TargetWritingTest, TargetsAreNamedAfterTheLastSourceThatHadAName) {
  // A target made before any named source keeps the provider's name.
  auto empty = Source(quarvel::test::SharedFixture("Empty.pst"), "unnamed.pst");
  StartWith(empty);
  ASSERT_EQ(SetText(empty->_msgStore, PR_DISPLAY_NAME_A, ""), S_OK);
  // The source was opened while it still had its old name, so the remembered name is emptied by
  // hand to get the state before any named source.
  _job->_sourcePSTDisplayName.clear();
  auto first = NewTarget("first.pst");
  ASSERT_EQ(_job->AddTargetPST(*first), S_OK);
  // With start position 0, rfind tries the very beginning and nothing else, so npos means that the
  // name does not start with this prefix.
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
  // A store without a display name is left alone.
  const mapi::TagArray displayName{PR_DISPLAY_NAME_A};
  ASSERT_EQ(second->_msgStore->DeleteProps(displayName.Get(), nullptr), S_OK);
  EXPECT_EQ(_job->ChangeTargetTopFolderName(second->_msgStore), S_OK);
  // A missing name counts as success, and the property stays missing: no name made of the bare
  // suffix was written.
  EXPECT_EQ(TextProp(second->_msgStore, PR_DISPLAY_NAME_A), "(absent)");
  // Unlike a missing name, a null store is reported as an error.
  EXPECT_EQ(_job->ChangeTargetTopFolderName(nullptr), E_INVALIDARG);
}

TEST_F(TargetWritingTest, AReadOnlySourceIsOpenedWithoutWriteAccessAndATargetWithIt) {
  auto source = Source(quarvel::test::SharedFixture("Empty.pst"), "ro.pst");
  // What the access probe gives a file it could open for reading only.
  source->_accessFlags = MDB_TEMPORARY | MDB_NO_DIALOG;
  // StartWith opens the store, so the flags have to be set before it. They lack MDB_WRITE, which
  // is why the write below is refused.
  StartWith(source);
  EXPECT_EQ(SetText(source->_msgStore, PR_DISPLAY_NAME_A, "changed"), MAPI_E_NO_ACCESS);
  auto target = NewTarget("t.pst");
  ASSERT_EQ(_job->AddTargetPST(*target), S_OK);
  // The same write succeeds on the target, so the refusal above comes from the source's flags and
  // not from the property.
  EXPECT_EQ(SetText(target->_msgStore, PR_DISPLAY_NAME_A, "changed"), S_OK);
}

// Sets up the Enron tree as the source and a new file as the target. The tests mirror _commercial,
// which lies below _mlokay, which lies below _lokay.
class MirrorTest : public EnronTreeTest {
 protected:
  void SetUp() override {
    EnronTreeTest::SetUp();
    // The directory has to exist before OpenTree gets a record for a file in it.
    std::filesystem::create_directories(quarvel::test::Home() / "backup");
    OpenTree(Record(WindowsPathOf(quarvel::test::Home() / "backup" / "enron.pst")));
  }
};

TEST_F(MirrorTest, AFolderThreeLevelsDownIsMirroredOnceAndOpenedTheSecondTime) {
  // A new target can hold folders of its own, so the checks compare with this count and not with
  // zero.
  const ULONG before = FolderCount(_target->_rootMAPIFolder);
  CountCalls("IMAPIFolder::CreateFolder");
  mapi::ComPtr<IMAPIFolder> mirrored;
  // Just the innermost source folder is passed; the call finds the two folders above it by itself.
  // That makes three new folders, and the innermost one is handed back.
  ASSERT_EQ(_job->CreateMAPIFolderTree(_commercial.Get(), &mirrored, *_target), S_OK);
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CreateFolder"), 3u);
  EXPECT_EQ(FolderCount(_target->_rootMAPIFolder), before + 3);
  // Outermost first, each with its source's name and class.
  const long a = _trace->IndexOf("Trying to create:lokay-m");
  const long b = _trace->IndexOf("Trying to create:MLOKAY (Non-Privileged)");
  const long c = _trace->IndexOf("Trying to create:TW-Commercial Group");
  // Testing a against 0 is enough: if a was found and a < b < c holds, the other two were found as
  // well.
  EXPECT_TRUE(a >= 0 && a < b && b < c) << a << " " << b << " " << c;
  // Going down by name from the target's root proves the nesting, which the folder count alone
  // does not show.
  auto lokay = Subfolder(_target->_msgStore, _target->_rootMAPIFolder, "lokay-m");
  ASSERT_TRUE(lokay);
  auto mlokay = Subfolder(_target->_msgStore, lokay.Get(), "MLOKAY (Non-Privileged)");
  ASSERT_TRUE(mlokay);
  auto commercial = Subfolder(_target->_msgStore, mlokay.Get(), "TW-Commercial Group");
  ASSERT_TRUE(commercial);
  // The classes are compared with the source's, so a class absent on both sides counts as equal
  // too.
  EXPECT_EQ(TextProp(lokay.Get(), PR_CONTAINER_CLASS_A), TextProp(_lokay.Get(), PR_CONTAINER_CLASS_A));
  EXPECT_EQ(TextProp(mlokay.Get(), PR_CONTAINER_CLASS_A), TextProp(_mlokay.Get(), PR_CONTAINER_CLASS_A));
  EXPECT_EQ(TextProp(commercial.Get(), PR_CONTAINER_CLASS_A), TextProp(_commercial.Get(), PR_CONTAINER_CLASS_A));
  OwnedBinary first;
  ASSERT_EQ(_job->GetEntryID(mirrored.Get(), &first), S_OK);

  // The second time nothing is created, and the classes are written again.
  const std::string sourceClass = TextProp(_mlokay.Get(), PR_CONTAINER_CLASS_A);
  // The class is spoiled and saved in the target, so the source's class can be back at the end
  // only if the second run wrote it.
  ASSERT_EQ(SetText(mlokay.Get(), PR_CONTAINER_CLASS_A, "IPF.Changed"), S_OK);
  ASSERT_EQ(mlokay->SaveChanges(0), S_OK);
  // The folder object is released here, and the check after the second run reads the class through
  // a newly opened one.
  mlokay.Reset();
  ASSERT_EQ(_job->CreateMAPIFolderTree(_commercial.Get(), &mirrored, *_target), S_OK);
  EXPECT_EQ(FolderCount(_target->_rootMAPIFolder), before + 3);
  OwnedBinary second;
  ASSERT_EQ(_job->GetEntryID(mirrored.Get(), &second), S_OK);
  // The same entry identifier means that the second run opened the existing folder instead of
  // making another one of the same name.
  EXPECT_EQ(std::memcmp(first.lpb(), second.lpb(), first.cb()), 0);
  mlokay = Subfolder(_target->_msgStore, lokay.Get(), "MLOKAY (Non-Privileged)");
  ASSERT_TRUE(mlokay);
  EXPECT_EQ(TextProp(mlokay.Get(), PR_CONTAINER_CLASS_A), sourceClass);
}

TEST_F(MirrorTest, AHaltOnTheWayKeepsTheFoldersCreatedSoFar) {
  // The hook requests the stop from within the job's own trace call, right after the first folder.
  // The halt thus comes at a fixed point, without a second thread or any timing.
  _trace->SetHook([this](const TraceLine& line) {
    if (line.text == "first folder created on the root of the PST") _job->_stop.store(true);
  });
  mapi::ComPtr<IMAPIFolder> mirrored;
  EXPECT_THROW(_job->CreateMAPIFolderTree(_commercial.Get(), &mirrored, *_target), HaltJobException);
  // The hook is removed so that no later trace line can request a stop again.
  _trace->SetHook(nullptr);
  // The halt uses up the stop request, so the flag is down again once the exception has left the
  // job.
  EXPECT_FALSE(_job->IsStopRequested());
  auto lokay = Subfolder(_target->_msgStore, _target->_rootMAPIFolder, "lokay-m");
  ASSERT_TRUE(lokay);
  // The first level stays in the target, and the second was not begun.
  EXPECT_FALSE(Subfolder(_target->_msgStore, lokay.Get(), "MLOKAY (Non-Privileged)"));
}

TEST_F(TargetWritingTest, AFolderBelowTheTopFolderWithoutAClassGivesOneWithoutAClass) {
  auto source = Source(quarvel::test::SharedFixture("Empty.pst"), "source.pst");
  StartWith(source);
  mapi::ComPtr<IMAPIFolder> plain;
  ASSERT_EQ(source->_rootMAPIFolder->CreateFolder(FOLDER_GENERIC, "Plain", nullptr, nullptr, 0, plain.Out()), S_OK);
  // Makes sure of the precondition: CreateFolder alone gives the folder no class.
  ASSERT_EQ(TextProp(plain.Get(), PR_CONTAINER_CLASS_A), "(absent)");
  auto target = NewTarget("source.pst");
  ASSERT_EQ(_job->AddTargetPST(*target), S_OK);

  // Counting starts after the source's own CreateFolder call and after the target was attached, so
  // the one call counted below is the mirror's.
  CountCalls("IMAPIFolder::CreateFolder");
  mapi::ComPtr<IMAPIFolder> mirrored;
  ASSERT_EQ(_job->CreateMAPIFolderTree(plain.Get(), &mirrored, *target), S_OK);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CreateFolder"), 1u);
  // The source folder lies directly below the top folder, so there are no parents to mirror first.
  EXPECT_TRUE(_trace->Has("the parent folder IS the root of PST folders"));
  EXPECT_FALSE(_trace->Has("the parent folder IS NOT the root of PST folders"));
  EXPECT_EQ(TextProp(mirrored.Get(), PR_DISPLAY_NAME_A), "Plain");
  EXPECT_EQ(TextProp(mirrored.Get(), PR_CONTAINER_CLASS_A), "(absent)");
}

}  // namespace
}  // namespace QuarvelBackup::test
