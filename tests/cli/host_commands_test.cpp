// The host commands of `quarvel` as a user meets them: exit statuses, --help, one-line errors
// naming the path or profile, profiles, the job log, and jobs whose sources fail.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/run_quarvel.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The mark commands exist in builds with the marking library.
#ifdef QUARVEL_CLI_MARKS
constexpr bool kMarksBuilt = true;
#else
// Builds without the library skip the tests of the mark commands and leave their names out of the
// help checks. As a constant and not an #ifdef around each test, it keeps that test code compiled
// in both builds.
constexpr bool kMarksBuilt = false;
#endif

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
int CountLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Status 2 stands for a command line that cannot be understood, apart from the 3 that the tests
// below expect of commands that were understood but failed. Neither a.pst nor d is created here,
// so the refusal has to come from the arguments themselves.
TEST(HostCommandsTest, BadCommandLinesExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"backup"},                                  // no source
      {"backup", "a.pst"},                         // no --to
      {"backup", "a.pst", "--to", "d", "--nope"},  // unknown option
      {"backup", "a.pst", "--to", "d", "--trace-level", "11"},
      {"migrate", "a.pst"},                        // neither --to nor --replace
      {"migrate", "a.pst", "--to", "d", "--replace"},
      {"profile"},
      {"profile", "create"},
      {"nosuchcommand"},
  };
  for (const auto& args : cases) {
    const CommandResult result = RunQuarvel(args);
    // The size check lets one-word cases such as {"backup"} be named in the message without
    // reading past the end of args.
    EXPECT_EQ(result.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << result.err;
    EXPECT_FALSE(result.err.empty());
  }
}

TEST(HostCommandsTest, EveryCommandHasHelpWithAnExample) {
  const std::vector<std::vector<std::string>> cases = {
      {"backup", "--help"},          {"migrate", "--help"},         {"log", "--help"},
      {"profile", "create", "--help"}, {"profile", "delete", "--help"}, {"profile", "list", "--help"},
      {"profile", "add-pst", "--help"}, {"profile", "default", "--help"},
  };
  for (const auto& args : cases) {
    const CommandResult result = RunQuarvel(args);
    EXPECT_EQ(result.status, 0) << args[0];
    // Matches the start of the example up to the first word of the command: for "profile create"
    // the text sought is "Example: quarvel profile". The rest of the example may change freely.
    EXPECT_NE(result.out.find("Example: quarvel " + args[0]), std::string::npos) << result.out;
  }
  if (kMarksBuilt) {
    for (const char* name : {"mark", "unmark", "marks"}) {
      const CommandResult result = RunQuarvel({name, "--help"});
      EXPECT_EQ(result.status, 0) << name;
      // name is a plain char pointer, so the literal has to become a std::string before the two
      // can be joined.
      EXPECT_NE(result.out.find(std::string("Example: quarvel ") + name), std::string::npos) << result.out;
    }
  }
  const CommandResult top = RunQuarvel({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("Exit status: 0"), std::string::npos);
}

// A command line that starts with a command's name builds that command alone; its help must be
// the one the whole command set gives: the top help lists every command, and every help ends
// with the exit statuses.
TEST(HostCommandsTest, HelpIsTheSameWhetherOneCommandOrAllAreBuilt) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},          {"pst", "--help"}, {"pst", "check", "--help"}, {"backup", "--help"},
      {"log", "--help"},   {"profile", "--help"}, {"migrate", "--help"},
  };
  for (const auto& args : cases) {
    const CommandResult result = RunQuarvel(args);
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_NE(result.out.find("Exit status: 0"), std::string::npos) << args[0] << ": " << result.out;
  }
  // The commands present in both kinds of build; the mark commands join them when they are built.
  std::vector<std::string> commands = {"backup", "migrate", "profile", "log", "pst"};
  if (kMarksBuilt) commands.insert(commands.end(), {"mark", "unmark", "marks"});
  const CommandResult top = RunQuarvel({"--help"});
  for (const std::string& name : commands) {
    // The newline and two spaces tie the match to the start of a row in the command list, and the
    // space after the name keeps "mark" from being satisfied by the row of "marks".
    EXPECT_NE(top.out.find("\n  " + name + " "), std::string::npos) << name << ": " << top.out;
  }
}

