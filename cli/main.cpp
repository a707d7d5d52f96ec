// quarvel: the host program for the PST backup engine and the folder-marking library.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

#include "cli/pst_commands.h"

int main(int argc, char** argv) {
  CLI::App app{
      "quarvel - incremental backup of chosen folders of Outlook personal-folder (PST) files,\n"
      "and migration of 8-bit PST files to the Unicode format."};
  app.require_subcommand(0, 1);
  quarvel::cli::AddPstCommands(app);
  CLI11_PARSE(app, argc, argv);
  if (app.get_subcommands().empty()) {
    std::cout << app.help();
  }
  return EXIT_SUCCESS;
}
