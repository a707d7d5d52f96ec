// TAVMAPI loaded with dlopen and called as a C caller would, on a default profile that holds
// real PST stores: enron.pst and a file made by the fixture builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "store_builder.h"
#include "tavmapi_library.h"
#include "tavmapi_test_profile.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace tavmapi::test {
namespace {

// MAPI_E_NO_SUPPORT as the trace writes it: the PST message service cannot change files yet.
constexpr const char* kNoSupportTrace = "-2147221246 (0x80040102)";

// Both halves keep the hex text as the library wrote it, so a test can pass them back as
// identifiers without conversion. The 48 digits of the top folder stand for 24 bytes.
struct StoreEntry {
  std::string root;   // top folder, 48 hex digits
  std::string store;  // store entry identifier
};

// Splits the store list "<root><store>;..." into its entries.
std::vector<StoreEntry> ParseStoreList(const std::string& text) {
  // An entry counts only when a ';' closes it; text after the last ';' is dropped, and an empty
  // list gives an empty vector.
  std::vector<StoreEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(';', start);
    if (end == std::string::npos) break;
    const std::string entry = text.substr(start, end - start);
    // The list has no separator between the two halves, so the fixed length of the first does the
    // split: of 148 digits, 48 become the root and 100 the store. An entry with nothing after its
    // root is left out, which the tests then notice as a wrong store count.
    if (entry.size() > 48) entries.push_back({entry.substr(0, 48), entry.substr(48)});
    start = end + 1;
  }
  return entries;
}

// Compares whole lines, not parts of them, so leading spaces in a trace body matter.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each test works on its own copy of the PST in a fresh folder. A test first makes a profile, then
// calls the library, which logs on when a call needs a session; tests that look at the trace empty
// that file just before the calls they check.
class TavmapiLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    _lib = TavmapiLibrary::Get(&why);
    // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
    // TearDown checks the pointer.
    ASSERT_NE(_lib, nullptr) << why;
    _dir = quarvel::test::MakeTempDir("tavmapi-");
    _enron = quarvel::test::CopyInto(quarvel::test::EnronPst(), _dir, "enron.pst");
  }
  void TearDown() override {
    // The session goes before the files do: it holds the stores in the folder open, and the next
    // test needs a logon to its own profile.
    if (_lib != nullptr) _lib->CloseMAPISession();
    std::error_code ignored;
    // The overload with an error code does not throw for a file that cannot be removed, so a
    // failed cleanup does not fail the test.
    std::filesystem::remove_all(_dir, ignored);
  }

  // A file of the fixture builder: "Projects" (with "2007" under it) and "Mail" with messages.
  // Empty when the builder cannot write files yet.
  std::filesystem::path BuildStore() {
    quarvel::test::StoreBuilder builder(quarvel::test::PstFormat::kUnicode);
    const auto message = [](const char* subject) {
      quarvel::test::MessageSpec spec;
      spec.subject = subject;
      spec.body = "Text";
      return spec;
    };
    quarvel::test::FolderSpec old;
    old.name = "2007";
    old.messages.push_back(message("Old"));
    quarvel::test::FolderSpec projects;
    projects.name = "Projects";
    projects.messages.push_back(message("Plan"));
    // push_back copies the specification, so "2007" must have its message by now; a later change
    // to it would not reach "Projects".
    projects.subfolders.push_back(old);
    quarvel::test::FolderSpec mail;
    mail.name = "Mail";
    mail.messages.push_back(message("Hello"));
    builder.Add(projects).Add(mail);
    const auto path = _dir / "built.pst";
    std::string why;
    // The reason is kept in the fixture because the empty path cannot carry it. Callers test the
    // path and then either skip with that reason or go on with another file.
    if (FAILED(builder.Build(path, &why))) {
      _builderWhy = why;
      return {};
    }
    return path;
  }

  // The default profile "Outlook" with the given files.
  void MakeDefaultProfile(const std::vector<std::filesystem::path>& files) {
    std::string why;
    // The library logs on to the default profile, hence the true flag. A failed assert ends just
    // this helper, so the calling test goes on to its own checks of the store list.
    ASSERT_EQ(CreateProfiles({{"Outlook", files, true}}, &why), S_OK) << why;
  }

  std::vector<StoreEntry> Stores() {
    const int length = _lib->GetLengthEntryPropertiesID();
    // The reported length leaves out the closing null, hence the extra character. The zero fill
    // keeps the text terminated even when the call writes nothing.
    std::vector<char> text(static_cast<std::size_t>(length) + 1, '\0');
    EXPECT_TRUE(_lib->GetMsgStoresTable(text.data()));
    EXPECT_EQ(std::strlen(text.data()), static_cast<std::size_t>(length));
    return ParseStoreList(text.data());
  }

  // The parameter is a copy because the exports take non-const char pointers.
  std::string PstPath(std::string store) {
    const int length = _lib->GetLengthPSTpath(store.data());
    // Unlike the zero fill in Stores, the 'x' fill means that the null at the end of the path has
    // to come from GetPSTpath itself.
    std::vector<char> path(static_cast<std::size_t>(length) + 1, 'x');
    if (!_lib->GetPSTpath(store.data(), path.data())) return "<none>";
    EXPECT_EQ(std::strlen(path.data()), static_cast<std::size_t>(length));
    return path.data();
  }

  // The flags stay text, as the library hands them out, so that "0", an empty text and a buffer
  // that was not written can be told apart.
  struct Marks {
    int result;
    std::string hollin, exclude, addInfo, lastDate, folderSize, includeSub, pstFile, noBackup;
  };
  Marks ReadMarks(std::string store, std::string folder) {
    // Each flag buffer holds one digit and the null. The "?" and "unchanged" fills would survive
    // in the result if the call skipped a buffer.
    char h[2] = "?", e[2] = "?", a[2] = "?", i[2] = "?", n[2] = "?";
    char last[64] = "unchanged", size[64] = "unchanged", pst[260] = "unchanged";
    const int result = _lib->ReadPropertiesFromFolder(store.data(), folder.data(), h, e, a, last,
                                                      size, i, pst, n);
    // The values are matched to the fields of Marks by position, so this order and the declaration
    // must change together.
    return {result, h, e, a, last, size, i, pst, n};
  }

  // Skips the test when the provider refuses changes of folders.
  bool WritingMissing() {
    // Searches the whole trace, so a test empties the file before its first write; an older
    // refusal would otherwise count as a new one. With no trace file the text is empty and the
    // answer is false, so the test fails instead of being skipped.
    return TraceText().find(kNoSupportTrace) != std::string::npos;
  }

  const TavmapiLibrary* _lib = nullptr;
  std::filesystem::path _dir;
  std::filesystem::path _enron;
  std::string _builderWhy;
};

