// One source, two users at once: two `quarvel backup` jobs started together or a little apart
// (into one backup directory or two), and folder-marking calls (`quarvel mark`, which goes
// through the TAVMAPI library) made again and again while a backup runs. Each job and each call
// either does its work or is refused with an error that names the file and says it is in use;
// nothing is corrupted: source and targets pass the checks, the unmarked source is unchanged,
// and a final backup copies every message.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

constexpr const char* kSystems = "lokay-m/MLOKAY (Non-Privileged)/Systems";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A started command whose output goes to files of its own.
struct Started {
  pid_t pid = 0;
  fs::path out;
  fs::path err;
};

Started Start(const std::vector<std::string>& args, const std::string& name) {
  Started s{0, Home() / (name + ".out"), Home() / (name + ".err")};
  s.pid = SpawnQuarvel(args, s.out.string(), s.err.string());
  return s;
}

CommandResult Finish(const Started& s) {
  CommandResult result;
  int status = 0;
  if (s.pid != 0 && waitpid(s.pid, &status, 0) == s.pid) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadText(s.out);
  result.err = ReadText(s.err);
  return result;
}

// The text a refused job or call gives its user: its error line, and for a job its source's
// log-record comment.
std::string RefusalText(const CommandResult& result) {
  std::string text = result.err;
  if (!result.out.empty() && result.out.front() == '{') {
    const Json summary = Json::parse(result.out);
    for (const Json& source : summary["sources"]) text += "\n" + source["comment"].get<std::string>();
  } else {
    text += "\n" + result.out;
  }
  return text;
}

// A refusal is clear when it names the file and says that something else is using it: the
// source, or the target when the other job still writes it after it let the source go.
void ExpectInUseRefusal(const CommandResult& result, const fs::path& source, const fs::path& target,
                        const std::string& who) {
  if (result.status == 0) return;
  const std::string text = RefusalText(result);
  EXPECT_TRUE(text.find(source.string()) != std::string::npos || text.find(target.string()) != std::string::npos)
      << who << " does not name the file:\n"
      << text;
  const std::string lower = Lower(text);
  EXPECT_TRUE(lower.find("in use") != std::string::npos || lower.find("locked") != std::string::npos ||
              lower.find("busy") != std::string::npos)
      << who << " does not say that the file is in use:\n"
      << text;
}

// A backup run to its end leaves a sound target holding every message of the source (of its
// folder `only` and those below, when given).
void ExpectSoundAndComplete(const fs::path& source, const fs::path& out, const std::string& only = "") {
  const CommandResult last = RunQuarvel({"backup", source.string(), "--to", out.string(), "-q"});
  ASSERT_EQ(last.status, 0) << last.err;
  const fs::path target = out / source.filename();
  const auto problems = PstProblems(target);
  ASSERT_TRUE(problems.empty()) << target << "\n" << JoinLines(problems);
  auto wanted = ReadFolderMessages(source);
  std::erase_if(wanted, [&](const auto& folder) { return folder.first.rfind(only, 0) != 0; });
  ASSERT_FALSE(wanted.empty());
  const auto missing = MissingInTarget(wanted, ReadFolderMessages(target));
  EXPECT_TRUE(missing.empty()) << target << "\n" << JoinLines(missing);
}

struct TwoJobsCase {
  const char* name;
  int second_after_ms;  // the second job starts this long after the first
  bool same_directory;  // both back up into one directory (one target file)
};

void PrintTo(const TwoJobsCase& c, std::ostream* os) { *os << c.name; }

class TwoBackupsAtOnce : public ::testing::TestWithParam<TwoJobsCase> {
 protected:
  void SetUp() override {
    _source = CopyInto(EnronPst(), Home(), "enron.pst");
    _source_sha = Sha256OfFile(_source);
    _out[0] = Home() / "out0";
    _out[1] = GetParam().same_directory ? _out[0] : Home() / "out1";
    const Started first = Start({"backup", _source.string(), "--to", _out[0].string(), "--json", "-q"}, "first");
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().second_after_ms));
    const Started second = Start({"backup", _source.string(), "--to", _out[1].string(), "--json", "-q"}, "second");
    _job[0] = Finish(first);
    _job[1] = Finish(second);
  }

  fs::path _source;
  std::string _source_sha;
  fs::path _out[2];
  CommandResult _job[2];
};

