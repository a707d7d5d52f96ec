/*
 * Checks that the records a job keeps while it runs reach the SQLite job log at the right moment
 * and can be read back. A job row is created first, source records hang on its key, and folder
 * records and store totals hang on the key of their source. Some setters write through at once,
 * while others change the object until an update call or, for a folder, until it is attached to
 * its source. The tests therefore change a record and then read the rows through the database
 * object, not through the record. The file tests do the same over separate connections, including
 * a log with an older schema.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>

#include "host/capturing_trace.h"
#include "host/job_log_database.h"
#include "host/log_pst_details.h"
#include "host/log_pst_folder_detail.h"
#include "host/log_pst_treated.h"
#include "host/quarvel_configuration.h"
#include "tests/support/temp_home.h"

namespace QuarvelCore {
namespace {

// The members are initialised in the order they are declared, so _log has to stay above _jobId,
// which is created through it.
class JobLogTest : public testing::Test {
 protected:
  std::shared_ptr<TAVTraceNetNS::CapturingTrace> _trace = std::make_shared<TAVTraceNetNS::CapturingTrace>();
  std::shared_ptr<JobLogDatabase> _log = JobLogDatabase::OpenInMemory();
  std::int64_t _jobId = _log->CreateJob("backup", 100);
};

TEST_F(JobLogTest, StateChangesAndCommentAreStoredAtOnceOtherPropertiesOnUpdate) {
  LogPSTTreated record(_trace, _log, _jobId, "Z:\\mail\\a.pst", 4096);
  // The constructor has already stored the row; its key is what the folder records refer to later.
  EXPECT_GT(record.PSTID(), 0);
  EXPECT_EQ(record.Size(), 4096);

  // Of these five calls the first two write to the database and the last three stay in memory. The
  // checks below therefore still find Running and a stop time of 0, although the record holds OK
  // and 5678.
  record.SetPSTRunning();
  record.SetStartRunDate(1234);
  record.SetAllItemsMigrated(true);
  record.SetResult(JobResult::OK);
  record.SetStopRun(5678);
  auto stored = _log->Sources(_jobId).at(0);
  EXPECT_EQ(stored.path, "Z:\\mail\\a.pst");
  EXPECT_EQ(stored.result, JobResult::Running);
  EXPECT_EQ(stored.startRun, 1234);
  EXPECT_EQ(stored.stopRun, 0);
  EXPECT_FALSE(stored.allItemsMigrated);

  // Writes everything held back so far in one go.
  record.UpdateLogPSTTreatedToDB();
  stored = _log->Sources(_jobId).at(0);
  EXPECT_EQ(stored.result, JobResult::OK);
  EXPECT_EQ(stored.stopRun, 5678);
  EXPECT_TRUE(stored.allItemsMigrated);

  record.SetPSTResultKO();
  // SetStopRunDate stores its value at once, unlike SetStopRun above, which waited for the update.
  // The two are easy to mix up.
  record.SetStopRunDate(9999);
  record.SetComment("The specified file does not exist.");
  stored = _log->Sources(_jobId).at(0);
  EXPECT_EQ(stored.result, JobResult::KO);
  EXPECT_EQ(stored.stopRun, 9999);
  EXPECT_EQ(stored.comment, "The specified file does not exist.");

  record.SetSavePath("Z:\\mail\\a.pst");
  record.SetMigrateFilename("Z:\\mail\\a_2003.pst");
  record.SetAddToProfile(true);
  // This call brings the three values set just before it into the row, with no full update needed.
  record.SetPSTSavePath();
  stored = _log->Sources(_jobId).at(0);
  EXPECT_EQ(stored.savePath, "Z:\\mail\\a.pst");
  EXPECT_EQ(stored.migrateFilename, "Z:\\mail\\a_2003.pst");
  EXPECT_TRUE(stored.addToProfile);
  record.SetPSTResultHalted();
  EXPECT_EQ(_log->Sources(_jobId).at(0).result, JobResult::Halted);
}

TEST_F(JobLogTest, FolderRecordsAreStoredWhenAttachedAndAsTheyChange) {
  LogPSTTreated source(_trace, _log, _jobId, "Z:\\a.pst", 1);
  // The last job ID is shared by the class, not held by an object: creating the source record
  // above has set it. A folder record made before any source record would not get this job's key.
  EXPECT_EQ(LogPSTFolderDetail::GetLastJobID(_trace), _jobId);
  auto folder = std::make_shared<LogPSTFolderDetail>(_trace, LogPSTFolderDetail::GetLastJobID(_trace),
                                                     "00000000AB", source.PSTID(), "Z:\\b\\a.pst", 5,
                                                     false, true, false, 1, "Inbox", 0, "");
  folder->_folderPercentComp = 5;
  folder->UpdatePercentComp();  // not attached yet: kept in memory only
  EXPECT_TRUE(_log->Folders(source.PSTID()).empty());

  // Attaching inserts the row with the state the object has by now, so the 5 percent set earlier
  // is not lost. From here on each change goes straight to the database.
  source.AddLogPSTFolderDetail(folder);
  auto rows = _log->Folders(source.PSTID());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entryId, "00000000AB");
  EXPECT_EQ(rows[0].displayName, "Inbox");
  EXPECT_EQ(rows[0].result, JobResult::Running);
  EXPECT_TRUE(rows[0].includeSubfolders);
  EXPECT_EQ(rows[0].percent, 5);

  folder->_folderPercentComp = 100;
  folder->UpdatePercentComp();
  folder->SetFolderLogPSTTargetFile("Z:\\c\\a.pst");
  folder->SetFolderSize(777);
  folder->SetFolderLogResult(JobResult::KO, "Error: The backup has been stopped");
  rows = _log->Folders(source.PSTID());
  EXPECT_EQ(rows[0].percent, 100);
  EXPECT_EQ(rows[0].targetFile, "Z:\\c\\a.pst");
  EXPECT_EQ(rows[0].size, 777);
  EXPECT_EQ(rows[0].result, JobResult::KO);
  EXPECT_EQ(rows[0].comment, "Error: The backup has been stopped");
  // The later changes updated the attached record and did not add further ones.
  EXPECT_EQ(source.FolderDetails().size(), 1u);

  source.AddLogPSTDetails(std::make_shared<LogPSTDetails>(_trace, source.PSTID(), "Top", 3, 71));
  const auto details = _log->Details(source.PSTID());
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].folders, 3);
  EXPECT_EQ(details[0].items, 71);
}

TEST(JobLogFile, LivesInQuarvelHomeAndIsReadBackByAnotherConnection) {
  std::int64_t jobId = 0;
  {
    auto log = JobLogDatabase::OpenDefault();
    jobId = log->CreateJob("migration", 42);
    // A null trace is accepted here, whereas a null log is refused, as a later test shows.
    LogPSTTreated record(nullptr, log, jobId, "Z:\\x.pst", 10);
    record.SetPSTResultKO();
    // The block ends right after this, which drops both holders of the log, the variable and the
    // record, before the file is opened again.
    log->FinishJob(jobId, 43, JobResult::KO);
  }
  EXPECT_TRUE(std::filesystem::exists(quarvel::test::Home() / "joblog.db"));
  auto reread = JobLogDatabase::Open(quarvel::test::Home() / "joblog.db");
  const auto jobs = reread->Jobs();
  // Exactly one job is expected, so the log in the test home has to be empty when this test
  // begins.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, "migration");
  EXPECT_EQ(jobs[0].finished, 43);
  EXPECT_EQ(jobs[0].result, JobResult::KO);
  EXPECT_EQ(reread->Sources(jobId).at(0).result, JobResult::KO);
}

TEST(JobLogFile, AJobIsLookedUpByItsKey) {
  auto log = JobLogDatabase::OpenDefault();
  const std::int64_t first = log->CreateJob("backup", 10);
  const std::int64_t second = log->CreateJob("migration", 20);
  log->FinishJob(second, 21, JobResult::OK);
  const auto found = log->Job(second);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind, "migration");
  EXPECT_EQ(found->finished, 21);
  EXPECT_EQ(found->result, JobResult::OK);
  EXPECT_EQ(log->Job(first)->started, 10);
  // The second job has the highest key, so the next number belongs to no job. An unknown key gives
  // an empty result and not an error.
  EXPECT_FALSE(log->Job(second + 1).has_value());
}

// A log written before the schema carried its version (tables only, no indexes, user_version
// 0): opened, it gains the indexes and keeps its rows; a later open finds it current.
TEST(JobLogFile, AnOlderLogIsBroughtUpToTheCurrentSchema) {
  const auto file = quarvel::test::Home() / "old.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE jobs(job_id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,"
                           " started INTEGER NOT NULL, finished INTEGER NOT NULL DEFAULT 0,"
                           " result INTEGER NOT NULL DEFAULT 0);"
                           "INSERT INTO jobs(kind, started) VALUES('backup', 5);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the log opens the same file, so that no second connection stands in the way of
    // the schema change.
    sqlite3_close(raw);
  }
  for (int open = 0; open < 2; ++open) {
    auto log = JobLogDatabase::Open(file);
    // The first round finds the one old row and adds a job; the second round finds 1 + 1 = 2. A
    // schema step that rebuilt the table empty would show here.
    ASSERT_EQ(log->Jobs().size(), 1u + open);
    EXPECT_EQ(log->Job(1)->started, 5);
    const std::int64_t job = log->CreateJob("backup", 6);
    // The old file had no table but jobs, so this query also shows that the table of sources was
    // created.
    EXPECT_TRUE(log->Sources(job).empty());
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* query = nullptr;
  // An underscore in LIKE stands for any one character, so the pattern asks for "by" with at least
  // one character on each side. The count is still 3 after two opens, so the second added none.
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE '%_by_%'",
                               -1, &query, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(query, 0), 3);
  sqlite3_finalize(query);
  sqlite3_close(raw);
}

TEST(JobLogFile, ADatabaseThatCannotBeOpenedIsAClearError) {
  // A plain file stands where a directory is needed, so the open fails whatever rights the user
  // has.
  const auto blocker = quarvel::test::Home() / "file";
  std::ofstream(blocker) << "x";
  EXPECT_THROW(JobLogDatabase::Open(blocker / "joblog.db"), std::runtime_error);
  EXPECT_THROW(LogPSTTreated(nullptr, nullptr, 1, "Z:\\a.pst", 0), std::invalid_argument);
}

TEST(QuarvelConfiguration, StartTypeIsKeptForTheProcess) {
  EXPECT_EQ(QuarvelConfiguration::StartType(), StartTypes::Desktop);
  QuarvelConfiguration::SetStartType(StartTypes::Service);
  EXPECT_EQ(static_cast<int>(QuarvelConfiguration::StartType()), 0);
  // The setting is static and outlives the test, so it is put back for tests that run later in the
  // same process.
  QuarvelConfiguration::SetStartType(StartTypes::Desktop);
}

}  // namespace
}  // namespace QuarvelCore
