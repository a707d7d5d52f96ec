// Stores larger than the 32 MB the header's free map covers: written in both formats, they read
// back through our reader, check clean, and independent readers (readpst, pffexport; skipped
// when missing) find every message and every attachment byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "pst/messaging/property_ids.h"
#include "pst/messaging/pst_file.h"
#include "pst/messaging/pst_writer.h"
#include "pst/messaging/stored_value.h"
#include "pst/ndb/check.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace pst::test {
namespace {

namespace fs = std::filesystem;
using namespace pst::prop_type;

// Builds one store per format out of nine attachments of 4 MiB each, then examines the finished
// file from outside the writer. The test notes every subject and attachment as it writes them;
// after the writer is gone it checks the file's size, runs the node database check, opens the file
// with the reader and compares what the external tools export with those notes. The comparisons
// use multisets, so the order of export does not matter, but a lost or doubled item does. The
// small helpers quote and run shell commands for the tools.
constexpr int kMessages = 9;
constexpr std::size_t kAttachmentSize = 4 << 20;

// The seed term makes the messages differ: seeds 0, 1 and 2 start with bytes 0, 41 and 82. `i * 7`
// alone would repeat every 256 bytes; `i / 4093` shifts the sequence by one at each further 4093
// bytes, so swapped or repeated blocks show up in a comparison. The cast keeps the low byte:
// Data(1)[4093] is 41 + 28651 + 1 = 28693, stored as 21.
std::string Data(int seed) {
  std::string b(kAttachmentSize, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(seed * 41 + i * 7 + i / 4093);
  return b;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `command -v` is a shell builtin that exits with 0 only when the name resolves, so nothing of the
// tool itself is run.
bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The command goes to the shell as it is, so callers quote paths first. A command that did not
// exit normally, for example one ended by a signal, gives -1, which no exit status can equal.
int RunQuiet(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Problems(const CheckReport& report) {
  std::string out;
  for (const auto& p : report.problems) out += p + "\n";
  return out;
}

class LargeFileTest : public ::testing::TestWithParam<Format> {};

TEST_P(LargeFileTest, StorePastThirtyTwoMegabytesReadsEverywhere) {
  const fs::path path = quarvel::test::Home() / "large.pst";
  std::multiset<std::string> subjects;
  std::multiset<std::string> attachments;
  {
    // The writer lives in this inner block, so it is destroyed before the file is measured,
    // checked and opened by others.
    auto writer = PstWriter::Create(path, GetParam());
    ASSERT_TRUE(writer.ok()) << writer.status().message();
    auto folder = (*writer)->CreateFolder((*writer)->top_folder(), "Archive", "IPF.Note");
    ASSERT_TRUE(folder.ok()) << folder.status().message();
    // A named property, as mail clients set on every message (the account name of the common
    // property set).
    NamedProperty keywords;
    GuidFromString("00062008-0000-0000-c000-000000000046", keywords.guid);
    keywords.lid = 0x8580;
    // The id is assigned by the writer, so the tag of the named property is built from the result
    // and not from a constant.
    auto keywords_id = (*writer)->NamedPropertyId(keywords);
    ASSERT_TRUE(keywords_id.ok()) << keywords_id.status().message();
    for (int i = 0; i < kMessages; ++i) {
      const std::string subject = "Large message " + std::to_string(i);
      const std::string data = Data(i);
      MessageInput input;
      input.properties = {TextProp(tags::PR_SUBJECT, subject), TextProp(tags::PR_BODY, "Body " + std::to_string(i)),
                          TextProp(tags::PR_MESSAGE_CLASS, "IPM.Note"),
                          TextProp(MakeTag(*keywords_id, kUnicode), "archive")};
      input.attachments.push_back({{TextProp(tags::PR_ATTACH_LONG_FILENAME, "part" + std::to_string(i) + ".bin"),
                                    Int32Prop(tags::PR_ATTACH_METHOD, tags::ATTACH_BY_VALUE),
                                    BinaryProp(tags::PR_ATTACH_DATA, Bytes(data.begin(), data.end()))},
                                   nullptr});
      ASSERT_TRUE((*writer)->CreateMessage(*folder, input).ok());
      // A commit per message makes the file grow in steps: eight attachments already hold 32 MiB,
      // so the last one is added to a store that has passed the limit of the header's map.
      ASSERT_TRUE((*writer)->Commit().ok());
      // Kept with the header's name, because whole exported lines are compared below.
      subjects.insert("Subject: " + subject);
      attachments.insert(data);
    }
  }
  // Nine times 4 MiB is exactly 36 MiB of attachment data, and the nodes and maps come on top. A
  // smaller file would mean that the limit was not really crossed.
  ASSERT_GT(fs::file_size(path), 36u << 20);
  const CheckReport report = CheckNodeDatabaseFile(path);
  EXPECT_TRUE(report.ok()) << Problems(report);

  auto file = PstFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.status().message();

  if (HaveTool("readpst")) {
    const fs::path dir = quarvel::test::MakeTempDir("readpst-");
    ASSERT_EQ(RunQuiet("readpst -q -o " + Quote(dir.string()) + " " + Quote(path.string())), 0);
    std::multiset<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::istringstream lines(ReadFile(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        // `rfind` with position 0 matches only at the start of the line, so the text elsewhere in
        // a line is not taken for a subject.
        if (line.rfind("Subject: ", 0) == 0) found.insert(line);
      }
    }
    EXPECT_EQ(found, subjects);
  }
  if (HaveTool("pffexport")) {
    // The tool appends ".export" to the target name itself. "out" is a name not yet used inside a
    // new directory.
    const fs::path target = quarvel::test::MakeTempDir("pffexport-") / "out";
    ASSERT_EQ(RunQuiet("pffexport -q -t " + Quote(target.string()) + " " + Quote(path.string())), 0);
    std::multiset<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(target.string() + ".export")) {
      // Bodies and other exported items lie in other directories; only files directly inside an
      // "Attachments" directory are compared.
      if (entry.is_regular_file() && entry.path().parent_path().filename() == "Attachments") {
        found.insert(ReadFile(entry.path()));
      }
    }
    // Compared with == inside EXPECT_TRUE so that a failure prints a count and not megabytes of
    // binary data.
    EXPECT_TRUE(found == attachments) << found.size() << " attachments found";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LargeFileTest, ::testing::Values(Format::kUnicode, Format::kAnsi));

}  // namespace
}  // namespace pst::test
