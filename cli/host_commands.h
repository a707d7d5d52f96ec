// The host commands of `quarvel`: backup, migrate, mark, unmark, marks, profile and log. Each
// prints its data as text or, with --json, as JSON on stdout, its progress on stderr, and reports
// a failure with one line on stderr and an exit status of command_frame.h.
#pragma once

#include <CLI/CLI.hpp>

#include <string_view>

namespace quarvel::cli {

// Adds every host command to `app`, then the exit-status footer to its help.
void AddHostCommands(CLI::App& app);
// Adds the host command called `name` (mark, unmark and marks come together), then the footer,
// as AddHostCommands would have added them, and answers true; false, adding nothing, when no host
// command has that name.
bool AddHostCommand(CLI::App& app, std::string_view name);

void AddBackupCommand(CLI::App& app);
void AddMigrateCommand(CLI::App& app);
void AddProfileCommands(CLI::App& app);
void AddLogCommand(CLI::App& app);
// mark, unmark, marks: only in builds with the marking library (QUARVEL_CLI_MARKS).
void AddMarkCommands(CLI::App& app);

}  // namespace quarvel::cli
