// A backup whose target fills up its disk. The target file of a marked folder lies on a small
// tmpfs (mounted when the test may mount; skipped otherwise), or the whole job runs with a
// file-size limit (RLIMIT_FSIZE: writes past it fail with EFBIG), which needs no privileges.
// Either way the job neither crashes nor hides the failure, the target still passes the checks
// and holds what the summary says was copied, the source is unchanged, and once there is room
// again the next backup completes the target.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/run_quarvel.h"
#include "tests/robustness/crash_store_view.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kEnronMessages = 71;

// A tmpfs of a given size mounted on a directory, unmounted again at the end.
class SmallDisk {
 public:
  SmallDisk(fs::path dir, const std::string& size) : _dir(std::move(dir)) {
    fs::create_directories(_dir);
    const std::string options = "size=" + size + ",mode=0755";
    _mounted = mount("tmpfs", _dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!_mounted) _why = std::strerror(errno);
  }
  ~SmallDisk() {
    if (_mounted) umount2(_dir.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return _mounted; }
  const std::string& why() const { return _why; }
  bool Grow(const std::string& size) {
    const std::string options = "size=" + size;
    return mount("tmpfs", _dir.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }

 private:
  fs::path _dir;
  bool _mounted = false;
  std::string _why;
};

// Runs the quarvel command with a limit on the size of every file it writes (0: none), SIGXFSZ
// ignored so that a write past the limit fails with EFBIG.
CommandResult RunQuarvelLimited(const std::vector<std::string>& args, rlim_t file_size_limit) {
  const fs::path out = Home() / "limited.out";
  const fs::path err = Home() / "limited.err";
  std::vector<std::string> text{QUARVEL_BIN};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  CommandResult result;
  const pid_t pid = fork();
  if (pid == 0) {
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(120);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    signal(SIGXFSZ, SIG_IGN);
    if (file_size_limit != 0) {
      const rlimit limit{file_size_limit, file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(121);
    }
    execv(QUARVEL_BIN, argv.data());
    _exit(122);
  }
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.out = ReadText(out);
  result.err = ReadText(err);
  return result;
}

std::size_t MessageCount(const std::map<std::string, FolderMessages>& folders) {
  std::size_t n = 0;
  for (const auto& [path, messages] : folders) n += messages.texts.size();
  return n;
}

// What every full-disk job must leave: no crash, not every message counted copied, a sound
// target and an unchanged source.
void ExpectCleanFailure(const CommandResult& job, const fs::path& source, const std::string& source_sha,
                        const fs::path& target) {
  ASSERT_TRUE(job.status == 0 || job.status == 1) << "exit status " << job.status << "\n" << job.err;
  const Json summary = Json::parse(job.out);
  EXPECT_LT(summary["sources"][0]["messages"]["copied"].get<std::int64_t>(), kEnronMessages) << job.out;
  EXPECT_EQ(Sha256OfFile(source), source_sha) << "the job changed its source";
  ASSERT_TRUE(fs::exists(target)) << job.out;
  const auto problems = PstProblems(target);
  ASSERT_TRUE(problems.empty()) << JoinLines(problems);
}

// The target holds no more than the summary counts copied. Copies are made durable in groups:
// those of a group that could not be committed for lack of room are counted but not there
// (their keys were not written either, so the next run copies them; the tests of the next run
// check that every message arrives).
void ExpectAtMostCountedCopiesInTarget(const CommandResult& job, const fs::path& target) {
  const Json summary = Json::parse(job.out);
  const std::int64_t copied = summary["sources"][0]["messages"]["copied"].get<std::int64_t>();
  ASSERT_TRUE(fs::exists(target)) << job.out;
  EXPECT_LE(MessageCount(ReadFolderMessages(target)), static_cast<std::size_t>(copied))
      << "the target holds more than the summary says was copied";
}

// The failure reaches the source's log record and the exit status, not only the counts, and
// the record says why: the comment of the source or of its folder speaks of the disk space.
void ExpectReportedAsFailed(const CommandResult& job) {
  const Json summary = Json::parse(job.out);
  const Json& source = summary["sources"][0];
  EXPECT_EQ(source["result"], "KO") << job.out;
  EXPECT_EQ(job.status, 1);
  std::string comments = source["comment"].get<std::string>();
  for (const Json& folder : source["folders"]) comments += "\n" + folder["comment"].get<std::string>();
  std::transform(comments.begin(), comments.end(), comments.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(comments.find("space") != std::string::npos || comments.find("full") != std::string::npos)
      << "the log record does not say that the target disk is full:\n" << comments;
}

void ExpectCompletedAfterwards(const CommandResult& job, const fs::path& source, const fs::path& target) {
  ASSERT_EQ(job.status, 0) << job.err;
  const auto problems = PstProblems(target);
  ASSERT_TRUE(problems.empty()) << JoinLines(problems);
  const auto missing = MissingInTarget(ReadFolderMessages(source), ReadFolderMessages(target));
  EXPECT_TRUE(missing.empty()) << JoinLines(missing);
}

struct DiskCase {
  const char* name;
  const char* size;  // of the tmpfs
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

// The job of each case, run once per test: enron.pst with its folder lokay-m (and the folders
// below it) marked for a target on the small disk. The job's backup directory, whose free space
// the job checks first, is not on it.
class TargetDiskFull : public ::testing::TestWithParam<DiskCase> {
 protected:
  void SetUp() override {
    _source = CopyInto(EnronPst(), Home(), "enron.pst");
    _disk = std::make_unique<SmallDisk>(Home() / "small", GetParam().size);
    if (!_disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << _disk->why();
    _target = Home() / "small" / "lokay.pst";
    const CommandResult mark =
        RunQuarvel({"mark", _source.string(), "lokay-m", "--include-subfolders", "--target", _target.string()});
    ASSERT_EQ(mark.status, 0) << mark.err;
    _source_sha = Sha256OfFile(_source);
    _job = RunQuarvel({"backup", _source.string(), "--to", (Home() / "backup").string(), "--json"});
  }
  void TearDown() override { _disk.reset(); }

  fs::path _source;
  fs::path _target;
  std::string _source_sha;
  std::unique_ptr<SmallDisk> _disk;
  CommandResult _job;
};

TEST_P(TargetDiskFull, BothFilesStaySoundAndTheNextRunCompletesOnceThereIsRoom) {
  ExpectCleanFailure(_job, _source, _source_sha, _target);
  if (HasFailure()) return;
  ASSERT_TRUE(_disk->Grow("64m"));
  ExpectCompletedAfterwards(RunQuarvel({"backup", _source.string(), "--to", (Home() / "backup").string()}), _source,
                            _target);
}

TEST_P(TargetDiskFull, TheSourceIsReportedAsFailed) { ExpectReportedAsFailed(_job); }

TEST_P(TargetDiskFull, TheTargetHoldsNoMoreThanTheMessagesCountedCopied) {
  ExpectAtMostCountedCopiesInTarget(_job, _target);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TargetDiskFull,
                         ::testing::Values(DiskCase{"FullBeforeTheFolderIsMade", "64k"},
                                           DiskCase{"FillsUpDuringTheCopy", "3m"}),
                         [](const ::testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

// The whole job under a 3 MiB file-size limit: the target (enron's copy needs 13 MB) stops
// growing there, while the small files of the job log and the profile stay below it.
class FileSizeLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    _source = CopyInto(EnronPst(), Home(), "enron.pst");
    _source_sha = Sha256OfFile(_source);
    _job = RunQuarvelLimited({"backup", _source.string(), "--to", _out.string(), "--json", "--trace-level", "0"},
                             3 << 20);
  }

  const fs::path _out = Home() / "backup";
  const fs::path _target = _out / "enron.pst";
  fs::path _source;
  std::string _source_sha;
  CommandResult _job;
};

TEST_F(FileSizeLimit, BothFilesStaySoundAndTheNextRunCompletesWithoutTheLimit) {
  ExpectCleanFailure(_job, _source, _source_sha, _target);
  if (HasFailure()) return;
  ExpectCompletedAfterwards(RunQuarvelLimited({"backup", _source.string(), "--to", _out.string()}, 0), _source,
                            _target);
}

TEST_F(FileSizeLimit, TheSourceIsReportedAsFailed) { ExpectReportedAsFailed(_job); }

TEST_F(FileSizeLimit, TheTargetHoldsNoMoreThanTheMessagesCountedCopied) {
  ExpectAtMostCountedCopiesInTarget(_job, _target);
}

}  // namespace
}  // namespace quarvel::test
