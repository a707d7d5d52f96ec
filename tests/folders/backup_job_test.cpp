// Whole backup and migration jobs on real PST files, checked with independent readers: what
// lands in the target, what a second run copies, what a changed message does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/folders/folder_job_support.h"

namespace QuarvelBackup::test {
namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

bool HaveTool(const char* tool) { return Shell(std::string("command -v ") + tool) == 0; }

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What readpst sees of a PST file: per folder (path below the store's own folder), the subjects
// of its messages and the bytes of their attachments.
struct StoreView {
  std::multiset<std::string> messages;     // "folder|subject"
  std::multiset<std::string> attachments;  // "folder|name|size|hash of the bytes"
  std::size_t count = 0;
};

StoreView ReadpstView(const fs::path& pst, const fs::path& out) {
  fs::create_directories(out);
  EXPECT_EQ(Shell("readpst -8 -S -q -o " + Quote(out.string()) + " " + Quote(pst.string())), 0);
  StoreView view;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    std::string folder = fs::relative(entry.path().parent_path(), out).string();
    const std::size_t slash = folder.find('/');
    folder = slash == std::string::npos ? "" : folder.substr(slash);
    const std::string name = entry.path().filename().string();
    const std::string text = ReadAll(entry.path());
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      std::string subject;
      std::istringstream lines(text.substr(0, text.find("\n\n")));
      for (std::string line; std::getline(lines, line);) {
        if (line.size() >= 9 && (line.compare(0, 9, "Subject: ") == 0 || line.compare(0, 9, "subject: ") == 0)) {
          subject = line.substr(9);
        }
      }
      view.messages.insert(folder + "|" + subject);
      ++view.count;
    } else {
      view.attachments.insert(folder + "|" + name.substr(name.find('-') + 1) + "|" + std::to_string(text.size()) + "|" +
                              std::to_string(std::hash<std::string>{}(text)));
    }
  }
  return view;
}

class BackupJobTest : public testing::Test {
 protected:
  fs::path Home() { return quarvel::test::Home(); }
  bool Run(const std::string& source) {
    PSTBackup job(_trace);
    fs::create_directories(Home() / "backup");
    return job.Backup({source}, {}, false, false, WindowsPathOf(Home() / "backup"));
  }
  std::shared_ptr<TAVTraceNetNS::CapturingTrace> _trace = std::make_shared<TAVTraceNetNS::CapturingTrace>();
};

TEST_F(BackupJobTest, AStoreNeverConfiguredIsCopiedWholeAndThenIncrementally) {
  const fs::path sourceFile = quarvel::test::CopyInto(quarvel::test::EnronPst(), Home() / "mail", "enron.pst");
  const std::string source = WindowsPathOf(sourceFile);
  ASSERT_TRUE(Run(source));
  const fs::path target = Home() / "backup" / "enron.pst";
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(_trace->Count("Message copied !"), 71u);
  if (std::getenv("QUARVEL_DUMP_TRACE") != nullptr) {
    for (const auto& line : _trace->Texts()) std::cerr << line << "\n";
  }

  if (HaveTool("readpst")) {
    const StoreView before = ReadpstView(sourceFile, Home() / "view-source");
    const StoreView after = ReadpstView(target, Home() / "view-target");
    EXPECT_EQ(after.count, 71u);
    EXPECT_EQ(after.messages, before.messages);
    EXPECT_EQ(after.attachments, before.attachments);
  }

  _trace->Clear();
  ASSERT_TRUE(Run(source));
  EXPECT_EQ(_trace->Count("Message not copied : already exists in dest file!"), 71u);
  EXPECT_EQ(_trace->Count("Message copied !"), 0u);
}

}  // namespace
}  // namespace QuarvelBackup::test
