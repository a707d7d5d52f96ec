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

}  // namespace quarvel::cli
