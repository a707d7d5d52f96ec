// Stores configured by the folder-marking client, made from copies of enron.pst whose folders
// get their marking properties here: the settings read back, the list of folders, and which
// folders each pass backs up where, with what written back onto the source.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "engine/eid.h"
#include "engine/job_errors.h"
#include "folders/folder_params.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

// Paths name folders from the level below the top folder down, joined by '/'. The next three
// constants are all direct children of this one, so a backup of it with subfolders reaches each of
// them unless their own marks stop it.
constexpr const char* kMlokay = "lokay-m/MLOKAY (Non-Privileged)";
constexpr const char* kSystems = "lokay-m/MLOKAY (Non-Privileged)/Systems";
constexpr const char* kPersonal = "lokay-m/MLOKAY (Non-Privileged)/Personal";
constexpr const char* kSent = "lokay-m/MLOKAY (Non-Privileged)/Sent Items";

// Every setter here ends in Set, which saves at once, so a test can mark a folder through one
// object and have the job read the mark through another.
class MarkedStoreTest : public SourceStoreTest {
 protected:
  // The default target is a new file in a directory apart from the mail, so a folder marked
  // without a target of its own ends up in default.pst. The base SetUp has to run first, since
  // _source is used right after it.
  void SetUp() override {
    SourceStoreTest::SetUp();
    std::filesystem::create_directories(quarvel::test::Home() / "backup");
    _source->_backupPath = WindowsPathOf(quarvel::test::Home() / "backup");
    _source->_backupName = "default.pst";
  }

