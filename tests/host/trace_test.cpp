/*
 * Exercises the trace classes through what they record. CapturingTrace keeps its lines in memory,
 * where a test can read them back or react to one from a hook while it is being handled.
 * FileTrace, made directly or through InitTraces, writes to files below the test home, which are
 * read back line by line. AppendTraceLine is also called on its own with a fixed time, so one case
 * can compare a complete formatted line. The other file cases check only the shape of the stamp,
 * because the clock decides its digits.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/capturing_trace.h"
#include "host/file_trace.h"
#include "host/tav_trace_net.h"
#include "tests/support/temp_home.h"

namespace TAVTraceNetNS {
namespace {

// "2026-12-22 18:43:45.123456 [" at the start of a line.
bool StartsWithStamp(const std::string& line) {
  // A 'd' stands for one digit and any other character for itself. Only the first 28 characters
  // are compared, so the thread id after the bracket may have any length.
  const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd [";
  // Keeps the indexing below in range: the continuation line "     stack " has 11 characters
  // against the 28 of the shape.
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  // A file that cannot be opened yields an empty vector, so callers assert the line count before
  // they index. getline removes only "\n"; a "\r" left in the file would show up in the compared
  // text.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Return type, parameters and a trailing const are cut off. The std::map row has a space inside
// its template arguments, so cutting at the first space would not do, and the constructor row has
// no return type to cut.
TEST(OperationName, KeepsTheQualifiedNameOfASignature) {
  const struct {
    const char* signature;
    const char* name;
  } cases[] = {
      {"bool QuarvelBackup::PSTBackup::Backup(const std::vector<std::string>&, bool)",
       "QuarvelBackup::PSTBackup::Backup"},
      {"std::map<int, std::string> A::B::Get() const", "A::B::Get"},
      {"void Free()", "Free"},
      {"QuarvelBackup::OPST::OPST(TraceRef)", "QuarvelBackup::OPST::OPST"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OperationName(c.signature), c.name) << c.signature;
}

TEST(TraceLevels, LinesAboveTheCurrentLevelAreDropped) {
  // At the DETAIL level the plain TRACE and the error pass, while both VERBOSE calls are dropped,
  // the TRACE_ENTER included.
  CapturingTrace trace(TRACELVL_DETAIL);
  trace.TRACE("normal");
  trace.TRACE(TRACELVL_VERBOSE, "verbose");
  trace.TRACE_ERROR("error");
  trace.TRACE_ENTER(TRACELVL_VERBOSE);
  EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"normal", "error"}));

  // The level can change on a live trace. The same TRACE("normal") that passed above is now
  // dropped, and a failed exit still counts as an error.
  trace.SetTracelvl(TRACELVL_ERROR);
  trace.Clear();
  trace.TRACE("normal");
  trace.TRACE_EXIT_ERROR("failed");
  EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"failed"}));
}

TEST(TraceLines, NameTheCallingOperationAndTheirKind) {
  CapturingTrace trace;
  trace.TRACE_ENTER();
  // Each byte becomes two upper-case hex digits, so 0x0F gives "0F" and not "F". The label ends in
  // one space and the dump adds another, hence the two spaces in the expected text.
  trace.TRACE_DUMP("ENTRYID : ", std::vector<std::uint8_t>{0x00, 0xAB, 0x0F});
  trace.TRACE_EXIT("done");
  const auto lines = trace.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].kind, TraceKind::Enter);
  // GoogleTest names the test's class after suite and test joined by an underscore, and TestBody
  // is a member of that class. Only this part is searched for, so the namespace in front does not
  // matter.
  EXPECT_NE(lines[0].function.find("TraceLines_NameTheCallingOperationAndTheirKind"), std::string::npos)
      << lines[0].function;
  EXPECT_EQ(lines[1].kind, TraceKind::Dump);
  EXPECT_EQ(lines[1].text, "ENTRYID :  00AB0F");
  EXPECT_EQ(lines[2].kind, TraceKind::Exit);
  EXPECT_EQ(lines[2].text, "done");
}

void TraceFromFirst(TAVTraceNet& trace, const char* text) { trace.TRACE(text); }
void TraceFromSecond(TAVTraceNet& trace, const char* text) { trace.TRACE(text); }

// Each line names its own caller, whichever caller traced the line before it, and a line traced
// from inside a sink's handling of another line names its caller too.
TEST(TraceLines, EachLineNamesItsCallerWhenCallersTakeTurns) {
  CapturingTrace trace;
  // The hook runs again for the "inner" line, but that text is not "2", so the nesting ends after
  // one level.
  trace.SetHook([&](const TraceLine& line) {
    if (line.text == "2") TraceFromFirst(trace, "inner");
  });
  TraceFromFirst(trace, "1");
  TraceFromFirst(trace, "1");
  TraceFromSecond(trace, "2");
  // The caller changes back right after a nested line of the same function, so a caller remembered
  // from the wrong nesting level would show here.
  TraceFromFirst(trace, "1");
  trace.TRACE("test");
  TraceFromSecond(trace, "2");
  std::vector<std::string> names;
  for (const TraceLine& line : trace.Lines()) names.push_back(line.text + " " + line.function);
  const std::string test = "TraceLines_EachLineNamesItsCallerWhenCallersTakeTurns_Test::TestBody";
  const std::string first = "TAVTraceNetNS::{anonymous}::TraceFromFirst";
  const std::string second = "TAVTraceNetNS::{anonymous}::TraceFromSecond";
  // Six calls give eight lines, as each "2" brings an "inner" with it. The outer line comes first:
  // it is stored before the hook can trace. "{anonymous}" is GCC's spelling of an unnamed
  // namespace.
  EXPECT_EQ(names, (std::vector<std::string>{"1 " + first, "1 " + first, "2 " + second, "inner " + first,
                                             "1 " + first, "test TAVTraceNetNS::{anonymous}::" + test,
                                             "2 " + second, "inner " + first}));
}

// A sink that traces while it handles a line (a hook that stops a job traces the stop) gets
// that line whole, and the outer line stays as it was for the rest of its handling.
TEST(TraceLines, ALineTracedWhileALineIsHandledLeavesThatLineWhole) {
  CapturingTrace trace;
  std::vector<std::string> seen;
  trace.SetHook([&](const TraceLine& line) {
    if (line.text == "outer line") {
      trace.TRACE_ERROR("inner line");
      // Read after the nested call on purpose: if both lines shared one buffer, this would give
      // the inner text and the ERROR kind.
      seen.push_back(line.text + "|" + std::string(TraceKindName(line.kind)));
    }
  });
  trace.TRACE("outer line");
  trace.TRACE("next");
  EXPECT_EQ(seen, std::vector<std::string>{"outer line|INFO"});
  EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"outer line", "inner line", "next"}));
}

TEST(InitTraces, WritesTimestampedLinesIntoTheMappedWindowsFile) {
  auto trace = TAVTraceNet::InitTraces("c:\\asyncTraces.txt", "Backup item count", TRACELVL_DETAIL, false);
  trace->TRACE("Nb items : 3");
  trace->TRACE_ERROR("Cannot open a folder: abort !");
  trace->TRACE(TRACELVL_VERBOSE, "not written");

  // The trace object is still alive here, so the lines must be readable in the file without
  // closing it first.
  const auto lines = ReadLines(quarvel::test::Home() / "drive_c" / "asyncTraces.txt");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "=== Backup item count ===");
  EXPECT_TRUE(StartsWithStamp(lines[1])) << lines[1];
  EXPECT_NE(lines[1].find("INFO"), std::string::npos);
  EXPECT_NE(lines[1].find(": Nb items : 3"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[2].find("Cannot open a folder: abort !"), std::string::npos);
}

TEST(FileTrace, ALineBreakInATextContinuesOnAnIndentedLine) {
  const auto file = quarvel::test::Home() / "breaks.txt";
  // The temporary is destroyed at the end of the statement, before the file is read. Each "\r\n"
  // becomes a line break and four spaces; the space that starts " stack" makes the fifth. With an
  // empty title there is no heading line.
  FileTrace(file, "", TRACELVL_NORMAL, false).TRACE_EXIT_ERROR("failed \r\n stack \r\n origin");
  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(StartsWithStamp(lines[0]));
  EXPECT_TRUE(lines[0].ends_with(": failed ")) << lines[0];
  EXPECT_EQ(lines[1], "     stack ");
  EXPECT_EQ(lines[2], "     origin");
}

TEST(FileTrace, ALineIsItsStampThreadKindOperationAndText) {
  using namespace std::chrono;
  // 2026-12-22 18:43:45.012345 local time.
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 22;
  local.tm_hour = 18;
  local.tm_min = 43;
  local.tm_sec = 45;
  // Lets mktime find out whether daylight saving applies on that date, so the expected local time
  // holds in any time zone.
  local.tm_isdst = -1;
  // time_t carries whole seconds, so the fraction is added afterwards. 12345 microseconds must
  // print as .012345, which shows the zero padding.
  const auto when = system_clock::from_time_t(std::mktime(&local)) + microseconds(12345);
  const std::string thread = " [" + std::to_string(static_cast<long>(gettid())) + "] ";
  struct Case {
    TraceKind kind;
    std::string text;
    std::string expected;  // after the thread
  };
  // The kind is padded to the ten characters of EXIT-ERROR and followed by a space. An empty text
  // also drops the ": " after the operation.
  const std::vector<Case> cases = {
      {TraceKind::Line, "Message copied !", "INFO       PSTBackup::CopyItems: Message copied !"},
      {TraceKind::ExitError, "", "EXIT-ERROR PSTBackup::CopyItems"},
      {TraceKind::Enter, "a\r\nb", "ENTER      PSTBackup::CopyItems: a\n    b"},
  };
  std::string out = "kept ";
  for (const Case& c : cases) {
    TraceLine line;
    line.kind = c.kind;
    line.function = "PSTBackup::CopyItems";
    line.text = c.text;
    // Cuts the string back to "kept " before each case; the formatter has to append and leave that
    // prefix alone.
    out.resize(5);
    AppendTraceLine(out, line, when);
    EXPECT_EQ(out, "kept 2026-12-22 18:43:45.012345" + thread + c.expected);
  }
}

TEST(InitTraces, AppendsToAnExistingFile) {
  TAVTraceNet::InitTraces("c:\\asyncTraces.txt", "first", TRACELVL_NORMAL, false)->TRACE("one");
  TAVTraceNet::InitTraces("c:\\asyncTraces.txt", "second", TRACELVL_NORMAL, false)->TRACE("two");
  // Two headings and two lines; a second opening that truncated the file would leave 2.
  EXPECT_EQ(ReadLines(quarvel::test::Home() / "drive_c" / "asyncTraces.txt").size(), 4u);
}

TEST(FileTrace, LinesFromManyThreadsStayWhole) {
  const auto file = quarvel::test::Home() / "threads.txt";
  auto trace = std::make_shared<FileTrace>(file, "", TRACELVL_NORMAL, false);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; trace may be a reference since
    // the threads are joined before it goes out of scope.
    threads.emplace_back([&trace, t] {
      for (int i = 0; i < kLines; ++i) trace->TRACE("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> perThread(kThreads, 0);
  for (const auto& line : lines) {
    ASSERT_TRUE(StartsWithStamp(line)) << line;
    const size_t at = line.find(": thread ");
    ASSERT_NE(at, std::string::npos) << line;
    // ": thread " is nine characters long, so the digit sits at at + 9. One digit is enough while
    // kThreads stays at 10 or below.
    const int thread = line[at + 9] - '0';
    // Threads may interleave freely, but the lines of one thread must appear in the order it
    // traced them, with none missing or repeated.
    ASSERT_EQ(line.substr(at + 10), " line " + std::to_string(perThread[thread]++)) << line;
  }
}

TEST(FileTrace, AFileThatCannotBeOpenedLosesItsLinesQuietly) {
  const auto blocker = quarvel::test::Home() / "not-a-dir";
  // Makes a regular file and closes it at once. A path below a regular file cannot be opened,
  // whatever the user's rights.
  std::ofstream(blocker) << "x";
  FileTrace trace(blocker / "trace.txt", "title", TRACELVL_NORMAL, false);
  trace.TRACE("lost");
  trace.TRACE_ERROR("lost too");
  SUCCEED();
}

}  // namespace
}  // namespace TAVTraceNetNS
