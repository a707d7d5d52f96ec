/*
 * Checks the translation between Windows path text and host paths in both directions, and the
 * drive and share mappings it depends on. Z: stands for the host root and C: for drive_c under the
 * home directory, while other drives and UNC shares are looked up in mappings kept in the
 * registry. The PathMapping fixture sets up one drive and one share before each of its tests.
 * Tests of arguments, of host-to-Windows conversion and of an untouched home use plain TEST and
 * start without those mappings.
 */
#include "platform/win32/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/win32/registry.h"
#include "tests/support/temp_home.h"

namespace {

using quarvel::test::Home;

// One row of the table: the Windows text to map and the result in a short form that Expand
// completes at run time, since the home directory is not known when the table is written.
struct MappingCase {
  const char* text;
  // Expected host path: "/..." as is, "@c/..." under drive_c, "@d/..." under D:'s directory,
  // "@unc/..." under \\server\share's directory; null: maps nowhere.
  const char* expected;
};

// Turns the short form into a full host path. The marker is replaced and the rest is kept, so
// "@d/Save/x.pst" becomes the home path followed by "/d-drive/Save/x.pst". Text without a marker,
// such as "/etc", comes back unchanged.
std::string Expand(const std::string& expected) {
  const std::string home = Home().string();
  auto replace = [&](const std::string& prefix, const std::string& dir) -> std::optional<std::string> {
    if (expected.rfind(prefix, 0) == 0) return dir + expected.substr(prefix.size());
    return std::nullopt;
  };
  if (auto s = replace("@c", home + "/drive_c")) return *s;
  if (auto s = replace("@d", home + "/d-drive")) return *s;
  if (auto s = replace("@unc", home + "/unc")) return *s;
  return expected;
}

class PathMapping : public testing::Test {
 protected:
  void SetUp() override {
    // The directories are never created here: a mapping needs an absolute path, not an existing
    // directory. ASSERT stops the test early, as the expected paths mean nothing without both
    // mappings.
    ASSERT_EQ(win32::SetDriveMapping("D:", (Home() / "d-drive").string()), ERROR_SUCCESS);
    ASSERT_EQ(win32::SetDriveMapping("\\\\server\\share", (Home() / "unc").string()), ERROR_SUCCESS);
  }
};

TEST_F(PathMapping, TableOfCases) {
  // The ".." rows fix a rule: climbing stops at the root of the drive or share. "C:\a\..\..\..\x"
  // drops "a", ignores the two further steps and ends at drive_c/x, so no such text leaves the
  // mapped directory. A trailing backslash survives as a slash after a directory name, but "C:\"
  // itself gives drive_c without one.
  const MappingCase cases[] = {
      // Z: is the host root.
      {"Z:\\home\\me\\a.pst", "/home/me/a.pst"},
      {"z:\\home\\me\\a.pst", "/home/me/a.pst"},
      {"Z:/home/me/a.pst", "/home/me/a.pst"},
      {"Z:\\", "/"},
      {"Z:", "/"},
      {"Z:\\..\\..\\etc", "/etc"},
      {"Z:\\a\\\\b\\.\\c", "/a/b/c"},
      {"Z:\\Mixed\\Case.PST", "/Mixed/Case.PST"},
      // C: is $QUARVEL_HOME/drive_c.
      {"C:\\TAVMAPI.txt", "@c/TAVMAPI.txt"},
      {"c:\\asyncTraces.txt", "@c/asyncTraces.txt"},
      {"C:\\", "@c"},
      {"C:", "@c"},
      {"C:\\dir\\", "@c/dir/"},
      {"C:\\a\\..\\b", "@c/b"},
      {"C:\\..\\..\\etc\\passwd", "@c/etc/passwd"},
      {"C:..\\..\\etc", "@c/etc"},
      {"C:\\a\\..\\..\\..\\x", "@c/x"},
      {"C:Mail\\a.pst", "@c/Mail/a.pst"},
      // Other drives from the registry.
      {"D:\\Save\\x.pst", "@d/Save/x.pst"},
      {"d:\\Save", "@d/Save"},
      {"D:\\..\\..\\outside", "@d/outside"},
      {"Q:\\x", nullptr},
      {"q:\\x", nullptr},
      // UNC roots from the registry, server and share case-insensitive.
      {"\\\\server\\share\\dir\\f.pst", "@unc/dir/f.pst"},
      {"\\\\SERVER\\Share\\f.pst", "@unc/f.pst"},
      {"//server/share/f.pst", "@unc/f.pst"},
      {"\\\\server\\share", "@unc"},
      {"\\\\server\\share\\..\\..\\x", "@unc/x"},
      {"\\\\server\\other\\f.pst", nullptr},
      {"\\\\elsewhere\\share\\f.pst", nullptr},
      {"\\\\server", nullptr},
      {"\\\\server\\", nullptr},
      {"\\\\", nullptr},
      {"\\\\\\server\\share", nullptr},
      // Device and long-path forms, relative and rooted text, bad names.
      {"\\\\?\\C:\\x", nullptr},
      {"\\\\.\\pipe\\x", nullptr},
      {"\\??\\C:\\x", nullptr},
      {"relative\\path", nullptr},
      {"a.pst", nullptr},
      {"..\\x", nullptr},
      {"\\rooted\\x", nullptr},
      {"", nullptr},
      {"1:\\x", nullptr},
      {"C:\\a*b", nullptr},
      {"C:\\a?b", nullptr},
      {"C:\\file:stream", nullptr},
      {"C:\\a<b", nullptr},
      {"C:\\a|b", nullptr},
      {"C:\\a\"b", nullptr},
      {"C:\\tab\there", nullptr},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto host = win32::HostPathFromWindows(c.text);
    if (c.expected == nullptr) {
      // value_or keeps the failure message valid even though the optional is normally empty here.
      EXPECT_FALSE(host.has_value()) << "mapped to " << host.value_or("");
    } else {
      ASSERT_TRUE(host.has_value());
      EXPECT_EQ(*host, Expand(c.expected));
    }
  }
}

// Three kinds of failure are told apart: empty text or forbidden characters are an invalid name, a
// UNC text lacking its share is a bad path, and well-formed text with no mapping is a path not
// found. Device forms and relative text fall in the last group.
TEST_F(PathMapping, TextThatMapsNowhereSaysWhy) {
  const struct {
    const char* text;
    LONG error;
  } cases[] = {
      {"", ERROR_INVALID_NAME},          {"C:\\a*b", ERROR_INVALID_NAME},
      {"\\\\server", ERROR_BAD_PATHNAME}, {"\\\\server\\", ERROR_BAD_PATHNAME},
      {"Q:\\x", ERROR_PATH_NOT_FOUND},   {"relative\\path", ERROR_PATH_NOT_FOUND},
      {"\\\\?\\C:\\x", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Reset for each row, so a code left by the previous row cannot satisfy the check.
    LONG error = ERROR_SUCCESS;
    EXPECT_FALSE(win32::HostPathFromWindows(c.text, &error).has_value());
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(PathMapping, DriveCExistsOnceAPathOnItIsMapped) {
  // Removed first because an earlier registry call, such as those in SetUp, may already have made
  // the directory.
  std::filesystem::remove_all(Home() / "drive_c");
  ASSERT_TRUE(win32::HostPathFromWindows("C:\\x.txt").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(Home() / "drive_c"));
}

TEST_F(PathMapping, RemovedMappingMapsNowhere) {
  // Proves that the mapping works before it is removed; otherwise the later failure would show
  // nothing.
  EXPECT_TRUE(win32::HostPathFromWindows("D:\\x").has_value());
  EXPECT_EQ(win32::RemoveDriveMapping("d:\\"), ERROR_SUCCESS);
  EXPECT_FALSE(win32::HostPathFromWindows("D:\\x").has_value());
  // The earlier removal used "d:\" and this one uses "D:". Both name the same root, so the second
  // finds nothing left.
  EXPECT_EQ(win32::RemoveDriveMapping("D:"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win32::RemoveDriveMapping("\\\\SERVER\\SHARE"), ERROR_SUCCESS);
  EXPECT_FALSE(win32::HostPathFromWindows("\\\\server\\share\\x").has_value());
}

TEST_F(PathMapping, MappingsAreListedAndReplaced) {
  ASSERT_EQ(win32::SetDriveMapping("d:", "/srv/other"), ERROR_SUCCESS);
  const auto mappings = win32::DriveMappings();
  // Two and not three: setting "d:" replaced the fixture's "D:" entry instead of adding another.
  ASSERT_EQ(mappings.size(), 2u);
  // Case-insensitive order of the value names: '\\' sorts before letters.
  EXPECT_EQ(mappings[0].first, "\\\\server\\share");
  EXPECT_EQ(mappings[1].first, "D:");
  EXPECT_EQ(mappings[1].second, "/srv/other");
  EXPECT_EQ(win32::HostPathFromWindows("D:\\a").value_or(""), "/srv/other/a");
}

// C: and Z: have fixed meanings and cannot be remapped. A root must be exactly one drive letter
// with a colon, or a server with a share and nothing below it, and the target must be an absolute
// path.
TEST(DriveMappingArguments, OnlyOtherDrivesAndSharesToAbsoluteDirectories) {
  EXPECT_EQ(win32::SetDriveMapping("C:", "/tmp"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win32::SetDriveMapping("z:", "/tmp"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win32::SetDriveMapping("D:", "relative/dir"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win32::SetDriveMapping("D:", ""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win32::SetDriveMapping("\\\\server", "/tmp"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win32::SetDriveMapping("D:\\sub", "/tmp"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win32::SetDriveMapping("DD:", "/tmp"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win32::SetDriveMapping("\\\\s\\h\\x", "/tmp"), ERROR_INVALID_PARAMETER);
}

TEST(DriveMappingArguments, RootsAreNormalized) {
  EXPECT_EQ(win32::NormalizeDriveRoot("d:").value_or(""), "D:");
  EXPECT_EQ(win32::NormalizeDriveRoot("D:\\").value_or(""), "D:");
  // Forward slashes become backslashes and the trailing one goes. The case of server and share is
  // kept, whereas a drive letter is raised to upper case.
  EXPECT_EQ(win32::NormalizeDriveRoot("//Server/Share/").value_or(""), "\\\\Server\\Share");
  EXPECT_FALSE(win32::NormalizeDriveRoot("\\\\?\\x").has_value());
  EXPECT_FALSE(win32::NormalizeDriveRoot("").has_value());
}

// Uses TEST and not the fixture because SetUp writes mappings, which would create registry.db and
// defeat the check.
TEST(PathsWithoutRegistry, UnmappedDriveDoesNotCreateTheRegistry) {
  EXPECT_FALSE(win32::HostPathFromWindows("D:\\x").has_value());
  EXPECT_FALSE(std::filesystem::exists(Home() / "registry.db"));
}

TEST(HostToWindows, ZFormOfHostPaths) {
  const struct {
    const char* host;
    const char* windows;  // null: not expressible
  } cases[] = {
      {"/home/me/a.pst", "Z:\\home\\me\\a.pst"},
      {"/", "Z:\\"},
      {"//a//b/./c/../d/", "Z:\\a\\b\\d"},
      {"/../x", "Z:\\x"},
      {"/with space/é.pst", "Z:\\with space\\é.pst"},
      {"/back\\slash", nullptr},
      {"/colon:name", nullptr},
      {"/star*", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto text = win32::WindowsPathFromHost(c.host);
    if (c.windows == nullptr) {
      // The dereference in the message runs only when the expectation fails, which means that the
      // optional holds a value.
      EXPECT_FALSE(text.has_value()) << *text;
    } else {
      EXPECT_EQ(text.value_or("(none)"), c.windows);
    }
  }
}

TEST(HostToWindows, RelativePathsStartAtTheCurrentDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  const auto text = win32::WindowsPathFromHost("sub/a.pst");
  ASSERT_TRUE(text.has_value());
  // When the current directory is "/", it is replaced by empty text so that the expected path is
  // "/sub/a.pst" and not "//sub/a.pst".
  EXPECT_EQ(win32::HostPathFromWindows(*text).value_or(""), (cwd == "/" ? "" : cwd) + "/sub/a.pst");
}

TEST(HostToWindows, RoundTrip) {
  // Although the file lies under drive_c, its Windows form need not be a C: path; only the way
  // back to the same host path is checked.
  const std::string driveC = (Home() / "drive_c" / "f").string();
  for (const std::string& host : {std::string("/home/me/a.pst"), std::string("/"), std::string("/tmp/x y/z"), driveC}) {
    SCOPED_TRACE(host);
    const auto text = win32::WindowsPathFromHost(host);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(win32::HostPathFromWindows(*text).value_or(""), host);
  }
}

TEST(QuarvelHomeTest, IsReadAtEachCall) {
  const std::string first = Home().string();
  // This first call comes before the variable changes, so a home remembered from it would make the
  // next expectation fail.
  EXPECT_EQ(win32::HostPathFromWindows("C:\\a").value_or(""), first + "/drive_c/a");
  const std::string other = quarvel::test::MakeTempDir().string();
  setenv("QUARVEL_HOME", other.c_str(), 1);
  EXPECT_EQ(win32::HostPathFromWindows("C:\\a").value_or(""), other + "/drive_c/a");
  // Restored before the directory is deleted, so that later calls do not resolve against a removed
  // home.
  setenv("QUARVEL_HOME", first.c_str(), 1);
  std::filesystem::remove_all(other);
}

}  // namespace
