// TAVMAPI's operations in process: the trace file's lines, the shared session, and the failure
// paths that need injected MAPI faults (the section opener, an ended store walk, profile tables).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "folderprops/tavmapi_class.h"
#include "platform/mapi/fault_injection.h"
#include "tavmapi_test_profile.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace tavmapi::test {
namespace {

using NS_TAVMAPI::CTAVMAPI;

// Lines must match in full, including the leading spaces of indented trace lines.
std::size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The session lives in the global NS_TAVMAPI::lpSession and injected faults are global too, so
// both would carry over into the next test if TearDown did not reset them.
class TavmapiCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { _dir = quarvel::test::MakeTempDir("tavmapi-core-"); }
  void TearDown() override {
    // Faults go first, so that closing the session below does not run into one.
    mapi::testing::ClearFaults();
    // Any CTAVMAPI object can close the session, because the pointer is kept in the global and not
    // in the object.
    if (NS_TAVMAPI::lpSession != nullptr) CTAVMAPI().CloseMAPISession(NS_TAVMAPI::lpSession);
    // The caller clears the global after closing; a stale pointer would otherwise look like an
    // open session.
    NS_TAVMAPI::lpSession = nullptr;
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(_dir, ignored);
  }

  // The default profile with a copy of enron.pst and a copy of the mail client's empty file.
  std::vector<std::filesystem::path> MakeDefaultProfile() {
    // The order matters: the path test expects files[0] to be the file of the first store in the
    // list.
    std::vector<std::filesystem::path> files{
        quarvel::test::CopyInto(quarvel::test::EnronPst(), _dir, "enron.pst"),
        quarvel::test::CopyInto(quarvel::test::SharedFixture("Empty.pst"), _dir, "empty.pst")};
    std::string why;
    EXPECT_EQ(CreateProfiles({{"Outlook", files, true}}, &why), S_OK) << why;
    return files;
  }

  // Walks the stores twice, once to measure the text and once to fill the buffer, and checks that
  // both agree. Tests that inject faults have to count the calls of both walks.
  std::string StoreList() {
    CTAVMAPI t;
    const int length = t.GetLengthEntryPropertiesID_Class();
    // The length leaves out the terminating null, hence the extra character.
    std::vector<char> text(static_cast<std::size_t>(length) + 1, '\0');
    t.GetMsgStoresTable_Class(text.data());
    EXPECT_EQ(std::strlen(text.data()), static_cast<std::size_t>(length));
    return text.data();
  }

  std::filesystem::path _dir;
};

TEST_F(TavmapiCoreTest, NothingIsTracedOrCreatedWithoutTheTraceFile) {
  // Tracing is switched on by the file being there. CreateTraceFile has not been called, so the
  // line is dropped and no file may appear.
  CTAVMAPI().WriteTrace("line");
  EXPECT_FALSE(std::filesystem::exists(TraceFilePath()));
}

TEST_F(TavmapiCoreTest, TraceLinesHaveTimeStampBodyAndLineEnd) {
  CreateTraceFile();
  CTAVMAPI t;
  t.WriteTrace("plain");
  t.WriteTrace("joined ", "text");
  t.WriteTrace("n: ", 255);
  // Integers are written in decimal and as 32-bit hex, so -1 reads 0xffffffff.
  t.WriteTrace("n: ", -1);
  // The cast selects the int form: 0x80040111 is above the signed range and prints as 0x80040111 -
  // 2^32 = -2147221231.
  t.WriteTrace("hr= ", static_cast<int>(MAPI_E_LOGON_FAILED));
  t.WriteTrace("flag: ", true);
  t.WriteTrace("flag: ", false);
  // Each line: "yyyy/MM/dd HH:mm:ss:fff : " + body + "\r\n".
  const std::string text = TraceText();
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size(); ++lines) {
    const std::size_t end = text.find("\r\n", start);
    // The last line needs its line ending too. ASSERT also stops the loop here, as npos could not
    // be used to move on.
    ASSERT_NE(end, std::string::npos) << text;
    const std::string line = text.substr(start, end - start);
    // The stamp has 23 characters and " : " three, which makes 26. The check must come first
    // because the loop below indexes that far.
    ASSERT_GE(line.size(), 26u) << line;
    // A 'd' stands for any digit; the other characters must match themselves.
    const std::string shape = "dddd/dd/dd dd:dd:dd:ddd : ";
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      EXPECT_TRUE(shape[i] == 'd' ? digit : line[i] == shape[i]) << line;
    }
    start = end + 2;
  }
  EXPECT_EQ(lines, 7u);
  EXPECT_EQ(TraceBodies(), (std::vector<std::string>{"plain", "joined text", "n: 255 (0xff)",
                                                     "n: -1 (0xffffffff)",
                                                     "hr= -2147221231 (0x80040111)", "flag: true",
                                                     "flag: false"}));
}

