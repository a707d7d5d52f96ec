// Runs the built `quarvel` command in a test, capturing its exit status and output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quarvel::test {

struct CommandResult {
  int status = -1;  // exit status, -1 when killed by a signal
  std::string out;
  std::string err;
};

// Starts QUARVEL_BIN with `args` (no shell), stdin from /dev/null, stdout and stderr into the
// two files; returns the child's pid (0 when it could not start).
pid_t SpawnQuarvel(const std::vector<std::string>& args, const std::string& outFile, const std::string& errFile);

// Runs QUARVEL_BIN with `args` (each passed as one argument, no shell), stdin from /dev/null.
CommandResult RunQuarvel(const std::vector<std::string>& args);

}  // namespace quarvel::test
