// CopyMessages out of a store made by the fixture builder (8-bit or Unicode) into a new Unicode
// store: subjects, bodies, recipients and attachments arrive, messages without recipients
// included, and the new file reads back, its contents table listing the subjects as readers
// of the file find them.
#include <set>
#include <string>

#include "pst/ltp/text.h"
#include "pst/messaging/pst_file.h"

#include "pst_service_fixture.h"
#include "store_builder.h"
#include "tests/support/temp_home.h"

namespace mapi::test {
namespace {

using quarvel::test::PstFormat;
using quarvel::test::StoreBuilder;

// The parameter is the format of the source store only; the target is a Unicode store in both
// runs. The static helpers reduce a folder to plain strings, so source and target can be compared
// without regard to entry ids.
class PstCopyTest : public PstServiceTest, public ::testing::WithParamInterface<PstFormat> {
 protected:
  // The subfolder named name of the top of store.
  static ComPtr<IMAPIFolder> Subfolder(IMsgStore* store, const std::string& name) {
    auto top = Open<IMAPIFolder>(store, TopId(store));
    ComPtr<IMAPITable> hierarchy;
    // These helpers return values, which rules out gtest's ASSERT macros; a failed EXPECT is
    // recorded and the code runs on.
    EXPECT_EQ(top->GetHierarchyTable(0, hierarchy.Out()), S_OK);
    RowSet rows;
    for (const auto& row : AllRows(hierarchy.Get(), {PR_ENTRYID, PR_DISPLAY_NAME_A}, &rows)) {
      // Cells come in the order the tags were asked for. MAPI marks a missing property with an
      // error tag, so the tag is checked before the string pointer is read.
      if (row[1].ulPropTag == PR_DISPLAY_NAME_A && name == row[1].Value.lpszA) {
        return Open<IMAPIFolder>(store, BytesOf(row[0]));
      }
    }
    // No match gives an empty pointer, which the caller must test before use.
    return {};
  }

