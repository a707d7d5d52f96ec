// Whole backup jobs through the `quarvel` command: enron.pst twice (the second run copies
// nothing), one marked folder backed up alone with its last backup shown by `quarvel marks`,
// and a job halted by SIGINT that the next run completes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store_builder.h"
#include "tests/cli/run_quarvel.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs backup, mark and migrate jobs through the command and judges them by exit status, by the
// JSON or text printed and by the files left on disk. Within a test the commands are linked by
// what earlier ones left behind: the target directory, the marks and the job log, so the order of
// the calls matters. Summary turns a job's output into JSON and Messages totals its counts over
// the sources. The halt test also manages the child process itself, because it has to signal the
// job while it runs.
constexpr const char* kSystems = "lokay-m/MLOKAY (Non-Privileged)/Systems";

// Empty output is recorded as a failure together with stderr and gives a null Json, since parsing
// empty text would throw and hide the reason. EXPECT is used because a fatal ASSERT works only in
// functions that return void.
Json Summary(const CommandResult& result) {
  EXPECT_FALSE(result.out.empty()) << result.err;
  return result.out.empty() ? Json() : Json::parse(result.out);
}

// REQUIRES: each source has messages[kind]. The Json is const, so operator[] cannot insert a
// missing key and looking one up is undefined. Two sources with 2 and 0 copied give 2.
std::int64_t Messages(const Json& summary, const char* kind) {
  std::int64_t total = 0;
  for (const Json& source : summary["sources"]) total += source["messages"][kind].get<std::int64_t>();
  return total;
}