TEST_F(TavmapiCoreTest, TracePropertyNamesTheMarkingTags) {
  // The high 16 bits of a tag are the property's id and the low 16 bits its type: 0x7005001e is id
  // 0x7005 with type 0x001e, a string. The last two tags are defined but have no name in the
  // trace, so they print as Unknown with their number.
  const struct {
    ULONG tag;
    const char* label;
  } cases[] = {
      {PR_PSTPLUGIN, "Property Name: PR_PSTPLUGIN -> 1879113731 (0x70010003)"},
      {PR_HOLLIN, "Property Name: PR_HOLLIN -> 1879179267 (0x70020003)"},
      {PR_HOLLIN_EXCLUDEATT, "Property Name: PR_HOLLIN_EXCLUDEATT -> 1879244803 (0x70030003)"},
      {PR_HOLLIN_ADDINFO, "Property Name: PR_HOLLIN_ADDINFO -> 1879310339 (0x70040003)"},
      {PR_HOLLIN_LASTDATE, "Property Name: PR_HOLLIN_LASTDATE -> 1879375902 (0x7005001e)"},
      {PR_HOLLIN_FOLDERSIZE, "Property Name: PR_HOLLIN_FOLDERSIZE -> 1879441438 (0x7006001e)"},
      {PR_HOLLIN_FOLDERSEID, "Property Name: PR_HOLLIN_FOLDERSEID -> 1879769346 (0x700b0102)"},
      {PR_HOLLIN_INCLUDESUB, "Property Name: Unknown -> 1879572491 (0x7008000b)"},
      {PR_HOLLIN_PSTFILE, "Property Name: Unknown -> 1879834654 (0x700c001e)"},
  };
  for (const auto& c : cases) {
    // Starts an empty trace for each tag, since the whole content is compared with a single line.
    CreateTraceFile();
    CTAVMAPI().TraceProperty(c.tag);
    EXPECT_EQ(TraceBodies(), std::vector<std::string>{c.label});
  }
}

TEST_F(TavmapiCoreTest, TwoCallsLogOnOnceAndCloseLogsOff) {
  MakeDefaultProfile();
  CreateTraceFile();
  CTAVMAPI t;
  IMAPISession* first = t.GetMAPISession();
  ASSERT_NE(first, nullptr);
  // The second call has to return the stored session; the counts below show that it neither
  // initialised MAPI nor logged on again.
  EXPECT_EQ(t.GetMAPISession(), first);
  const auto lines = TraceBodies();
  EXPECT_EQ(CountOf(lines, "    MAPIInitialize"), 1u);
  EXPECT_EQ(CountOf(lines, "    MAPILogon Successfull"), 1u);
  // Searching from the end finds the entry of the second call. In a reverse iterator, second - 1
  // is the line written after it, which must not report a null session.
  const auto second = std::find(lines.rbegin(), lines.rend(), "Entering GetMAPISession");
  ASSERT_NE(second, lines.rend());
  EXPECT_NE(*(second - 1), "    lpSession: 0 (0x0)");

  CreateTraceFile();
  t.CloseMAPISession(NS_TAVMAPI::lpSession);
  NS_TAVMAPI::lpSession = nullptr;
  // Logging off comes before MAPIUninitialize, as the session still needs MAPI.
  EXPECT_EQ(TraceBodies(), (std::vector<std::string>{"Entering CloseMAPISession", "    Logoff",
                                                     "    MAPIUninitialize",
                                                     "Exiting CloseMAPISession"}));
  CreateTraceFile();
  // Without a session there is nothing to log off, but MAPIUninitialize is still traced.
  t.CloseMAPISession(nullptr);
  EXPECT_EQ(TraceBodies(), (std::vector<std::string>{"Entering CloseMAPISession",
                                                     "    lpSession is NULL", "    MAPIUninitialize",
                                                     "Exiting CloseMAPISession"}));
}