  void SetLong(IMAPIFolder* folder, ULONG tag, LONG value) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.l = value;
    Set(folder, v);
  }
  // Fills the whole 32-bit member of the value union instead of a narrow flag, so a test can also
  // store a number such as 0x0100, whose low byte is zero.
  void SetSlot(IMAPIFolder* folder, ULONG tag, ULONG slot) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = slot;
    Set(folder, v);
  }
  // The text is taken by value because lpszA needs a writable pointer. The copy lives until Set
  // has returned, which is as long as the property value points into it.
  void SetText(IMAPIFolder* folder, ULONG tag, std::string text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = text.data();
    Set(folder, v);
  }
  // The SBinary borrows the vector's memory without owning it. The by-value parameter keeps those
  // bytes alive through the call to Set.
  void SetBinary(IMAPIFolder* folder, ULONG tag, std::vector<BYTE> bytes) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin = SBinary{static_cast<ULONG>(bytes.size()), bytes.data()};
    Set(folder, v);
  }
  // A failed ASSERT leaves this helper alone, not the calling test, which goes on with its next
  // line. KEEP_OPEN_READWRITE keeps the folder writable after the save, which Mark needs for its
  // six writes through one pointer.
  void Set(IMAPIFolder* folder, SPropValue& v) {
    ASSERT_NE(folder, nullptr);
    ASSERT_EQ(HrSetOneProp(folder, &v), S_OK);
    ASSERT_EQ(folder->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  }
  // Marks a folder to be backed up as the marking client does.
  void Mark(const std::string& path, bool includeSub, bool excludeAtt, bool addInfo, const std::string& target = "") {
    const auto folder = Folder(path);
    // The value has to be exactly 1: the settings test below stores 7 and the folder then counts
    // as not marked.
    SetLong(folder.Get(), PR_HOLLIN, 1);
    SetLong(folder.Get(), PR_HOLLIN_EXCLUDEATT, excludeAtt ? 1 : 0);
    SetLong(folder.Get(), PR_HOLLIN_ADDINFO, addInfo ? 1 : 0);
    SetSlot(folder.Get(), PR_HOLLIN_INCLUDESUB, includeSub ? 1 : 0);
    SetText(folder.Get(), PR_HOLLIN_PSTFILE, target);
    SetSlot(folder.Get(), PR_HOLLIN_NOBACKUP, 0);
  }
  // Sets the ordinary mark as well, so the tests show that "no backup" wins when a folder carries
  // both.
  void MarkNoBackup(const std::string& path) {
    const auto folder = Folder(path);
    SetSlot(folder.Get(), PR_HOLLIN_NOBACKUP, 1);
    SetLong(folder.Get(), PR_HOLLIN, 1);
  }
  std::vector<BYTE> EntryIdOf(const std::string& path) {
    OwnedBinary id;
    EXPECT_EQ(_job->GetEntryID(Folder(path).Get(), &id), S_OK);
    // The bytes are copied out because the OwnedBinary that holds them ends with this function.
    return {id.Bytes().begin(), id.Bytes().end()};
  }
  std::string Target(const std::string& name) { return WindowsPathOf(quarvel::test::Home() / "backup" / name); }

  // The target store record of `file`, or null.
  OPST* TargetRecord(const std::string& file) {
    // The array can still be null when no target has been recorded. That gives the same answer as
    // an unknown file, so tests can ask for a target that should not exist.
    return _job->_pstTargetArray == nullptr ? nullptr : _job->_pstTargetArray->GetPSTFromName(file);
  }
  // The folder of target `file` at a path below its top folder, or null.
  mapi::ComPtr<IMAPIFolder> TargetFolder(const std::string& file, const std::string& path) {
    OPST* target = TargetRecord(file);
    if (target == nullptr || target->_rootMAPIFolder == nullptr) return {};
    mapi::ComPtr<IMAPIFolder> folder = mapi::ComPtr<IMAPIFolder>::Share(target->_rootMAPIFolder);
    std::size_t start = 0;
    // One round per path component. For "Top/Sub" (7 characters) the first round takes 0 to 3 and
    // sets start to 4, the second takes 4 to 7 and sets start to 8, which is past the size and
    // ends the loop. At the last component find returns npos, which min turns into the path's
    // length.
    while (folder && start <= path.size()) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      mapi::ComPtr<IMAPITable> table;
      EXPECT_EQ(folder->GetHierarchyTable(0, table.Out()), S_OK);
      // The order of the tags fixes the order of lpProps in each row: 0 is the entry ID, 1 the
      // name.
      const mapi::TagArray columns{PR_ENTRYID, PR_DISPLAY_NAME_A};
      mapi::RowSet rows;
      EXPECT_EQ(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), S_OK);
      mapi::ComPtr<IMAPIFolder> next;
      for (ULONG i = 0; i < rows.Count(); ++i) {
        // The whole component has to equal the display name. If two sibling folders had the same
        // name, the later row would win.
        if (path.substr(start, end - start) != rows[i].lpProps[1].Value.lpszA) continue;
        const SBinary& id = rows[i].lpProps[0].Value.bin;
        EXPECT_EQ(_job->OpenMapiFolder(target->_msgStore, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), &next), S_OK);
      }
      // When no row matched, next is still null. The loop condition then stops the walk and the
      // caller gets null, at whatever depth the path broke off.
      folder = next;
      start = end + 1;
    }
    return folder;
  }
  std::string TextOf(IMAPIFolder* folder, ULONG tag) {
    mapi::Buffer<SPropValue> prop;
    // A marker text rather than an empty string, so that a property never written can be told from
    // one written empty.
    if (FAILED(HrGetOneProp(folder, tag, prop.Out()))) return "<absent>";
    return prop->Value.lpszA;
  }
};

