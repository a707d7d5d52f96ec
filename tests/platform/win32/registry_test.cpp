/*
 * Checks the registry calls against a hive stored in registry.db under the home directory:
 * creating, opening, reading, listing and deleting keys and values, and the exact error codes and
 * sizes they return. Small helpers wrap the raw calls, and UniqueHKey owns the handles so that
 * they close when a scope ends. Tests that point QUARVEL_HOME elsewhere must put it back, because
 * predefined keys resolve against its current value. The later tests add child processes, threads
 * and a separate SQLite connection to check what one user of the database sees of another's work.
 */
#include "platform/win32/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/handle.h"
#include "tests/platform/win32/child_process.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using quarvel::test::ChildProcess;
using quarvel::test::Home;
using win32::UniqueHKey;

// A deep path with spaces in its names, used where a test needs many levels. None of them exists
// in a new hive, so the first create through it has to make them all.
constexpr const char* kProfiles =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. A
// caller that ignores the result closes the handle at once, yet the key stays in the database;
// many tests use that to prepare keys.
UniqueHKey Create(HKEY parent, const char* path, REGSAM sam = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
  UniqueHKey key;
  const LONG rc = RegCreateKeyExA(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, key.put(),
                                  disposition);
  EXPECT_EQ(rc, ERROR_SUCCESS) << path;
  return key;
}

// Returns the code without checking it, unlike Create, so callers can expect failures as well.
LONG OpenKey(HKEY parent, const char* path, UniqueHKey& key, REGSAM sam = KEY_ALL_ACCESS) {
  return RegOpenKeyExA(parent, path, 0, sam, key.put());
}

// The size counts the terminating NUL, as REG_SZ data should: "Outlook" is written as 8 bytes.
LONG SetString(HKEY key, const char* name, const std::string& value) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
}

LONG SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}

// Gives "(none)" for a failed query as well as for a value of another type, so a match with the
// real text proves both success and type. Data over 1024 bytes also ends up as "(none)".
std::string GetString(HKEY key, const char* name) {
  char buffer[1024] = {};
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return "(none)";
  return std::string(buffer);
}

// Collects the names in the order the enumeration returns them, so callers can check sorting as
// well as content.
std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // Set on each pass because the call uses it both ways: the buffer's capacity goes in and the
    // name's length, without the NUL, comes out. A value left from a short name would make the
    // next buffer look too small.
    DWORD size = sizeof name;
    const LONG rc = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
      // Only running out of items is a proper end. Another error also leaves the loop but fails
      // the test, so a shortened list does not pass unnoticed.
      EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
      break;
    }
    EXPECT_EQ(size, std::strlen(name));
    names.emplace_back(name);
  }
  return names;
}

TEST(Registry, DatabaseAndDriveCAreCreatedOnFirstUse) {
  // Checked before the first registry call; a database that was already there would make the later
  // checks worthless.
  EXPECT_FALSE(fs::exists(Home() / "registry.db"));
  Create(HKEY_CURRENT_USER, "Software\\Quarvel");
  EXPECT_TRUE(fs::exists(Home() / "registry.db"));
  EXPECT_TRUE(fs::is_directory(Home() / "drive_c"));
}

TEST(Registry, HomeIsCreatedWhenMissing) {
  const fs::path original = Home();
  // Two levels are missing here, "new" and "home", so creating just the last directory would not
  // be enough.
  const fs::path home = original / "new" / "home";
  setenv("QUARVEL_HOME", home.c_str(), 1);
  Create(HKEY_CURRENT_USER, "Software");
  EXPECT_TRUE(fs::exists(home / "registry.db"));
  EXPECT_TRUE(fs::is_directory(home / "drive_c"));
  // Put back so that later code in this process finds the home it started with.
  setenv("QUARVEL_HOME", original.c_str(), 1);
}