TEST_F(TavmapiLibraryTest, ListsPstStoresWithTopFoldersAndPaths) {
  auto built = BuildStore();
  std::vector<std::filesystem::path> files{_enron};
  if (!built.empty()) files.push_back(built);
  // Without the builder, a copy of the mail client's empty file stands in as the second store.
  if (built.empty()) files.push_back(quarvel::test::CopyInto(quarvel::test::SharedFixture("Empty.pst"), _dir, "empty.pst"));
  MakeDefaultProfile(files);

  const auto stores = Stores();
  // There are two files on either path above, so this check also guards the use of stores[0] and
  // stores[1] below.
  ASSERT_EQ(stores.size(), files.size());
  for (std::size_t i = 0; i < stores.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    EXPECT_EQ(stores[i].root.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(stores[i].store.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    std::string store = stores[i].store;
    EXPECT_TRUE(_lib->IsMSPST(store.data()));
    std::string lower = store;
    // The identifier is matched as text, case included, so its lower-case form is not found. This
    // needs at least one letter among its digits. The unsigned char parameter keeps tolower within
    // its defined range.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_FALSE(_lib->IsMSPST(lower.data()));
    // Comparing by index also checks that the list keeps the order in which the files were added
    // to the profile.
    EXPECT_EQ(PstPath(store), WindowsPath(files[i]));
  }
  EXPECT_NE(stores[0].store, stores[1].store);

  // A store that is in no service of the profile has no path.
  std::string unknown = stores[0].store;
  // Changing just the last digit keeps the length and valid hex, so the only reason to refuse it
  // is that no service has this store: a final 0 becomes 1, and any other digit becomes 0.
  unknown.back() = unknown.back() == '0' ? '1' : '0';
  EXPECT_EQ(_lib->GetLengthPSTpath(unknown.data()), 0);
  // A failed call must leave the caller's buffer as it was, which this text makes visible.
  char path[8] = "same";
  EXPECT_FALSE(_lib->GetPSTpath(unknown.data(), path));
  EXPECT_STREQ(path, "same");
  EXPECT_FALSE(_lib->IsMSPST(unknown.data()));
  if (built.empty()) RecordProperty("second_store", "Empty.pst copy: " + _builderWhy);
}

TEST_F(TavmapiLibraryTest, ReadsTopFolderOfEnron) {
  MakeDefaultProfile({_enron});
  const auto stores = Stores();
  ASSERT_EQ(stores.size(), 1u);
  std::string store = stores[0].store;
  std::string root = stores[0].root;

  // The top folder's name, through the length query first.
  const int length = _lib->ReadPropertyFromFolderAsString(PR_DISPLAY_NAME_A, store.data(), root.data(), nullptr);
  ASSERT_GT(length, 0);
  // Length and read calls must agree, and neither counts the null; the 'x' fill makes the read
  // call responsible for writing it.
  std::vector<char> name(static_cast<std::size_t>(length) + 1, 'x');
  EXPECT_EQ(_lib->ReadPropertyFromFolderAsString(PR_DISPLAY_NAME_A, store.data(), root.data(), name.data()), length);
  EXPECT_EQ(std::strlen(name.data()), static_cast<std::size_t>(length));

  // Never marked: every flag reads "0", the engine's texts "0", no target file.
  const Marks marks = ReadMarks(store, root);
  // The result is 0 for an unmarked folder, yet the buffers are still filled: lastDate becomes "0"
  // and does not stay "unchanged".
  EXPECT_EQ(marks.result, 0);
  for (const auto& flag : {marks.hollin, marks.exclude, marks.addInfo, marks.lastDate,
                           marks.folderSize, marks.includeSub, marks.noBackup}) {
    EXPECT_EQ(flag, "0");
  }
  // An absent target file empties the buffer, unlike the two engine texts, which fall back to "0".
  EXPECT_EQ(marks.pstFile, "");
  EXPECT_FALSE(_lib->IsPropertyInFolder(PR_PSTPLUGIN, store.data(), root.data()));
  EXPECT_EQ(_lib->ReadPropertyFromFolderAsInt(PR_HOLLIN, store.data(), root.data()), 0);
  EXPECT_EQ(_lib->GetLengthFolderEID(PR_HOLLIN_FOLDERSEID, store.data(), root.data()), 0);
  // For an absent binary property the length is 0, the read returns false and the buffer keeps its
  // old text.
  char ids[4] = "old";
  EXPECT_FALSE(_lib->ReadMapiPropertyFromFolder(PR_HOLLIN_FOLDERSEID, store.data(), root.data(), ids));
  EXPECT_STREQ(ids, "old");
  // A binary property the store does have: the top folder's own entry identifier.
  EXPECT_EQ(_lib->GetLengthFolderEID(PR_ENTRYID, store.data(), root.data()), 48);
  // 24 bytes give 48 hex digits, plus the null.
  char entry[49];
  EXPECT_TRUE(_lib->ReadMapiPropertyFromFolder(PR_ENTRYID, store.data(), root.data(), entry));
  EXPECT_EQ(std::string(entry), root);
}

TEST_F(TavmapiLibraryTest, MissingOrBadIdentifiersFailWithoutOrBeforeTheFolder) {
  MakeDefaultProfile({_enron});
  // Emptied after the profile is made, so the counts below cover just the calls that follow.
  CreateTraceFile();
  char empty[1] = "";
  // This text passes the check for missing parameters, so in each call the empty or null argument
  // is the one that causes the refusal.
  char some[] = "00";
  // An empty identifier: no session is even opened.
  EXPECT_FALSE(_lib->WriteIntPropertyToFolder(PR_HOLLIN, 1, empty, some));
  EXPECT_FALSE(_lib->WriteStringPropertyToFolder(PR_HOLLIN_PSTFILE, some, some, empty));
  EXPECT_FALSE(_lib->WriteStringPropertyToFolder(PR_HOLLIN_PSTFILE, empty, some, some));
  EXPECT_FALSE(_lib->WriteMapiPropertyFromFolder(PR_HOLLIN_FOLDERSEID, nullptr, some, some));
  EXPECT_FALSE(_lib->DeletePropertyInFolder(PR_HOLLIN, empty, some));
  EXPECT_FALSE(_lib->WritePropertiesToFolder(empty, some, some, some, true, false, false, false, some, false));
  EXPECT_EQ(_lib->ReadPropertyFromFolderAsInt(PR_HOLLIN, nullptr, some), 0);
  EXPECT_EQ(_lib->ReadPropertyFromFolderAsString(PR_HOLLIN_PSTFILE, empty, some, nullptr), 0);
  EXPECT_FALSE(_lib->IsPropertyInFolder(PR_HOLLIN, some, nullptr));
  EXPECT_EQ(_lib->GetLengthFolderEID(PR_HOLLIN_FOLDERSEID, empty, some), 0);
  EXPECT_FALSE(_lib->ReadMapiPropertyFromFolder(PR_HOLLIN_FOLDERSEID, empty, some, some));
  const auto checked = TraceBodies();
  // One line for each of the eleven calls above; a call added there raises this number.
  EXPECT_EQ(std::count(checked.begin(), checked.end(), "Parameter are not fine initialized"), 11);
  // Proves the order inside the library: parameters are checked before a session is asked for.
  EXPECT_FALSE(Contains(checked, "Entering GetMAPISession"));
  // An early refusal still writes the exit line of the function.
  EXPECT_TRUE(Contains(checked, "Exiting IsPropertyInFolder_Class"));
  EXPECT_TRUE(Contains(checked, "Exiting GetLengthFolderEID_Class"));

  // Identifiers that name nothing: the folder cannot be opened.
  const auto stores = Stores();
  ASSERT_EQ(stores.size(), 1u);
  std::string store = stores[0].store;
  std::string root = stores[0].root;
  std::string badHex = "XYZ";
  std::string unknownFolder = root;
  // Only the last 4 of the 24 bytes change, so the identifier keeps its length and its leading
  // part but names a folder that the file does not have.
  unknownFolder.replace(unknownFolder.size() - 8, 8, "FFFFFF7F");
  // Emptied again, since Stores has written to the trace and the first half has left its own lines
  // there.
  CreateTraceFile();
  EXPECT_FALSE(_lib->IsPropertyInFolder(PR_HOLLIN, badHex.data(), root.data()));
  EXPECT_FALSE(_lib->IsPropertyInFolder(PR_HOLLIN, store.data(), badHex.data()));
  EXPECT_FALSE(_lib->IsPropertyInFolder(PR_HOLLIN, store.data(), unknownFolder.data()));
  EXPECT_EQ(_lib->ReadPropertyFromFolderAsInt(PR_HOLLIN, store.data(), unknownFolder.data()), 0);
  const auto opened = TraceBodies();
  // Four calls failed, but each of these texts is expected three times, so a failing call does not
  // have to write both. The exit line checked last belongs to the integer read.
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "ERROR - Can not open the folder"), 3);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "Exit and return false"), 3);
  EXPECT_TRUE(Contains(opened, "Exiting ReadPropertyFromFolderAsInt_Class"));
}

