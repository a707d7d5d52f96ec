// The default target file of a source: the backup directory and the source's file name, with
// the source's directory optionally mirrored below the backup (or migration target) directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/win32/paths.h"
#include "tests/mapistore/mapistore_test_support.h"
#include "tests/support/temp_home.h"

namespace QuarvelBackup::test {
namespace {

using TAVTraceNetNS::CapturingTrace;

// Records carry Windows paths while the checks look at the host's file system; this conversion
// lets one directory be used in both forms.
std::string Windows(const std::filesystem::path& host) { return win32::WindowsPathFromHost(host.string()).value(); }

class DefaultTargetTest : public testing::Test {
 protected:
  // Fills by hand the fields that the target is computed from. For a path without a backslash,
  // rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the name.
  std::shared_ptr<OPST> Source(const std::string& path, const std::string& backupPath, bool mirror) {
    auto record = std::make_shared<OPST>(_trace);
    record->_PSTName = path;
    record->_backupPath = backupPath;
    record->_backupName = path.substr(path.rfind('\\') + 1);
    record->_ConstructPath = mirror;
    return record;
  }

  std::shared_ptr<CapturingTrace> _trace = std::make_shared<CapturingTrace>();
  std::filesystem::path _home = quarvel::test::Home();
  std::string _backup = Windows(_home / "backup");
};

// With mirroring, the drive loses its colon: C:\Mail becomes C\Mail below the backup directory. A
// trailing backslash on the backup path must not be doubled. An empty createdDirectory means that
// the row checks the name only.
TEST_F(DefaultTargetTest, TheTargetIsTheBackupDirectoryAndTheSourceName) {
  StoreJob job(_trace);
  const struct {
    std::string source;
    std::string backupPath;
    bool mirror;
    std::string target;
    std::filesystem::path createdDirectory;
  } cases[] = {
      {"C:\\Mail\\archive.pst", "D:\\Backup", false, "D:\\Backup\\archive.pst", {}},
      {"C:\\Mail\\archive.pst", "D:\\Backup\\", false, "D:\\Backup\\archive.pst", {}},
      {"C:\\Mail\\archive.pst", _backup, true, _backup + "\\C\\Mail\\archive.pst", _home / "backup/C/Mail"},
      {"C:\\Mail\\archive.pst", _backup + "\\", true, _backup + "\\C\\Mail\\archive.pst", _home / "backup/C/Mail"},
      // A network path keeps its whole text, file name included, without doubled backslashes.
      {"\\\\server\\share\\dir\\f.pst", _backup, true, _backup + "\\server\\share\\dir\\f.pst\\f.pst",
       _home / "backup/server/share/dir/f.pst"},
  };
  for (const auto& c : cases) {
    // A new record for each row, because a target once computed is kept and would be returned for
    // the next row too.
    auto source = Source(c.source, c.backupPath, c.mirror);
    EXPECT_EQ(job.GetDefaultTargetPSTName(*source), c.target) << c.source << " in " << c.backupPath;
    if (!c.createdDirectory.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(c.createdDirectory)) << c.target;
    }
  }
  // Left over from the last row: the mirrored part of the network path, without its leading
  // backslashes.
  EXPECT_EQ(job._pstFilepath, "server\\share\\dir\\f.pst");
}

TEST_F(DefaultTargetTest, TheTargetIsComputedOnceAndThenKept) {
  StoreJob job(_trace);
  auto source = Source("C:\\Mail\\archive.pst", _backup, true);
  const std::string first = job.GetDefaultTargetPSTName(*source);
  // With the directory gone and the name changed, a second computation would show twice: in
  // another target and in a directory created again.
  std::filesystem::remove_all(_home / "backup");
  source->_backupName = "other.pst";
  EXPECT_EQ(job.GetDefaultTargetPSTName(*source), first);
  EXPECT_FALSE(std::filesystem::exists(_home / "backup"));
}

TEST_F(DefaultTargetTest, AMigrationMirrorsBelowTheTargetDirectoryButNamesFromTheBackupPath) {
  StoreJob job(_trace, PSTBackup::kMigrationJob, false);
  const std::string target = Windows(_home / "target");
  auto source = Source("C:\\Mail\\Mail.pst", target, true);
  source->_targetDirectory = target;
  source->_backupName = "Mail_2003.pst";
  // The file name is joined to the unmirrored backup path, while the mirrored directory goes into
  // _targetDirectory, with a closing backslash. The two therefore differ after the call, although
  // both started from the same directory.
  EXPECT_EQ(job.GetDefaultTargetPSTName(*source), target + "\\Mail_2003.pst");
  EXPECT_EQ(source->_targetDirectory, target + "\\C\\Mail\\");
  EXPECT_TRUE(std::filesystem::is_directory(_home / "target/C/Mail"));
}

TEST_F(DefaultTargetTest, ADirectoryThatCannotBeCreatedEndsTheSourceAndRemovesTheProfile) {
  StoreJob job(_trace);
  job._profileName = "QUARVEL_PROFILE_DIR";
  // MAPI has to be initialized before a profile can be made, and the profile has to exist for its
  // removal to be observable below.
  ASSERT_EQ(job.MAPIInit(), S_OK);
  ASSERT_TRUE(job.CreateProfile(job._profileName));
  // No drive Q: is mapped.
  auto source = Source("C:\\Mail\\archive.pst", "Q:\\Backup", true);
  try {
    job.GetDefaultTargetPSTName(*source);
    // Reached only when the call returns normally; without it a missing exception would go
    // unnoticed until the later checks.
    FAIL() << "expected CanNotCreateBackupDirectoryException";
  } catch (const CanNotCreateBackupDirectoryException& error) {
    // The exception's text is the full mirrored directory, not the backup path the record was
    // given.
    EXPECT_EQ(std::string(error.what()), "Q:\\Backup\\C\\Mail\\");
  }
  EXPECT_TRUE(_trace->Has("Deleting profile 'QUARVEL_PROFILE_DIR'"));
  EXPECT_FALSE(KeyExists(ProfileKey("QUARVEL_PROFILE_DIR")));
  // The failed call leaves no target behind in the record.
  EXPECT_TRUE(source->_defaultTargetPST.empty());
  job.MAPIDeInit();
}

}  // namespace
}  // namespace QuarvelBackup::test
