// The job's trace file: what reaches it and when, and the message counts read from the lines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/host_trace.h"
#include "tests/support/temp_home.h"

namespace quarvel::cli {
namespace {

using TAVTraceNetNS::TRACELVL_ERROR;
using TAVTraceNetNS::TRACELVL_NORMAL;

// Feeds trace lines to a HostTrace and checks the two things it keeps apart: the lines in its file
// and the message counts per source. A "Backuping PST:" line names the source that the message
// lines after it are counted for, and CountsOf looks the counts up by that path. Ordinary lines
// are sure to be in the file once the object is destroyed, so most file checks follow the end of
// its scope; an error line is there as soon as its call returns.
std::vector<std::string> FileLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares the end alone, because written lines begin with a prefix the tests do not fix. The size
// check comes first, as the unsigned subtraction would wrap for a text shorter than end.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(HostTraceTest, EveryLineReachesTheFileWholeAndInOrderByTheEnd) {
  const auto file = quarvel::test::MakeTempDir() / "traces" / "job.trace";
  // Far more than one piece of the writer: lines cross its pieces whole.
  constexpr int kLines = 5000;
  {
    HostTrace trace(file, TRACELVL_NORMAL);
    for (int i = 0; i < kLines; ++i) trace.TRACE("line " + std::to_string(i) + std::string(40, 'x'));
  }
  const auto lines = FileLines(file);
  // Fatal, because the loop indexes lines up to kLines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_TRUE(EndsWith(lines[i], ": line " + std::to_string(i) + std::string(40, 'x'))) << lines[i];
  }
}

TEST(HostTraceTest, AnErrorIsInTheFileWithTheLinesBeforeItWhenItsCallReturns) {
  const auto file = quarvel::test::MakeTempDir() / "job.trace";
  HostTrace trace(file, TRACELVL_NORMAL);
  trace.TRACE("before the error");
  trace.TRACE_ERROR("the error");
  // Read while trace is still alive: the error has to bring the ordinary line before it into the
  // file too.
  const auto lines = FileLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(EndsWith(lines[0], ": before the error")) << lines[0];
  EXPECT_NE(lines[1].find(" ERROR "), std::string::npos) << lines[1];
  EXPECT_TRUE(EndsWith(lines[1], ": the error")) << lines[1];
}

TEST(HostTraceTest, LinesAboveTheFilesLevelAreCountedButNotWritten) {
  const auto file = quarvel::test::MakeTempDir() / "job.trace";
  {
    HostTrace trace(file, TRACELVL_ERROR);
    trace.TRACE("Backuping PST: C:\\a.pst");
    trace.TRACE("Message copied !");
    trace.TRACE("Message not copied : already exists in dest file!");
    trace.TRACE("Message not copied : already exists in dest file!");
    trace.TRACE("Backuping PST: C:\\b.pst");
    trace.TRACE_ERROR("CopyMessages failed: 0x80004005");
    // Asked inside the scope, as the counts live in the object. The one copied and two skipped
    // lines follow a.pst; the error comes after b.pst was named and so counts as a failure of
    // b.pst.
    const MessageCounts a = trace.CountsOf("C:\\a.pst");
    EXPECT_EQ(a.copied, 1);
    EXPECT_EQ(a.skipped, 2);
    EXPECT_EQ(a.failed, 0);
    const MessageCounts b = trace.CountsOf("C:\\b.pst");
    EXPECT_EQ(b.copied, 0);
    EXPECT_EQ(b.failed, 1);
  }
  const auto lines = FileLines(file);
  // Six lines were traced, and the error is the one that the file's level lets through.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(EndsWith(lines[0], ": CopyMessages failed: 0x80004005")) << lines[0];
}

TEST(HostTraceTest, AFileThatCannotBeOpenedLosesItsLinesAndKeepsTheCounts) {
  const auto dir = quarvel::test::MakeTempDir();
  HostTrace trace(dir, TRACELVL_NORMAL);  // a directory: no file opens
  trace.TRACE("Backuping PST: C:\\a.pst");
  trace.TRACE("Message copied !");
  trace.TRACE_ERROR("an error");
  // Counting does not depend on the file: the copied message is counted though no line could be
  // written.
  EXPECT_EQ(trace.CountsOf("C:\\a.pst").copied, 1);
}

}  // namespace
}  // namespace quarvel::cli