// The steps build on each other: each one relies on the marks the previous one left on "Projects"
// and on the top folder, so they cannot be reordered freely.
TEST_F(TavmapiLibraryTest, MarksFoldersReadsThemBackAndUnmarks) {
  auto built = BuildStore();
  if (built.empty()) {
    GTEST_SKIP() << "needs the PST message service's folder writing (IMAPIFolder::CreateFolder, "
                    "SetProps, SaveChanges) for the fixture builder: " << _builderWhy;
  }
  // Read before the library logs on. ChildFolders works in a profile of its own and removes it, so
  // the default profile made below is not affected.
  const auto children = ChildFolders(built);
  const auto projects = std::find_if(children.begin(), children.end(), [](const auto& c) { return c.first == "Projects"; });
  ASSERT_NE(projects, children.end());
  MakeDefaultProfile({_enron, built});
  const auto stores = Stores();
  ASSERT_EQ(stores.size(), 2u);
  // The built file was added second, and the store list follows that order.
  std::string store = stores[1].store;
  std::string root = stores[1].root;
  std::string folder = projects->second;
  std::string archive = "Archive.pst";
  CreateTraceFile();

  // Without root identifiers the store's top folder is left alone.
  const auto mail = std::find_if(children.begin(), children.end(), [](const auto& c) { return c.first == "Mail"; });
  ASSERT_NE(mail, children.end());
  std::string mailFolder = mail->second;
  std::string empty;
  // The first pair of identifiers names the folder to mark and the second pair names the top
  // folder. Empty texts stand for "no top folder" here; the null pointers used further down mean
  // the same.
  const bool mailMarked = _lib->WritePropertiesToFolder(store.data(), mailFolder.data(), empty.data(), empty.data(),
                                                        true, false, false, false, empty.data(), false);
  if (!mailMarked && WritingMissing()) {
    GTEST_SKIP() << "needs IMAPIFolder::SetProps and SaveChanges of the PST message service, "
                    "which still answers MAPI_E_NO_SUPPORT";
  }
  ASSERT_TRUE(mailMarked);
  EXPECT_TRUE(_lib->IsPropertyInFolder(PR_HOLLIN, store.data(), mailFolder.data()));
  // Has to come before the next write, which does mark the top folder.
  EXPECT_FALSE(_lib->IsPropertyInFolder(PR_PSTPLUGIN, store.data(), root.data()));

  const bool marked = _lib->WritePropertiesToFolder(store.data(), folder.data(), store.data(), root.data(),
                                                    true, true, false, true, archive.data(), false);
  if (!marked && WritingMissing()) {
    GTEST_SKIP() << "needs IMAPIFolder::SetProps and SaveChanges of the PST message service, "
                    "which still answers MAPI_E_NO_SUPPORT";
  }
  ASSERT_TRUE(marked);
  Marks m = ReadMarks(store, folder);
  EXPECT_EQ(m.result, 1);
  // Traces the arguments above: marked 1, exclude 1, addInfo 0, then "0" for each of the two
  // engine texts not yet written, includeSub 1, noBackup 0.
  EXPECT_EQ(m.hollin + m.exclude + m.addInfo + m.lastDate + m.folderSize + m.includeSub + m.noBackup,
            "1100010");
  EXPECT_EQ(m.pstFile, "Archive.pst");
  EXPECT_TRUE(_lib->IsPropertyInFolder(PR_PSTPLUGIN, store.data(), root.data()));
  EXPECT_TRUE(_lib->IsPropertyInFolder(PR_HOLLIN_INCLUDESUB, store.data(), folder.data()));

  // The engine's last-backup texts, then skipping the folder keeps its target file.
  std::string date = "2007/3/5/9/7";
  ASSERT_TRUE(_lib->WriteStringPropertyToFolder(PR_HOLLIN_LASTDATE, date.data(), store.data(), folder.data()));
  // "2007/3/5/9/7" has 12 characters; the null is not counted, so the buffer below has 13.
  EXPECT_EQ(_lib->ReadPropertyFromFolderAsString(PR_HOLLIN_LASTDATE, store.data(), folder.data(), nullptr), 12);
  char text[13];
  EXPECT_EQ(_lib->ReadPropertyFromFolderAsString(PR_HOLLIN_LASTDATE, store.data(), folder.data(), text), 12);
  EXPECT_STREQ(text, "2007/3/5/9/7");
  ASSERT_TRUE(_lib->WritePropertiesToFolder(store.data(), folder.data(), nullptr, nullptr, true, false,
                                            false, false, archive.data(), true));
  m = ReadMarks(store, folder);
  EXPECT_EQ(m.result, 1);
  EXPECT_EQ(m.noBackup, "1");
  EXPECT_EQ(m.pstFile, "Archive.pst");
  // Marking the folder again does not touch the engine's date.
  EXPECT_EQ(m.lastDate, "2007/3/5/9/7");

  // A flag of 2 is not set for the readers.
  ASSERT_TRUE(_lib->WriteIntPropertyToFolder(PR_HOLLIN, 2, store.data(), folder.data()));
  EXPECT_EQ(_lib->ReadPropertyFromFolderAsInt(PR_HOLLIN, store.data(), folder.data()), 2);
  EXPECT_FALSE(_lib->IsPropertyInFolder(PR_HOLLIN, store.data(), folder.data()));
  EXPECT_TRUE(Contains(TraceBodies(), "Value is not 1"));
  EXPECT_EQ(ReadMarks(store, folder).hollin, "0");

  // Unmarking removes the six settings and leaves the engine's texts.
  ASSERT_TRUE(_lib->WritePropertiesToFolder(store.data(), folder.data(), nullptr, nullptr, false, true,
                                            true, true, archive.data(), true));
  m = ReadMarks(store, folder);
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.hollin + m.exclude + m.addInfo + m.includeSub + m.noBackup, "00000");
  EXPECT_EQ(m.pstFile, "");
  EXPECT_EQ(m.lastDate, "2007/3/5/9/7");
  EXPECT_TRUE(_lib->DeletePropertyInFolder(PR_HOLLIN_LASTDATE, store.data(), folder.data()));
  EXPECT_EQ(_lib->ReadPropertyFromFolderAsString(PR_HOLLIN_LASTDATE, store.data(), folder.data(), nullptr), 0);
  // Unmarking a folder leaves the mark on the top folder in place.
  EXPECT_TRUE(_lib->IsPropertyInFolder(PR_PSTPLUGIN, store.data(), root.data()));

  // Root identifiers that cannot be opened do not stop the folder's own marks.
  std::string badRoot = "0011";
  EXPECT_TRUE(_lib->WritePropertiesToFolder(store.data(), folder.data(), store.data(), badRoot.data(),
                                            true, false, false, false, archive.data(), false));
  EXPECT_EQ(ReadMarks(store, folder).hollin, "1");

  // The folder list of the top folder, as binary hex: two folders and 2 stray bytes.
  std::string list = folder + root + "ABCD";
  ASSERT_TRUE(_lib->WriteMapiPropertyFromFolder(PR_HOLLIN_FOLDERSEID, list.data(), store.data(), root.data()));
  // 48 + 48 + 4 digits make 100, which is 50 bytes. The value need not be a whole number of
  // identifiers.
  EXPECT_EQ(_lib->GetLengthFolderEID(PR_HOLLIN_FOLDERSEID, store.data(), root.data()), 100);
  std::vector<char> read(101);
  EXPECT_TRUE(_lib->ReadMapiPropertyFromFolder(PR_HOLLIN_FOLDERSEID, store.data(), root.data(), read.data()));
  EXPECT_EQ(std::string(read.data()), list);
  std::string twoBytes = "0A0B";
  ASSERT_TRUE(_lib->WriteMapiPropertyFromFolder(PR_HOLLIN_FOLDERSEID, twoBytes.data(), store.data(), root.data()));
  // The shorter value replaces the whole list: 4 digits are left, not 100 with a new start.
  EXPECT_EQ(_lib->GetLengthFolderEID(PR_HOLLIN_FOLDERSEID, store.data(), root.data()), 4);

  // The marks are in the file: another reader sees them once the library lets go of it.
  _lib->CloseMAPISession();
  bool found = false;
  EXPECT_EQ(ReadFolderProperty(built, folder, PR_HOLLIN, &found), "1");
  EXPECT_TRUE(found);
  EXPECT_EQ(ReadFolderProperty(built, root, PR_HOLLIN_FOLDERSEID, &found), "0A0B");
  EXPECT_EQ(ReadFolderProperty(built, root, PR_PSTPLUGIN, &found), "1");

  // Removing the list with an empty value.
  std::string none;
  // The session was closed above, so this call must log on again by itself. An empty value removes
  // the property, whereas a null pointer is refused as a missing parameter.
  EXPECT_TRUE(_lib->WriteMapiPropertyFromFolder(PR_HOLLIN_FOLDERSEID, none.data(), store.data(), root.data()));
  EXPECT_EQ(_lib->GetLengthFolderEID(PR_HOLLIN_FOLDERSEID, store.data(), root.data()), 0);
}

