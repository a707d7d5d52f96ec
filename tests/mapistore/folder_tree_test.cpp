// Mirroring a source folder's place under a target's top folder, on the enron store: the walk
// up to the top folder, its failures and a halt on the way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/mapistore/store_test_support.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::TraceKind;

class FolderTreeTest : public EnronTreeTest {
 protected:
  // The base set-up comes first, as OpenTree builds on it. The target is a private copy of the
  // empty store, so folders created in it never reach the shared fixture.
  void SetUp() override {
    EnronTreeTest::SetUp();
    OpenTree(Record(WindowsPathOf(quarvel::test::CopyInto(quarvel::test::SharedFixture("Empty.pst"),
                                                          quarvel::test::Home() / "backup", "enron.pst"))));
    CountCalls("IMAPIFolder::CreateFolder");
  }
};

TEST_F(FolderTreeTest, AFolderDirectlyBelowTheTopFolderHasTheTopFolderAsParent) {
  OwnedBinary parent;
  ASSERT_EQ(_job->GetParentFolderID(_lokay.Get(), &parent), S_OK);
  // The lengths are compared first because the memcmp below reads that many bytes from both ids.
  EXPECT_EQ(parent.cb(), _source->_rootMAPIFolderEID.cb());
  EXPECT_EQ(std::memcmp(parent.lpb(), _source->_rootMAPIFolderEID.lpb(), parent.cb()), 0);
  ASSERT_EQ(_job->GetParentFolderID(_commercial.Get(), &parent), S_OK);
  OwnedBinary middle;
  ASSERT_EQ(_job->GetEntryID(_mlokay.Get(), &middle), S_OK);
  EXPECT_EQ(std::memcmp(parent.lpb(), middle.lpb(), 24), 0);

  // Each missing argument is refused with a code of its own kind, not an exception, and the count
  // at the end shows that no folder was created on the way.
  EXPECT_EQ(_job->GetParentFolderID(nullptr, &parent), E_INVALIDARG);
  EXPECT_EQ(_job->GetParentFolderID(_lokay.Get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(_job->GetEntryID(nullptr, &parent), E_INVALIDARG);
  mapi::ComPtr<IMAPIFolder> out;
  EXPECT_EQ(_job->CreateMAPIFolderTree(nullptr, &out, *_target), E_INVALIDARG);
  EXPECT_EQ(_job->CreateMAPIFolder(nullptr, "IPF.Note", _target->_rootMAPIFolder, &out), E_INVALIDARG);
  EXPECT_EQ(_job->CreateMAPIFolder("x", "IPF.Note", nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(_job->OpenMapiFolder(nullptr, 0, nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CreateFolder"), 0u);
}

TEST_F(FolderTreeTest, AnAncestorThatCannotBeOpenedFailsTheWholeChainWithItsCode) {
  // Lets the first OpenEntry succeed and fails the second, so the error arises on the way up and
  // not at the starting folder. Its code must come back unchanged through the recursion. Parents
  // are made before their children, so no folder exists yet at that point.
  mapi::testing::FailNthCall("IMsgStore::OpenEntry", 2, MAPI_E_CALL_FAILED);
  mapi::ComPtr<IMAPIFolder> mirrored;
  EXPECT_EQ(_job->CreateMAPIFolderTree(_commercial.Get(), &mirrored, *_target), MAPI_E_CALL_FAILED);
  EXPECT_FALSE(mirrored);
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "Cannot open a folder: abort !"));
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "recursive call to CreateMAPIFolder failed !!!"));
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CreateFolder"), 0u);
}

TEST_F(FolderTreeTest, AHaltRequestEndsTheWalkWithAHalt) {
  // Sets the flag directly, in place of a request from another thread. The walk notices it and
  // throws.
  _job->_stop.store(true);
  mapi::ComPtr<IMAPIFolder> mirrored;
  EXPECT_THROW(_job->CreateMAPIFolderTree(_commercial.Get(), &mirrored, *_target), HaltJobException);
  // The halt uses up the request: the flag is clear again afterwards, which is why it has to be
  // set once more for the second call below.
  EXPECT_FALSE(_job->IsStopRequested());
  EXPECT_FALSE(_job->IsBackupRunning());
  EXPECT_FALSE(mirrored);
  // The starting folder was already being handled when the halt took effect, yet nothing was
  // created.
  EXPECT_TRUE(_trace->Has("Trying to create: TW-Commercial Group"));
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CreateFolder"), 0u);

  _job->_stop.store(true);
  EXPECT_THROW(_job->CreateMAPIFolder("x", nullptr, _target->_rootMAPIFolder, &mirrored), HaltJobException);
  EXPECT_FALSE(_job->IsStopRequested());
}

}  // namespace
}  // namespace QuarvelBackup::test
