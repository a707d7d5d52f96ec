// Runs the built `quarvel` command in a test, capturing its exit status and output.
#pragma once

#include <string>
#include <vector>

namespace quarvel::test {

struct CommandResult {
  int status = -1;  // exit status, -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs QUARVEL_BIN with `args` (each passed as one argument, no shell), stdin from /dev/null.
CommandResult RunQuarvel(const std::vector<std::string>& args);

}  // namespace quarvel::test
