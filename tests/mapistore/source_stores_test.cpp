// Sources on real PST files: attaching the first one, switching every source in turn into the
// one shared service and opening its store, and files the service refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/mapistore/store_test_support.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::TraceKind;

// Takes source records through the job in the order it needs: AddPSTFileToProfile creates the
// service for a first file, OpenMAPISession logs on, and SwitchTo hands the service identifier on
// to the next record and has ReplaceSourcePST open its store. SwitchTo reads the identifier from
// _currentPSTSource, so a record that already has a service must be set there first. The service
// is shared, while each record keeps a store and a top folder of its own.
class SourceStoresTest : public RealStoreTest {};

TEST_F(SourceStoresTest, ThreeSourcesAreReadThroughOneServiceIntoThreeStores) {
  _job->_pstSources = std::make_unique<PSTArray>(_trace);
  const std::shared_ptr<OPST> sources[] = {Source(quarvel::test::EnronPst(), "enron.pst"),
                                           Source(quarvel::test::SharedFixture("Empty.pst"), "b.pst"),
                                           Source(quarvel::test::SharedFixture("Empty.pst"), "c.pst")};
  for (const auto& source : sources) _job->_pstSources->AddPST(source->_PSTName, source);

  // Only the first source gets a service created for it; the other two receive its identifier
  // later, through SwitchTo.
  ASSERT_EQ(_job->AddPSTFileToProfile(*sources[0], _job->_profileName), S_OK);
  ASSERT_TRUE(sources[0]->_MAPI_SERVICE_UID);
  EXPECT_TRUE(_trace->Has("Outlook 2000 or XP, create PST in default outlook format"));
  EXPECT_TRUE(_trace->Has("PST created."));
  _job->_currentPSTSource = sources[0];
  ASSERT_EQ(_job->OpenMAPISession(_job->_profileName), S_OK);

  // Counting starts after the service was set up, so the 3 expected below are the switches alone:
  // one for each source, including the first one, which is switched to itself.
  CountCalls("IMsgServiceAdmin::ConfigureMsgService");
  for (const auto& source : sources) {
    ASSERT_EQ(SwitchTo(source), S_OK) << source->_PSTName;
    EXPECT_NE(source->_msgStore, nullptr);
    EXPECT_NE(source->_rootMAPIFolder, nullptr);
    EXPECT_EQ(source->_rootMAPIFolderEID.cb(), 24u);
  }
  EXPECT_EQ(mapi::testing::CallCount("IMsgServiceAdmin::ConfigureMsgService"), 3u);
  ASSERT_EQ(PstServices().size(), 1u);
  // SwitchTo copies the identifier from record to record, so the last source must still name the
  // only service in the profile.
  EXPECT_EQ(std::memcmp(PstServices()[0].ab, sources[2]->_MAPI_SERVICE_UID->ab, 16), 0);
  // Three stores, each still open after the switch to the next one.
  std::set<std::vector<BYTE>> storeIds;
  for (const auto& source : sources) {
    EXPECT_NE(source->_msgStore, nullptr);
    storeIds.emplace(source->_msgStoreEID.Bytes().begin(), source->_msgStoreEID.Bytes().end());
  }
  // Equal identifiers would collapse in the set. b.pst and c.pst are copies of the same fixture
  // and still count as two stores, so it is not the content alone that tells stores apart.
  EXPECT_EQ(storeIds.size(), 3u);
  EXPECT_FALSE(_job->_sourcePSTDisplayName.empty());

  // Closing the session gives every store and folder back.
  EXPECT_EQ(_job->CloseMAPISession(), S_OK);
  for (const auto& source : sources) {
    EXPECT_EQ(source->_msgStore, nullptr);
    EXPECT_EQ(source->_rootMAPIFolder, nullptr);
  }
}

TEST_F(SourceStoresTest, AFileTheServiceRefusesIsReportedWithItsCode) {
  auto good = Source(quarvel::test::SharedFixture("Empty.pst"), "good.pst");
  auto locked = Source(quarvel::test::SharedFixture("passworded.pst"), "locked.pst");

  // No session is open yet: the file is already refused while the service is being configured, not
  // when a store is opened.
  const HRESULT hr = _job->AddPSTFileToProfile(*locked, _job->_profileName);
  EXPECT_LT(hr, 0);
  // A refused file leaves the record without a service identifier, so it cannot be mistaken for an
  // attached source.
  EXPECT_FALSE(locked->_MAPI_SERVICE_UID);
  // Only the beginning of the line is compared, because the error code follows it.
  EXPECT_TRUE(_trace->HasPart("PST not created ! ConfigureMsgService failed on " + locked->_PSTName + " error : "));

  // Switched to through a working service, the file ends that source with a job error.
  ASSERT_EQ(_job->AddPSTFileToProfile(*good, _job->_profileName), S_OK);
  _job->_currentPSTSource = good;
  ASSERT_EQ(_job->OpenMAPISession(_job->_profileName), S_OK);
  ASSERT_EQ(SwitchTo(good), S_OK);
  // SwitchTo makes the locked record current and gives it the shared identifier before
  // ReplaceSourcePST throws. That is why the switch to the next source can still take the
  // identifier from it.
  EXPECT_THROW(SwitchTo(locked), AddSourcePSTException);
  EXPECT_EQ(locked->_msgStore, nullptr);
  // The next source is still served.
  auto next = Source(quarvel::test::SharedFixture("Empty.pst"), "next.pst");
  EXPECT_EQ(SwitchTo(next), S_OK);
  EXPECT_NE(next->_msgStore, nullptr);
}