TEST(Registry, CreateMakesEveryMissingLevelAndReportsDisposition) {
  DWORD disposition = 0;
  std::string path = std::string(kProfiles) + "\\QUARVEL_PROFILE_1\\0123456789abcdef0123456789abcdef";
  Create(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The second call has the same arguments, so only the existence of the key can change the
  // disposition.
  Create(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS, &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  UniqueHKey key;
  EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, kProfiles, key, KEY_READ), ERROR_SUCCESS);
  // Enumeration lists direct children only: the 32-character key one level further down must not
  // appear.
  EXPECT_EQ(SubkeyNames(key.get()), std::vector<std::string>{"QUARVEL_PROFILE_1"});
}

TEST(Registry, OpeningAMissingKeyFails) {
  UniqueHKey key;
  EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Missing", key), ERROR_FILE_NOT_FOUND);
  // A failed open leaves the owner empty, so there is no handle to use or close by mistake.
  EXPECT_FALSE(key);
  auto parent = Create(HKEY_CURRENT_USER, "Software");
  // Looks up the same missing name relative to an opened handle, not just from the predefined key.
  EXPECT_EQ(OpenKey(parent.get(), "Missing", key), ERROR_FILE_NOT_FOUND);
  // Empty and null subkeys open the key itself again.
  EXPECT_EQ(OpenKey(parent.get(), "", key), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(parent.get(), nullptr, 0, KEY_READ, key.put()), ERROR_SUCCESS);
}

TEST(Registry, BadSubkeyPaths) {
  UniqueHKey key;
  EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, "\\Software", key), ERROR_BAD_PATHNAME);
  EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\\\Quarvel", key), ERROR_BAD_PATHNAME);
  // One character more than the 255 that Windows allows in a key name. It is reported as a bad
  // parameter and not as a bad path, unlike the stray backslashes above.
  const std::string tooLong(256, 'k');
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, tooLong.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                            nullptr),
            ERROR_INVALID_PARAMETER);
  // A null result pointer is refused even though the path is well formed.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  // A trailing backslash is the key itself.
  Create(HKEY_CURRENT_USER, "Software\\Quarvel");
  EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Quarvel\\", key), ERROR_SUCCESS);
}

