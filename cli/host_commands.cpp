#include "cli/host_commands.h"

#include "cli/command_frame.h"

namespace quarvel::cli {

void AddHostCommands(CLI::App& app) {
  AddBackupCommand(app);
  AddMigrateCommand(app);
  AddProfileCommands(app);
  AddLogCommand(app);
  app.footer(ExitStatusHelp());
}

}  // namespace quarvel::cli
