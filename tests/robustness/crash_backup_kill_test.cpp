// `quarvel backup` of a copy of enron.pst killed with SIGKILL at random moments. After every
// kill the source and the target pass the node database and store checks; the source is byte
// for byte what it was when no folder asks for its backup date and size, and otherwise keeps
// every message unchanged. Kills come in groups on one target; after each group a backup that
// runs to its end copies every source message into the target (messages whose keys the killed
// run had not written yet may be there twice).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/run_quarvel.h"
#include "tests/robustness/crash_store_view.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct KillCase {
  const char* name;
  int kills;
  int group;  // kills on one target before a complete run
  // Folder marked --add-info --include-subfolders before the job: the job writes the date and
  // size of each backup onto it. Empty: the store is never marked, and the job only reads it.
  const char* marked_folder;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class BackupKillLoop : public ::testing::TestWithParam<KillCase> {};

TEST_P(BackupKillLoop, EveryKillLeavesSoundFilesAndTheNextRunCopiesEverything) {
  const KillCase& param = GetParam();
  // Under the sanitizers a whole backup takes seconds: one group of kills there.
  const int kills = SanitizedBuild() ? param.group : param.kills;
  const fs::path source = CopyInto(EnronPst(), Home(), "enron.pst");
  const bool marked = param.marked_folder[0] != '\0';
  if (marked) {
    const CommandResult mark =
        RunQuarvel({"mark", source.string(), param.marked_folder, "--add-info", "--include-subfolders"});
    ASSERT_EQ(mark.status, 0) << mark.err;
  }
  const std::string source_sha = Sha256OfFile(source);
  const auto source_messages = ReadFolderMessages(source);

  // A whole backup first: how long one takes sets the range of the kill moments. Its copy runs
  // in the first half; the rest is closing the session and the profile and writing the log.
  const auto started = Clock::now();
  const CommandResult reference = RunQuarvel({"backup", source.string(), "--to", (Home() / "reference").string()});
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  ASSERT_EQ(reference.status, 0) << reference.err;

  std::mt19937 random(4242);
  int target_number = 0;
  int ended_before_kill = 0;
  for (int kill_number = 0; kill_number < kills; ++kill_number) {
    const fs::path out = Home() / ("out" + std::to_string(target_number));
    const fs::path target = out / "enron.pst";
    const std::string where = "kill " + std::to_string(kill_number);
    const fs::path err = Home() / "killed.err";
    const pid_t pid = SpawnQuarvel({"backup", source.string(), "--to", out.string(), "-q"},
                                   (Home() / "killed.out").string(), err.string());
    ASSERT_NE(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (whole.count() * 6 / 10 + 1)));
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The job ended before its kill: it must have succeeded.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << where << ": " << ReadText(err);
      ++ended_before_kill;
    } else {
      kill(pid, SIGKILL);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }

    if (marked) {
      const auto damage = DamageSince(source, source_messages);
      ASSERT_TRUE(damage.empty()) << where << ": source\n" << JoinLines(damage);
    } else {
      ASSERT_EQ(Sha256OfFile(source), source_sha) << where << ": the job changed its source";
    }
    if (fs::exists(target)) {
      const auto problems = PstProblems(target);
      ASSERT_TRUE(problems.empty()) << where << ": target\n" << JoinLines(problems);
    }

    if ((kill_number + 1) % param.group != 0) continue;
    // The group's last kill: a run to the end completes the target.
    const CommandResult complete = RunQuarvel({"backup", source.string(), "--to", out.string(), "--json", "-q"});
    ASSERT_EQ(complete.status, 0) << where << ": the run after the kills failed:\n" << complete.err;
    const Json summary = Json::parse(complete.out);
    EXPECT_EQ(summary["result"], "OK") << complete.out;
    const auto problems = PstProblems(target);
    ASSERT_TRUE(problems.empty()) << where << ": target after the complete run\n" << JoinLines(problems);
    const auto missing = MissingInTarget(source_messages, ReadFolderMessages(target));
    EXPECT_TRUE(missing.empty()) << where << ":\n" << JoinLines(missing);
    if (HasFailure()) return;
    ++target_number;
  }
  // Kills hit running jobs (how many ended first depends on the machine's load).
  EXPECT_LT(ended_before_kill, kills);
  RecordProperty("ended_before_kill", ended_before_kill);
}

INSTANTIATE_TEST_SUITE_P(Sources, BackupKillLoop,
                         ::testing::Values(KillCase{"Unmarked", 30, 5, ""},
                                           KillCase{"MarkedWithInfo", 10, 5, "lokay-m"}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarvel::test
