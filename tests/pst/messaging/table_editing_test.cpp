// A folder's contents table grown to thousands of rows the way a backup grows it (grouped
// commits, a savepoint around each change, some undone, rows replaced, reads through the
// writer in between) is edited in place; what it holds must be what encoding it whole gives:
// each row carries its message's values, in the order the messages were made, and the file
// reads in readpst and pffexport. A file left between two commits reads as of the first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "pst/ltp/table_context_writer.h"
#include "pst/messaging/property_bag.h"
#include "pst/messaging/property_ids.h"
#include "pst/messaging/pst_file.h"
#include "pst/messaging/pst_writer.h"
#include "pst/messaging/store_check.h"
#include "pst/messaging/stored_value.h"
#include "pst/ndb/check.h"
#include "pst/ndb/file.h"
#include "tests/support/fixtures.h"
#include "tests/support/readpst.h"
#include "tests/support/temp_home.h"
#include "tests/pst/messaging/borrowed_database.h"

namespace pst {
namespace {

using test::Borrowed;

namespace fs = std::filesystem;
using namespace pst::prop_type;

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

MessageInput Mail(const std::string& subject, int i) {
  MessageInput m;
  m.properties = {TextProp(tags::PR_SUBJECT, subject), TextProp(tags::PR_MESSAGE_CLASS, "IPM.Note"),
                  Int32Prop(tags::PR_MESSAGE_FLAGS, i % 3 == 0 ? 1 : 0),
                  TextProp(MakeTag(0x0042, kUnicode), "Sender " + std::string(static_cast<std::size_t>(i % 50), 's'))};
  m.recipients.push_back({TextProp(tags::PR_DISPLAY_NAME, "To " + subject), Int32Prop(tags::PR_RECIPIENT_TYPE, 1)});
  return m;
}

// The folder's contents table lists `messages` in this order, and each row's cells are its
// message's values of the table's columns (present exactly when the message has them).
void ExpectRowsOfMessages(PstFile& file, Nid folder, const std::vector<Nid>& messages,
                          const std::vector<std::string>& subjects, const std::string& where) {
  auto f = file.OpenFolder(folder);
  ASSERT_TRUE(f.ok()) << where << ": " << f.status().message();
  auto table = f->OpenContentsTable();
  ASSERT_TRUE(table.ok()) << where << ": " << table.status().message();
  ASSERT_EQ(table->RowCount(), messages.size()) << where;
  for (std::size_t r = 0; r < table->RowCount(); ++r) {
    ASSERT_EQ(table->RowId(r), messages[r]) << where << ": row " << r;
    ASSERT_EQ(*table->FindRow(messages[r]), r) << where << ": row " << r;
    auto row = table->ReadRow(r);
    ASSERT_TRUE(row.ok()) << where << ": " << row.status().message();
    auto message = file.OpenMessage(messages[r]);
    ASSERT_TRUE(message.ok()) << where << ": " << message.status().message();
    for (const ColumnDesc& c : table->columns()) {
      if (c.tag == kTagLtpRowId || c.tag == kTagLtpRowVer) continue;
      auto cell = table->Cell(*row, c);
      ASSERT_TRUE(cell.ok()) << where;
      auto stored = message->properties().Get(PropIdOf(c.tag));
      const bool has = stored.ok() && stored->tag() == c.tag;
      ASSERT_EQ(cell->has_value(), has) << where << ": row " << r << " column " << std::hex << c.tag;
      if (has) {
        EXPECT_EQ(*(*cell)->ReadAll(), *stored->ReadAll()) << where << ": row " << r << " column " << std::hex << c.tag;
      }
    }
    auto values = table->RowValues(*row);
    ASSERT_TRUE(values.ok());
    EXPECT_EQ(TextOf(*values, PropIdOf(tags::PR_SUBJECT)), subjects[r]) << where << ": row " << r;
  }
}

// The messages kept, in order, with their subjects.
struct Kept {
  std::vector<Nid> messages;
  std::vector<std::string> subjects;
};

// Grows a folder (whose messages `kept` lists) by `count` messages in groups of `group` per Commit, each change under a
// savepoint; every 9th message is followed by a change undone to its savepoint (a message
// added, an earlier one edited, the table read through the writer in between), every 13th by
// an earlier message's subject replaced for good.
void Grow(PstWriter& w, Nid folder, int count, int group, Kept& kept) {
  auto reader = PstFile::Open(std::make_unique<Borrowed>(w.database()));
  ASSERT_TRUE(reader.ok());
  for (int i = 0; i < count; ++i) {
    const std::string subject = "message " + std::to_string(i);
    auto m = w.CreateMessage(folder, Mail(subject, i));
    ASSERT_TRUE(m.ok()) << m.status().message();
    kept.messages.push_back(*m);
    kept.subjects.push_back(subject);
    if (i % 9 == 4) {
      auto sp = w.Savepoint();
      ASSERT_TRUE(sp.ok());
      ASSERT_TRUE(w.CreateMessage(folder, Mail("undone", i)).ok());
      ASSERT_TRUE(w.SetMessageProperties(kept.messages[static_cast<std::size_t>(i / 2)],
                                         {TextProp(tags::PR_SUBJECT, "undone edit, longer than any subject kept")})
                      .ok());
      if (i % 4 == 0) {
        ASSERT_EQ((*reader)->OpenFolder(folder)->MessageIds()->size(), kept.messages.size() + 1);
      }
      ASSERT_TRUE(w.CreateMessage(folder, Mail("undone too", i)).ok());
      ASSERT_TRUE(w.RollbackToSavepoint(*sp).ok());
      ASSERT_TRUE(w.ReleaseSavepoint(*sp).ok());
    }
    if (i % 13 == 6) {
      const std::size_t victim = static_cast<std::size_t>(i * 7) % kept.messages.size();
      const std::string edited = "edited " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), 'e');
      ASSERT_TRUE(w.SetMessageProperties(kept.messages[victim], {TextProp(tags::PR_SUBJECT, edited)}).ok());
      kept.subjects[victim] = edited;
    }
    if ((i + 1) % group == 0) {
      ASSERT_TRUE(w.Commit().ok());
    }
  }
  ASSERT_TRUE(w.Commit().ok());
}