  // Each message of folder as "subject|body|recipient addresses|attachment name=bytes|".
  static std::multiset<std::string> Messages(IMAPIFolder* folder) {
    // A multiset ignores the order of the rows but still counts messages with equal text.
    std::multiset<std::string> out;
    ComPtr<IMAPITable> contents;
    EXPECT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
    RowSet rows;
    for (const auto& row : AllRows(contents.Get(), {PR_ENTRYID}, &rows)) {
      ComPtr<IUnknown> unk;
      ULONG type = 0;
      Bytes id = BytesOf(row[0]);
      EXPECT_EQ(folder->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0,
                                  &type, unk.Out()),
                S_OK);
      auto* message = static_cast<IMessage*>(unk.Get());
      std::string text;
      for (const ULONG tag : {PR_SUBJECT_A, PR_BODY_A}) {
        Buffer<SPropValue> value;
        // A property that can't be read counts as empty and keeps its separator, so a message with
        // nothing in it becomes "||".
        text += (HrGetOneProp(message, tag, value.Out()) == S_OK ? std::string(value->Value.lpszA) : "") + "|";
      }
      ComPtr<IMAPITable> recipients;
      EXPECT_EQ(message->GetRecipientTable(0, recipients.Out()), S_OK);
      RowSet recipientRows;
      for (const auto& r : AllRows(recipients.Get(), {PR_EMAIL_ADDRESS_A}, &recipientRows)) {
        text += (r[0].ulPropTag == PR_EMAIL_ADDRESS_A ? std::string(r[0].Value.lpszA) : "?") + "|";
      }
      ComPtr<IMAPITable> attachments;
      EXPECT_EQ(message->GetAttachmentTable(0, attachments.Out()), S_OK);
      RowSet attachRows;
      for (const auto& a : AllRows(attachments.Get(), {PR_ATTACH_NUM}, &attachRows)) {
        ComPtr<IAttach> attach;
        // OpenAttach takes the number stored in PR_ATTACH_NUM, not the position of the row.
        EXPECT_EQ(message->OpenAttach(a[0].Value.ul, nullptr, 0, attach.Out()), S_OK);
        Buffer<SPropValue> name;
        Buffer<SPropValue> data;
        if (HrGetOneProp(attach.Get(), PR_ATTACH_LONG_FILENAME_A, name.Out()) == S_OK) text += name->Value.lpszA;
        text += "=";
        if (HrGetOneProp(attach.Get(), PR_ATTACH_DATA_BIN, data.Out()) == S_OK) {
          // The explicit length keeps zero bytes: raw.bin starts with one and would otherwise come
          // out empty.
          text += std::string(reinterpret_cast<const char*>(data->Value.bin.lpb), data->Value.bin.cb);
        }
        text += "|";
      }
      out.insert(text);
    }
    return out;
  }
};

TEST_P(PstCopyTest, MessagesCopyIntoAUnicodeStore) {
  const auto dir = TempDir();
  quarvel::test::MessageSpec cafe;
  cafe.subject = "Caf\xC3\xA9 at noon";
  cafe.body = "See you\r\nat the corner";
  cafe.recipients = {{"Ann", "ann@example.com"}, {"Bob", "bob@example.com", 2}};
  quarvel::test::MessageSpec report;
  report.subject = "Report";
  report.body = "Attached";
  report.attachments = {{"report.txt", Bytes{'a', 'b', 'c'}}, {"raw.bin", Bytes{0, 1, 255, 0}}};
  quarvel::test::MessageSpec empty;  // no subject, no body, no recipients
  quarvel::test::FolderSpec inbox;
  inbox.name = "Inbox";
  inbox.messages = {cafe, report, empty};
  StoreBuilder builder(GetParam());
  builder.Add(inbox);
  std::string why;
  ASSERT_EQ(builder.Build(dir / "source.pst", &why), S_OK) << why;

  // The order of the two Configure calls matters: the source becomes store 0 and the target store
  // 1, the indexes passed to OpenStore below.
  ASSERT_EQ(Configure(CreateService(GetParam() == PstFormat::kAnsi ? "MSPST MS" : "MSUPST MS"), WindowsPath(dir / "source.pst")),
            S_OK);
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(dir / "unicode.pst")), S_OK);
  auto source = OpenStore(0);
  auto target = OpenStore(MDB_WRITE, 1);
  ASSERT_TRUE(source && target);
  auto from = Subfolder(source.Get(), "Inbox");
  ASSERT_TRUE(from);
  const auto expected = Messages(from.Get());
  ASSERT_EQ(expected.size(), 3u);
  // The later comparison is only source against target, so this literal ties one message to what
  // the builder was given.
  EXPECT_EQ(expected.count("Caf\xC3\xA9 at noon|See you\r\nat the corner|ann@example.com|bob@example.com|"), 1u);

  ComPtr<IMAPITable> contents;
  ASSERT_EQ(from->GetContentsTable(0, contents.Out()), S_OK);
  RowSet rows;
  std::vector<SBinary> ids;
  // An SBinary is just a length and a pointer, so the id bytes must outlive the CopyMessages call;
  // rows is therefore kept in the outer scope.
  for (const auto& row : AllRows(contents.Get(), {PR_ENTRYID}, &rows)) ids.push_back(row[0].Value.bin);
  ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
  {
    // The block releases the destination folder before the target store is reset.
    auto destination = Open<IMAPIFolder>(target.Get(), TopId(target.Get()));
    const HRESULT hr = from->CopyMessages(&list, nullptr, destination.Get(), 0, nullptr, 0);
    Buffer<MAPIERROR> error;
    std::string reason;
    if (FAILED(hr) && from->GetLastError(hr, 0, error.Out()) == S_OK && error && error->lpszError != nullptr) {
      reason = error->lpszError;
    }
    // Comparing with S_OK also rejects MAPI_W_PARTIAL_COMPLETION, a success code that FAILED lets
    // through; reason is then empty.
    ASSERT_EQ(hr, S_OK) << reason;
  }
  // The writable store is let go first, so the messages are read through a newly opened one.
  target.Reset();
  auto reread = OpenStore(0, 1);
  auto top = Open<IMAPIFolder>(reread.Get(), TopId(reread.Get()));
  EXPECT_EQ(Messages(top.Get()), expected);

  // The file's own contents table, read without MAPI: its Unicode subject column holds every
  // subject, also those that came from an 8-bit file.
  reread.Reset();
  auto file = pst::PstFile::Open(dir / "unicode.pst");
  ASSERT_TRUE(file.ok()) << file.status().message();
  ASSERT_TRUE((*file)->store().ipm_subtree().has_value());
  auto table = (*file)->OpenFolder((*file)->store().ipm_subtree()->nid)->OpenContentsTable();
  ASSERT_TRUE(table.ok());
  const pst::ColumnDesc* subject = table->FindColumn(0x0037001F);
  ASSERT_NE(subject, nullptr);
  std::multiset<std::string> listed;
  for (std::size_t r = 0; r < table->RowCount(); ++r) {
    auto cell = table->Cell(*table->ReadRow(r), *subject);
    ASSERT_TRUE(cell.ok());
    // An absent cell gives "(none)" and an empty one "", so the message without a subject must
    // still have a cell to match the expected list.
    listed.insert(cell->has_value() ? pst::Utf16LeToUtf8(*(*cell)->ReadAll()) : "(none)");
  }
  EXPECT_EQ(listed, (std::multiset<std::string>{"Caf\xC3\xA9 at noon", "Report", ""}));
}

// The kAnsi run covers conversion from 8-bit strings, the kUnicode run a copy between stores of
// the same format.
INSTANTIATE_TEST_SUITE_P(SourceFormats, PstCopyTest, ::testing::Values(PstFormat::kAnsi, PstFormat::kUnicode));

}  // namespace
}  // namespace mapi::test
