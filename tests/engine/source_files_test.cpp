/*
 * Checks what a backup job does with the files it is given: whether a PST can be reached and with
 * which access flags, whether the target volume has room, and how the original is copied. The
 * fixture puts a copy of an empty PST under the test home and gives the job a capturing trace, so
 * a test can check returned values, job state and traced lines together. Tick conversion and path
 * joining need no files and run as plain tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "engine/job_errors.h"
#include "engine/local_time.h"
#include "engine/opst.h"
#include "host/capturing_trace.h"
#include "host/job_log_database.h"
#include "platform/mapi/mapi_flags.h"
#include "platform/win32/files.h"
#include "platform/win32/handle.h"
#include "tests/engine/job_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace QuarvelBackup {
namespace {

using test::OpenJob;
using test::WindowsPath;

// Members are initialised in the order they are declared: _job needs _trace, and _pst is copied
// into _dir, so keep that order. GoogleTest builds a new fixture object for each test, so job
// state such as _readOnly starts afresh.
class SourceFilesTest : public testing::Test {
 protected:
  std::shared_ptr<TAVTraceNetNS::CapturingTrace> _trace = std::make_shared<TAVTraceNetNS::CapturingTrace>();
  OpenJob _job{_trace};
  std::filesystem::path _dir = quarvel::test::Home() / "mail";
  std::filesystem::path _pst =
      quarvel::test::CopyInto(quarvel::test::SharedFixture("Empty.pst"), _dir, "Mail.pst");
};

TEST_F(SourceFilesTest, AMissingFileIsReportedInItsLogRecord) {
  auto log = QuarvelCore::JobLogDatabase::OpenInMemory();
  auto record = std::make_shared<test::RecordingLog>(_trace, log, log->CreateJob("backup", 1),
                                                     WindowsPath(_dir / "none.pst"), 0);
  OPST source(_trace);
  source._PSTName = WindowsPath(_dir / "none.pst");
  source._pstLog = record;
  EXPECT_FALSE(_job.PSTFileAccessible(source));
  EXPECT_TRUE(_trace->Has("File does not exists"));
  // Comparing whole vectors fixes the order of the calls and also fails on an extra one.
  EXPECT_EQ(record->Calls(), (std::vector<std::string>{"SetPSTResultKO", "SetStopRunDate", "SetComment"}));
  // The row is a copy, so it stays usable after the list returned by Sources is gone; at(0) throws
  // if nothing was stored.
  const auto row = log->Sources(1).at(0);
  EXPECT_EQ(row.result, QuarvelCore::JobResult::KO);
  EXPECT_GT(row.stopRun, 0);
  EXPECT_EQ(row.comment, "The specified file does not exist.");
}

TEST_F(SourceFilesTest, AccessFlagsFollowWhatTheFileAllows) {
  OPST source(_trace);
  source._PSTName = WindowsPath(_pst);
  ASSERT_TRUE(_job.PSTFileAccessible(source));
  EXPECT_EQ(source._accessFlags, MDB_WRITE | MDB_TEMPORARY | MDB_NO_DIALOG);
  EXPECT_FALSE(_job._readOnly);
  EXPECT_TRUE(_trace->Has("READ WRITE ACCESS : MDB_WRITE | MDB_TEMPORARY | MDB_NO_DIALOG"));

  // Held open without sharing by another program: no access at all, still a source.
  {
    // Share mode 0 makes other attempts to open the file fail while this handle is open. The inner
    // braces limit that to these checks.
    win32::UniqueHandle holder(CreateFileA(source._PSTName.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder);
    ASSERT_TRUE(_job.PSTFileAccessible(source));
    // Either flag set is accepted, with or without MDB_NO_DIALOG, but MDB_WRITE may appear in
    // neither.
    EXPECT_TRUE(source._accessFlags == (MDB_TEMPORARY | MDB_NO_DIALOG) ||
                source._accessFlags == MDB_TEMPORARY);
    // The same job had _readOnly false after the first check, so the second call must have changed
    // it.
    EXPECT_TRUE(_job._readOnly);
    EXPECT_TRUE(_trace->Has("Seems OK"));
  }
}

TEST_F(SourceFilesTest, AReadOnlyFileIsOpenedForReading) {
  // permissions replaces the whole mode by default, so no write bit is left for anyone.
  std::filesystem::permissions(_pst, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  OPST source(_trace);
  source._PSTName = WindowsPath(_pst);
  ASSERT_TRUE(_job.PSTFileAccessible(source));
  // A privileged user can write whatever the mode bits say and then gets the read-write flags. The
  // skip has to come before the expectations below, which would fail for such a user.
  if (source._accessFlags == (MDB_WRITE | MDB_TEMPORARY | MDB_NO_DIALOG)) {
    GTEST_SKIP() << "this user may write read-only files";
  }
  EXPECT_EQ(source._accessFlags, MDB_TEMPORARY | MDB_NO_DIALOG);
  EXPECT_TRUE(_job._readOnly);
  EXPECT_TRUE(_trace->Has("READ ONLY ACCESS : MDB_TEMPORARY | MDB_NO_DIALOG"));
}

TEST(LocalTime, TickCountsReadAsCalendarParts) {
  // 9 March 2007, 14:05:07.
  constexpr std::int64_t kTicks = 633090459070000000;
  // A tick is 100 ns, so the added 1234567 ticks are about 0.123 s and must not move the second on
  // from 7.
  const LocalDateTime t = DateTimeFromTicks(kTicks + 1234567);
  EXPECT_EQ(t.year, 2007);
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 9);
  EXPECT_EQ(t.hour, 14);
  EXPECT_EQ(t.minute, 5);
  EXPECT_EQ(t.second, 7);
  EXPECT_EQ(FormatTicks(kTicks), "2007/03/09 14:05:07");
  EXPECT_GT(LocalTicksNow(), kTicks);
}

TEST(ComputeDefaultBackupPath, JoinsWithOneBackslash) {
  EXPECT_EQ(OpenJob::ComputeDefaultBackupPath("C:\\Backup\\", "a.pst", false), "C:\\Backup\\a.pst");
  EXPECT_EQ(OpenJob::ComputeDefaultBackupPath("C:\\Backup", "a.pst", true), "C:\\Backup\\a.pst");
  // An empty folder does not end in a backslash, so one is put in and the result begins with it.
  EXPECT_EQ(OpenJob::ComputeDefaultBackupPath("", "a.pst", false), "\\a.pst");
}

TEST_F(SourceFilesTest, FreeSpaceOfAnUnknownVolumeIsZeroAndNotEnough) {
  EXPECT_GT(_job.GetFreeSpaceAvailable(WindowsPath(_dir)), 0.0);
  // Nothing is caught here, so an exception for a volume with enough room would fail the test.
  _job.CheckFreeSpace(WindowsPath(_dir), WindowsPath(_pst));
  // Relies on the test environment having no Q: volume.
  EXPECT_EQ(_job.GetFreeSpaceAvailable("Q:\\Save"), 0.0);
  try {
    _job.CheckFreeSpace("Q:\\Save", WindowsPath(_pst));
    // Without this line a call that returned normally would let the test pass.
    FAIL() << "expected NotEnoughFreeSpaceException";
  } catch (const NotEnoughFreeSpaceException& error) {
    // The message holds only the quoted drive, cut from "Q:\Save".
    EXPECT_STREQ(error.what(), "'Q:'");
  }
  EXPECT_TRUE(_trace->Has("There is not enough space on disk to make backup/migration"));
}

TEST_F(SourceFilesTest, TheOriginalIsCopiedUnderADateStampedName) {
  const auto save = quarvel::test::Home() / "save";
  std::filesystem::create_directories(save);
  const std::string copy = _job.CopyOriginalPST(WindowsPath(_pst), WindowsPath(save));
  const std::string prefix = WindowsPath(save) + "\\Mail_";
  // rfind with position 0 can match only at the start, so this is a starts-with check. It must
  // hold before substr may skip the prefix.
  ASSERT_EQ(copy.rfind(prefix, 0), 0u) << copy;
  const std::string stamp = copy.substr(prefix.size());
  // 14 digits and the four characters of ".pst" make 18. The first non-digit at index 14 then
  // proves that everything before the extension is a digit.
  ASSERT_EQ(stamp.size(), 18u) << copy;
  EXPECT_EQ(stamp.substr(14), ".pst");
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), 14u) << copy;
  EXPECT_TRUE(win32::FileExists(copy));
  // The copy's name is a Windows path and is turned into a host path before the file is hashed.
  EXPECT_EQ(quarvel::test::Sha256OfFile(_pst), quarvel::test::Sha256OfFile(win32::HostPathFromWindows(copy).value()));
  EXPECT_TRUE(_trace->Has("File copied"));
}

TEST_F(SourceFilesTest, ACopyThatCannotBeMadeIsAnErrorNamingIt) {
  try {
    // Neither "no" nor "such" has been created, so the copy has no folder to go into.
    _job.CopyOriginalPST(WindowsPath(_pst), WindowsPath(quarvel::test::Home() / "no" / "such"));
    FAIL() << "expected CanNotCopyOriginalFileException";
  } catch (const CanNotCopyOriginalFileException& error) {
    // Only the name up to the stamp is compared, because the digits differ from run to run.
    EXPECT_NE(std::string(error.what()).find("\\no\\such\\Mail_"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(_trace->Has("Unable to copy the file."));
  EXPECT_TRUE(_trace->HasPart("Deleting profile '"));
}

}  // namespace
}  // namespace QuarvelBackup
