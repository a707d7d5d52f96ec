/*
 * Runs the command as a child process and hands back its exit status and output. RunQuarvel names
 * two files in the test's home directory, has SpawnQuarvel start the child with its output going
 * there, waits for it to end and then reads both files whole. The names are fixed, so a started
 * run replaces the output of the one before.
 */
#include "tests/cli/run_quarvel.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_home.h"

extern char** environ;

namespace quarvel::test {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

pid_t SpawnQuarvel(const std::vector<std::string>& args, const std::string& outFile, const std::string& errFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argvText{QUARVEL_BIN};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These pointers lead into the strings of argvText, so that vector must be complete before the
  // loop and stay unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, QUARVEL_BIN, &actions, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

CommandResult RunQuarvel(const std::vector<std::string>& args) {
  const std::string out = (Home() / "cmd.out").string();
  const std::string err = (Home() / "cmd.err").string();
  CommandResult result;
  if (const pid_t pid = SpawnQuarvel(args, out, err); pid != 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.out = Slurp(out);
  result.err = Slurp(err);
  return result;
}

}  // namespace quarvel::test
