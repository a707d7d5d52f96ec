// The messaging writer on real files: made, committed, closed and read again by the reader and
// checked by the node database check; reopened for writing and changed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "pst/messaging/property_ids.h"
#include "pst/messaging/pst_file.h"
#include "pst/messaging/pst_writer.h"
#include "pst/messaging/stored_value.h"
#include "pst/ndb/check.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace pst::test {
namespace {

using namespace pst::prop_type;

// Writes stores to disk with PstWriter, lets each writer go out of scope, and then looks at the
// file with a fresh reader, the node database check or a plain byte comparison. Reopening between
// the steps matters: it shows that the results come from the file and not from the writer's
// memory. Large values made here vary with their position, the second term shifting the sequence
// every 977 bytes, so blocks that are lost or out of order are noticed. The last test covers the
// temporary files beside a new store.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
  return b;
}

std::string Problems(const CheckReport& report) {
  std::string out;
  for (const auto& p : report.problems) out += p + "\n";
  return out;
}

TEST(PstWriterFileTest, FilesOfBothFormatsReadBackAndCheckClean) {
  const auto dir = quarvel::test::MakeTempDir();
  for (const Format format : {Format::kUnicode, Format::kAnsi}) {
    const auto path = dir / (format == Format::kUnicode ? "u.pst" : "a.pst");
    SCOPED_TRACE(path.string());
    Nid folder = 0;
    Nid message = 0;
    {
      auto writer = PstWriter::Create(path, format);
      ASSERT_TRUE(writer.ok()) << writer.status().message();
      // The path is taken as soon as Create returns, before any commit, and a second Create
      // refuses it instead of replacing the file.
      EXPECT_EQ(PstWriter::Create(path, format).status().code(), Code::kInvalidArgument);
      auto made = (*writer)->CreateFolder((*writer)->top_folder(), "Inbox", "IPF.Note");
      ASSERT_TRUE(made.ok()) << made.status().message();
      folder = *made;
      MessageInput input;
      // Even at one byte per character this is more than a single block of 8176 or 8180 bytes, so
      // the body has to be split.
      input.properties = {TextProp(tags::PR_SUBJECT, "Hello"), TextProp(tags::PR_BODY, std::string(20000, 'x')),
                          TextProp(tags::PR_MESSAGE_CLASS, "IPM.Note")};
      input.recipients.push_back({TextProp(tags::PR_DISPLAY_NAME, "A"), Int32Prop(tags::PR_RECIPIENT_TYPE, 1)});
      input.attachments.push_back({{TextProp(tags::PR_ATTACH_LONG_FILENAME, "a.bin"),
                                    Int32Prop(tags::PR_ATTACH_METHOD, tags::ATTACH_BY_VALUE),
                                    BinaryProp(tags::PR_ATTACH_DATA, Pattern(300000))},
                                   nullptr});
      auto m = (*writer)->CreateMessage(folder, input);
      ASSERT_TRUE(m.ok()) << m.status().message();
      message = *m;
      ASSERT_TRUE((*writer)->Commit().ok());
    }
    // Checked before the file is reopened for writing, so a fault in making the store is told
    // apart from one in changing it.
    const CheckReport report = CheckNodeDatabaseFile(path);
    EXPECT_TRUE(report.ok()) << Problems(report);
    {
      auto writer = PstWriter::OpenForWriting(path);
      ASSERT_TRUE(writer.ok()) << writer.status().message();
      // Names only the subject. The body and the attachment are compared again below, as a change
      // must keep what it does not name.
      ASSERT_TRUE((*writer)->SetMessageProperties(message, {TextProp(tags::PR_SUBJECT, "Changed")}).ok());
      ASSERT_TRUE((*writer)->Commit().ok());
    }
    auto file = PstFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.status().message();
    EXPECT_EQ((*file)->format(), format);
    // Exactly one id, and the old one: changing a message neither adds a second row to the folder
    // nor gives the message a new id.
    EXPECT_EQ(*(*file)->OpenFolder(folder)->MessageIds(), std::vector<Nid>{message});
    auto m = (*file)->OpenMessage(message);
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ(m->subject(), "Changed");
    EXPECT_EQ(m->body(), std::string(20000, 'x'));
    auto attachments = m->AttachmentIds();
    ASSERT_EQ(attachments->size(), 1u);
    EXPECT_EQ(*m->OpenAttachment((*attachments)[0])->Data()->ReadAll(), Pattern(300000));
    // Run a second time because the commit of the change has rewritten parts of the database since
    // the first check.
    EXPECT_TRUE(CheckNodeDatabaseFile(path).ok()) << Problems(CheckNodeDatabaseFile(path));
  }
}

