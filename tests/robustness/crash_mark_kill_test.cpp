// `quarvel mark` and `quarvel unmark` (the TAVMAPI library writing a folder's marking
// properties through the PST service) killed with SIGKILL at random moments. After every kill
// the store passes the node database and store checks and its messages are unchanged; once the
// kills are over, a mark runs to its end and shows in `quarvel marks`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "tests/cli/run_quarvel.h"
#include "tests/robustness/crash_store_view.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kSystems = "lokay-m/MLOKAY (Non-Privileged)/Systems";

TEST(MarkKillLoop, EveryKillLeavesTheStoreSoundWithItsMessages) {
  const int kKills = SanitizedBuild() ? 6 : 20;
  const fs::path source = CopyInto(EnronPst(), Home(), "enron.pst");
  const auto messages = ReadFolderMessages(source);

  const auto started = Clock::now();
  const CommandResult first = RunQuarvel({"mark", source.string(), kSystems, "--add-info", "--list"});
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  ASSERT_EQ(first.status, 0) << first.err;

  std::mt19937 random(777);
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    const std::string where = "kill " + std::to_string(kill_number);
    const bool mark = kill_number % 2 == 0;
    const pid_t pid = mark ? SpawnQuarvel({"mark", source.string(), kSystems, "--include-subfolders", "--list"},
                                          (Home() / "mark.out").string(), (Home() / "mark.err").string())
                           : SpawnQuarvel({"unmark", source.string(), kSystems}, (Home() / "mark.out").string(),
                                          (Home() / "mark.err").string());
    ASSERT_NE(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (whole.count() + 1)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto damage = DamageSince(source, messages);
    ASSERT_TRUE(damage.empty()) << where << "\n" << JoinLines(damage);
  }

  const CommandResult last = RunQuarvel({"mark", source.string(), kSystems, "--exclude-attachments"});
  ASSERT_EQ(last.status, 0) << last.err;
  const CommandResult marks = RunQuarvel({"marks", source.string(), "--json"});
  ASSERT_EQ(marks.status, 0) << marks.err;
  const Json listing = Json::parse(marks.out);
  bool found = false;
  for (const Json& folder : listing["folders"]) {
    if (folder["path"] != kSystems) continue;
    found = true;
    EXPECT_TRUE(folder["marked"]) << folder.dump();
    EXPECT_TRUE(folder["exclude_attachments"]) << folder.dump();
  }
  EXPECT_TRUE(found) << marks.out;
  // The marked folder backs up.
  const CommandResult backup = RunQuarvel({"backup", source.string(), "--to", (Home() / "out").string(), "-q"});
  EXPECT_EQ(backup.status, 0) << backup.err;
}

}  // namespace
}  // namespace quarvel::test