TEST_F(TavmapiLibraryTest, MarksEnronTopFolder) {
  MakeDefaultProfile({_enron});
  const auto stores = Stores();
  ASSERT_EQ(stores.size(), 1u);
  std::string store = stores[0].store;
  std::string root = stores[0].root;
  std::string none;
  CreateTraceFile();
  // The top folder is given twice, as the folder to mark and as the root, so it has to carry both
  // the folder's marks and PR_PSTPLUGIN.
  const bool marked = _lib->WritePropertiesToFolder(store.data(), root.data(), store.data(), root.data(),
                                                    true, false, true, false, none.data(), false);
  if (!marked && WritingMissing()) {
    GTEST_SKIP() << "needs IMAPIFolder::SetProps and SaveChanges of the PST message service, "
                    "which still answers MAPI_E_NO_SUPPORT";
  }
  ASSERT_TRUE(marked);
  const Marks m = ReadMarks(store, root);
  // From the arguments: marked 1, exclude 0, addInfo 1, includeSub 0, noBackup 0.
  EXPECT_EQ(m.hollin + m.exclude + m.addInfo + m.includeSub + m.noBackup, "10100");
  EXPECT_TRUE(_lib->IsPropertyInFolder(PR_PSTPLUGIN, store.data(), root.data()));
  _lib->CloseMAPISession();
  bool found = false;
  EXPECT_EQ(ReadFolderProperty(_enron, root, PR_HOLLIN_ADDINFO, &found), "1");
  // An independent reader still reads the changed file.
  if (std::system("command -v pffinfo > /dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("pffinfo '" + _enron.string() + "' > /dev/null 2>&1").c_str()), 0);
  }
}

TEST_F(TavmapiLibraryTest, OnlyTheExportsAreVisible) {
  // The static MAPI and Win32 layers and the class behind the exports (C++ names).
  for (const char* hidden : {"_Z14MAPIInitializePv", "_Z10HexFromBinPhiPc",
                             "_Z11CreateFileAPKcjjP19SECURITY_ATTRIBUTESjjPv",
                             "_ZN10NS_TAVMAPI9lpSessionE"}) {
    // Looks through the library's own handle, because this test program has a MAPI layer too and a
    // search of the whole process could find that one. The names are mangled since dlsym knows no
    // C++ names.
    EXPECT_EQ(dlsym(_lib->handle, hidden), nullptr) << hidden;
  }
}

TEST_F(TavmapiLibraryTest, ProfileListLeavesOutTemporaryProfiles) {
  std::string why;
  ASSERT_EQ(CreateProfiles({{"Outlook", {}, false}, {"Work", {}, false},
                            {"QUARVEL_PROFILE_633012345678901234", {}, false}}, &why), S_OK) << why;
  // "Outlook" with its null takes 8 characters and "Work" with its null 5, which makes 13; the
  // temporary profile adds nothing.
  EXPECT_EQ(_lib->GetMAPIProfilesSize(), 13);
  char list[32];
  std::memset(list, 'x', sizeof list);
  EXPECT_EQ(_lib->RetrieveMAPIProfiles(list), 13);
  // Built with an explicit length, because the list contains nulls and a plain C string would end
  // after "Outlook".
  EXPECT_EQ(std::string(list, 13), std::string("Outlook\0Work\0", 13));
  // No second null closes the list, so a caller has to go by the returned size.
  EXPECT_EQ(list[13], 'x');

  // No default profile yet.
  char name[64] = "unchanged";
  EXPECT_EQ(_lib->GetDefaultMAPIProfile(name), 0);
  EXPECT_STREQ(name, "unchanged");
  // Makes a profile that is called "Default" and is the default at first; once "Outlook" takes
  // over, the answer must follow the setting and not the name.
  ASSERT_EQ(CreateProfiles({{"Default", {}, true}}, &why), S_OK) << why;
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  {
    // The inner block releases the admin object before MAPI is shut down.
    mapi::ComPtr<IProfAdmin> admin;
    ASSERT_EQ(MAPIAdminProfiles(0, admin.Out()), S_OK);
    ASSERT_EQ(admin->SetDefaultProfile("Outlook", 0), S_OK);
  }
  MAPIUninitialize();
  // Here the null is counted: 7 letters and 1.
  EXPECT_EQ(_lib->GetDefaultMAPIProfile(name), 8);
  EXPECT_STREQ(name, "Outlook");
}

TEST_F(TavmapiLibraryTest, NoSessionWithoutDefaultProfile) {
  std::string why;
  // The profile exists and has a store, but it is not the default, so the logon finds nothing to
  // use.
  ASSERT_EQ(CreateProfiles({{"Other", {_enron}, false}}, &why), S_OK) << why;
  CreateTraceFile();
  EXPECT_EQ(_lib->GetLengthEntryPropertiesID(), 0);
  char text[4] = "";
  EXPECT_FALSE(_lib->GetMsgStoresTable(text));
  std::string some = "00";
  // "00" passes the parameter check, so this call gets as far as the missing session, which the
  // last trace check confirms.
  EXPECT_FALSE(_lib->IsPropertyInFolder(PR_HOLLIN, some.data(), some.data()));
  const auto lines = TraceBodies();
  EXPECT_TRUE(Contains(lines, "    MAPILogon failed to retrieve current openned session"));
  EXPECT_TRUE(Contains(lines, "lpSession is NULL"));
}

}  // namespace
}  // namespace tavmapi::test
