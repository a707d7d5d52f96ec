// `quarvel migrate --replace` of an 8-bit copy of enron.pst killed with SIGKILL at random
// moments. The migration writes a new Unicode file and then puts it in the source's place; a
// kill at any point must leave a sound PST file with every message at the source's path, the
// old 8-bit one or the new Unicode one, and a migration run again to its end leaves the
// Unicode file there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pst/messaging/pst_file.h"
#include "tests/cli/run_quarvel.h"
#include "tests/robustness/crash_store_view.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool IsUnicode(const fs::path& file) {
  auto pst = pst::PstFile::Open(file);
  return pst.ok() && (*pst)->format() == pst::Format::kUnicode;
}

std::map<std::string, std::vector<std::string>> Texts(const fs::path& file) {
  std::map<std::string, std::vector<std::string>> texts;
  for (const auto& [path, messages] : ReadFolderMessages(file)) texts[path] = messages.texts;
  return texts;
}

TEST(MigrateKillLoop, EveryKillLeavesTheSourcesPathWithASoundFileOfEveryMessage) {
  const int kKills = SanitizedBuild() ? 4 : 15;
  // The 8-bit source, made from enron's dump.
  const fs::path json = Home() / "enron.json";
  const fs::path ansi = Home() / "ansi.pst";
  ASSERT_EQ(std::system(("'" QUARVEL_BIN "' pst dump '" + EnronPst().string() + "' --json > '" + json.string() + "'").c_str()),
            0);
  const CommandResult made = RunQuarvel({"pst", "make", "--ansi", "--from", json.string(), ansi.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_FALSE(IsUnicode(ansi));
  const auto texts = Texts(ansi);

  const fs::path dir = Home() / "mail";
  fs::create_directories(dir);
  const fs::path source = dir / "old.pst";
  CopyInto(ansi, dir, "old.pst");
  const auto started = Clock::now();
  const CommandResult whole = RunQuarvel({"migrate", source.string(), "--replace", "-q"});
  const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_TRUE(IsUnicode(source));
  ASSERT_EQ(Texts(source), texts);

  std::mt19937 random(31337);
  int swapped_before_kill = 0;
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    const std::string where = "kill " + std::to_string(kill_number);
    CopyInto(ansi, dir, "old.pst");
    const pid_t pid = SpawnQuarvel({"migrate", source.string(), "--replace", "-q"}, (Home() / "killed.out").string(),
                                   (Home() / "killed.err").string());
    ASSERT_NE(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (duration.count() + 1)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    ASSERT_TRUE(fs::exists(source)) << where << ": the source's path holds no file";
    const auto problems = PstProblems(source);
    ASSERT_TRUE(problems.empty()) << where << "\n" << JoinLines(problems);
    EXPECT_EQ(Texts(source), texts) << where << ": the file at the source's path lost messages";
    if (IsUnicode(source)) {
      ++swapped_before_kill;
      continue;
    }
    // Still the 8-bit file: a migration run to its end replaces it.
    const CommandResult rerun = RunQuarvel({"migrate", source.string(), "--replace", "-q"});
    ASSERT_EQ(rerun.status, 0) << where << ": " << rerun.err;
    ASSERT_TRUE(IsUnicode(source)) << where;
    EXPECT_EQ(Texts(source), texts) << where;
    if (HasFailure()) return;
  }
  // Most kills came before the new file took the source's place.
  EXPECT_LT(swapped_before_kill, kKills);
  RecordProperty("swapped_before_kill", swapped_before_kill);
  int left_behind = 0;
  for (const auto& entry : fs::directory_iterator(dir)) left_behind += entry.path() != source ? 1 : 0;
  RecordProperty("files_left_behind", left_behind);
}

// The moment that matters most: the new file taking the source's place. The parent watches the
// source's path while the migration runs and kills the job the instant it finds the path empty;
// the path must never be seen empty, and a migration that is not killed leaves the Unicode file.
TEST(MigrateKillLoop, TheSourcesPathIsNeverWithoutAFileWhileTheNewOneTakesItsPlace) {
  const fs::path json = Home() / "enron.json";
  const fs::path ansi = Home() / "ansi.pst";
  ASSERT_EQ(std::system(("'" QUARVEL_BIN "' pst dump '" + EnronPst().string() + "' --json > '" + json.string() + "'").c_str()),
            0);
  ASSERT_EQ(RunQuarvel({"pst", "make", "--ansi", "--from", json.string(), ansi.string()}).status, 0);
  const auto texts = Texts(ansi);
  const fs::path dir = Home() / "mail";
  fs::create_directories(dir);
  const fs::path source = dir / "old.pst";
  for (int round = 0; round < 3; ++round) {
    const std::string where = "round " + std::to_string(round);
    CopyInto(ansi, dir, "old.pst");
    const pid_t pid = SpawnQuarvel({"migrate", source.string(), "--replace", "-q"}, (Home() / "watched.out").string(),
                                   (Home() / "watched.err").string());
    ASSERT_NE(pid, 0);
    int status = 0;
    bool ended = false;
    bool seen_empty = false;
    while (!ended && !seen_empty) {
      std::error_code ec;
      seen_empty = !fs::exists(source, ec) && !ec;
      if (seen_empty) kill(pid, SIGKILL);
      ended = waitpid(pid, &status, seen_empty ? 0 : WNOHANG) == pid;
    }
    ASSERT_FALSE(seen_empty) << where << ": the source's path was found without a file during the migration; "
                             << (fs::exists(source) ? "the file came back" : "killed then, the job leaves it so");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << where << ": " << ReadText(Home() / "watched.err");
    ASSERT_TRUE(IsUnicode(source)) << where;
    EXPECT_EQ(Texts(source), texts) << where;
  }
}

}  // namespace
}  // namespace quarvel::test
