// `quarvel backup SOURCE.pst... --to DIR`: a folder-backup job.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/command_frame.h"
#include "cli/host_commands.h"
#include "cli/host_paths.h"
#include "cli/job_runner.h"

namespace quarvel::cli {
namespace {

// Lives in a shared_ptr made by AddBackupCommand: CLI11 writes the parsed options into these
// fields, and RunBackup reads them afterwards.
struct BackupArgs {
  JobOptions job;
  std::filesystem::path to;
  bool mirrorPaths = false;
};

// Adds up the sizes in bytes. A source whose size cannot be read counts as 0 rather than throwing,
// so a missing file does not end the command here.
std::int64_t TotalSize(const std::vector<std::filesystem::path>& sources) {
  std::int64_t total = 0;
  for (const auto& source : sources) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(source, ec);
    if (!ec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

// Checks the target before any job starts. An empty path, or one that Windows text cannot carry,
// ends the command inside WindowsPathOrFail.
void RunBackup(const BackupArgs& args) {
  const std::string to = WindowsPathOrFail("backup", args.to);
  std::error_code ec;
  // A target that does not exist yet passes; only an existing non-directory is refused.
  if (std::filesystem::exists(args.to, ec) && !std::filesystem::is_directory(args.to, ec)) {
    FailCommand("backup", AbsoluteHostPath(args.to).string() + ": not a directory");
  }
  const std::int64_t total = TotalSize(args.job.sources);
  // The process id in the name keeps two backups running at the same time from sharing one event.
  const std::string eventName = std::string(QuarvelBackup::PSTBackup::kDefaultRefreshEvent) + "_" +
                                std::to_string(static_cast<long>(getpid()));
  const int status = RunJob(
      args.job,
      [&](TAVTraceNetNS::TraceRef trace) {
        return std::make_unique<QuarvelBackup::PSTBackup>(std::move(trace), false, eventName);
      },
      [&](QuarvelBackup::PSTBackup& job, const std::vector<std::string>& sources, const auto& logs) {
        return job.Backup(sources, logs, total, false, args.mirrorPaths, to, false, "", false, false, "");
      });
  // RunJob's status becomes the exit status of the process through this exception; returning
  // normally means success.
  if (status != kExitOk) throw CLI::RuntimeError(status);
}

}  // namespace

void AddBackupCommand(CLI::App& app) {
  // The options below bind to fields of this object and are filled in only when the command line
  // is parsed, after this function has returned. The callback's copy of the pointer keeps the
  // object alive until then.
  auto args = std::make_shared<BackupArgs>();
  args->job.command = "backup";
  args->job.kind = "backup";
  CLI::App* command = app.add_subcommand(
      "backup",
      "Back up the marked folders of PST files (every folder of a file that was never marked) into\n"
      "backup PST files in DIR; messages already backed up and unchanged are not copied again.");
  command->add_option("sources", args->job.sources, "Source PST files")->required();
  command->add_option("--to", args->to, "Directory of the backup PST files (created when missing)")->required();
  command->add_flag("--mirror-paths", args->mirrorPaths, "Rebuild each source's directory path under DIR");
  AddJobOptions(*command, args->job);
  command->footer(
      "Example: quarvel backup ~/mail/enron.pst --to ~/backup\n"
      "Ctrl-C halts the job after the current message; running the same command again completes it.\n" +
      ExitStatusHelp());
  command->callback([args] { RunBackup(*args); });
}

}  // namespace quarvel::cli
