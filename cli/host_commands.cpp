/*
 * Registers the subcommands on the CLI11 app, either all of them or just the group that holds one
 * given name, through the same Add functions.
 */
#include "cli/host_commands.h"

#include "cli/command_frame.h"

namespace quarvel::cli {

void AddHostCommands(CLI::App& app) {
  AddBackupCommand(app);
  AddMigrateCommand(app);
#ifdef QUARVEL_CLI_MARKS
  AddMarkCommands(app);
#endif
  AddProfileCommands(app);
  AddLogCommand(app);
  app.footer(ExitStatusHelp());
}

bool AddHostCommand(CLI::App& app, std::string_view name) {
  if (name == "backup") {
    AddBackupCommand(app);
  } else if (name == "migrate") {
    AddMigrateCommand(app);
#ifdef QUARVEL_CLI_MARKS
  } else if (name == "mark" || name == "unmark" || name == "marks") {
    AddMarkCommands(app);
#endif
  } else if (name == "profile") {
    AddProfileCommands(app);
  } else if (name == "log") {
    AddLogCommand(app);
  } else {
    // Returns before the footer is set, so an unknown name leaves the app untouched.
    return false;
  }
  app.footer(ExitStatusHelp());
  return true;
}

}  // namespace quarvel::cli