TEST_F(SourceStoresTest, AStoreThatCannotBeOpenedEndsTheSourceWithItsCode) {
  auto source = Source(quarvel::test::SharedFixture("Empty.pst"), "a.pst");
  ASSERT_EQ(_job->AddPSTFileToProfile(*source, _job->_profileName), S_OK);
  _job->_currentPSTSource = source;
  ASSERT_EQ(_job->OpenMAPISession(_job->_profileName), S_OK);
  // Armed after the logon, so it hits the OpenMsgStore call made during the switch; configuring
  // the service for the file is not affected.
  mapi::testing::FailNthCall("IMAPISession::OpenMsgStore", 1, MAPI_E_CALL_FAILED);
  try {
    SwitchTo(source);
    FAIL() << "expected CannotAddPSTFileException";
  } catch (const CannotAddPSTFileException& error) {
    // The text carries the code of the forced failure in hexadecimal, the same value as in the
    // trace line below.
    EXPECT_STREQ(error.what(), "Cannot open the specified file, err : 80004005");
  }
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "KO while finding the new PST Source : 80004005"));
  EXPECT_EQ(source->_msgStore, nullptr);
}

TEST_F(SourceStoresTest, AFolderOutsideTheTopFoldersSubtreeIsNotMirrored) {
  auto source = Source(quarvel::test::SharedFixture("Empty.pst"), "a.pst");
  ASSERT_EQ(_job->AddPSTFileToProfile(*source, _job->_profileName), S_OK);
  _job->_currentPSTSource = source;
  ASSERT_EQ(_job->OpenMAPISession(_job->_profileName), S_OK);
  ASSERT_EQ(SwitchTo(source), S_OK);

  // The store's root folder, and a folder beside the top folder.
  ULONG type = 0;
  mapi::ComPtr<IUnknown> object;
  // Without an entry identifier, OpenEntry on a store gives its root folder, which lies above the
  // top folder kept in _rootMAPIFolder.
  ASSERT_EQ(source->_msgStore->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, object.Out()), S_OK);
  ASSERT_EQ(type, MAPI_FOLDER);
  // Detach hands the reference over to the new pointer, so it is released once. The cast relies on
  // the type check just before it.
  mapi::ComPtr<IMAPIFolder> root(static_cast<IMAPIFolder*>(object.Detach()));
  mapi::ComPtr<IMAPITable> children;
  ASSERT_EQ(root->GetHierarchyTable(0, children.Out()), S_OK);
  const mapi::TagArray columns{PR_ENTRYID};
  mapi::RowSet rows;
  ASSERT_EQ(HrQueryAllRows(children.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), S_OK);
  mapi::ComPtr<IMAPIFolder> beside;
  // Stops at the first direct child of the root that is not the top folder.
  for (ULONG i = 0; i < rows.Count() && !beside; ++i) {
    const SBinary& id = rows[i].lpProps[0].Value.bin;
    // The lengths are compared first, so memcmp reads only as many bytes as both identifiers have.
    if (id.cb == source->_rootMAPIFolderEID.cb() &&
        std::memcmp(id.lpb, source->_rootMAPIFolderEID.lpb(), id.cb) == 0) {
      continue;
    }
    ASSERT_EQ(_job->OpenMapiFolder(source->_msgStore, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), &beside), S_OK);
  }
  ASSERT_TRUE(beside) << "the root folder holds only the top folder";

  // The target has neither a file nor a store: both folders must be turned down before anything is
  // created in it, which the count of 0 confirms.
  OPST target(_trace);
  mapi::ComPtr<IMAPIFolder> mirrored;
  CountCalls("IMAPIFolder::CreateFolder");
  EXPECT_EQ(_job->CreateMAPIFolderTree(root.Get(), &mirrored, target), MAPI_E_NOT_FOUND);
  EXPECT_EQ(_job->CreateMAPIFolderTree(beside.Get(), &mirrored, target), MAPI_E_NOT_FOUND);
  EXPECT_FALSE(mirrored);
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CreateFolder"), 0u);
}

}  // namespace
}  // namespace QuarvelBackup::test
