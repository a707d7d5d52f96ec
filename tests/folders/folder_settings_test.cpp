// Reading a folder's marking properties: the value conventions of the flags, the defaults of a
// folder that carries none, the readers' argument checks and failures of the store.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "folders/folder_params.h"
#include "folders/marking_values.h"
#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::TraceKind;

// Checks how marking properties are turned into settings, first on bare property values and then
// through a job's readers on the enron store. The value tests build an SPropValue by hand and need
// no MAPI session. The FolderSettingsTest cases use the session and store that SourceStoreTest
// opens, and inject GetProps failures to tell an absent property, which reads as a default, from a
// failed read, which is returned to the caller.
SPropValue LongValue(ULONG tag, LONG value) {
  SPropValue prop{};
  prop.ulPropTag = tag;
  prop.Value.l = value;
  return prop;
}

// Writes through Value.ul and not the 16-bit boolean member, so a test can also set the upper half
// of the slot.
SPropValue BooleanSlot(ULONG tag, ULONG slot) {
  SPropValue prop{};
  prop.ulPropTag = tag;
  prop.Value.ul = slot;  // the writer fills the whole 32-bit slot
  return prop;
}

// Anything but 0 and 1 reads as nullopt and not as true, so a caller can tell an unknown value
// from a set flag. This is stricter than the rule for boolean flags.
TEST(MarkingValues, LongFlagsAcceptOnlyZeroAndOne) {
  const struct {
    LONG stored;
    std::optional<bool> read;
  } cases[] = {{1, true}, {0, false}, {2, std::nullopt}, {7, std::nullopt}, {-1, std::nullopt}, {0x100, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(LongFlagValue(LongValue(PR_HOLLIN, c.stored)), c.read) << c.stored;
  }
}

// Only the low 16 bits decide: 0x0100 is true although its low byte is zero, while 0x10000 is
// false because its low half is zero.
TEST(MarkingValues, BooleanFlagsAreTrueForAnyNonzero16BitValue) {
  const struct {
    ULONG slot;
    bool read;
  } cases[] = {{0, false}, {1, true}, {0x0100, true}, {0xFFFF, true}, {0x10000, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(BooleanFlagValue(BooleanSlot(PR_HOLLIN_INCLUDESUB, c.slot)), c.read) << c.slot;
  }
}

// The count is the byte size divided by 24, rounded down: 47 bytes give 1 folder, 50 give 2.
TEST(MarkingValues, TheFolderListCountsWhole24ByteEntriesOnly) {
  const struct {
    ULONG bytes;
    ULONG folders;
  } cases[] = {{0, 0}, {23, 0}, {24, 1}, {47, 1}, {48, 2}, {50, 2}, {72, 3}};
  for (const auto& c : cases) EXPECT_EQ(ListedFolderCount(c.bytes), c.folders) << c.bytes;
}

// The low 16 bits of a tag are its MAPI type: 0003 a long, 000B a boolean, 001E an 8-bit string,
// 0102 binary. The numbers are spelled out because a changed tag would no longer match folders
// that are already marked.
TEST(MarkingValues, TagsAndTypesAreThoseTheMarkingClientWrites) {
  EXPECT_EQ(PR_PSTPLUGIN, 0x70010003u);
  EXPECT_EQ(PR_HOLLIN, 0x70020003u);
  EXPECT_EQ(PR_HOLLIN_EXCLUDEATT, 0x70030003u);
  EXPECT_EQ(PR_HOLLIN_ADDINFO, 0x70040003u);
  EXPECT_EQ(PR_HOLLIN_LASTDATE, 0x7005001Eu);
  EXPECT_EQ(PR_HOLLIN_FOLDERSIZE, 0x7006001Eu);
  EXPECT_EQ(PR_HOLLIN_INCLUDESUB, 0x7008000Bu);
  EXPECT_EQ(PR_HOLLIN_NOBACKUP, 0x7009000Bu);
  EXPECT_EQ(PR_HOLLIN_FOLDERSEID, 0x700B0102u);
  EXPECT_EQ(PR_HOLLIN_PSTFILE, 0x700C001Eu);
  EXPECT_EQ(PR_HOLLIN_BACKUPEDITEMS, 0x700D0102u);
}

class FolderSettingsTest : public SourceStoreTest {};

TEST_F(FolderSettingsTest, AFolderWithoutMarkingPropertiesHasTheDefaultSettings) {
  const mapi::ComPtr<IMAPIFolder> lokay = Subfolder(Top(), "lokay-m");
  for (IMAPIFolder* folder : {Top(), lokay.Get()}) {
    ASSERT_NE(folder, nullptr);
    FolderParams params;
    // Filled with values other than the defaults, to show that GetFolderParams resets the
    // structure itself and does not let settings of an earlier folder through.
    params._PSTTarget = "left over";
    params._hollin = true;
    EXPECT_EQ(_job->GetFolderParams(folder, &params), S_OK);
    EXPECT_EQ(params._PSTTarget, "");
    EXPECT_FALSE(params._recurseSubFolders);
    EXPECT_FALSE(params._noBackup);
    EXPECT_FALSE(params._deleteAttachments);
    EXPECT_FALSE(params._addInfos);
    EXPECT_FALSE(params._hollin);
  }
  EXPECT_TRUE(_trace->Has("No pst target"));
  EXPECT_TRUE(_trace->Has("PR_HOLLIN status: False"));
  EXPECT_TRUE(_trace->Has("PR_HOLLIN_INCLUDESUB status: False"));
  EXPECT_TRUE(_trace->Has("PR_HOLLIN_NOBACKUP status: False"));
}

TEST_F(FolderSettingsTest, AbsentFlagsReadFalseAndAbsentTextsLeaveTheOutValueAlone) {
  using Reader = HRESULT (FolderJob::*)(IMAPIFolder*, bool*);
  // The six flag readers share one signature, so one loop holds them to the same contract. `value`
  // starts as true, so reading false proves that the reader wrote it.
  for (Reader reader : {&FolderJob::CheckHollinOnFolder, &FolderJob::CheckDeleteAttachmentsProp,
                        &FolderJob::CheckAddInfosProp, &FolderJob::CheckIncludeSubFoldProp,
                        &FolderJob::CheckNoBackupProp, &FolderJob::CheckPSTPluginOnRoot}) {
    bool value = true;
    EXPECT_EQ((_job.get()->*reader)(Top(), &value), S_OK);
    EXPECT_FALSE(value);
    EXPECT_EQ((_job.get()->*reader)(nullptr, &value), E_INVALIDARG);
    EXPECT_EQ((_job.get()->*reader)(Top(), nullptr), E_INVALIDARG);
  }
  // Text readers return S_OK for an absent property without touching the string, so the caller has
  // to set its default beforehand.
  std::string text = "kept";
  EXPECT_EQ(_job->GetTargetPSTNameProp(Top(), &text), S_OK);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(_job->GetFolderClass(Top(), &text), S_OK);
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(_trace->Has("No folder class to be retrieved"));
  EXPECT_EQ(_job->GetTargetPSTNameProp(nullptr, &text), E_INVALIDARG);
  EXPECT_EQ(_job->GetFolderClass(Top(), nullptr), E_INVALIDARG);
  EXPECT_EQ(_job->GetDisplayName(nullptr, &text), E_INVALIDARG);
  FolderParams params;
  EXPECT_EQ(_job->GetFolderParams(nullptr, &params), E_INVALIDARG);
  EXPECT_EQ(_job->GetFolderParams(Top(), nullptr), E_INVALIDARG);
}

TEST_F(FolderSettingsTest, DisplayNamesAndClassesOfFoldersAndStores) {
  std::string name;
  EXPECT_EQ(_job->GetDisplayName(Subfolder(Top(), "lokay-m").Get(), &name), S_OK);
  EXPECT_EQ(name, "lokay-m");
  std::string storeName;
  EXPECT_EQ(_job->GetDisplayName(_source->_msgStore, &storeName), S_OK);
  EXPECT_FALSE(storeName.empty());
  std::string folderClass;
  auto mlokay = Subfolder(Subfolder(Top(), "lokay-m").Get(), "MLOKAY (Non-Privileged)");
  ASSERT_TRUE(mlokay);
  EXPECT_EQ(_job->GetFolderClass(mlokay.Get(), &folderClass), S_OK);
}

TEST_F(FolderSettingsTest, AReadOnlyJobNeverWritesInfosBack) {
  _job->_readOnly = true;
  bool addInfos = true;
  // Any read would now fail and be counted; S_OK together with a count of 0 shows that the
  // read-only check comes before the property is read.
  mapi::testing::FailFromNthCall("IMAPIFolder::GetProps", 1, MAPI_E_CALL_FAILED);
  EXPECT_EQ(_job->CheckAddInfosProp(Top(), &addInfos), S_OK);
  EXPECT_FALSE(addInfos);
  EXPECT_TRUE(_trace->Has("Read Only Access to the PST file"));
  EXPECT_EQ(mapi::testing::CallCount("IMAPIFolder::GetProps"), 0u);
}

TEST_F(FolderSettingsTest, AFailedReadIsReturnedAndStopsTheSettingsWhereItHappened) {
  // The third read of GetFolderParams is PR_HOLLIN_NOBACKUP.
  mapi::testing::FailNthCall("IMAPIFolder::GetProps", 3, MAPI_E_CALL_FAILED);
  FolderParams params;
  EXPECT_EQ(_job->GetFolderParams(Top(), &params), MAPI_E_CALL_FAILED);
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "failed on HrGetOneProp for PR_HOLLIN_NOBACKUP"));
  EXPECT_TRUE(_trace->Has(TraceKind::ExitError, "An error occured while trying to retrieve backup info!"));
  // PR_HOLLIN is read after PR_HOLLIN_NOBACKUP, so its missing status line shows that reading
  // stopped at the failure.
  EXPECT_FALSE(_trace->Has("PR_HOLLIN status: False"));

  // The call number counts from the moment the fault is set, so 1 means the next read, whatever
  // was read before.
  mapi::testing::FailNthCall("IMAPIFolder::GetProps", 1, MAPI_E_CALL_FAILED);
  std::string name = "kept";
  EXPECT_EQ(_job->GetDisplayName(Top(), &name), MAPI_E_CALL_FAILED);
  EXPECT_EQ(name, "kept");
  mapi::testing::FailNthCall("IMAPIFolder::GetProps", 1, MAPI_E_CALL_FAILED);
  bool marked = true;
  EXPECT_EQ(_job->CheckHollinOnFolder(Top(), &marked), MAPI_E_CALL_FAILED);
  // On a failed read the flag keeps its old value, unlike an absent property, which sets it to
  // false.
  EXPECT_TRUE(marked);
  EXPECT_TRUE(_trace->Has(TraceKind::Error, "failed on HrGetOneProp for PR_HOLLIN"));
}

}  // namespace
}  // namespace QuarvelBackup::test
