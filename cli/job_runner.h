// Runs one engine job the way the host does: a job-log job with one record per source, the
// refresh event created under the job's event name, the job on a thread of its own, the progress
// view woken by the event, Ctrl-C (SIGINT) and SIGTERM turned into StopRunningJob, and at the end
// the summary per source with the command's exit status.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pst_backup.h"
#include "host/log_pst_treated.h"

namespace quarvel::cli {

struct JobOptions {
  std::string command;  // "backup" or "migrate", for error lines
  std::string kind;     // the job log's kind: "backup" or "migration"
  std::vector<std::filesystem::path> sources;  // host paths
  bool json = false;     // summary as JSON on stdout, no progress
  bool quiet = false;    // no progress
  std::filesystem::path traceFile;  // empty: $QUARVEL_HOME/traces/quarvel.trace
  int traceLevel = 2;
  bool service = false;  // MAPI service mode
};

// Adds the options that backup and migrate share (--service, --trace, --trace-level, --json,
// --quiet) to `command`, stored into `job`.
void AddJobOptions(CLI::App& command, JobOptions& job);

// Calls Backup of `job` with the Windows paths of the sources and their log records.
using JobCall = std::function<bool(QuarvelBackup::PSTBackup& job, const std::vector<std::string>& sources,
                                   const std::vector<std::shared_ptr<QuarvelCore::LogPSTTreated>>& logs)>;
// Builds the job object with the command's trace object.
using JobFactory = std::function<std::unique_ptr<QuarvelBackup::PSTBackup>(TAVTraceNetNS::TraceRef trace)>;

// Runs the job and prints its summary; returns the exit status (kExitOk only when every source
// succeeded, kExitHalted after a halt, kExitError when the engine raised an error).
int RunJob(const JobOptions& options, const JobFactory& makeJob, const JobCall& call);

}  // namespace quarvel::cli