TEST_F(TavmapiCoreTest, EmptyEntryIdOpensNothing) {
  CreateTraceFile();
  // The parameter check ends the call before any folder is opened, and the leaving line is still
  // written on that path.
  EXPECT_EQ(CTAVMAPI().GetMAPIFolderFromEntryID(nullptr, "00", ""), nullptr);
  EXPECT_EQ(TraceBodies(), (std::vector<std::string>{"Entering GetMAPIFolderFromEntryID",
                                                     "Parameter are not fine initialized",
                                                     "Exiting GetMAPIFolderFromEntryID"}));
}

TEST_F(TavmapiCoreTest, PstPathThroughTheSectionOpener) {
  const auto files = MakeDefaultProfile();
  const std::string list = StoreList();
  // An entry is 48 characters of root folder identifier, then the store identifier, then ';'. With
  // the ';' at index 200, the store would be the 152 characters from 48 to 199.
  std::string store = list.substr(48, list.find(';') - 48);
  CTAVMAPI t;

  // The provider section refuses the ordinary opening; the opener asked for by interface opens it.
  CreateTraceFile();
  // Fails from the first call onwards, so the path and the length lookup both have to take the
  // second way. The fault stays active for the rest of the test.
  mapi::testing::FailFromNthCall("IMsgServiceAdmin::OpenProfileSection", 1, MAPI_E_NO_ACCESS);
  char path[512];
  ASSERT_TRUE(t.GetPSTpath_Class(store.data(), path));
  EXPECT_EQ(std::string(path), WindowsPath(files[0]));
  EXPECT_EQ(t.GetLengthPSTpath_Class(store.data()), static_cast<int>(std::strlen(path)));
  const auto lines = TraceBodies();
  // Two lookups ran, one for the path and one for its length, and each has to fall back at least
  // once.
  EXPECT_GE(CountOf(lines, "Failed... Try the HACK"), 2u);
  EXPECT_GE(CountOf(lines, "Open Section"), 2u);
  EXPECT_EQ(CountOf(lines, path), 1u);

  // When the opener fails too, the whole lookup fails.
  CreateTraceFile();
  // The ordinary opening is still failing, so this takes away the only other way to the section.
  mapi::testing::FailNthCall("IOpenSectionHack::OpenSection", 1, MAPI_E_CALL_FAILED);
  EXPECT_FALSE(t.GetPSTpath_Class(store.data(), path));
  const auto failed = TraceBodies();
  EXPECT_EQ(CountOf(failed, "OpenSection failed"), 1u);
  EXPECT_EQ(CountOf(failed, "    OpenProfileSection failed: -2147467259 (0x80004005)"), 1u);
}

TEST_F(TavmapiCoreTest, StoreWalkEndsAtAStoreThatCannotBeOpened) {
  MakeDefaultProfile();
  // Taken before the faults are set, as the text to compare the shortened list with.
  const std::string full = StoreList();
  ASSERT_EQ(std::count(full.begin(), full.end(), ';'), 2);
  // The second store fails to open in both walks: the first entry stays, and the length agrees.
  mapi::testing::FailNthCall("IMAPISession::OpenMsgStore", 2, MAPI_E_CALL_FAILED);
  // Each walk tries two stores: calls 1 and 2 belong to the measuring walk, 3 and 4 to the filling
  // one. Failing only call 2 would make the measured length too short for the text written
  // afterwards.
  mapi::testing::FailNthCall("IMAPISession::OpenMsgStore", 4, MAPI_E_CALL_FAILED);
  CreateTraceFile();
  const std::string partial = StoreList();
  // The + 1 keeps the ';' that closes the first entry.
  EXPECT_EQ(partial, full.substr(0, full.find(';') + 1));
  const auto lines = TraceBodies();
  EXPECT_EQ(CountOf(lines, "OpenMsgStore is KO"), 2u);
  EXPECT_EQ(CountOf(lines, "Error :CdoE_INVALID_PARAMETER-2147467259 (0x80004005)"), 2u);
}