std::unique_ptr<PstFile> OpenImage(const Bytes& image) {
  MemoryFile copy(image);
  const CheckReport r = CheckNodeDatabase(copy);
  EXPECT_TRUE(r.problems.empty()) << Lines(r.problems);
  auto db = NodeDatabase::Open(std::make_unique<MemoryFile>(image));
  EXPECT_TRUE(db.ok()) << db.status().message();
  if (!db.ok()) return nullptr;
  EXPECT_EQ(Lines(CheckStore(**db)), "");
  auto file = PstFile::Open(std::move(db).value());
  EXPECT_TRUE(file.ok()) << file.status().message();
  return file.ok() ? std::move(file).value() : nullptr;
}

class TableEditingTest : public ::testing::TestWithParam<Format> {};

TEST_P(TableEditingTest, AFolderGrownInGroupsWithUndoneChangesHoldsEachMessagesRow) {
  auto file = std::make_unique<MemoryFile>(Bytes{});
  MemoryFile* const image = file.get();
  auto db = NodeWriter::Create(std::move(file), GetParam());
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto w = PstWriter::CreateOn(std::move(db).value());
  ASSERT_TRUE(w.ok()) << w.status().message();
  const Nid folder = *(*w)->CreateFolder((*w)->top_folder(), "Inbox", "IPF.Note");
  Kept kept;
  Grow(**w, folder, 2500, 150, kept);
  auto committed = OpenImage(image->data());
  ASSERT_TRUE(committed);
  ExpectRowsOfMessages(*committed, folder, kept.messages, kept.subjects, "committed");

  // Left between two commits (table blocks written, early too as a long transaction makes the
  // writer do, the header not): the file reads as of the last commit.
  const Kept before = kept;
  for (int i = 0; i < 1000; ++i) {
    auto m = (*w)->CreateMessage(folder, Mail("after " + std::to_string(i), i));
    ASSERT_TRUE(m.ok());
    kept.messages.push_back(*m);
    kept.subjects.push_back("after " + std::to_string(i));
  }
  ASSERT_TRUE((*w)->SetMessageProperties(kept.messages[7], {TextProp(tags::PR_SUBJECT, "not committed")}).ok());
  ASSERT_TRUE((*w)->FlushTables().ok());
  auto crashed = OpenImage(image->data());
  ASSERT_TRUE(crashed);
  ExpectRowsOfMessages(*crashed, folder, before.messages, before.subjects, "between commits");
  kept.subjects[7] = "not committed";
  ASSERT_TRUE((*w)->Commit().ok());
  auto last = OpenImage(image->data());
  ASSERT_TRUE(last);
  ExpectRowsOfMessages(*last, folder, kept.messages, kept.subjects, "after the last commit");
}