// Follows two profiles through their life, reading the list back after the changes. The steps
// build on each other: Other must take over as default before Work is deleted.
TEST(HostCommandsTest, ProfilesAreCreatedListedWithTheirFilesAndDeleted) {
  const fs::path pst = CopyInto(SharedFixture("Empty.pst"), Home(), "mine.pst");
  ASSERT_EQ(RunQuarvel({"profile", "create", "Work", "--default"}).status, 0);
  ASSERT_EQ(RunQuarvel({"profile", "create", "Other"}).status, 0);
  const CommandResult added = RunQuarvel({"profile", "add-pst", "Work", pst.string()});
  ASSERT_EQ(added.status, 0) << added.err;

  const CommandResult listed = RunQuarvel({"profile", "list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json profiles = Json::parse(listed.out);
  // Fatal, as both elements are indexed below. Work is created first yet expected at index 1,
  // because "Other" sorts before "Work"; creation order would put them the other way round.
  ASSERT_EQ(profiles.size(), 2u);
  // Listed by name.
  EXPECT_EQ(profiles[1]["name"], "Work");
  EXPECT_TRUE(profiles[1]["default"]);
  // The files come as an array even when there is one, so the expected value is built as an array
  // and not as a bare string.
  EXPECT_EQ(profiles[1]["pst_files"], Json::array({pst.string()}));
  EXPECT_EQ(profiles[0]["name"], "Other");
  EXPECT_FALSE(profiles[0]["default"]);
  // A profile without files shows an empty array, which is not equal to null.
  EXPECT_EQ(profiles[0]["pst_files"], Json::array());

  ASSERT_EQ(RunQuarvel({"profile", "default", "Other"}).status, 0);
  // Index 1 is still Work: naming a new default must take the flag away from the old one.
  EXPECT_FALSE(Json::parse(RunQuarvel({"profile", "list", "--json"}).out)[1]["default"]);
  ASSERT_EQ(RunQuarvel({"profile", "delete", "Work"}).status, 0);
  EXPECT_EQ(Json::parse(RunQuarvel({"profile", "list", "--json"}).out).size(), 1u);
}

// Work has to exist beforehand: the first case needs a name that is taken, and the last has to get
// past the profile check to reach the file.
TEST(HostCommandsTest, ProfileErrorsAreOneLineNamingTheProfileOrFile) {
  ASSERT_EQ(RunQuarvel({"profile", "create", "Work"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const fs::path notPst = Home() / "notes.pst";
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // any command opens the file.
  std::ofstream(notPst) << "this is not a PST file, only text that is long enough to be read as a header";
  // The add-pst case for Nope is wrong twice, in its profile and in its file. The error must name
  // the profile, so the profile is looked up first.
  const std::vector<Case> cases = {
      {{"profile", "create", "Work"}, "quarvel profile: Work: a profile of that name exists\n"},
      {{"profile", "delete", "Nope"}, "quarvel profile: Nope: no such profile\n"},
      {{"profile", "default", "Nope"}, "quarvel profile: Nope: no such profile\n"},
      {{"profile", "add-pst", "Nope", notPst.string()}, "quarvel profile: Nope: no such profile\n"},
      {{"profile", "add-pst", "Work", notPst.string()}, "quarvel profile: " + notPst.string() + ": cannot be opened"},
  };
  for (const Case& c : cases) {
    const CommandResult result = RunQuarvel(c.args);
    EXPECT_EQ(result.status, 3) << c.args[1];
    // rfind with position 0 tests for a prefix. The last case needs that, as its expected text
    // stops at "cannot be opened" and whatever follows is left open.
    EXPECT_EQ(result.err.rfind(c.expected, 0), 0u) << result.err;
    EXPECT_EQ(CountLines(result.err), 1) << result.err;
  }
}

// Needs a log without jobs. The three forms differ: words in the text output, an empty array in
// JSON, and null with --last, where there is no job to show.
TEST(HostCommandsTest, EmptyJobLogIsSaidSo) {
  const CommandResult text = RunQuarvel({"log"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("no jobs"), std::string::npos);
  EXPECT_EQ(Json::parse(RunQuarvel({"log", "--json"}).out), Json::array());
  EXPECT_TRUE(Json::parse(RunQuarvel({"log", "--json", "--last"}).out).is_null());
}

// A missing file is not a bad command line: the job starts, fails with status 3 and is logged like
// other jobs.
TEST(HostCommandsTest, MissingSourceFailsTheJobAndIsLogged) {
  const fs::path missing = Home() / "gone.pst";
  const CommandResult result = RunQuarvel({"backup", missing.string(), "--to", (Home() / "out").string()});
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_NE(result.out.find("The specified file does not exist."), std::string::npos) << result.out;
  // The last stderr line is the one-line error, naming the host path.
  EXPECT_NE(result.err.find("quarvel backup: None of the given PST files exists: " + missing.string()),
            std::string::npos)
      << result.err;

  // Read by a separate command after the job, so the entry must have outlived the process that
  // wrote it.
  const Json last = Json::parse(RunQuarvel({"log", "--last", "--json"}).out);
  EXPECT_EQ(last["kind"], "backup");
  EXPECT_EQ(last["result"], "KO");
  ASSERT_EQ(last["sources"].size(), 1u);
  EXPECT_EQ(last["sources"][0]["path"], missing.string());
  EXPECT_EQ(last["sources"][0]["result"], "KO");
  EXPECT_EQ(last["sources"][0]["comment"], "The specified file does not exist.");
}

TEST(HostCommandsTest, MigrationOfAMissingSourceIsLoggedAsAMigration) {
  const fs::path missing = Home() / "old.pst";
  const CommandResult result =
      RunQuarvel({"migrate", missing.string(), "--to", (Home() / "new").string(), "--json"});
  EXPECT_EQ(result.status, 3) << result.err;
  // stdout must hold the JSON summary alone even though the command failed; progress and errors
  // belong on stderr.
  const Json summary = Json::parse(result.out);
  EXPECT_EQ(summary["kind"], "migration");
  EXPECT_EQ(summary["sources"][0]["comment"], "The specified file does not exist.");
  EXPECT_EQ(Json::parse(RunQuarvel({"log", "--last", "--json"}).out)["kind"], "migration");
}

// Unlike a missing file, this one exists and can be read but holds 4096 equal bytes, so the
// failure comes from its content.
TEST(HostCommandsTest, DamagedSourceGivesAFailedSummaryAndExitStatus) {
  const fs::path damaged = Home() / "damaged.pst";
  std::ofstream(damaged, std::ios::binary) << std::string(4096, '\x5a');
  const CommandResult result =
      RunQuarvel({"backup", damaged.string(), "--to", (Home() / "out").string(), "--json"});
  EXPECT_NE(result.status, 0);
  // The exact status is left open; it just may not be success or the status of a bad command line.
  EXPECT_NE(result.status, 2);
  const Json summary = Json::parse(result.out);
  EXPECT_EQ(summary["result"], "KO");
  ASSERT_EQ(summary["sources"].size(), 1u);
  EXPECT_EQ(summary["sources"][0]["path"], damaged.string());
  EXPECT_EQ(summary["sources"][0]["result"], "KO");
  // The wording is not fixed here, but a failed source has to give some reason.
  EXPECT_FALSE(summary["sources"][0]["comment"].get<std::string>().empty());
  EXPECT_EQ(Json::parse(RunQuarvel({"log", "--last", "--json"}).out)["sources"][0]["result"], "KO");
}

// The source a.pst does not exist either, yet the error is about the target, so the directory is
// checked first. Comparing all of stderr also shows that no progress line was printed before the
// refusal.
TEST(HostCommandsTest, BackupDirectoryThatIsAFileIsRefused) {
  const fs::path file = Home() / "file";
  std::ofstream(file) << "x";
  const CommandResult result = RunQuarvel({"backup", (Home() / "a.pst").string(), "--to", file.string()});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err, "quarvel backup: " + file.string() + ": not a directory\n");
}

// A missing source is enough here, since it still gets its start line and its end line with the
// reason.
TEST(HostCommandsTest, PlainProgressLinesWhenTheOutputIsNotATerminal) {
  const fs::path missing = Home() / "gone.pst";
  const CommandResult result = RunQuarvel({"backup", missing.string(), "--to", (Home() / "out").string()});
  EXPECT_NE(result.err.find("start " + missing.string() + "\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("end   " + missing.string() + " KO: The specified file does not exist.\n"),
            std::string::npos)
      << result.err;
  // Escape and "[" open the terminal control sequences, which would be noise in a redirected file.
  EXPECT_EQ(result.err.find("\x1b["), std::string::npos);
}

// A file without marks still lists its folders, with the flags off and the last backup empty.
TEST(HostCommandsTest, MarksShowTheFolderTreeOfAnUnmarkedFile) {
  if (!kMarksBuilt) GTEST_SKIP() << "built without the marking library";
  const fs::path pst = CopyInto(EnronPst(), Home(), "enron.pst");
  const CommandResult result = RunQuarvel({"marks", pst.string(), "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Json marks = Json::parse(result.out);
  EXPECT_EQ(marks["file"], pst.string());
  const Json& folders = marks["folders"];
  // Fatal, since folders[0] is read next.
  ASSERT_GT(folders.size(), 3u);
  // The root alone is shown as "/"; the paths of nested folders start without a slash, as in the
  // one sought below.
  EXPECT_EQ(folders[0]["path"], "/");
  EXPECT_EQ(folders[0]["depth"], 0);
  bool sawNested = false;
  for (const Json& folder : folders) {
    EXPECT_FALSE(folder["marked"]) << folder["path"];
    EXPECT_EQ(folder["last_backup"], "");
    EXPECT_EQ(folder["entry_id"].get<std::string>().size(), 48u);
    // Keeps the first match while the loop goes on checking the remaining folders.
    sawNested = sawNested || folder["path"] == "lokay-m/MLOKAY (Non-Privileged)";
  }
  EXPECT_TRUE(sawNested);
  // The command's own profile is gone afterwards, and no default profile was left behind.
  EXPECT_EQ(Json::parse(RunQuarvel({"profile", "list", "--json"}).out), Json::array());
}

// Folder errors name the file and then the folder as typed; a missing file is named alone. In the
// second case the first part of the path exists and the last does not, and the message still gives
// the whole path.
TEST(HostCommandsTest, MarkErrorsNameTheFileAndFolder) {
  if (!kMarksBuilt) GTEST_SKIP() << "built without the marking library";
  const fs::path pst = CopyInto(EnronPst(), Home(), "enron.pst");
  const fs::path missing = Home() / "gone.pst";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"mark", pst.string(), "No/Such"}, "quarvel mark: " + pst.string() + ": folder 'No/Such': no such folder\n"},
      {{"unmark", pst.string(), "lokay-m/Nope"},
       "quarvel unmark: " + pst.string() + ": folder 'lokay-m/Nope': no such folder\n"},
      {{"marks", missing.string()}, "quarvel marks: " + missing.string() + ": no such PST file\n"},
  };
  for (const Case& c : cases) {
    const CommandResult result = RunQuarvel(c.args);
    EXPECT_EQ(result.status, 3) << c.args[0];
    // Full equality, so stderr may hold nothing besides this one line.
    EXPECT_EQ(result.err, c.expected);
  }
}

}  // namespace
}  // namespace quarvel::test