TEST_F(MarkedStoreTest, SettingsFollowTheValueConventions) {
  const auto folder = Folder(kSystems);
  // 407 characters in all, well over the 260 of MAX_PATH, so a reader with a fixed path buffer
  // would cut it.
  const std::string longTarget = "Z:\\" + std::string(400, 'x') + ".pst";
  SetText(folder.Get(), PR_HOLLIN_PSTFILE, longTarget);
  // A flag whose low byte is zero still has to read as true, so the value may not be narrowed to
  // one byte before it is tested.
  SetSlot(folder.Get(), PR_HOLLIN_INCLUDESUB, 0x0100);
  SetSlot(folder.Get(), PR_HOLLIN_NOBACKUP, 1);
  SetLong(folder.Get(), PR_HOLLIN, 7);
  SetLong(folder.Get(), PR_HOLLIN_EXCLUDEATT, 1);

  // Starts as true so that a write of false by the call would show.
  bool marked = true;
  EXPECT_EQ(_job->CheckHollinOnFolder(folder.Get(), &marked), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(marked);  // untouched
  FolderParams params;
  // The error does not mean that nothing was read: target, subfolder and no-backup settings are
  // filled in all the same. The attachment setting stays false although its property holds 1.
  EXPECT_EQ(_job->GetFolderParams(folder.Get(), &params), MAPI_E_NOT_FOUND);
  EXPECT_EQ(params._PSTTarget, longTarget);  // kept whole
  EXPECT_TRUE(params._recurseSubFolders);
  EXPECT_TRUE(params._noBackup);
  EXPECT_FALSE(params._hollin);
  EXPECT_FALSE(params._deleteAttachments);
  EXPECT_FALSE(params._addInfos);

  SetLong(folder.Get(), PR_HOLLIN, 1);
  SetLong(folder.Get(), PR_HOLLIN_ADDINFO, 1);
  EXPECT_EQ(_job->GetFolderParams(folder.Get(), &params), S_OK);
  EXPECT_TRUE(params._hollin);
  EXPECT_TRUE(params._deleteAttachments);
  EXPECT_TRUE(params._addInfos);
  // In read-only mode the add-info setting is dropped even though its property is still 1 and the
  // call succeeds, as this setting leads to writes on the source.
  _job->_readOnly = true;
  EXPECT_EQ(_job->GetFolderParams(folder.Get(), &params), S_OK);
  EXPECT_FALSE(params._addInfos);

  // The property's presence is what counts: a stored 0 still makes the store a configured one.
  SetLong(Top(), PR_PSTPLUGIN, 0);
  bool configured = false;
  EXPECT_EQ(_job->CheckPSTPluginOnRoot(Top(), &configured), S_OK);
  EXPECT_TRUE(configured);
}

TEST_F(MarkedStoreTest, TheListHoldsWholeEntriesOnly) {
  std::vector<BYTE> list = EntryIdOf(kSystems);
  const std::vector<BYTE> second = EntryIdOf(kSent);
  list.insert(list.end(), second.begin(), second.end());
  // The list is plain entry IDs end to end, with no count or separator. With IDs of 24 bytes the
  // list has 50 bytes, which gives two entries and a rest of 2 that must be ignored, not read as a
  // third.
  list.push_back(0xAA);
  list.push_back(0xBB);
  SetBinary(Top(), PR_HOLLIN_FOLDERSEID, list);
  EIDs eids(_trace);
  EXPECT_EQ(_job->GetBackupFoldersEIDs(Top(), &eids), S_OK);
  ASSERT_EQ(eids.Count(), 2);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), eids.GetAt(1)->Bytes().begin()));
}

