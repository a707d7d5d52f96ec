// The progress views on job-log states: plain lines once per step, terminal bars redrawn in
// place.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/progress_view.h"

namespace quarvel::cli {
namespace {

using QuarvelCore::JobResult;

// Feeds hand-made job states to the two progress views and compares the text they write to a
// string stream. Report gives one source with one folder under fixed ids, so successive calls look
// like the same job moving on. A view remembers what it has shown, so the states must be passed in
// job order, with Finish last.
JobReport Report(JobResult source, int percent, JobResult folder) {
  JobReport report;
  SourceReport entry;
  entry.source.pstId = 1;
  entry.source.path = "Z:\\mail\\a.pst";
  entry.source.result = source;
  QuarvelCore::FolderRow row;
  row.folderId = 7;
  row.displayName = "Inbox";
  row.percent = percent;
  row.result = folder;
  entry.folders.push_back(row);
  report.sources.push_back(entry);
  return report;
}

// A percentage is printed when a quarter is passed: 5 and 10 add nothing, 30 prints 25% and 60
// prints 50%. At 100 the folder is already OK, so its result is printed in place of a percentage.
TEST(ProgressViewTest, PlainLinesComeOncePerStep) {
  std::ostringstream out;
  const auto view = MakePlainProgress(out);
  view->Update(Report(JobResult::Waiting, 0, JobResult::Running), 0);
  EXPECT_EQ(out.str(), "") << "a waiting source shows nothing yet";
  view->Update(Report(JobResult::Running, 5, JobResult::Running), 0);
  view->Update(Report(JobResult::Running, 10, JobResult::Running), 0);
  view->Update(Report(JobResult::Running, 30, JobResult::Running), 0);
  view->Update(Report(JobResult::Running, 60, JobResult::Running), 0);
  view->Update(Report(JobResult::Running, 100, JobResult::OK), 0);
  view->Finish(Report(JobResult::OK, 100, JobResult::OK), 0);
  EXPECT_EQ(out.str(),
            "start /mail/a.pst\n"
            "  folder Inbox\n"
            "  folder Inbox 25%\n"
            "  folder Inbox 50%\n"
            "  folder Inbox OK\n"
            "end   /mail/a.pst OK\n");
}

TEST(ProgressViewTest, TerminalBarsAreRedrawnInPlace) {
  std::ostringstream out;
  const auto view = MakeTerminalProgress(out, 60);
  view->Update(Report(JobResult::Running, 50, JobResult::Running), 0);
  // Kept so that its length can later cut the first drawing off the stream.
  const std::string first = out.str();
  EXPECT_EQ(first.find("\x1b[2F"), std::string::npos) << "nothing to go back over yet";
  EXPECT_NE(first.find("/mail/a.pst"), std::string::npos);
  EXPECT_NE(first.find("Inbox"), std::string::npos);
  EXPECT_NE(first.find("%"), std::string::npos);
  view->Finish(Report(JobResult::OK, 100, JobResult::OK), 0);
  // What Finish alone wrote; the stream still holds the first drawing.
  const std::string second = out.str().substr(first.size());
  EXPECT_EQ(second.rfind("\x1b[2F", 0), 0u) << "back over the two lines drawn";
  EXPECT_NE(second.find("100% OK"), std::string::npos) << second;
  // Every line fits the width.
  std::istringstream lines(second);
  for (std::string line; std::getline(lines, line);) {
    // Measures the text after the last erase-line sequence, which is 4 bytes long, hence start +
    // 4. A line without one is measured whole. The length must stay below the width of 60.
    const std::size_t start = line.rfind("\x1b[2K");
    EXPECT_LT(line.size() - (start == std::string::npos ? 0 : start + 4), 60u) << line;
  }
}

}  // namespace
}  // namespace quarvel::cli