TEST(Registry, StringValues) {
  auto key = Create(HKEY_CURRENT_USER, "Software\\Quarvel");
  ASSERT_EQ(SetString(key.get(), "DefaultProfile", "Outlook"), ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  // With a null data pointer the call succeeds and reports only type and size, which lets a caller
  // allocate a buffer before reading.
  ASSERT_EQ(RegQueryValueExA(key.get(), "DefaultProfile", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 8u);  // with the terminating NUL
  EXPECT_EQ(GetString(key.get(), "DefaultProfile"), "Outlook");

  // Data given without its NUL, or with bytes after it, reads back as the text with one NUL.
  ASSERT_EQ(RegSetValueExA(key.get(), "NoNul", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key.get(), "Extra", 0, REG_SZ, reinterpret_cast<const BYTE*>("ab\0cd"), 5),
            ERROR_SUCCESS);
  size = 0;
  RegQueryValueExA(key.get(), "NoNul", nullptr, nullptr, nullptr, &size);
  // Three bytes were given, and the fourth is the NUL that was added.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(GetString(key.get(), "NoNul"), "abc");
  EXPECT_EQ(GetString(key.get(), "Extra"), "ab");

  // Empty text; UTF-8 text.
  ASSERT_EQ(SetString(key.get(), "Empty", ""), ERROR_SUCCESS);
  size = 0;
  RegQueryValueExA(key.get(), "Empty", nullptr, nullptr, nullptr, &size);
  // Empty text still takes one byte for its NUL, which sets it apart from empty binary data with
  // size 0.
  EXPECT_EQ(size, 1u);
  ASSERT_EQ(SetString(key.get(), "Utf8", "Boîte de réception"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(key.get(), "Utf8"), "Boîte de réception");
}

TEST(Registry, ShortBufferGivesMoreDataAndTheSize) {
  auto key = Create(HKEY_CURRENT_USER, "Software\\Quarvel");
  ASSERT_EQ(SetString(key.get(), "Name", "0123456789"), ERROR_SUCCESS);
  // Too small on purpose: the ten digits and their NUL need 11 bytes.
  char buffer[4];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExA(key.get(), "Name", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_MORE_DATA);
  // The size reports what is needed, not what fits, and the type is filled in as well. A caller
  // can therefore retry with a buffer of exactly this size, as the next query does.
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(type, REG_SZ);
  char exact[11];
  size = sizeof exact;
  EXPECT_EQ(RegQueryValueExA(key.get(), "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(exact, "0123456789");
  // A data buffer without a size pointer is refused, since the call could not know how much it may
  // write.
  EXPECT_EQ(RegQueryValueExA(key.get(), "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(exact), nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST(Registry, DwordAndBinaryValues) {
  auto key = Create(HKEY_CURRENT_USER, "Software\\Quarvel");
  // The top bit is set, so a conversion through a signed type on the way to storage and back would
  // show up.
  ASSERT_EQ(SetDword(key.get(), "Count", 0xDEADBEEF), ERROR_SUCCESS);
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExA(key.get(), "Count", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value, 0xDEADBEEFu);
  const BYTE three[] = {1, 2, 3};
  // A REG_DWORD must have exactly four bytes; three are rejected and not padded.
  EXPECT_EQ(RegSetValueExA(key.get(), "Bad", 0, REG_DWORD, three, 3), ERROR_INVALID_PARAMETER);

  // Contains zero bytes, and all 16 must come back: binary data is not cut at a zero as REG_SZ
  // text is.
  const BYTE uid[16] = {0x4E, 0x49, 0x54, 0x41, 0xF9, 0xBF, 0xB8, 0x01, 0x00, 0xAA, 0x00, 0x37, 0xD9, 0x6E, 0x00, 0x00};
  ASSERT_EQ(RegSetValueExA(key.get(), "01020102", 0, REG_BINARY, uid, sizeof uid), ERROR_SUCCESS);
  BYTE out[32] = {};
  size = sizeof out;
  ASSERT_EQ(RegQueryValueExA(key.get(), "01020102", nullptr, &type, out, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(std::memcmp(out, uid, 16), 0);
  // One byte short of the 16 stored, the nearest size that must fail.
  BYTE small[15];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key.get(), "01020102", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 16u);

  ASSERT_EQ(RegSetValueExA(key.get(), "EmptyBinary", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  // Starts at 99 so that the 0 below must have been written by the call.
  size = 99;
  ASSERT_EQ(RegQueryValueExA(key.get(), "EmptyBinary", nullptr, &type, out, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  // A null pointer is accepted with length 0, as just above, but not when it claims four bytes.
  EXPECT_EQ(RegSetValueExA(key.get(), "Null", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);

  // Overwriting may change the type.
  ASSERT_EQ(SetString(key.get(), "Count", "now text"), ERROR_SUCCESS);
  // GetString accepts REG_SZ alone, so this also proves that the old REG_DWORD type was replaced.
  EXPECT_EQ(GetString(key.get(), "Count"), "now text");
}

TEST(Registry, MissingValuesAndTheDefaultValue) {
  auto key = Create(HKEY_CURRENT_USER, "Software\\Quarvel");
  DWORD type = 0;
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key.get(), "001e3001", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueA(key.get(), "001e3001"), ERROR_FILE_NOT_FOUND);
  // A null name and an empty name mean the same default value: it is set through one and read
  // through the other.
  ASSERT_EQ(SetString(key.get(), nullptr, "default"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(key.get(), ""), "default");
  ASSERT_EQ(SetString(key.get(), "001e3001", "x"), ERROR_SUCCESS);
  // Deletes by "001E3001" what was stored as "001e3001", so deletion ignores case as lookup does.
  EXPECT_EQ(RegDeleteValueA(key.get(), "001E3001"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(key.get(), "001e3001", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, EnumerationIsCaseInsensitiveAlphabetical) {
  auto key = Create(HKEY_CURRENT_USER, "Software\\Enum");
  for (const char* name : {"beta", "Alpha", "gamma", "ALPHA2", "Delta"}) Create(key.get(), name);
  // Plain byte order would put "ALPHA2" before "Alpha" and "Delta" before "beta". With case
  // folded, "Alpha" is a prefix of "ALPHA2" and comes first.
  EXPECT_EQ(SubkeyNames(key.get()), (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "Delta", "gamma"}));
  // Too small for "Alpha", which needs six bytes with its NUL.
  char name[3];
  DWORD size = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(key.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  FILETIME written{};
  char big[64];
  size = sizeof big;
  ASSERT_EQ(RegEnumKeyExA(key.get(), 4, big, &size, nullptr, nullptr, nullptr, &written), ERROR_SUCCESS);
  EXPECT_STREQ(big, "gamma");
  // The length leaves out the NUL, unlike the data size of a REG_SZ value, which counts it.
  EXPECT_EQ(size, 5u);
  // FILETIME counts 100-nanosecond steps from 1601, so a present-day time has a nonzero upper
  // half, and zero would mean that no time was filled in.
  EXPECT_NE(written.dwHighDateTime, 0u);

  ASSERT_EQ(SetString(key.get(), "zeta", "z"), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key.get(), "Eta", 7), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key.get(), "ALPHA", "a"), ERROR_SUCCESS);
  std::vector<std::string> names;
  std::vector<DWORD> types;
  // Both sizes are declared inside the loop because each call overwrites them with the actual
  // lengths.
  for (DWORD i = 0;; ++i) {
    char valueName[64];
    DWORD nameSize = sizeof valueName;
    DWORD type = 0;
    BYTE data[64];
    DWORD dataSize = sizeof data;
    const LONG rc = RegEnumValueA(key.get(), i, valueName, &nameSize, nullptr, &type, data, &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(nameSize, std::strlen(valueName));
    names.emplace_back(valueName);
    types.push_back(type);
  }
  // The values were set as zeta, Eta, ALPHA, so this order comes from sorting and not from
  // insertion.
  EXPECT_EQ(names, (std::vector<std::string>{"ALPHA", "Eta", "zeta"}));
  EXPECT_EQ(types, (std::vector<DWORD>{REG_SZ, REG_DWORD, REG_SZ}));
  // Asking only for sizes, and a short data buffer.
  char valueName[64];
  DWORD nameSize = sizeof valueName;
  DWORD dataSize = 0;
  ASSERT_EQ(RegEnumValueA(key.get(), 0, valueName, &nameSize, nullptr, nullptr, nullptr, &dataSize), ERROR_SUCCESS);
  // The first value in order is "ALPHA", whose data "a" takes two bytes with its NUL.
  EXPECT_EQ(dataSize, 2u);
  BYTE one[1];
  dataSize = sizeof one;
  // The previous call left 5 here, the length of "ALPHA", which has no room for the NUL. Without
  // the reset, the name buffer could cause the error instead of the data buffer.
  nameSize = sizeof valueName;
  EXPECT_EQ(RegEnumValueA(key.get(), 0, valueName, &nameSize, nullptr, nullptr, one, &dataSize), ERROR_MORE_DATA);
  EXPECT_EQ(dataSize, 2u);

  DWORD subkeys = 0, values = 0, maxSubkey = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values, &maxName,
                             &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 5u);
  // The longest subkey name is "ALPHA2" with 6 characters, and the longest value name, "ALPHA",
  // has 5. Name lengths leave out the NUL.
  EXPECT_EQ(maxSubkey, 6u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(maxName, 5u);
  // Comes from the REG_DWORD "Eta"; the two strings take 2 bytes each, including the NUL.
  EXPECT_EQ(maxData, 4u);
}

TEST(Registry, NamesAreCaseInsensitiveAndKeepTheirCase) {
  auto created = Create(HKEY_CURRENT_USER, "Software\\Quarvel\\Profiles\\MyProfile");
  ASSERT_EQ(SetString(created.get(), "DefaultProfile", "v"), ERROR_SUCCESS);
  const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"Software\\Quarvel\\Profiles\\MyProfile", "DefaultProfile"},
      {"software\\quarvel\\profiles\\myprofile", "defaultprofile"},
      {"SOFTWARE\\QUARVEL\\PROFILES\\MYPROFILE", "DEFAULTPROFILE"},
      {"SoFtWaRe\\qUaRvEl\\Profiles\\myPROFILE", "dEfAuLtPrOfIlE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    UniqueHKey key;
    ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, c.key, key), ERROR_SUCCESS);
    // Key and value names both differ in case from the stored ones in the later rows, so folding
    // is checked for each kind of name.
    EXPECT_EQ(GetString(key.get(), c.value), "v");
    DWORD disposition = 0;
    // Creating under another spelling must find the existing key. A second key differing only in
    // case would make later lookups ambiguous.
    Create(HKEY_CURRENT_USER, c.key, KEY_READ, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  }
  // Setting a value under another case replaces it and keeps the first name.
  ASSERT_EQ(SetString(created.get(), "DEFAULTPROFILE", "w"), ERROR_SUCCESS);
  char name[64];
  DWORD size = sizeof name;
  ASSERT_EQ(RegEnumValueA(created.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "DefaultProfile");
  // Nothing at index 1 shows that the write under another case did not add a second value.
  EXPECT_EQ(RegEnumValueA(created.get(), 1, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  UniqueHKey profiles;
  ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, "SOFTWARE\\QUARVEL\\PROFILES", profiles), ERROR_SUCCESS);
  // The creates in the loop used other spellings, yet a single key with its first spelling
  // remains.
  EXPECT_EQ(SubkeyNames(profiles.get()), std::vector<std::string>{"MyProfile"});
  // Only ASCII letters fold: other bytes compare exactly.
  Create(HKEY_CURRENT_USER, "Software\\Été");
  UniqueHKey other;
  // Only "Software" changes case here; the accented name has the same bytes as when it was
  // created.
  EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, "software\\Été", other), ERROR_SUCCESS);
  // The "t" would fold, but the two accented letters swap case and their bytes then differ, so the
  // name does not match.
  EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, "software\\éTÉ", other), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, DeleteTreeRemovesEverythingBelow) {
  const std::string profile = std::string(kProfiles) + "\\QUARVEL_PROFILE_42";
  // The third section lies under the second, so the deletion has to go more than one level down.
  for (const char* section : {"\\aaaa", "\\bbbb", "\\bbbb\\deeper"}) {
    auto key = Create(HKEY_CURRENT_USER, (profile + section).c_str());
    ASSERT_EQ(SetString(key.get(), "001e3001", "name"), ERROR_SUCCESS);
  }
  // Sits next to the deleted tree under the same parent, to show that nothing outside the tree is
  // touched.
  auto sibling = Create(HKEY_CURRENT_USER, (std::string(kProfiles) + "\\Outlook").c_str());
  ASSERT_EQ(SetString(sibling.get(), "v", "kept"), ERROR_SUCCESS);

  // Opened before the deletion and kept, to see how a handle behaves once its key has gone.
  UniqueHKey held;
  ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, (profile + "\\bbbb\\deeper").c_str(), held), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, profile.c_str()), ERROR_SUCCESS);
  UniqueHKey gone;
  EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, profile.c_str(), gone), ERROR_FILE_NOT_FOUND);
  // The second deletion reports a missing key instead of succeeding quietly.
  EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, profile.c_str()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetString(sibling.get(), "v"), "kept");
  // A handle to a deleted key says so, even after the same path is created again.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(held.get(), "001e3001", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(SetString(held.get(), "x", "y"), ERROR_KEY_DELETED);
  Create(HKEY_CURRENT_USER, (profile + "\\bbbb\\deeper").c_str());
  // The path exists again, but as a new key: a handle follows the key it was opened on and not the
  // path. Otherwise an old handle could write into an unrelated successor.
  EXPECT_EQ(SetString(held.get(), "x", "y"), ERROR_KEY_DELETED);
  // Closing still works for a deleted key. release() gives up ownership first, so the wrapper does
  // not close the same handle again at the end of the scope.
  EXPECT_EQ(RegCloseKey(held.release()), ERROR_SUCCESS);
}

TEST(Registry, DeleteTreeWithoutSubkeyEmptiesTheKeyAndKeepsIt) {
  auto child = Create(HKEY_CURRENT_USER, "Software\\Emptied\\Child");
  auto emptied = Create(HKEY_CURRENT_USER, "Software\\Emptied");
  ASSERT_EQ(SetString(emptied.get(), "value", "x"), ERROR_SUCCESS);
  // A null subkey means the content of the key itself: its values and everything below go, and the
  // key stays.
  ASSERT_EQ(RegDeleteTreeA(emptied.get(), nullptr), ERROR_SUCCESS);
  UniqueHKey kept;
  ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Emptied", kept), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(kept.get(), "value", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  UniqueHKey gone;
  EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Emptied\\Child", gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SetString(emptied.get(), "again", "y"), ERROR_SUCCESS);  // the handle stays usable
}

TEST(Registry, DeleteKeyOnlyDeletesLeaves) {
  Create(HKEY_CURRENT_USER, "Software\\Parent\\Leaf");
  // A key with children is refused and stays whole, in contrast to RegDeleteTreeA.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Parent"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Parent\\leaf"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Parent\\Leaf"), ERROR_FILE_NOT_FOUND);
  // Succeeds now that its only child has been deleted, although the same call was denied above.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Parent"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);  // not the hive itself
}

TEST(Registry, AccessRightsOfTheHandle) {
  Create(HKEY_CURRENT_USER, "Software\\Rights");
  UniqueHKey reader;
  ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Rights", reader, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(SetString(reader.get(), "v", "x"), ERROR_ACCESS_DENIED);
  // No value "v" exists yet, and still the answer is access denied and not file not found: the
  // handle's rights are checked before the value is looked up.
  EXPECT_EQ(RegDeleteValueA(reader.get(), "v"), ERROR_ACCESS_DENIED);
  UniqueHKey child;
  EXPECT_EQ(RegCreateKeyExA(reader.get(), "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.put(), nullptr),
            ERROR_ACCESS_DENIED);
  UniqueHKey writer;
  // KEY_WRITE does not include the right to query, so this handle can store a value and yet not
  // read it back.
  ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Rights", writer, KEY_WRITE), ERROR_SUCCESS);
  EXPECT_EQ(SetString(writer.get(), "v", "x"), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(writer.get(), "v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  // The reader was opened before the write and sees the new value, so a handle keeps no copy of
  // the key's content.
  EXPECT_EQ(GetString(reader.get(), "v"), "x");
}

TEST(Registry, InvalidHandles) {
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  // Closing a predefined key succeeds without ending it, and HKEY_CURRENT_USER goes on working in
  // the next lines.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  // A raw handle and not UniqueHKey, since the test closes it twice itself and an owner would add
  // another close.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  // A made-up value that no call here has returned, to show that an unknown handle is reported and
  // not followed as a pointer.
  HKEY bogus = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x1234));
  EXPECT_EQ(SetString(bogus, "v", "x"), ERROR_INVALID_HANDLE);
}

TEST(Registry, AHandleStaysInTheHomeItWasOpenedIn) {
  const fs::path original = Home();
  auto first = Create(HKEY_CURRENT_USER, "Software\\Here");
  const fs::path other = original / "other-home";
  setenv("QUARVEL_HOME", other.c_str(), 1);
  // QUARVEL_HOME already names the other home, but the handle still writes into the hive it came
  // from.
  ASSERT_EQ(SetString(first.get(), "v", "first home"), ERROR_SUCCESS);
  UniqueHKey key;
  // The predefined key, in contrast, follows the variable, and this key was never made in the
  // other home.
  EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Here", key), ERROR_FILE_NOT_FOUND);
  setenv("QUARVEL_HOME", original.c_str(), 1);
  // Reading back through a new handle in the original home proves where the write went.
  ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Here", key), ERROR_SUCCESS);
  EXPECT_EQ(GetString(key.get(), "v"), "first home");
}

TEST(Registry, AReplacedDatabaseFileIsOpenedAnew) {
  Create(HKEY_CURRENT_USER, "Software\\Before");
  fs::remove(Home() / "registry.db");
  // SQLite may keep committed changes in the -wal file, with -shm as its shared index, so both go
  // with the main file. fs::remove only returns false when one of them does not exist.
  fs::remove(Home() / "registry.db-wal");
  fs::remove(Home() / "registry.db-shm");
  UniqueHKey key;
  // Must not be answered from a connection to the removed file or from a remembered lookup.
  EXPECT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Before", key), ERROR_FILE_NOT_FOUND);
  Create(HKEY_CURRENT_USER, "Software\\After");
  EXPECT_TRUE(fs::exists(Home() / "registry.db"));
}

TEST(Registry, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kValuesPerWriter = 300;
  Create(HKEY_CURRENT_USER, "Software\\Concurrent");
  // Builds the body of one child. The inner lambda copies the prefix pointer because the parameter
  // is gone by the time the child runs it.
  auto writer = [&](const char* prefix) {
    return [prefix](ChildProcess& self) {
      // Holds each child back until both exist, so that their writes overlap and do not simply
      // follow each other.
      self.WaitForRelease();
      for (int i = 0; i < kValuesPerWriter; ++i) {
        UniqueHKey key;
        // The remainder spreads the values over seven subkeys per writer: number 10 of writer "a"
        // goes to "a3".
        const std::string sub = std::string("Software\\Concurrent\\") + prefix + std::to_string(i % 7);
        if (RegCreateKeyExA(HKEY_CURRENT_USER, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                            nullptr) != ERROR_SUCCESS)
          return 1;
        const std::string name = std::string(prefix) + std::to_string(i);
        // Each step has its own exit code, so a failing Join shows which call went wrong in the
        // child.
        if (SetDword(key.get(), name.c_str(), static_cast<DWORD>(i)) != ERROR_SUCCESS) return 2;
        UniqueHKey shared;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Concurrent", 0, KEY_ALL_ACCESS, shared.put()) != ERROR_SUCCESS)
          return 3;
        // Both writers also add to this one shared key, where a lost update would be most likely
        // to show.
        if (SetString(shared.get(), name.c_str(), name) != ERROR_SUCCESS) return 4;
      }
      return 0;
    };
  };
  ChildProcess a(writer("a"));
  ChildProcess b(writer("b"));
  a.Release();
  b.Release();
  EXPECT_EQ(a.Join(), 0);
  EXPECT_EQ(b.Join(), 0);

  UniqueHKey shared;
  ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Concurrent", shared, KEY_READ), ERROR_SUCCESS);
  DWORD values = 0, subkeys = 0;
  ASSERT_EQ(RegQueryInfoKeyA(shared.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // Each of the 600 writes used its own name, so a smaller count means that some were lost.
  EXPECT_EQ(values, 2u * kValuesPerWriter);
  // Seven subkeys for each of the two prefixes; more would mean that the same key was created
  // twice.
  EXPECT_EQ(subkeys, 14u);
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kValuesPerWriter; ++i) {
      const std::string name = std::string(prefix) + std::to_string(i);
      EXPECT_EQ(GetString(shared.get(), name.c_str()), name);
      UniqueHKey key;
      const std::string sub = std::string("Software\\Concurrent\\") + prefix + std::to_string(i % 7);
      ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, sub.c_str(), key, KEY_READ), ERROR_SUCCESS);
      DWORD value = 0;
      DWORD size = 4;
      ASSERT_EQ(RegQueryValueExA(key.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(i));
    }
  }
}

TEST(Registry, AKeyMadeAgainElsewhereIsFoundAgain) {
  // Another process, or another thread (with a connection of its own), deletes a key this
  // thread has looked up and makes it again: lookups by path find the new key.
  const auto remake = [] {
    // Deletes and remakes the key in one go. The results 1, 2 and 3 name the failing step, and 0
    // is success for both the child process and the thread.
    if (RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Again") != ERROR_SUCCESS) return 1;
    UniqueHKey key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Again\\Inner", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        key.put(), nullptr) != ERROR_SUCCESS)
      return 2;
    return SetString(key.get(), "v", "new") == ERROR_SUCCESS ? 0 : 3;
  };
  // The second round starts with the key left by the first, so Create opens it and "old" replaces
  // "new" before the key is remade again.
  for (const bool inChild : {true, false}) {
    SCOPED_TRACE(inChild ? "another process" : "another thread");
    // The temporary owner lives until the end of the full expression, so its handle is still open
    // while the value is set.
    ASSERT_EQ(SetString(Create(HKEY_CURRENT_USER, "Software\\Again\\Inner").get(), "v", "old"), ERROR_SUCCESS);
    UniqueHKey before;
    ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Again\\Inner", before), ERROR_SUCCESS);
    EXPECT_EQ(GetString(before.get(), "v"), "old");
    if (inChild) {
      ChildProcess child([&](ChildProcess&) { return remake(); });
      ASSERT_EQ(child.Join(), 0);
    } else {
      // Starts at -1, which remake never returns, so a thread that did not run cannot pass for
      // success.
      int result = -1;
      std::thread([&] { result = remake(); }).join();
      ASSERT_EQ(result, 0);
    }
    EXPECT_EQ(GetString(before.get(), "v"), "(none)");  // the old key is gone
    UniqueHKey after;
    ASSERT_EQ(OpenKey(HKEY_CURRENT_USER, "Software\\Again\\Inner", after), ERROR_SUCCESS);
    EXPECT_EQ(GetString(after.get(), "v"), "new");
    std::vector<win32::RegistryValue> values;
    // Checks a second route, reading all values by path, which must not return the old key's data
    // either.
    ASSERT_EQ(win32::RegReadValues(HKEY_CURRENT_USER, "Software\\Again\\Inner", &values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 1u);
    // The data is the raw REG_SZ content, so the terminating NUL counts as a fourth byte.
    EXPECT_EQ(values[0].data, (std::vector<BYTE>{'n', 'e', 'w', 0}));
  }
}

TEST(Registry, ABusyDatabaseIsWaitedFor) {
  auto key = Create(HKEY_CURRENT_USER, "Software\\Busy");
  ASSERT_EQ(SetString(key.get(), "v", "before"), ERROR_SUCCESS);
  const std::string db = (Home() / "registry.db").string();
  ChildProcess holder([&](ChildProcess& self) {
    // Opened inside the child, because an SQLite connection must not be carried across a fork.
    sqlite3* conn = nullptr;
    if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) return 1;
    if (sqlite3_exec(conn, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
    // Signalled once the lock is held. Earlier, the parent could write before the database was
    // busy and the test would measure nothing.
    self.SignalReady();
    usleep(1500 * 1000);
    sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(conn);
    return 0;
  });
  ASSERT_TRUE(holder.WaitReady());
  const auto start = std::chrono::steady_clock::now();
  // Must wait for the lock and then succeed, without passing a busy error on to the caller.
  EXPECT_EQ(SetString(key.get(), "v", "after"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(key.get(), "v"), "after");
  // The lock lasts 1500 ms, but the clock starts only after the ready signal has arrived. Asking
  // for just 500 ms leaves a full second for scheduling delays.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(holder.Join(), 0);
}

TEST(Registry, HundredsOfCallsAreFast) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    UniqueHKey key;
    // The 300 rounds share ten keys, so the first ten create them and the others open them, and
    // each key ends up with 30 values.
    const std::string path = std::string(kProfiles) + "\\Fast\\" + std::to_string(i % 10);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.get(), std::to_string(i).c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = 4;
    ASSERT_EQ(RegQueryValueExA(key.get(), std::to_string(i).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                               &size),
              ERROR_SUCCESS);
  }
  // Three calls per round make 900 in all, so the limit allows about 11 ms per call on average. It
  // catches gross slowness and leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Registry, UniqueHKeyClosesItsKey) {
  // Kept as a raw copy so that the handle can still be named after its owner has gone.
  HKEY raw = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw, nullptr),
            ERROR_SUCCESS);
  { UniqueHKey owner(raw); }
  // An invalid handle here proves that the owner's destructor has already closed it at the end of
  // the inner scope.
  EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
  UniqueHKey predefined(HKEY_CURRENT_USER);  // closing a predefined key does nothing
}

}  // namespace
