/*
 * Runs readpst through the shell and judges each run by two things: the exit code and the skip
 * counts in the captured text. Standard error is merged into standard output, so the counts are
 * found on whichever stream they are printed.
 */
#include "tests/support/readpst.h"

#include <array>
#include <cstdio>
#include <regex>
#include <sys/wait.h>

namespace quarvel::test {
namespace {

std::string Quote(const std::string& s) {
  std::string quoted = "'";
  for (const char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command; returns its exit code and puts its output (both streams) in *output.
int Capture(const std::string& command, std::string* output) {
  output->clear();
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output->append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not an exit code, so it is unpacked here; a shell ended by a
  // signal gives -1, as a failed popen does.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether readpst's progress lines ("NAME" - N items done, M items skipped.) name a skipped item.
bool SkippedSome(const std::string& output) {
  static const std::regex kSkipped(R"(([0-9]+) items skipped)");
  for (std::sregex_iterator it(output.begin(), output.end(), kSkipped), end; it != end; ++it) {
    // One nonzero count is enough: "0 items skipped" and then "2 items skipped" gives true.
    if ((*it)[1] != "0") return true;
  }
  return false;
}

}  // namespace

bool HaveReadpst() {
  std::string ignored;
  return Capture("command -v readpst", &ignored) == 0;
}

ReadpstRun RunReadpst(const std::filesystem::path& pst, const std::filesystem::path& out, const std::string& options,
                      int attempts) {
  ReadpstRun run;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    run.exit_code =
        Capture("readpst " + options + " -o " + Quote(out.string()) + " " + Quote(pst.string()), &run.output);
    run.whole = run.exit_code == 0 && !SkippedSome(run.output);
    // Only a run that exits with 0 but skipped something is repeated. If the last attempt still
    // skips, the caller gets exit_code 0 with whole false, so both need checking.
    if (run.exit_code != 0 || run.whole) break;
  }
  return run;
}

}  // namespace quarvel::test
