#include "cli/job_runner.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <iostream>
#include <optional>
#include <thread>

#include "cli/command_frame.h"
#include "cli/display_text.h"
#include "cli/host_paths.h"
#include "cli/host_trace.h"
#include "cli/job_report.h"
#include "cli/progress_view.h"
#include "engine/job_errors.h"
#include "host/job_log_database.h"
#include "host/quarvel_configuration.h"
#include "host/windows_path.h"
#include "platform/win32/datetime.h"
#include "platform/win32/events.h"

namespace quarvel::cli {
namespace {

using QuarvelCore::JobResult;

// How the job thread ended.
struct JobOutcome {
  bool returned = false;  // Backup returned
  bool result = false;    // its value
  bool halted = false;    // HaltJobException
  std::string error;      // any other error's text
};

// Owns the refresh event's handle.
class RefreshEvent {
 public:
  explicit RefreshEvent(const std::string& name) : _handle(CreateEventA(nullptr, FALSE, FALSE, name.c_str())) {}
  ~RefreshEvent() {
    if (_handle != nullptr) CloseHandle(_handle);
  }
  RefreshEvent(const RefreshEvent&) = delete;
  RefreshEvent& operator=(const RefreshEvent&) = delete;
  // Waits until the engine sets the event or `milliseconds` pass (just sleeps without an event).
  void Wait(DWORD milliseconds) const {
    if (_handle == nullptr || WaitForSingleObject(_handle, milliseconds) == WAIT_FAILED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
  }
  // Wakes a waiter at once (the job has ended: nothing more will set the event).
  void Set() const {
    if (_handle != nullptr) SetEvent(_handle);
  }

 private:
  HANDLE _handle;
};

// The signal that wakes the watcher thread when the job has ended, so that the command does not
// wait out the watcher's poll interval.
constexpr int kWakeSignal = SIGUSR1;

// SIGINT and SIGTERM (and the wake signal) blocked in this thread (and so in the threads it
// starts) while it lives, so that a watcher thread takes them with sigtimedwait.
class BlockedStopSignals {
 public:
  BlockedStopSignals() {
    sigemptyset(&_set);
    sigaddset(&_set, SIGINT);
    sigaddset(&_set, SIGTERM);
    sigaddset(&_set, kWakeSignal);
    pthread_sigmask(SIG_BLOCK, &_set, &_previous);
  }
  ~BlockedStopSignals() {
    // A signal that came after the job ended is dropped rather than killing the summary.
    timespec zero{0, 0};
    while (sigtimedwait(&_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
  }
  BlockedStopSignals(const BlockedStopSignals&) = delete;
  BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;
  const sigset_t& Set() const { return _set; }

 private:
  sigset_t _set;
  sigset_t _previous;
};

int TerminalWidth() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Null for a job that shows no progress (--quiet, --json): the command then does not read the job
// log while the job runs, which would only compete with the job for the log's connection.
std::unique_ptr<ProgressView> MakeView(const JobOptions& options) {
  if (options.json || options.quiet) return nullptr;
  if (isatty(STDERR_FILENO)) return MakeTerminalProgress(std::cerr, TerminalWidth());
  return MakePlainProgress(std::cerr);
}

std::filesystem::path TraceFileOf(const JobOptions& options) {
  if (!options.traceFile.empty()) return AbsoluteHostPath(options.traceFile);
  return quarvel::host::QuarvelHome() / "traces" / "quarvel.trace";
}

JobResult JobResultOf(const JobOutcome& outcome, const JobReport& report) {
  if (outcome.halted) return JobResult::Halted;
  if (!outcome.returned || !outcome.result) return JobResult::KO;
  for (const SourceReport& source : report.sources) {
    if (source.source.result != JobResult::OK) return JobResult::KO;
  }
  return JobResult::OK;
}

}  // namespace

void AddJobOptions(CLI::App& command, JobOptions& job) {
  command.add_flag("--service", job.service, "Start MAPI in service mode, as a scheduled service does");
  command.add_option("--trace", job.traceFile, "Append the job's trace to FILE (default $QUARVEL_HOME/traces/quarvel.trace)");
  command.add_option("--trace-level", job.traceLevel, "Trace detail: 0 none, 1 errors, 2 normal, 3 dumps, 10 everything")
      ->check(CLI::Range(0, 10));
  command.add_flag("--json", job.json, "Print the summary as JSON and no progress");
  command.add_flag("-q,--quiet", job.quiet, "Print no progress, only the summary");
}

int RunJob(const JobOptions& options, const JobFactory& makeJob, const JobCall& call) {
  const std::string& command = options.command;
  std::vector<std::string> windowsSources;
  for (const auto& source : options.sources) windowsSources.push_back(WindowsPathOrFail(command, source));

  QuarvelCore::QuarvelConfiguration::SetStartType(options.service ? QuarvelCore::StartTypes::Service
                                                                   : QuarvelCore::StartTypes::Desktop);
  const auto trace = std::make_shared<HostTrace>(
      TraceFileOf(options), static_cast<TAVTraceNetNS::TRACELVL>(options.traceLevel));

  std::shared_ptr<QuarvelCore::JobLogDatabase> log;
  const std::filesystem::path logFile = quarvel::host::QuarvelHome() / "joblog.db";
  try {
    log = QuarvelCore::JobLogDatabase::OpenDefault();
  } catch (const std::exception& e) {
    FailCommand(command, logFile.string() + ": cannot open the job log: " + e.what());
  }

  std::unique_ptr<QuarvelBackup::PSTBackup> job;
  std::vector<std::shared_ptr<QuarvelCore::LogPSTTreated>> records;
  std::int64_t jobId = 0;
  try {
    job = makeJob(trace);
    jobId = log->CreateJob(options.kind, win32::TicksNow());
    for (std::size_t i = 0; i < windowsSources.size(); ++i) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(options.sources[i], ec);
      records.push_back(std::make_shared<QuarvelCore::LogPSTTreated>(
          trace, log, jobId, windowsSources[i], ec ? 0 : static_cast<std::int64_t>(size)));
    }
  } catch (const std::exception& e) {
    FailCommand(command, logFile.string() + ": cannot record the job: " + e.what());
  }

