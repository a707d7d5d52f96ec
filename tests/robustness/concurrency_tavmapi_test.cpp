// The marking library (TAVMAPI, loaded with dlopen as the mail client's add-in loads it) and a
// `quarvel backup` of the same store at once: the add-in's session marks folders while the job
// runs, or holds the store open while a job starts. Each marking call either works or returns
// false; the job either backs the store up or is refused; nothing is corrupted: the store passes
// the checks with its messages unchanged, and once the session is closed a backup copies every
// message.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tavmapi_library.h"
#include "tavmapi_test_profile.h"
#include "tests/cli/run_quarvel.h"
#include "tests/robustness/crash_store_view.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;

class MarkingLibraryDuringBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    _lib = tavmapi::test::TavmapiLibrary::Get(&why);
    ASSERT_NE(_lib, nullptr) << why;
    _source = CopyInto(EnronPst(), Home(), "enron.pst");
    _messages = ReadFolderMessages(_source);
    for (const auto& [name, hex] : tavmapi::test::ChildFolders(_source)) {
      if (name == "lokay-m") _folder = hex;
    }
    ASSERT_FALSE(_folder.empty());
    ASSERT_EQ(tavmapi::test::CreateProfiles({{"Outlook", {_source}, true}}, &why), S_OK) << why;
  }
  void TearDown() override {
    if (_lib != nullptr) _lib->CloseMAPISession();
  }

  // The store's identifier in the add-in's session (opened by the first call), and its top
  // folder's; empty when the session has no store.
  struct StoreIds {
    std::string store;
    std::string root;
    bool empty() const { return store.empty(); }
  };
  StoreIds Store() {
    const int length = _lib->GetLengthEntryPropertiesID();
    std::vector<char> text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    if (length <= 48 || !_lib->GetMsgStoresTable(text.data())) return {};
    const std::string list = text.data();
    const std::size_t end = list.find(';');
    if (end == std::string::npos || end <= 48) return {};
    return {list.substr(48, end - 48), list.substr(0, 48)};
  }

  // Marks the folder (with the store's top folder, so the store counts as configured).
  bool Mark(StoreIds& ids, bool include_subfolders) {
    std::string empty;
    return _lib->WritePropertiesToFolder(ids.store.data(), _folder.data(), ids.store.data(), ids.root.data(), true,
                                         false, true, include_subfolders, empty.data(), false);
  }

  void ExpectSoundWithItsMessages(const std::string& where) {
    const auto damage = DamageSince(_source, _messages);
    EXPECT_TRUE(damage.empty()) << where << "\n" << JoinLines(damage);
  }

  // With the session closed, a backup runs to its end and copies every message.
  void ExpectBackupCompletes() {
    const fs::path out = Home() / "final";
    const CommandResult backup = RunQuarvel({"backup", _source.string(), "--to", out.string(), "-q"});
    ASSERT_EQ(backup.status, 0) << backup.err;
    const fs::path target = out / "enron.pst";
    const auto problems = PstProblems(target);
    ASSERT_TRUE(problems.empty()) << JoinLines(problems);
    const auto missing = MissingInTarget(_messages, ReadFolderMessages(target));
    EXPECT_TRUE(missing.empty()) << JoinLines(missing);
  }

  const tavmapi::test::TavmapiLibrary* _lib = nullptr;
  fs::path _source;
  std::string _folder;
  std::map<std::string, FolderMessages> _messages;
};

TEST_F(MarkingLibraryDuringBackup, CallsDuringARunningJobWorkOrFailAndCorruptNothing) {
  const fs::path err = Home() / "backup.err";
  const pid_t pid = SpawnQuarvel({"backup", _source.string(), "--to", (Home() / "out").string()},
                                 (Home() / "backup.out").string(), err.string());
  ASSERT_NE(pid, 0);
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended && ReadText(err).find("  folder ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  // The add-in's calls while the job copies: every one returns, true or false.
  int calls = 0;
  int refused = 0;
  while (!ended && calls < 200) {
    StoreIds ids = Store();
    if (ids.empty() || !Mark(ids, calls % 2 == 0)) ++refused;
    ++calls;
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended) {
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  _lib->CloseMAPISession();
  ASSERT_TRUE(WIFEXITED(status)) << "the job was killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1) << WEXITSTATUS(status) << "\n" << ReadText(err);
  EXPECT_GT(calls, 0);
  RecordProperty("calls", calls);
  RecordProperty("refused", refused);
  ExpectSoundWithItsMessages("after the job");
  if (HasFailure()) return;

  // After the job, the add-in marks the folder.
  StoreIds ids = Store();
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(Mark(ids, true));
  _lib->CloseMAPISession();
  ExpectSoundWithItsMessages("after the last mark");
  if (HasFailure()) return;
  ExpectBackupCompletes();
}

TEST_F(MarkingLibraryDuringBackup, AJobStartedWhileTheSessionHoldsTheStoreRunsOrIsRefusedCleanly) {
  StoreIds ids = Store();
  ASSERT_FALSE(ids.empty());
  ASSERT_TRUE(Mark(ids, true));  // the session now has the store open
  const CommandResult job = RunQuarvel({"backup", _source.string(), "--to", (Home() / "out").string(), "-q"});
  EXPECT_TRUE(job.status == 0 || job.status == 1 || job.status == 3) << job.status << "\n" << job.err;
  RecordProperty("job_status", job.status);
  // The add-in goes on marking after the job.
  EXPECT_TRUE(Mark(ids, true));
  _lib->CloseMAPISession();
  ExpectSoundWithItsMessages("after the job");
  if (HasFailure()) return;
  ExpectBackupCompletes();
}

}  // namespace
}  // namespace quarvel::test
