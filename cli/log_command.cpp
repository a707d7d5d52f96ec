// `quarvel log [--last] [--json]`: the job log, newest job last.
#include <iostream>
#include <memory>

#include "cli/command_frame.h"
#include "cli/host_commands.h"
#include "cli/job_report.h"
#include "host/job_log_database.h"
#include "host/windows_path.h"

namespace quarvel::cli {
namespace {

struct LogArgs {
  bool last = false;
  bool json = false;
};

void RunLog(const LogArgs& args) {
  const std::filesystem::path file = quarvel::host::QuarvelHome() / "joblog.db";
  std::error_code ec;
  std::vector<JobReport> reports;
  // A log file that does not exist is no error: reports stays empty and both outputs below handle
  // that. The error_code overload keeps a file system error from throwing here, outside the try
  // block.
  if (std::filesystem::exists(file, ec)) {
    try {
      const auto log = QuarvelCore::JobLogDatabase::Open(file);
      std::vector<QuarvelCore::JobRow> jobs = log->Jobs();
      // Keeps the final row, so jobs 4, 5, 6 become 6. The size check also keeps end() - 1 away
      // from an empty list.
      if (args.last && jobs.size() > 1) jobs.erase(jobs.begin(), jobs.end() - 1);
      // The reports are all read before the first is printed, so a failed read leaves no partial
      // output.
      for (const auto& job : jobs) reports.push_back(ReadJobReport(*log, job));
    } catch (const std::exception& e) {
      FailCommand("log", file.string() + ": cannot read the job log: " + e.what());
    }
  }
  if (args.json) {
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto& report : reports) jobs.push_back(JobReportJson(report));
    // Without jobs, --last prints null and the plain form an empty array.
    PrintJson(args.last ? (jobs.empty() ? nlohmann::json(nullptr) : jobs.back()) : jobs);
    return;
  }
  if (reports.empty()) {
    std::cout << "no jobs in the job log " << file.string() << "\n";
    return;
  }
  for (const auto& report : reports) PrintJobReport(std::cout, report);
}

}  // namespace

void AddLogCommand(CLI::App& app) {
  // Shared with the callback, which runs during parsing, after this function has returned.
  auto args = std::make_shared<LogArgs>();
  CLI::App* command = app.add_subcommand("log", "Show the job log: every job, its sources and folders");
  command->add_flag("--last", args->last, "Only the last job");
  command->add_flag("--json", args->json, "As JSON (with --last one object, else an array)");
  command->footer("Example: quarvel log --last\n" + ExitStatusHelp());
  command->callback([args] { RunLog(*args); });
}

}  // namespace quarvel::cli