TEST(BackupJobTest, EnronIsBackedUpAndTheSecondRunCopiesNothing) {
  const fs::path pst = CopyInto(EnronPst(), Home(), "enron.pst");
  const fs::path out = Home() / "backup";
  const CommandResult first = RunQuarvel({"backup", pst.string(), "--to", out.string(), "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const Json summary = Summary(first);
  EXPECT_EQ(summary["result"], "OK");
  // The 71 messages copied here are the same 71 the second run must report as skipped.
  EXPECT_EQ(Messages(summary, "copied"), 71);
  EXPECT_EQ(Messages(summary, "skipped"), 0);
  // Fatal, because the next line takes element 0.
  ASSERT_EQ(summary["sources"][0]["target_files"].size(), 1u);
  const fs::path target = summary["sources"][0]["target_files"][0].get<std::string>();
  EXPECT_TRUE(fs::exists(target)) << target;
  EXPECT_EQ(target.parent_path(), out);

  // Same source and same target as the first run: what that run left is what makes all 71 messages
  // count as already copied. Without --json the summary comes as text.
  const CommandResult second = RunQuarvel({"backup", pst.string(), "--to", out.string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("messages copied 0, skipped 71 (nothing new to copy)"), std::string::npos)
      << second.out;
  // Plain progress lines, one per step, when stderr is not a terminal.
  EXPECT_NE(second.err.find("start " + pst.string()), std::string::npos) << second.err;
  // The three spaces after "end" pad it to the width of "start ", so the paths line up.
  EXPECT_NE(second.err.find("end   " + pst.string() + " OK"), std::string::npos) << second.err;

  // A run that copied nothing is still a job, so the log holds two entries.
  const Json log = Json::parse(RunQuarvel({"log", "--json"}).out);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["result"], "OK");
}

TEST(BackupJobTest, AMarkedFolderIsBackedUpAloneAndShowsItsLastBackup) {
  const fs::path pst = CopyInto(EnronPst(), Home(), "enron.pst");
  // --add-info is read back below as the folder's add_info flag.
  const CommandResult marked = RunQuarvel({"mark", pst.string(), kSystems, "--add-info"});
  ASSERT_EQ(marked.status, 0) << marked.err;

  const CommandResult backup = RunQuarvel({"backup", pst.string(), "--to", (Home() / "out").string(), "--json"});
  ASSERT_EQ(backup.status, 0) << backup.err;
  const Json summary = Summary(backup);
  const Json& folders = summary["sources"][0]["folders"];
  // The store has other folders, such as Sent Items, so a single entry shows that the mark
  // narrowed the job.
  ASSERT_EQ(folders.size(), 1u) << folders.dump(2);
  EXPECT_EQ(folders[0]["name"], "Systems");
  EXPECT_EQ(folders[0]["result"], "OK");

  const Json marks = Json::parse(RunQuarvel({"marks", pst.string(), "--json"}).out);
  // Without this flag a listing that lacks the marked folder would pass, as the checks in the loop
  // would simply not run.
  bool found = false;
  for (const Json& folder : marks["folders"]) {
    if (folder["path"] != kSystems) {
      // The backup must leave its date on the marked folder alone.
      EXPECT_EQ(folder["last_backup"], "") << folder["path"];
      continue;
    }
    found = true;
    EXPECT_TRUE(folder["marked"]);
    EXPECT_TRUE(folder["add_info"]);
    EXPECT_EQ(folder["last_backup"].get<std::string>().size(), 16u) << folder.dump();  // yyyy-MM-dd HH:mm
    EXPECT_GT(folder["last_backup_size"].get<std::int64_t>(), 0);
  }
  EXPECT_TRUE(found);

  // Unmarked again, the file goes back to a whole-store backup of everything.
  ASSERT_EQ(RunQuarvel({"unmark", pst.string(), kSystems}).status, 0);
  // Asked for again, because the JSON read earlier is a snapshot taken before the unmark.
  const Json marksAfter = Json::parse(RunQuarvel({"marks", pst.string(), "--json"}).out);
  for (const Json& folder : marksAfter["folders"]) EXPECT_FALSE(folder["marked"]) << folder["path"];
}

// The first folder is put on the list twice, the second time with another option, and must still
// show up once.
TEST(BackupJobTest, TheListOfFoldersFollowsMarkAndUnmark) {
  const fs::path pst = CopyInto(EnronPst(), Home(), "enron.pst");
  const std::string sent = "lokay-m/MLOKAY (Non-Privileged)/Sent Items";
  ASSERT_EQ(RunQuarvel({"mark", pst.string(), kSystems, "--list"}).status, 0);
  ASSERT_EQ(RunQuarvel({"mark", pst.string(), sent, "--list", "--skip"}).status, 0);
  ASSERT_EQ(RunQuarvel({"mark", pst.string(), kSystems, "--list", "--include-subfolders"}).status, 0);  // once
  // Runs the command on each call, so the same lambda shows the list both before and after the
  // unmark.
  auto listed = [&] {
    std::vector<std::string> paths;
    const Json marks = Json::parse(RunQuarvel({"marks", pst.string(), "--json"}).out);
    for (const Json& folder : marks["folders"]) {
      if (folder["listed"]) paths.push_back(folder["path"]);
    }
    return paths;
  };
  // Three mark commands, two entries: the repeated mark changed the folder's options and added no
  // second row.
  EXPECT_EQ(listed(), (std::vector<std::string>{kSystems, sent}));
  const Json marks = Json::parse(RunQuarvel({"marks", pst.string(), "--json"}).out);
  for (const Json& folder : marks["folders"]) {
    // No found flag is needed in this loop: the comparison above has shown that both paths are in
    // the listing.
    if (folder["path"] == sent) {
      EXPECT_TRUE(folder["skip"]);
    }
    if (folder["path"] == kSystems) {
      EXPECT_TRUE(folder["include_subfolders"]);
    }
  }
  // unmark also takes a folder off the list, though it was put there with --list.
  ASSERT_EQ(RunQuarvel({"unmark", pst.string(), kSystems}).status, 0);
  EXPECT_EQ(listed(), (std::vector<std::string>{sent}));
}

// A file of `count` messages of about 8 KiB each in one folder.
fs::path LargeStore(const fs::path& dir, int count) {
  FolderSpec folder;
  folder.name = "Bulk";
  // With the 400 messages of the halt test this makes about 3.2 MB of text, work enough for the
  // signal to arrive while the job still runs.
  const std::string body(8 * 1024, 'x');
  for (int i = 0; i < count; ++i) {
    folder.messages.push_back({"Message " + std::to_string(i), body, {{"Ann", "ann@example.com"}}, {}, std::nullopt, {}});
  }
  StoreBuilder builder(PstFormat::kUnicode);
  builder.Add(folder);
  const fs::path file = dir / "large.pst";
  std::string why;
  // Not fatal, as the function returns a value: after a failed build the caller still gets the
  // path.
  EXPECT_EQ(builder.Build(file, &why), S_OK) << why;
  return file;
}

// Built with QUARVEL_CLI_MIGRATION_TESTS: it passes in the normal build, while in the sanitizer
// build the PST service fails one CopyMessages of the 8-bit source (80070057).
#ifdef QUARVEL_CLI_MIGRATION_TESTS
TEST(BackupJobTest, AnAnsiFileIsMigratedIntoANewUnicodeFile) {
  FolderSpec folder;
  folder.name = "Mail";
  folder.messages.push_back({"Hello", "Hi", {{"Ann", "ann@example.com"}}, {}, std::nullopt, {}});
  folder.messages.push_back({"Again", "Hi again", {}, {}, std::nullopt, {}});
  StoreBuilder builder(PstFormat::kAnsi);
  builder.Add(folder);
  const fs::path old = Home() / "old.pst";
  std::string why;
  ASSERT_EQ(builder.Build(old, &why), S_OK) << why;

  const fs::path dir = Home() / "unicode";
  const CommandResult result = RunQuarvel({"migrate", old.string(), "--to", dir.string(), "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Json summary = Summary(result);
  EXPECT_EQ(summary["kind"], "migration");
  // The new file is named after the source with "_2003" added to the stem: old.pst becomes
  // old_2003.pst.
  EXPECT_EQ(summary["sources"][0]["migrated_file"], (dir / "old_2003.pst").string());
  EXPECT_EQ(Messages(summary, "copied"), 2);
  EXPECT_EQ(RunQuarvel({"pst", "check", (dir / "old_2003.pst").string()}).status, 0);

  // A second migration finds the new file there and refuses, naming it.
  const CommandResult again = RunQuarvel({"migrate", old.string(), "--to", dir.string()});
  EXPECT_EQ(again.status, 3);
  EXPECT_NE(again.err.find((dir / "old_2003.pst").string()), std::string::npos) << again.err;
}
#endif

// A file that does not exist yet reads as empty text, so the halt test can poll the child's stderr
// file before the child has created it.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BackupJobTest, InterruptHaltsTheJobAndTheNextRunCompletesIt) {
  constexpr int kMessages = 400;
  const fs::path pst = LargeStore(Home(), kMessages);
  const fs::path out = Home() / "out";
  const fs::path err = Home() / "halted.err";

  // The job runs as a child; SIGINT goes to it once its folder has started.
  const pid_t pid = SpawnQuarvel({"backup", pst.string(), "--to", out.string()}, (Home() / "halted.out").string(),
                                 err.string());
  // Must stop the test here: kill with a pid of 0 would send SIGINT to the test's own process
  // group.
  ASSERT_NE(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  bool ended = false;
  // Ends when the first folder line appears, when the child has ended or after 30 seconds, so a
  // job that hangs before its first folder cannot hold the loop forever.
  while (!ended && ReadAll(err).find("  folder ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended. That
    // second answer also reaps the child, after which the pid must not be waited for or signalled
    // again.
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  // Fatal, so that kill below is not given the pid of a child already reaped.
  ASSERT_FALSE(ended) << "the job ended before it could be halted: " << ReadAll(err);
  kill(pid, SIGINT);
  // Blocks until the child is gone, so the log, the target and the stderr file are read in their
  // final state.
  waitpid(pid, &status, 0);
  // The job has to handle SIGINT and exit by itself. A child killed by the signal fails here, and
  // its WEXITSTATUS would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  ASSERT_EQ(WEXITSTATUS(status), 130) << ReadAll(err);
  EXPECT_NE(ReadAll(err).find("halted by the user"), std::string::npos);

  // With --last the log is one job object and not an array.
  const Json halted = Json::parse(RunQuarvel({"log", "--last", "--json"}).out);
  EXPECT_EQ(halted["result"], "Halted");
  EXPECT_EQ(halted["sources"][0]["result"], "Halted");
  EXPECT_EQ(halted["sources"][0]["comment"], "Halted by user");

  // The target as left by the halt is a sound PST file.
  const fs::path target = out / "large.pst";
  ASSERT_TRUE(fs::exists(target));
  const CommandResult check = RunQuarvel({"pst", "check", target.string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  const CommandResult rerun = RunQuarvel({"backup", pst.string(), "--to", out.string(), "--json"});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  const Json summary = Summary(rerun);
  EXPECT_EQ(summary["result"], "OK");
  // Every message is in the target afterwards; those the halted run copied are copied again, as
  // the key list of a folder is written when its copy ends.
  const std::int64_t copied = Messages(summary, "copied");
  const std::int64_t skipped = Messages(summary, "skipped");
  // How the 400 messages split depends on when the signal arrived, so the sum alone is fixed.
  EXPECT_EQ(copied + skipped, kMessages);
}

}  // namespace
}  // namespace quarvel::test