TEST_F(MarkedStoreTest, TheWalkBacksUpMarkedFoldersWithTheirSubfoldersButNotMarkedOnesBelow) {
  SetLong(Top(), PR_PSTPLUGIN, 1);
  Mark(kMlokay, /*includeSub=*/true, /*excludeAtt=*/false, /*addInfo=*/true, Target("own.pst"));
  // This mark names no target. The folder is left out of its parent's backup and gets none of its
  // own in this pass, which is why no record for default.pst may exist further down.
  Mark(kSystems, false, false, false);
  MarkNoBackup(kPersonal);
  EXPECT_TRUE(_job->BackupFile(_source->_backupPath, _source->_backupName));
  // Neither the whole store nor a list was asked for, so the job has to find the marked folders by
  // walking the tree.
  EXPECT_FALSE(_source->_backupAllPST);
  EXPECT_FALSE(_source->_onlyKnownEIDs);

  ASSERT_NE(TargetRecord(Target("own.pst")), nullptr);
  EXPECT_EQ(TargetRecord(Target("default.pst")), nullptr);
  EXPECT_TRUE(TargetFolder(Target("own.pst"), kMlokay));
  EXPECT_TRUE(TargetFolder(Target("own.pst"), kSent));
  EXPECT_TRUE(TargetFolder(Target("own.pst"), "lokay-m/MLOKAY (Non-Privileged)/TW-Commercial Group"));
  EXPECT_FALSE(TargetFolder(Target("own.pst"), kSystems));   // carries its own mark
  EXPECT_FALSE(TargetFolder(Target("own.pst"), kPersonal));  // no backup
  EXPECT_TRUE(_trace->Has("Do not backup this folder : nobackup : True, hollin : True"));
  EXPECT_TRUE(_trace->Has("Do not backup this folder : nobackup : False, hollin : True"));

  const auto source = Folder(kMlokay);
  // Five groups parted by slashes. The second and third may not begin with a zero, so
  // 2007/3/9/14/5 matches and 2007/03/09/14/05 does not.
  EXPECT_TRUE(std::regex_match(TextOf(source.Get(), PR_HOLLIN_LASTDATE),
                               std::regex("[0-9]{4}/[1-9][0-9]?/[1-9][0-9]?/[0-9]{1,2}/[0-9]{1,2}")));
  EXPECT_TRUE(std::regex_match(TextOf(source.Get(), PR_HOLLIN_FOLDERSIZE), std::regex("0|[1-9][0-9]*")));
  // The information goes onto the folder that carries the mark, not onto subfolders copied along
  // with it.
  EXPECT_EQ(TextOf(Folder(kSent).Get(), PR_HOLLIN_LASTDATE), "<absent>");

  _checkAtEnd = {quarvel::test::Home() / "backup" / "own.pst", quarvel::test::Home() / "mail" / "source.pst"};
}

TEST_F(MarkedStoreTest, ExcludedAttachmentsAreRemovedFromTheCopiesAndTheSizeIsWrittenBack) {
  SetLong(Top(), PR_PSTPLUGIN, 1);
  Mark(kSystems, false, /*excludeAtt=*/true, /*addInfo=*/true);
  // The exception is turned into false so that the trace can be looked at before the test decides
  // between skipping and failing. Other exception types still end the test.
  const bool done = [&] {
    try {
      return _job->BackupFile(_source->_backupPath, _source->_backupName);
    } catch (const ErrorBackupFolderRoutinesFailureException&) {
      return false;
    }
  }();
  // Has to come before the assertion on done, which would otherwise report a failure in this case.
  // Both texts are required, so a deletion that fails with another code is not skipped.
  if (_trace->Has("failed to delete the attachment") && _trace->Has("80040102")) GTEST_SKIP() << "waits for IMessage::DeleteAttach of the PST service";
  ASSERT_TRUE(done);
  const auto target = TargetFolder(Target("default.pst"), kSystems);
  ASSERT_TRUE(target);
  mapi::ComPtr<IMAPITable> table;
  ASSERT_EQ(target->GetContentsTable(0, table.Out()), S_OK);
  const mapi::TagArray columns{PR_HASATTACH, PR_MESSAGE_SIZE};
  mapi::RowSet rows;
  ASSERT_EQ(HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Out()), S_OK);
  EXPECT_EQ(rows.Count(), 7u);
  std::uint64_t size = 0;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    // A row without the property carries an error tag in this column, and its value is then no
    // flag. The tag is therefore compared before Value.b is read.
    EXPECT_FALSE(rows[i].lpProps[0].ulPropTag == PR_HASATTACH && rows[i].lpProps[0].Value.b != 0);
    // The column is a signed 32-bit number. Going through ULONG keeps a size of 2 GB or more from
    // being sign-extended when it is added to the 64-bit sum.
    size += static_cast<ULONG>(rows[i].lpProps[1].Value.l);
  }
  // The size written on the source folder is that of the copies after their attachments were
  // removed, not the size of the source's own messages.
  EXPECT_EQ(TextOf(Folder(kSystems).Get(), PR_HOLLIN_FOLDERSIZE), std::to_string(size));
  _checkAtEnd = {quarvel::test::Home() / "backup" / "default.pst", quarvel::test::Home() / "mail" / "source.pst"};
}