TEST_F(TavmapiCoreTest, ProfileTablesTooBigOrUnreadable) {
  std::string why;
  ASSERT_EQ(CreateProfiles({{"Outlook", {}, true}, {"Work", {}, false}}, &why), S_OK) << why;
  CTAVMAPI t;
  // Too big for 50 rows: the size and the default profile ask again for 200, the list does not.
  mapi::testing::FailNthCall("HrQueryAllRows", 1, MAPI_E_TABLE_TOO_BIG);
  // "Outlook" has 7 characters and "Work" 4; with one more for each name that is 8 + 5 = 13.
  EXPECT_EQ(t.GetMAPIProfilesSize_Class(), 13);
  mapi::testing::FailNthCall("HrQueryAllRows", 1, MAPI_E_TABLE_TOO_BIG);
  // Filled beforehand to show that a failed call leaves the buffer as it was.
  char list[32] = "unchanged";
  EXPECT_EQ(t.RetrieveMAPIProfiles_Class(list), 0);
  EXPECT_STREQ(list, "unchanged");
  mapi::testing::FailNthCall("HrQueryAllRows", 1, MAPI_E_TABLE_TOO_BIG);
  char name[32];
  // The 7 characters of "Outlook" and one more.
  EXPECT_EQ(t.GetDefaultMAPIProfile_Class(name), 8);

  CreateTraceFile();
  mapi::testing::FailNthCall("IProfAdmin::GetProfileTable", 1, MAPI_E_NO_ACCESS);
  // A table that cannot be opened gives size 0; the reason appears only in the trace.
  EXPECT_EQ(t.GetMAPIProfilesSize_Class(), 0);
  const auto lines = TraceBodies();
  EXPECT_EQ(CountOf(lines, "GetProfileTable return hr= -2147024891 (0x80070005)"), 1u);
  EXPECT_EQ(CountOf(lines, "Exiting GetMAPIProfilesSize_Class and return 0 (0x0)"), 1u);
}

TEST_F(TavmapiCoreTest, RefusedChangesGiveFalseWithTheCode) {
  MakeDefaultProfile();
  const std::string list = StoreList();
  std::string root = list.substr(0, 48);
  std::string store = list.substr(48, list.find(';') - 48);
  CTAVMAPI t;
  // Each row names the MAPI method to fail, the trace line that must follow and the call that
  // reaches it. The lambdas capture nothing, which lets them convert to plain function pointers.
  const struct {
    const char* method;
    const char* line;
    bool (*call)(CTAVMAPI&, char*, char*);
  } cases[] = {
      {"IMAPIFolder::SetProps", "Property not added, SetProps return hr:-2147024891 (0x80070005)",
       [](CTAVMAPI& c, char* s, char* e) { return c.WriteIntPropertyToFolder_Class(PR_HOLLIN, 1, s, e); }},
      {"IMAPIFolder::DeleteProps",
       "Property not deleted, DeleteProps return hr:-2147024891 (0x80070005)",
       [](CTAVMAPI& c, char* s, char* e) { return c.DeletePropertyInFolder_Class(PR_HOLLIN, s, e); }},
      {"IMAPIFolder::DeleteProps",
       "Property not removed, DeleteProps return hr:-2147024891 (0x80070005)",
       [](CTAVMAPI& c, char* s, char* e) {
         // Even with null strings and false flags this call gets as far as DeleteProps, where the
         // fault waits.
         return c.WritePropertiesToFolder_Class(s, e, nullptr, nullptr, false, false, false, false,
                                                nullptr, false);
       }},
      {"IMAPIFolder::SetProps", "Property not added, SetProps return ht:-2147024891 (0x80070005)",
       [](CTAVMAPI& c, char* s, char* e) {
         // A writable array, because the parameter is char* and a string literal does not convert
         // to that in C++.
         char value[] = "0A0B";
         return c.WriteMapiPropertyFromFolder_Class(PR_HOLLIN_FOLDERSEID, value, s, e);
       }},
  };
  for (const auto& c : cases) {
    // Adds the expected line to a failure message, which tells which row it came from.
    SCOPED_TRACE(c.line);
    CreateTraceFile();
    mapi::testing::FailNthCall(c.method, 1, MAPI_E_NO_ACCESS);
    EXPECT_FALSE(c.call(t, store.data(), root.data()));
    EXPECT_EQ(CountOf(TraceBodies(), c.line), 1u);
    // Drops a fault that was not reached, so that it cannot hit the next row.
    mapi::testing::ClearFaults();
  }
}

}  // namespace
}  // namespace tavmapi::test