// A killed maker of a file leaves its hidden temporary file; the next maker of that file removes
// those whose process is gone and keeps the others.
std::string FileBytes(const std::filesystem::path& path) {
  // The iterators read raw characters, so no white space is skipped and the copy is exact.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Setting a store's or a folder's properties to the values they hold changes nothing in the
// file (a backup names its target store and folders the same way at every run); another value
// does change it.
TEST(PstWriterFileTest, SettingTheValuesAlreadyStoredWritesNothing) {
  const auto path = quarvel::test::MakeTempDir() / "same.pst";
  Nid folder = 0;
  {
    auto writer = PstWriter::Create(path, Format::kUnicode);
    ASSERT_TRUE(writer.ok()) << writer.status().message();
    auto made = (*writer)->CreateFolder((*writer)->top_folder(), "Inbox", "IPF.Note");
    ASSERT_TRUE(made.ok());
    folder = *made;
    ASSERT_TRUE((*writer)->SetStoreProperties({TextProp(tags::PR_DISPLAY_NAME, "Backup")}).ok());
    ASSERT_TRUE((*writer)->Commit().ok());
  }
  // Taken after the writer is destroyed, so that anything it writes on closing belongs to the
  // "before" state.
  const std::string before = FileBytes(path);
  {
    auto writer = PstWriter::OpenForWriting(path);
    ASSERT_TRUE(writer.ok()) << writer.status().message();
    ASSERT_TRUE((*writer)->SetStoreProperties({TextProp(tags::PR_DISPLAY_NAME, "Backup")}).ok());
    ASSERT_TRUE((*writer)->SetFolderProperties(folder, {TextProp(tags::PR_CONTAINER_CLASS, "IPF.Note")}, {0x3101}).ok());
    // The commit is part of what is tested: with no real change pending it must not touch even the
    // header.
    ASSERT_TRUE((*writer)->Commit().ok());
  }
  // Compared inside EXPECT_TRUE so that a failure does not print both files.
  EXPECT_TRUE(FileBytes(path) == before);
  {
    auto writer = PstWriter::OpenForWriting(path);
    ASSERT_TRUE(writer.ok());
    // The counterpart of the step above. It shows that a real change does reach the file, so the
    // equal bytes before are not due to calls that never write.
    ASSERT_TRUE((*writer)->SetFolderProperties(folder, {TextProp(tags::PR_CONTAINER_CLASS, "IPF.Contact")}).ok());
    ASSERT_TRUE((*writer)->Commit().ok());
  }
  EXPECT_FALSE(FileBytes(path) == before);
  auto file = PstFile::Open(path);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value()->store().display_name(), "Backup");
  auto inbox = file.value()->OpenFolder(folder);
  ASSERT_TRUE(inbox.ok());
  // Properties are looked up by their 16-bit id alone, so the type half of the tag is cut off
  // first.
  auto cls = inbox->properties().Get(static_cast<std::uint16_t>(PropIdOf(tags::PR_CONTAINER_CLASS)));
  ASSERT_TRUE(cls.ok());
  ASSERT_TRUE(cls->AsUtf8().ok());
  EXPECT_EQ(cls->AsUtf8().value(), "IPF.Contact");
}

TEST(PstWriterFileTest, ANewFileRemovesTheTemporaryFilesOfKilledMakers) {
  const auto dir = quarvel::test::MakeTempDir();
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // `_exit` ends the child at once, without running the exit handlers or flushing the buffers it
  // has inherited from the test program.
  if (gone == 0) ::_exit(0);
  // Waiting does more than let the child end: until it is reaped, a finished process still holds
  // its id and can look alive.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const auto abandoned = dir / (".box.pst.new-" + std::to_string(gone));
  // The parent of the test process is still running, so its id stands for a maker at work.
  const auto running = dir / (".box.pst.new-" + std::to_string(::getppid()));
  // The same dead process but the temporary file of another store, which making box.pst must leave
  // alone.
  const auto other = dir / (".other.pst.new-" + std::to_string(gone));
  // Each stream is a temporary that closes at the end of its statement, so all three files are
  // complete before the writer looks at them.
  for (const auto& file : {abandoned, running, other}) std::ofstream(file) << "half made";
  // The writer is destroyed at the end of this statement without a Commit, and the last check
  // below expects the new store to exist all the same.
  ASSERT_TRUE(PstWriter::Create(dir / "box.pst", Format::kUnicode).ok());
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(dir / "box.pst"));
}

}  // namespace
}  // namespace pst::test