TEST_P(TwoBackupsAtOnce, NeitherCorruptsAnythingAndAFinalRunCompletes) {
  int succeeded = 0;
  for (const CommandResult& job : _job) {
    // 0: done; 1: the source failed; 3: the job could not run. Never a crash.
    EXPECT_TRUE(job.status == 0 || job.status == 1 || job.status == 3) << job.status << "\n" << job.err;
    if (job.status == 0) ++succeeded;
  }
  EXPECT_GE(succeeded, 1) << _job[0].err << _job[1].err;
  EXPECT_EQ(Sha256OfFile(_source), _source_sha) << "a job changed its source";
  for (const fs::path& out : _out) {
    const fs::path target = out / "enron.pst";
    if (!fs::exists(target)) continue;
    const auto problems = PstProblems(target);
    EXPECT_TRUE(problems.empty()) << target << "\n" << JoinLines(problems);
  }
  // The job log holds both jobs and reads back.
  const CommandResult log = RunQuarvel({"log", "--json"});
  ASSERT_EQ(log.status, 0) << log.err;
  EXPECT_EQ(Json::parse(log.out).size(), 2u) << log.out;
  if (HasFailure()) return;
  ExpectSoundAndComplete(_source, _out[0]);
  if (!GetParam().same_directory) ExpectSoundAndComplete(_source, _out[1]);
}

TEST_P(TwoBackupsAtOnce, ARefusedJobSaysTheSourceIsInUse) {
  ExpectInUseRefusal(_job[0], _source, _out[0] / _source.filename(), "the first job");
  ExpectInUseRefusal(_job[1], _source, _out[1] / _source.filename(), "the second job");
}

INSTANTIATE_TEST_SUITE_P(Starts, TwoBackupsAtOnce,
                         ::testing::Values(TwoJobsCase{"TogetherIntoOneDirectory", 0, true},
                                           TwoJobsCase{"ApartIntoOneDirectory", 250, true},
                                           TwoJobsCase{"TogetherIntoTwoDirectories", 0, false},
                                           TwoJobsCase{"ApartIntoTwoDirectories", 400, false}),
                         [](const ::testing::TestParamInfo<TwoJobsCase>& info) { return std::string(info.param.name); });

// Enron's folders (the trimmed sample of the JSON corpus) with kExtraMessages small messages
// more in its Personal folder, made with `quarvel pst make` at `file`: a backup of enron itself
// can end before a second marking call starts.
constexpr int kExtraMessages = 3000;

void MakeLongerEnron(const fs::path& file) {
  std::ifstream in(fs::path(QUARVEL_JSON_CORPUS) / "enron_trimmed.json");
  ASSERT_TRUE(in) << "no enron_trimmed.json in " << QUARVEL_JSON_CORPUS;
  Json store = Json::parse(in);
  std::function<Json*(Json&)> personal = [&](Json& folder) -> Json* {
    if (folder.value("display_name", "") == "Personal") return &folder;
    for (Json& child : folder["folders"]) {
      if (Json* found = personal(child)) return found;
    }
    return nullptr;
  };
  Json* folder = personal(store["root"]);
  ASSERT_NE(folder, nullptr);
  const auto prop = [](const char* tag, const char* type, Json value) {
    return Json{{"tag", tag}, {"type", type}, {"value", std::move(value)}};
  };
  for (int i = 0; i < kExtraMessages; ++i) {
    (*folder)["messages"].push_back(
        {{"properties",
          {prop("0x001A001F", "PT_UNICODE", "IPM.Note"), prop("0x0037001F", "PT_UNICODE", "Note " + std::to_string(i)),
           prop("0x1000001F", "PT_UNICODE", "A short body of message " + std::to_string(i) + "."),
           prop("0x30080040", "PT_SYSTIME", "2001-05-01T10:00:00Z")}},
         {"recipients", Json::array()},
         {"attachments", Json::array()}});
  }
  const fs::path json = file.parent_path() / "longer-enron.json";
  std::ofstream(json) << store.dump();
  const CommandResult made = RunQuarvel({"pst", "make", file.string(), "--from", json.string()});
  ASSERT_EQ(made.status, 0) << made.err;
}

