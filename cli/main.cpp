// quarvel: the host program for the PST backup engine and the folder-marking library.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "cli/command_frame.h"
#include "cli/host_commands.h"
#include "cli/pst_commands.h"

int main(int argc, char** argv) {
  CLI::App app{
      "quarvel - incremental backup of chosen folders of Outlook personal-folder (PST) files,\n"
      "and migration of 8-bit PST files to the Unicode format."};
  app.require_subcommand(0, 1);
  // A command line that starts with a command's name builds that command alone: building the
  // options of every command costs more than the start of a small job does otherwise. Any other
  // command line (help, a mistake) builds them all, in their order. `pst` is built after the
  // footer, as it is among all the commands, so that its help keeps it.
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "pst") {
    app.footer(quarvel::cli::ExitStatusHelp());
    quarvel::cli::AddPstCommands(app);
  } else if (!quarvel::cli::AddHostCommand(app, first)) {
    quarvel::cli::AddHostCommands(app);
    quarvel::cli::AddPstCommands(app);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // the command printed its one-line error
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);  // --help gives 0; a bad command line its message
    return status == 0 ? 0 : quarvel::cli::kExitUsage;
  }
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
  }
  return EXIT_SUCCESS;
}
