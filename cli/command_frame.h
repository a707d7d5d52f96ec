// What every host command of `quarvel` shares: the exit statuses, the one-line error and the JSON
// output. A command reports failure by printing one line "quarvel CMD: what failed" to stderr and
// throwing CLI::RuntimeError with its exit status, which main() returns.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quarvel::cli {

// Exit statuses of the host commands (documented in the README and in `quarvel --help`).
inline constexpr int kExitOk = 0;        // the command did what it was asked
inline constexpr int kExitFailed = 1;    // a job ran, but at least one source failed
inline constexpr int kExitUsage = 2;     // bad command line
inline constexpr int kExitError = 3;     // the command could not run (path, profile, MAPI, job error)
inline constexpr int kExitHalted = 130;  // the job was halted by Ctrl-C (SIGINT) or SIGTERM

// The footer of `quarvel --help` that lists the exit statuses.
std::string ExitStatusHelp();

// Prints "quarvel <command>: <message>" on stderr and throws CLI::RuntimeError(status).
[[noreturn]] void FailCommand(std::string_view command, std::string_view message,
                              int status = kExitError);

// Writes `value` to stdout, indented, followed by a newline.
void PrintJson(const nlohmann::json& value);

}  // namespace quarvel::cli