TEST_F(MarkedStoreTest, AListedFolderBackedUpInsideAnEarlierOneIsNotBackedUpAgain) {
  SetLong(Top(), PR_PSTPLUGIN, 1);
  Mark(kMlokay, true, false, false);
  // The order matters: the parent is first, so its backup with subfolders has already covered Sent
  // Items when the list reaches that entry. The entry is then marked as treated and skipped,
  // leaving a single folder backup in the trace.
  std::vector<BYTE> list = EntryIdOf(kMlokay);
  const std::vector<BYTE> sent = EntryIdOf(kSent);
  list.insert(list.end(), sent.begin(), sent.end());
  SetBinary(Top(), PR_HOLLIN_FOLDERSEID, list);
  EXPECT_TRUE(_job->BackupFile(_source->_backupPath, _source->_backupName));
  EXPECT_TRUE(_source->_onlyKnownEIDs);
  EXPECT_TRUE(_source->_EIDsToBackup.GetAt(1)->_treated);
  EXPECT_TRUE(_trace->Has("Won't do this one"));
  EXPECT_EQ(_trace->Count("FOLDER TO BACKUP !"), 1u);
  EXPECT_TRUE(TargetFolder(Target("default.pst"), kSent));
}

TEST_F(MarkedStoreTest, AMarkedTopFolderGoesIntoTheTargetsOwnTopFolder) {
  SetLong(Top(), PR_PSTPLUGIN, 1);
  SetLong(Top(), PR_HOLLIN, 1);
  SetSlot(Top(), PR_HOLLIN_INCLUDESUB, 1);
  EXPECT_TRUE(_job->BackupFile(_source->_backupPath, _source->_backupName));
  EXPECT_TRUE(_trace->Has("The current folder is the root of the PST : the target root already exists"));
  // The path begins right below the target's top folder, so this also shows that no extra level
  // was created for the source's top folder.
  EXPECT_TRUE(TargetFolder(Target("default.pst"), kPersonal));
  EXPECT_NE(TargetRecord(Target("default.pst"))->_rootMAPIFolder, nullptr);
}

TEST_F(MarkedStoreTest, AWholeStorePassOnANoBackupTopFolderCopiesNothing) {
  SetSlot(Top(), PR_HOLLIN_NOBACKUP, 1);
  // The millionth call is never reached; arming the fault is what makes CallCount count. Skipping
  // the top folder is a normal result, hence S_OK together with zero created folders.
  mapi::testing::FailFromNthCall("IMAPIFolder::CreateFolder", 1000000, E_FAIL);
  EXPECT_EQ(_job->BackupAllFolders(Top()), S_OK);
  EXPECT_TRUE(_trace->Has("Do not backup this folder"));
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::CreateFolder"), 0u);
}

TEST_F(MarkedStoreTest, AMarkedFolderWithoutSubfoldersCopiesOnlyItsOwnMessages) {
  SetLong(Top(), PR_PSTPLUGIN, 1);
  Mark(kMlokay, false, false, false);
  EXPECT_TRUE(_job->BackupFile(_source->_backupPath, _source->_backupName));
  EXPECT_TRUE(_trace->Has("Do no look for subdirectories"));
  EXPECT_TRUE(TargetFolder(Target("default.pst"), kMlokay));
  EXPECT_FALSE(TargetFolder(Target("default.pst"), kSent));
}

}  // namespace
}  // namespace QuarvelBackup::test
