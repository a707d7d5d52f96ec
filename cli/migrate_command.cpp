// `quarvel migrate SOURCE.pst (--to DIR | --replace)`: a migration job into a Unicode PST file.
#include <memory>
#include <string>

#include "cli/command_frame.h"
#include "cli/host_commands.h"
#include "cli/host_paths.h"
#include "cli/job_runner.h"

namespace quarvel::cli {

namespace {

// Filled by the option parser and read when the command runs. An empty path or profile name means
// that the option was not given.
struct MigrateArgs {
  JobOptions job;
  std::filesystem::path source;
  std::filesystem::path to;
  bool replace = false;
  std::filesystem::path keepOriginal;
  std::string addToProfile;
  bool corporate = false;
};

void RunMigrate(MigrateArgs& args) {
  // The two sides are equal when both or neither of the options are given. The parser already
  // refuses both together, so in practice this catches a command line with neither.
  if (args.to.empty() == !args.replace) {
    FailCommand("migrate", "give either --to DIR or --replace", kExitUsage);
  }
  args.job.sources = {args.source};
  // Paths are converted before the job starts, so one that has no Windows form ends the command
  // early. With --replace the target stays empty.
  const std::string source = WindowsPathOrFail("migrate", args.source);
  const std::string to = args.replace ? std::string() : WindowsPathOrFail("migrate", args.to);
  const std::string keep = args.keepOriginal.empty() ? std::string() : WindowsPathOrFail("migrate", args.keepOriginal);
  // The directory checked for free space and, with --keep-original, that of the copy.
  const std::string backupPath =
      !keep.empty() ? keep : (args.replace ? source.substr(0, source.find_last_of('\\')) : to);
  // For a source "C:\mail\old.pst" and --replace without --keep-original, the path above is
  // "C:\mail"; with --keep-original the copy's directory takes precedence over both other choices.
  std::error_code ec;
  const auto size = std::filesystem::file_size(args.source, ec);
  // A size that cannot be read becomes 0 instead of ending the command here.
  const std::int64_t total = ec ? 0 : static_cast<std::int64_t>(size);
  // The first callable builds the migration object, the second starts it with the sources and logs
  // handed to it. Both capture locals by reference, so they must not be kept beyond this function.
  const int status = RunJob(
      args.job,
      [&](TAVTraceNetNS::TraceRef trace) {
        return std::make_unique<QuarvelBackup::PSTMigrate>(std::move(trace), args.corporate);
      },
      [&](QuarvelBackup::PSTBackup& job, const std::vector<std::string>& sources, const auto& logs) {
        return job.Backup(sources, logs, total, false, false, backupPath, args.replace, to, !keep.empty(),
                          !args.addToProfile.empty(), args.addToProfile);
      });
  // The exception carries the job's status out through the parser as the exit code; a plain return
  // means success.
  if (status != kExitOk) throw CLI::RuntimeError(status);
}

}  // namespace

void AddMigrateCommand(CLI::App& app) {
  // The callback runs after this function has returned, so the arguments live in a shared pointer
  // that the callback holds a copy of. The option bindings refer to the same object.
  auto args = std::make_shared<MigrateArgs>();
  args->job.command = "migrate";
  args->job.kind = "migration";
  CLI::App* command = app.add_subcommand(
      "migrate",
      "Copy the whole folder tree of an 8-bit PST file into a new Unicode PST file (NAME_2003.pst),\n"
      "placed in DIR or replacing the source.");
  command->add_option("source", args->source, "Source PST file")->required();
  CLI::Option* to = command->add_option("--to", args->to, "Directory of the new file (created when missing)");
  CLI::Option* replace = command->add_flag("--replace", args->replace, "The new file replaces the source file");
  to->excludes(replace);
  command->add_option("--keep-original", args->keepOriginal,
                      "First copy the source, date-stamped, into this directory");
  command->add_option("--add-to-profile", args->addToProfile,
                      "Add the new file to this MAPI profile (see `quarvel profile`)");
  command->add_flag("--corporate", args->corporate, "Corporate mode: never add the new file to a profile");
  AddJobOptions(*command, args->job);
  command->footer("Example: quarvel migrate ~/mail/old.pst --to ~/mail/unicode --keep-original ~/mail/saved\n" +
                  ExitStatusHelp());
  command->callback([args] { RunMigrate(*args); });
}

}  // namespace quarvel::cli
