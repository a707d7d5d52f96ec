/*
 * Runs backup and migration jobs on temporary files and judges them by what Backup returns or
 * throws, by the lines in a capturing trace and by the calls and rows of log records. The trace
 * also serves as the clock: a hook on a known line acts in the middle of a job, so a halt or a
 * second job comes at a fixed point instead of after a delay. A line with "Deleting profile '"
 * shows that the job got past the source checks, and its absence that it ended earlier. The object
 * must be idle again after a normal end, an error or a halt.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/job_errors.h"
#include "engine/pst_backup.h"
#include "host/capturing_trace.h"
#include "host/job_log_database.h"
#include "platform/win32/events.h"
#include "platform/win32/handle.h"
#include "tests/engine/job_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace QuarvelBackup {
namespace {

using QuarvelCore::JobResult;
using TAVTraceNetNS::CapturingTrace;
using TAVTraceNetNS::TraceLine;
using test::RecordingLog;
using test::WindowsPath;

using Logs = std::vector<std::shared_ptr<QuarvelCore::LogPSTTreated>>;

class JobDriverTest : public testing::Test {
 protected:
  // A source file (a copy of an empty PST) in `dir` under the test's home; its Windows path.
  std::string Source(const std::string& dir, const std::string& name) {
    return WindowsPath(quarvel::test::CopyInto(quarvel::test::SharedFixture("Empty.pst"),
                                               quarvel::test::Home() / dir, name));
  }
  std::string Missing(const std::string& name) { return WindowsPath(quarvel::test::Home() / name); }

  // Records made in one test become rows of the same job in the order they are made, so a test can
  // read its first record back as row 0 and its second as row 1.
  std::shared_ptr<RecordingLog> Record(const std::string& path) {
    return std::make_shared<RecordingLog>(_trace, _log, _jobId, path, 0);
  }

  // Calls StopRunningJob from a second thread when the job traces a line for which `when` is
  // true (once), and waits until that call has returned.
  void StopWhen(PSTBackup& job, std::function<bool(const TraceLine&)> when) {
    // The flag is shared because the hook outlives this function. It is set before the thread
    // starts, so a second matching line cannot ask for another stop.
    auto done = std::make_shared<bool>(false);
    _trace->SetHook([this, &job, when, done](const TraceLine& line) {
      if (*done || !when(line)) return;
      *done = true;
      // The stop request traces into _control, which keeps its lines apart from the job's own.
      // Joining inside the hook holds the job at the traced line until the request is in place, so
      // the job's next checkpoint sees it.
      std::thread control([this, &job] { job.StopRunningJob(_control); });
      control.join();
    });
  }

  // Runs a job whose outcome past the preparation steps does not matter to the test: how far
  // a source gets depends on the operations built, so a job error is accepted (a halt is not).
  static void RunPastPreparation(PSTBackup& job, const std::vector<std::string>& sources,
                                 const std::string& backupDir) {
    try {
      job.Backup(sources, {}, false, false, backupDir);
    } catch (const HaltJobException&) {
      // A halt is a std::exception too, so this handler has to come before the general one, which
      // would swallow it and let a wrongly halted job pass.
      throw;
    } catch (const std::exception&) {
    }
  }

  static void ExpectIdle(const PSTBackup& job) {
    EXPECT_FALSE(job.IsBackupRunning());
    EXPECT_FALSE(job.IsStopRequested());
  }

  std::shared_ptr<CapturingTrace> _trace = std::make_shared<CapturingTrace>();
  std::shared_ptr<CapturingTrace> _control = std::make_shared<CapturingTrace>();
  std::shared_ptr<QuarvelCore::JobLogDatabase> _log = QuarvelCore::JobLogDatabase::OpenInMemory();
  // Needs _log, so it must stay declared after it: members are initialised in the order of their
  // declaration.
  std::int64_t _jobId = _log->CreateJob("backup", 1);
  std::string _backupDir = WindowsPath(quarvel::test::Home() / "backup");
};

TEST_F(JobDriverTest, ConstructorsFixKindModeAndEventName) {
  const struct {
    std::unique_ptr<PSTBackup> job;
    std::int32_t kind;
    bool corporate;
    std::string event;
  } cases[] = {
      {std::make_unique<PSTBackup>(_trace, true, std::string("HOSTEVENT")), 0, true, "HOSTEVENT"},
      {std::make_unique<PSTBackup>(_trace, true, std::string()), 0, true, "QUARVELREFRESHEVENT"},
      {std::make_unique<PSTBackup>(_trace, PSTBackup::kMigrationJob, false), 1, false, "QUARVELREFRESHEVENT"},
      {std::make_unique<PSTBackup>(_trace, true), 0, true, "QUARVELREFRESHEVENT"},
      {std::make_unique<PSTBackup>(_trace), 0, false, "QUARVELREFRESHEVENT"},
      {std::make_unique<PSTMigrate>(_trace, true), 1, true, "QUARVELREFRESHEVENT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.job->TypeBackup(), c.kind);
    EXPECT_EQ(c.job->CorporateMode(), c.corporate);
    EXPECT_EQ(c.job->RefreshEventName(), c.event);
    ExpectIdle(*c.job);
  }
  // Constructors trace the event name. Six jobs were built while the table was filled and one of
  // them has its own name, which leaves five lines with the default.
  EXPECT_EQ(_trace->Count("QuarvelRefreshEvent : QUARVELREFRESHEVENT"), 5u);
  EXPECT_TRUE(_trace->Has("QuarvelRefreshEvent : HOSTEVENT"));
  EXPECT_THROW(PSTBackup(_trace, 2, false), std::invalid_argument);
  EXPECT_THROW(PSTBackup(nullptr), std::invalid_argument);
}

TEST_F(JobDriverTest, AnEmptySourceListReturnsFalseAndTouchesNothing) {
  PSTBackup job(_trace);
  // Drops the lines the constructor traced, so that the checks below see only what Backup adds.
  _trace->Clear();
  EXPECT_FALSE(job.Backup({}, {}, false, false, _backupDir));
  EXPECT_FALSE(_trace->Has("Sources :"));
  EXPECT_FALSE(_trace->HasPart("Deleting profile"));
  ExpectIdle(job);
}

TEST_F(JobDriverTest, StopWithoutARunningJobIsAHaltForTheCaller) {
  PSTBackup job(_trace);
  try {
    job.StopRunningJob(_control);
    FAIL() << "expected HaltJobException";
  } catch (const HaltJobException& error) {
    EXPECT_STREQ(error.what(), "The backup has been stopped");
  }
  EXPECT_TRUE(_control->Has("No backup jobs are running"));
  ExpectIdle(job);
  // A later job is not affected: it gets past both preparation checkpoints.
  RunPastPreparation(job, {Source("mail", "a.pst")}, _backupDir);
  EXPECT_TRUE(_trace->HasPart("Deleting profile '"));
  EXPECT_FALSE(_trace->Has("Stop job has been asked !"));
}

TEST_F(JobDriverTest, MissingSourcesAreReportedInTheirRecordsAndTheJobEnds) {
  const std::vector<std::string> sources = {Missing("a.pst"), "", Missing("b.pst")};
  // The middle source gets a null record instead of being left out: with three sources and three
  // entries the list has one entry per source, which is the condition for the records to be used.
  const auto a = Record(sources[0]);
  const auto b = Record(sources[2]);
  PSTBackup job(_trace);
  try {
    job.Backup(sources, Logs{a, nullptr, b}, false, false, _backupDir);
    FAIL() << "expected an error";
  } catch (const PSTDoesNotExistException& error) {
    EXPECT_NE(std::string(error.what()).find(sources[0]), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find(sources[2]), std::string::npos) << error.what();
  } catch (const CannotInitializeMAPIException&) {
    // MAPI start comes with a later layer; until then the job ends one step earlier.
    EXPECT_TRUE(_trace->Has("MAPIInit: not built yet"));
  }
  for (const auto& record : {a, b}) {
    // The comparison covers the whole list, so it also shows that a missing source is never marked
    // as running and gets no start date.
    EXPECT_EQ(record->Calls(), (std::vector<std::string>{"SetPSTResultKO", "SetStopRunDate", "SetComment"}));
    const auto row = _log->Sources(_jobId).at(record == a ? 0 : 1);
    EXPECT_EQ(row.result, JobResult::KO);
    EXPECT_GT(row.stopRun, 0);
    EXPECT_EQ(row.comment, "The specified file does not exist.");
  }
  ExpectIdle(job);
}

TEST_F(JobDriverTest, LogRecordsAreUsedOnlyWhenThereIsOnePerSource) {
  const auto record = Record(Missing("a.pst"));
  PSTBackup job(_trace);
  // One source against two records: the list is ignored as a whole, even though its first record
  // fits the source. The missing file then shows up only in the trace.
  EXPECT_THROW(job.Backup({Missing("a.pst")}, Logs{record, Record(Missing("b.pst"))}, false, false, _backupDir),
               std::exception);
  EXPECT_TRUE(record->Calls().empty());
  EXPECT_TRUE(_trace->Has("File does not exists"));
  ExpectIdle(job);
}

TEST_F(JobDriverTest, AMissingSourceDoesNotStopTheOthers) {
  const std::string present = Source("mail", "present.pst");
  const auto missing = Record(Missing("gone.pst"));
  PSTBackup job(_trace);
  try {
    // The return value counts only if the job gets as far as returning. If it throws instead, the
    // checks after the handler still show that the second source was examined.
    EXPECT_FALSE(job.Backup({Missing("gone.pst"), present}, Logs{missing, nullptr}, false, false, _backupDir));
  } catch (const std::exception&) {
    // The job may end later for reasons of its own; the sources were taken in before.
  }
  EXPECT_EQ(_log->Sources(_jobId).at(0).comment, "The specified file does not exist.");
  EXPECT_TRUE(_trace->Has("Exists? " + present));
  EXPECT_TRUE(_trace->Has("Seems OK"));
  EXPECT_TRUE(_trace->HasPart("Deleting profile '"));
  ExpectIdle(job);
}

TEST_F(JobDriverTest, ASourceGivenTwiceEndsTheJobBeforeAnyProfileWork) {
  const std::string source = Source("mail", "a.pst");
  PSTBackup job(_trace);
  EXPECT_THROW(job.Backup({source, source}, {}, false, false, _backupDir), std::invalid_argument);
  EXPECT_FALSE(_trace->HasPart("Deleting profile '"));
  ExpectIdle(job);
}

TEST_F(JobDriverTest, AHaltDuringTheSourceListEndsTheJobBeforeAnyProfileWork) {
  const std::string eventName = "QUARVEL_TEST_REFRESH_" + std::to_string(getpid());
  // The event is auto-reset and starts unset. At the end of the test the first wait therefore
  // takes the signal and clears it, and the second one times out.
  win32::UniqueHandle event(CreateEventA(nullptr, FALSE, FALSE, eventName.c_str()));
  ASSERT_TRUE(event);
  const std::string source = Source("mail", "a.pst");
  PSTBackup job(_trace, false, eventName);
  // The source's path is traced on its own line while the source list is being read, so the halt
  // arrives before the job reaches the profile steps.
  StopWhen(job, [&](const TraceLine& line) { return line.text == source; });

  EXPECT_THROW(job.Backup({source}, {}, false, false, _backupDir), HaltJobException);
  EXPECT_TRUE(_control->Has("There is a backup job running"));
  EXPECT_TRUE(_control->Has("+    RECEIVED HALT ORDER BY USER     +"));
  EXPECT_TRUE(_trace->Has("Stop job has been asked !"));
  EXPECT_FALSE(_trace->HasPart("Deleting profile '"));
  // Failure handling: the host is woken before the exit is traced.
  const auto lines = _trace->Lines();
  long exitError = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Keeps the index of the last exit error. The starting value -1 means none was found, which
    // the assertion after the loop turns into a failure before the index is used.
    if (lines[i].kind == TAVTraceNetNS::TraceKind::ExitError) exitError = static_cast<long>(i);
  }
  ASSERT_GE(exitError, 0);
  EXPECT_EQ(lines[static_cast<size_t>(exitError)].text.rfind("The backup has been stopped \r\n ", 0), 0u);
  EXPECT_EQ(lines[static_cast<size_t>(exitError)].function, "QuarvelBackup::PSTBackup::Backup");
  // Checked separately because a negative index, standing for an absent line, would pass the order
  // check that follows.
  EXPECT_GE(_trace->IndexOf("Set refresh event"), 0);
  EXPECT_LT(_trace->IndexOf("Set refresh event"), exitError);
  // The host's event was set exactly once.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  ExpectIdle(job);
}

TEST_F(JobDriverTest, ASecondJobOnABusyObjectIsRefusedAndLeavesTheFirstAlone) {
  PSTBackup job(_trace);
  const std::string source = Source("mail", "a.pst");
  bool refused = false;
  std::string profile;
  auto done = std::make_shared<bool>(false);
  _trace->SetHook([&, done](const TraceLine& line) {
    // The second job traces into the same object, so its lines can reach this hook as well.
    // Without the flag a repeated source line would start yet another job.
    if (*done || line.text != source) return;
    *done = true;
    // Read while the first job is under way and compared again after the refusal, to show that the
    // second call did not replace the profile name.
    profile = job.ProfileName();
    std::thread other([&] {
      try {
        job.Backup({source}, {}, false, false, _backupDir);
      } catch (const std::logic_error&) {
        refused = true;
      }
    });
    // The first job stands still in its trace call until the second has been refused. The join
    // also makes it valid to read `refused` afterwards and keeps the captured references alive for
    // the thread.
    other.join();
    EXPECT_TRUE(job.IsBackupRunning());
    EXPECT_EQ(job.ProfileName(), profile);
  });
  RunPastPreparation(job, {source}, _backupDir);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(_trace->HasPart("Deleting profile '"));  // the first job went on
  ExpectIdle(job);
}

TEST_F(JobDriverTest, AHaltAfterTheLeftoverProfileCheckEndsTheJobBeforeMapiStarts) {
  // An event name no host created (the default name is shared by every process of the user).
  PSTBackup job(_trace, false, "QUARVELREFRESHEVENT_none_" + std::to_string(getpid()));
  // This line comes later than the one used in the source list test, so the halt is noticed at the
  // next checkpoint, after the leftover profile check.
  StopWhen(job, [](const TraceLine& line) { return line.text.rfind("Deleting profile '", 0) == 0; });

  EXPECT_THROW(job.Backup({Source("mail", "a.pst")}, {}, false, false, _backupDir), HaltJobException);
  EXPECT_GT(_trace->IndexOf("Stop job has been asked !"),
            _trace->IndexOf("Deleting profile '" + job.ProfileName() + "'"));
  EXPECT_FALSE(_trace->HasPart("Creating the profile"));
  EXPECT_FALSE(_trace->Has("MAPIInit: not built yet"));
  // Without a host event nothing is signalled.
  EXPECT_FALSE(_trace->Has("Set refresh event"));
  ExpectIdle(job);

  // The object runs a further job normally.
  _trace->SetHook(nullptr);
  // The halted job's lines have to go, or the check below would find its old stop message and
  // blame the further job.
  _trace->Clear();
  RunPastPreparation(job, {Source("mail", "b.pst")}, _backupDir);
  EXPECT_FALSE(_trace->Has("Stop job has been asked !"));
  ExpectIdle(job);
}

// Migration: the file a source would be migrated to already exists.
class MigrationTargetTest : public JobDriverTest {
 protected:
  // Runs a migration job and returns the text of the MigrateFileAlreadyExistsException.
  std::string Conflict(const std::vector<std::string>& sources, bool autoReplace, const std::string& target,
                       bool addToProfile) {
    PSTMigrate job(_trace, false);
    try {
      job.Backup(sources, {}, 0, false, false, _backupDir, autoReplace, target, false, addToProfile, "Outlook");
    } catch (const MigrateFileAlreadyExistsException& error) {
      // The conflict has to be found before any profile work, so this is checked here, for every
      // test that expects one.
      EXPECT_FALSE(_trace->HasPart("Deleting profile '"));
      ExpectIdle(job);
      return error.what();
    } catch (const std::exception& error) {
      ExpectIdle(job);
      // The prefix keeps other failures distinct from a conflict, whose text is just the path. A
      // test comparing with a path then fails with a readable reason.
      return std::string("other error: ") + error.what();
    }
    return "no error";
  }

  // An output stream creates no directories, so the folder must exist beforehand: SetUp makes
  // `target`, and copying _source provides the `mail` folder.
  static void Touch(const std::string& windowsPath) {
    std::ofstream(win32::HostPathFromWindows(windowsPath).value()) << "x";
  }

  std::string _source = Source("mail", "Mail.pst");
  std::string _sourceDir = WindowsPath(quarvel::test::Home() / "mail");
  std::string _target = WindowsPath(quarvel::test::Home() / "target");
  void SetUp() override { std::filesystem::create_directories(quarvel::test::Home() / "target"); }
};

TEST_F(MigrationTargetTest, IntoTheTargetDirectory) {
  // The migrated name is the source's name with _2003 before the extension: Mail.pst becomes
  // Mail_2003.pst.
  Touch(_target + "\\Mail_2003.pst");
  EXPECT_EQ(Conflict({_source}, false, _target, false), _target + "\\Mail_2003.pst");
}

TEST_F(MigrationTargetTest, AddedToTheProfileFromADirectoryBelowTheSource) {
  Touch(_sourceDir + "\\Mail_2003.pst");
  // The target given is `below`, yet the conflict is reported beside the source. This holds when
  // the file is added to the profile and the target lies under the source's directory; the next
  // test shows that an unrelated target directory is used as given.
  EXPECT_EQ(Conflict({_source}, false, _sourceDir + "\\below", true), _sourceDir + "\\Mail_2003.pst");
}

TEST_F(MigrationTargetTest, AddedToTheProfileFromAnotherDirectory) {
  Touch(_target + "\\Mail_2003.pst");
  EXPECT_EQ(Conflict({_source}, false, _target, true), _target + "\\Mail_2003.pst");
}

TEST_F(MigrationTargetTest, ReplacingTheSourceThroughItsTemporaryFile) {
  std::string temporary;
  // The temporary name is not known in advance, so the hook cuts it from the traced line, taking
  // the text after the marker, and creates that file before the job checks for it. Only the first
  // such line counts.
  _trace->SetHook([&](const TraceLine& line) {
    const std::string marker = ", temporary migration file: ";
    if (const size_t at = line.text.find(marker); at != std::string::npos && temporary.empty()) {
      temporary = _sourceDir + "\\" + line.text.substr(at + marker.size());
      Touch(temporary);
    }
  });
  const std::string conflict = Conflict({_source}, true, _target, false);
  // Without a captured name no file was created and the comparison below would mean nothing, so
  // the test stops here.
  ASSERT_FALSE(temporary.empty());
  EXPECT_EQ(conflict, temporary);
  EXPECT_TRUE(conflict.ends_with("Quarvel_Migrate_Temp_2003.pst")) << conflict;
}

TEST_F(MigrationTargetTest, EverySourceIsCheckedUnderItsOwnName) {
  const std::string other = Source("other", "Other.pst");
  // Only the second source has a conflict. The job must let Mail.pst pass and still find
  // Other_2003.pst, which a check using the first name alone would miss.
  Touch(_target + "\\Other_2003.pst");
  EXPECT_EQ(Conflict({_source, other}, false, _target, false), _target + "\\Other_2003.pst");
}

TEST_F(MigrationTargetTest, NoConflictGoesOnToTheProfile) {
  const std::string result = Conflict({_source}, false, _target, false);
  // Accepts a normal end or an unrelated error. A conflict would return a bare path and fail.
  EXPECT_TRUE(result == "no error" || result.rfind("other error", 0) == 0) << result;
  EXPECT_TRUE(_trace->HasPart("Deleting profile '"));
}

}  // namespace
}  // namespace QuarvelBackup