// A value too large for a heap item cannot be added in place, nor can a value in a subnode be
// replaced: the table is then held and written whole (undone to a savepoint first, then kept),
// and is edited in place again after the Commit.
TEST_P(TableEditingTest, AValueTooLargeForAHeapItemHoldsTheTableWhole) {
  auto file = std::make_unique<MemoryFile>(Bytes{});
  MemoryFile* const image = file.get();
  auto db = NodeWriter::Create(std::move(file), GetParam());
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto w = PstWriter::CreateOn(std::move(db).value());
  ASSERT_TRUE(w.ok()) << w.status().message();
  const Nid folder = *(*w)->CreateFolder((*w)->top_folder(), "Inbox", "IPF.Note");
  Kept kept;
  Grow(**w, folder, 300, 100, kept);
  const std::string long_subject(4000, 'L');  // over 3580 bytes in both formats
  for (const bool undo : {true, false}) {
    auto sp = (*w)->Savepoint();
    ASSERT_TRUE(sp.ok());
    auto m = (*w)->CreateMessage(folder, Mail("short", 1));
    ASSERT_TRUE(m.ok());
    auto large = (*w)->CreateMessage(folder, Mail(undo ? long_subject + "!" : long_subject, 2));
    ASSERT_TRUE(large.ok()) << large.status().message();
    ASSERT_TRUE((*w)->SetMessageProperties(kept.messages[3], {TextProp(tags::PR_SUBJECT, "edited while whole")}).ok());
    if (undo) {
      ASSERT_TRUE((*w)->RollbackToSavepoint(*sp).ok());
    } else {
      kept.messages.insert(kept.messages.end(), {*m, *large});
      kept.subjects.insert(kept.subjects.end(), {"short", long_subject});
      kept.subjects[3] = "edited while whole";
    }
    ASSERT_TRUE((*w)->ReleaseSavepoint(*sp).ok());
  }
  ASSERT_TRUE((*w)->Commit().ok());
  // Edited in place again, the large value's subnode kept; then that value replaced, which
  // holds the table whole once more.
  Grow(**w, folder, 100, 40, kept);
  auto committed = OpenImage(image->data());
  ASSERT_TRUE(committed);
  ExpectRowsOfMessages(*committed, folder, kept.messages, kept.subjects, "committed");
  const std::size_t large = kept.subjects.size() - 101;
  ASSERT_EQ(kept.subjects[large], long_subject);
  ASSERT_TRUE((*w)->SetMessageProperties(kept.messages[large], {TextProp(tags::PR_SUBJECT, "short again")}).ok());
  kept.subjects[large] = "short again";
  Grow(**w, folder, 30, 10, kept);
  auto last = OpenImage(image->data());
  ASSERT_TRUE(last);
  ExpectRowsOfMessages(*last, folder, kept.messages, kept.subjects, "after the large value went");
}

int RunQuiet(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_P(TableEditingTest, IndependentReadersReadAFolderGrownInGroups) {
  const fs::path path = quarvel::test::Home() / "grown.pst";
  Kept kept;
  Nid folder = 0;
  {
    auto w = PstWriter::Create(path, GetParam());
    ASSERT_TRUE(w.ok()) << w.status().message();
    folder = *(*w)->CreateFolder((*w)->top_folder(), "Inbox", "IPF.Note");
    Grow(**w, folder, 2000, 300, kept);
  }
  const std::multiset<std::string> subjects(kept.subjects.begin(), kept.subjects.end());
  if (quarvel::test::HaveReadpst()) {
    const fs::path out = quarvel::test::MakeTempDir("readpst-");
    const auto run = quarvel::test::RunReadpst(path, out);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::multiset<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (!entry.is_regular_file()) continue;
      std::istringstream lines(ReadText(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Subject: ", 0) == 0) found.insert(line.substr(9));
      }
    }
    EXPECT_EQ(found, subjects);
  }
  if (RunQuiet("command -v pffexport") == 0) {
    const fs::path target = quarvel::test::MakeTempDir("pffexport-") / "out";
    ASSERT_EQ(RunQuiet("pffexport -q -t '" + target.string() + "' '" + path.string() + "'"), 0);
    std::size_t messages = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target.string() + ".export")) {
      if (entry.is_directory() && entry.path().filename().string().rfind("Message", 0) == 0) ++messages;
    }
    EXPECT_EQ(messages, kept.messages.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, TableEditingTest, ::testing::Values(Format::kUnicode, Format::kAnsi));

}  // namespace
}  // namespace pst