  const RefreshEvent refresh(job->RefreshEventName());
  JobOutcome outcome;
  std::atomic<bool> done{false};
  std::atomic<bool> haltAsked{false};
  {
    const BlockedStopSignals signals;
    const auto runJob = [&] {
      try {
        outcome.result = call(*job, windowsSources, records);
        outcome.returned = true;
      } catch (const QuarvelBackup::HaltJobException&) {
        outcome.halted = true;
      } catch (const std::exception& e) {
        outcome.error = e.what();
      }
      done = true;
      refresh.Set();
    };
    std::thread watcher([&] {
      bool stopSent = false;
      while (!done) {
        timespec wait{0, 200'000'000};
        const int signal = sigtimedwait(&signals.Set(), nullptr, &wait);
        if (signal == kWakeSignal) continue;
        if (signal > 0 && !haltAsked.exchange(true)) {
          std::cerr << "\nquarvel " << command << ": halting the job (the current message is finished first)"
                    << std::endl;
        }
        // A job that is not running yet cannot take the order: ask again until it does.
        if (haltAsked && !stopSent && !done) {
          try {
            job->StopRunningJob(trace);
            stopSent = true;
          } catch (const QuarvelBackup::HaltJobException&) {
          }
        }
      }
    });

    const auto view = MakeView(options);
    if (!view) {
      // Nothing to redraw while the job runs: it runs on this thread, and no thread of its own
      // is started for it.
      runJob();
    } else {
      std::thread worker(runJob);
      while (!done) {
        refresh.Wait(500);
        try {
          view->Update(ReadJobReport(*log, QuarvelCore::JobRow{jobId, options.kind, 0, 0, JobResult::Running}),
                       win32::TicksNow());
        } catch (const std::exception&) {
          // The job log is busy; the next wake-up redraws.
        }
      }
      worker.join();
    }
    pthread_kill(watcher.native_handle(), kWakeSignal);
    watcher.join();
    if (view) {
      view->Finish(ReadJobReport(*log, QuarvelCore::JobRow{jobId, options.kind, 0, 0, JobResult::Running}),
                   win32::TicksNow());
    }
  }

  // An error or halt of the whole job leaves the sources it never reached unfinished: the host
  // records them with the job's error, so that the log says why each source was not done.
  if (!outcome.returned) {
    const std::string reason = outcome.halted ? "Halted by user" : outcome.error;
    for (const auto& record : records) {
      const JobResult result = record->Result();
      if (result == JobResult::OK || result == JobResult::KO || result == JobResult::Halted) continue;
      if (outcome.halted) {
        record->SetPSTResultHalted();
      } else {
        record->SetPSTResultKO();
      }
      record->SetComment(reason);
      record->SetStopRunDate(win32::TicksNow());
    }
  }

  QuarvelCore::JobRow row{jobId, options.kind, 0, 0, JobResult::Running};
  if (auto stored = log->Job(jobId)) row = std::move(*stored);
  JobReport report = ReadJobReport(*log, row);
  for (SourceReport& source : report.sources) {
    source.hasCounts = true;
    source.counts = trace->CountsOf(source.source.path);
  }
  report.job.result = JobResultOf(outcome, report);
  report.job.finished = win32::TicksNow();
  log->FinishJob(jobId, report.job.finished, report.job.result);

  if (options.json) {
    nlohmann::json json = JobReportJson(report);
    if (!outcome.error.empty()) json["error"] = HostPathsInText(outcome.error);
    PrintJson(json);
  } else {
    PrintJobReport(std::cout, report);
    std::cout.flush();
  }
  if (outcome.halted) {
    std::cerr << "quarvel " << command << ": halted by the user; run the same command again to complete it"
              << std::endl;
    return kExitHalted;
  }
  if (!outcome.error.empty()) {
    std::cerr << "quarvel " << command << ": " << HostPathsInText(outcome.error) << std::endl;
    return kExitError;
  }
  return report.job.result == JobResult::OK ? kExitOk : kExitFailed;
}

}  // namespace quarvel::cli