// Marks and unmarks of one folder, one after the other, for as long as a backup of the store runs.
class MarkingDuringBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    _source = Home() / "enron.pst";
    MakeLongerEnron(_source);
    if (HasFatalFailure()) return;
    _out = Home() / "out";
    // Plain output: progress lines on stderr, the summary as text.
    const Started backup = Start({"backup", _source.string(), "--to", _out.string()}, "backup");
    int status = 0;
    const auto ended = [&] {
      if (!_ended && waitpid(backup.pid, &status, WNOHANG) == backup.pid) {
        _ended = true;
        _backup.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      return _ended;
    };
    // The calls begin once the job has opened the store and started its folder.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadText(backup.err).find("  folder ") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           !ended()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 40 && !ended(); ++i) {
      _calls.push_back(i % 2 == 0 ? RunQuarvel({"mark", _source.string(), kSystems, "--add-info"})
                                  : RunQuarvel({"unmark", _source.string(), kSystems}));
    }
    if (_ended) {
      _backup.out = ReadText(backup.out);
      _backup.err = ReadText(backup.err);
    } else {
      _backup = Finish(backup);
    }
  }

  fs::path _source;
  fs::path _out;
  std::vector<CommandResult> _calls;
  CommandResult _backup;
  bool _ended = false;
};

TEST_F(MarkingDuringBackup, NothingIsCorruptedAndTheStoreCanBeMarkedAndBackedUpAfterwards) {
  // The backup may find the store held by a marking call and be refused (3) as a whole.
  EXPECT_TRUE(_backup.status == 0 || _backup.status == 1 || _backup.status == 3) << _backup.status << "\n"
                                                                                 << _backup.err;
  for (const CommandResult& call : _calls) {
    EXPECT_TRUE(call.status == 0 || call.status == 3) << call.status << "\n" << call.err;
  }
  const auto problems = PstProblems(_source);
  ASSERT_TRUE(problems.empty()) << JoinLines(problems);
  const fs::path target = _out / "enron.pst";
  if (fs::exists(target)) {
    const auto target_problems = PstProblems(target);
    ASSERT_TRUE(target_problems.empty()) << JoinLines(target_problems);
  }

  // Once the backup is over, marking works, and a backup of the marked folder follows it.
  const CommandResult mark = RunQuarvel({"mark", _source.string(), kSystems, "--add-info"});
  ASSERT_EQ(mark.status, 0) << mark.err;
  const CommandResult marks = RunQuarvel({"marks", _source.string(), "--json"});
  ASSERT_EQ(marks.status, 0) << marks.err;
  bool marked = false;
  const Json listing = Json::parse(marks.out);
  for (const Json& folder : listing["folders"]) {
    if (folder["path"] == kSystems) marked = folder["marked"].get<bool>() && folder["add_info"].get<bool>();
  }
  EXPECT_TRUE(marked) << marks.out;
  ExpectSoundAndComplete(_source, Home() / "marked", kSystems);
}

TEST_F(MarkingDuringBackup, ARefusedCallSaysTheSourceIsInUse) {
  ASSERT_GT(_calls.size(), 1u) << "the backup ended before the calls could meet it";
  for (std::size_t i = 0; i < _calls.size(); ++i) ExpectInUseRefusal(_calls[i], _source, _source, "call " + std::to_string(i));
  ExpectInUseRefusal(_backup, _source, _source, "the backup");
}

}  // namespace
}  // namespace quarvel::test
