// Changes of stored and new messages of both file formats through the PST service: attachments
// created on stored messages, recipient rows modified and removed by PR_ROWID, and large
// values (bodies, attachment data) read and written through streams.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mapi/istream.h"
#include "pst_service_fixture.h"
#include "store_builder.h"
#include "tests/support/temp_home.h"

namespace mapi::test {
namespace {

using quarvel::test::PstFormat;
using quarvel::test::StoreBuilder;

// 300 KiB of data that no two positions repeat in short: spans many data blocks.
Bytes BigData() {
  // The seed is fixed, so each call gives the same 307200 bytes, and tests call this again to know
  // what to expect.
  Bytes data(300 * 1024);
  std::uint32_t x = 12345;
  for (auto& b : data) {
    // The unsigned product wraps modulo 2^32, which is well defined.
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
    // steps.
    b = static_cast<BYTE>(x >> 16);
  }
  return data;
}

std::string BigBody() {
  std::string body;
  // Stops with the first line that reaches 102400 bytes, so the body is slightly longer than that.
  // The running number makes each line different, so a lost or swapped piece shows in a
  // comparison.
  for (int i = 0; body.size() < 100 * 1024; ++i) body += "line " + std::to_string(i) + " of the body\r\n";
  return body;
}

class PstChangeTest : public PstServiceTest, public ::testing::WithParamInterface<PstFormat> {
 protected:
  // Builds a store file with one folder and one message for the format under test, then points a
  // new service at it. The base setup runs first because CreateService and Configure rely on it.
  void SetUp() override {
    PstServiceTest::SetUp();
    const auto dir = TempDir();
    quarvel::test::MessageSpec big;
    big.subject = "Big";
    big.body = BigBody();
    big.recipients = {{"Ann", "ann@example.com"}, {"Bob", "bob@example.com", 2}};
    big.attachments = {{"big.bin", BigData()}};
    quarvel::test::FolderSpec box;
    box.name = "Box";
    box.messages = {big};
    StoreBuilder builder(GetParam());
    builder.Add(box);
    std::string why;
    _file = dir / "store.pst";
    ASSERT_EQ(builder.Build(_file, &why), S_OK) << why;
    // The service has to fit the file's format: "MSPST MS" for the 8-bit one, "MSUPST MS" for the
    // Unicode one.
    ASSERT_EQ(Configure(CreateService(GetParam() == PstFormat::kAnsi ? "MSPST MS" : "MSUPST MS"), WindowsPath(_file)),
              S_OK);
  }

  template <class T>
  static ComPtr<T> Open(IMAPIProp* container, const Bytes& entryId, ULONG flags = 0) {
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    // OpenEntry takes a pointer to a modifiable identifier, so the caller's bytes are copied.
    Bytes id = entryId;
    const auto entry = reinterpret_cast<LPENTRYID>(id.data());
    const auto size = static_cast<ULONG>(id.size());
    // Stays the result when the container is neither a store nor a folder, and then fails the
    // expectation below.
    HRESULT hr = MAPI_E_NO_SUPPORT;
    // IMAPIProp has no OpenEntry, so the container's real interface is looked up at run time.
    if (auto* store = dynamic_cast<IMsgStore*>(container)) hr = store->OpenEntry(size, entry, nullptr, flags, &type, unk.Out());
    if (auto* folder = dynamic_cast<IMAPIFolder*>(container)) hr = folder->OpenEntry(size, entry, nullptr, flags, &type, unk.Out());
    EXPECT_EQ(hr, S_OK);
    // Detach hands the reference over without counting it again. The cast is not checked against
    // `type`, so the caller has to name the interface the entry really has.
    return ComPtr<T>(static_cast<T*>(unk.Detach()));
  }

  // A property that cannot be read gives empty bytes, the same as an empty value; tests that need
  // the difference use HrGetOneProp themselves.
  static Bytes PropBytes(IMAPIProp* object, ULONG tag) {
    Buffer<SPropValue> value;
    if (HrGetOneProp(object, tag, value.Out()) != S_OK) return {};
    // Text is returned without its terminator.
    if (PROP_TYPE(tag) == PT_STRING8) return Bytes(value->Value.lpszA, value->Value.lpszA + std::strlen(value->Value.lpszA));
    return BytesOf(*value);
  }

  // The folder "Box" of store.
  static ComPtr<IMAPIFolder> Box(IMsgStore* store) {
    // The search starts at the folder whose identifier the store gives as PR_IPM_SUBTREE_ENTRYID,
    // and looks only at its direct children.
    auto top = Open<IMAPIFolder>(store, PropBytes(store, PR_IPM_SUBTREE_ENTRYID));
    ComPtr<IMAPITable> hierarchy;
    EXPECT_EQ(top->GetHierarchyTable(0, hierarchy.Out()), S_OK);
    // Declared outside the loop because the rows point into it.
    RowSet rows;
    for (const auto& row : AllRows(hierarchy.Get(), {PR_ENTRYID, PR_DISPLAY_NAME_A}, &rows)) {
      if (std::string(row[1].Value.lpszA) == "Box") return Open<IMAPIFolder>(store, BytesOf(row[0]));
    }
    ADD_FAILURE() << "no folder Box";
    return {};
  }

  // The entry identifiers of the messages of "Box", in table order.
  static std::vector<Bytes> MessageIds(IMsgStore* store) {
    auto box = Box(store);
    ComPtr<IMAPITable> contents;
    EXPECT_EQ(box->GetContentsTable(0, contents.Out()), S_OK);
    RowSet rows;
    std::vector<Bytes> ids;
    for (const auto& row : AllRows(contents.Get(), {PR_ENTRYID}, &rows)) ids.push_back(BytesOf(row[0]));
    return ids;
  }

  // The first message of "Box".
  static ComPtr<IMessage> FirstMessage(IMsgStore* store, ULONG flags = 0) {
    const auto ids = MessageIds(store);
    // Gives null for an empty folder, which is why callers assert the message before they use it.
    if (ids.empty()) return {};
    return Open<IMessage>(store, ids[0], flags);
  }

  // "rowid:name" of each recipient, in table order.
  static std::vector<std::string> Recipients(IMessage* message) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(message->GetRecipientTable(0, table.Out()), S_OK);
    RowSet rows;
    std::vector<std::string> out;
    ULONG count = 0;
    EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
    if (count == 0) return out;
    for (const auto& row : AllRows(table.Get(), {PR_ROWID, PR_DISPLAY_NAME_A}, &rows)) {
      // A row without a display name carries an error value in that column, whose union holds no
      // string, so the tag is checked before the pointer is used.
      out.push_back(std::to_string(row[0].Value.l) + ":" + (row[1].ulPropTag == PR_DISPLAY_NAME_A ? row[1].Value.lpszA : "?"));
    }
    return out;
  }

  // Every byte of a stream, read in pieces of `piece` bytes.
  static Bytes ReadAll(IStream* stream, ULONG piece) {
    Bytes out;
    Bytes buffer(piece);
    for (;;) {
      ULONG got = 0;
      // The end of the stream is S_OK with zero bytes and not an error code. A short read does not
      // end the loop, and only the bytes received are kept.
      EXPECT_EQ(stream->Read(buffer.data(), piece, &got), S_OK);
      if (got == 0) break;
      out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
  }

  // Failing cases pass the result they expect and get a null stream back.
  static ComPtr<IStream> OpenStream(IMAPIProp* object, ULONG tag, ULONG flags, HRESULT expected = S_OK) {
    ComPtr<IUnknown> unk;
    EXPECT_EQ(object->OpenProperty(tag, &IID_IStream, 0, flags, unk.Out()), expected);
    return ComPtr<IStream>(static_cast<IStream*>(unk.Detach()));
  }

  static void SetBinaryAttachment(IAttach* attach, const std::string& name, const Bytes& data) {
    // SPropValue wants modifiable pointers, so name and data are copied; the copies only have to
    // last until SetProps returns.
    std::string filename = name;
    Bytes copy = data;
    SPropValue props[3] = {};
    props[0].ulPropTag = PR_ATTACH_METHOD;
    props[0].Value.l = ATTACH_BY_VALUE;
    props[1].ulPropTag = PR_ATTACH_LONG_FILENAME_A;
    props[1].Value.lpszA = filename.data();
    props[2].ulPropTag = PR_ATTACH_DATA_BIN;
    props[2].Value.bin = {static_cast<ULONG>(copy.size()), copy.data()};
    EXPECT_EQ(attach->SetProps(3, props, nullptr), S_OK);
  }

  // "name=size" of each attachment, in table order.
  static std::vector<std::string> Attachments(IMessage* message) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(message->GetAttachmentTable(0, table.Out()), S_OK);
    RowSet rows;
    std::vector<std::string> out;
    for (const auto& row : AllRows(table.Get(), {PR_ATTACH_NUM}, &rows)) {
      ComPtr<IAttach> attach;
      // Each attachment is opened by its number and its data read in full, so the size is that of
      // the data itself and not what a table column claims.
      EXPECT_EQ(message->OpenAttach(row[0].Value.ul, nullptr, 0, attach.Out()), S_OK);
      const Bytes name = PropBytes(attach.Get(), PR_ATTACH_LONG_FILENAME_A);
      out.push_back(std::string(name.begin(), name.end()) + "=" +
                    std::to_string(PropBytes(attach.Get(), PR_ATTACH_DATA_BIN).size()));
    }
    return out;
  }

  std::filesystem::path _file;
};

TEST_P(PstChangeTest, AttachmentsCreatedOnAStoredMessageAreWrittenAtItsSave) {
  LONG sizeBefore = 0;
  {
    // The inner scope releases message and store before the session is logged off below.
    auto store = OpenStore(MDB_WRITE);
    auto message = FirstMessage(store.Get(), MAPI_MODIFY);
    ASSERT_TRUE(message);
    Buffer<SPropValue> size;
    ASSERT_EQ(HrGetOneProp(message.Get(), PR_MESSAGE_SIZE, size.Out()), S_OK);
    sizeBefore = size->Value.l;
    ComPtr<IAttach> saved;
    ULONG num = 0;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &num, saved.Out()), S_OK);
    // The attachment the message was built with has number 0, so the first new one gets 1.
    EXPECT_EQ(num, 1u);
    SetBinaryAttachment(saved.Get(), "notes.txt", Bytes(5000, 'n'));
    ASSERT_EQ(saved->SaveChanges(0), S_OK);
    // Not saved itself: left out when the message is saved.
    ComPtr<IAttach> unsaved;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &num, unsaved.Out()), S_OK);
    // The second number is given out although the attachment is never saved.
    EXPECT_EQ(num, 2u);
    SetBinaryAttachment(unsaved.Get(), "draft.txt", Bytes(10, 'd'));
    // The message stays open for the check that follows, which runs while `unsaved` still exists:
    // the list must not show it even then. 307200 is 300 * 1024, the old attachment left whole.
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(Attachments(message.Get()), (std::vector<std::string>{"big.bin=307200", "notes.txt=5000"}));
  }
  // Ends the session, so that the checks below read what reached the file and not the state of
  // objects still open.
  _session->Logoff(0, 0, 0);
  _session.Reset();
  auto store = OpenStore(0);
  auto message = FirstMessage(store.Get());
  ASSERT_TRUE(message);
  EXPECT_EQ(Attachments(message.Get()), (std::vector<std::string>{"big.bin=307200", "notes.txt=5000"}));
  Buffer<SPropValue> has;
  ASSERT_EQ(HrGetOneProp(message.Get(), PR_HASATTACH, has.Out()), S_OK);
  EXPECT_TRUE(has->Value.b);
  Buffer<SPropValue> size;
  ASSERT_EQ(HrGetOneProp(message.Get(), PR_MESSAGE_SIZE, size.Out()), S_OK);
  // A lower bound, as the file name and the other properties of the attachment may add to its 5000
  // bytes of data.
  EXPECT_GE(size->Value.l, sizeBefore + 5000);
}

TEST_P(PstChangeTest, RecipientRowsChangeByRowId) {
  // One call of ModifyRecipients and the list expected after it. The steps build on each other, so
  // their order matters.
  struct Step {
    ULONG flags;
    std::vector<std::pair<LONG, std::string>> entries;  // PR_ROWID (-1: none) and display name
    HRESULT result;
    std::vector<std::string> after;
  };
  // Identifiers stay with their rows: once row 0 is removed, the others are still 1 and 2. A
  // removal that names one unknown row changes nothing, although row 2 exists. Flags of 0 replace
  // the whole list, and numbering starts again at 0.
  const std::vector<Step> steps = {
      {MODRECIP_MODIFY, {{1, "Robert"}}, S_OK, {"0:Ann", "1:Robert"}},
      {MODRECIP_ADD, {{1, "Carol"}}, S_OK, {"0:Ann", "1:Robert", "2:Carol"}},  // a given PR_ROWID is not kept
      {MODRECIP_REMOVE, {{0, ""}}, S_OK, {"1:Robert", "2:Carol"}},
      {MODRECIP_REMOVE, {{2, ""}, {7, ""}}, MAPI_E_NOT_FOUND, {"1:Robert", "2:Carol"}},  // nothing changes
      {MODRECIP_MODIFY, {{-1, "Nobody"}}, MAPI_E_INVALID_PARAMETER, {"1:Robert", "2:Carol"}},
      {0, {{-1, "Dave"}}, S_OK, {"0:Dave"}},
  };
  auto store = OpenStore(MDB_WRITE);
  // The same steps run on a message from the file and on one not saved yet, as both must follow
  // the same rules.
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored message" : "new message");
    ComPtr<IMessage> message;
    if (stored) {
      message = FirstMessage(store.Get(), MAPI_MODIFY);
    } else {
      // The new message gets the recipients the stored one was built with, so that both start from
      // the same list. No PR_ROWID is given; the numbers 0 and 1 are assigned.
      ASSERT_EQ(Box(store.Get())->CreateMessage(nullptr, 0, message.Out()), S_OK);
      std::string ann = "Ann", bob = "Bob";
      SPropValue rows[2][1] = {};
      rows[0][0].ulPropTag = PR_DISPLAY_NAME_A;
      rows[0][0].Value.lpszA = ann.data();
      rows[1][0].ulPropTag = PR_DISPLAY_NAME_A;
      rows[1][0].Value.lpszA = bob.data();
      // The buffer holds the list alone; the property arrays stay in `rows`, which has to outlive
      // the call.
      Buffer<ADRLIST> list = Buffer<ADRLIST>::Allocate(static_cast<ULONG>(CbNewADRLIST(2)));
      list->cEntries = 2;
      list->aEntries[0] = {0, 1, rows[0]};
      list->aEntries[1] = {0, 1, rows[1]};
      ASSERT_EQ(message->ModifyRecipients(MODRECIP_ADD, list.Get()), S_OK);
    }
    ASSERT_TRUE(message);
    ASSERT_EQ(Recipients(message.Get()), (std::vector<std::string>{"0:Ann", "1:Bob"}));
    for (const Step& step : steps) {
      std::vector<std::string> names;
      std::vector<std::vector<SPropValue>> values;
      // All names are in place before any pointer to one is taken, because a growing vector would
      // move the strings and leave lpszA dangling.
      for (const auto& [rowId, name] : step.entries) names.push_back(name);
      for (std::size_t i = 0; i < step.entries.size(); ++i) {
        std::vector<SPropValue> row;
        if (step.entries[i].first >= 0) {
          SPropValue id{};
          id.ulPropTag = PR_ROWID;
          id.Value.l = step.entries[i].first;
          row.push_back(id);
        }
        SPropValue name{};
        name.ulPropTag = PR_DISPLAY_NAME_A;
        name.Value.lpszA = names[i].data();
        row.push_back(name);
        // The move keeps the row's own storage, so its address does not change when `values`
        // grows.
        values.push_back(std::move(row));
      }
      Buffer<ADRLIST> list = Buffer<ADRLIST>::Allocate(static_cast<ULONG>(CbNewADRLIST(static_cast<ULONG>(values.size()))));
      list->cEntries = static_cast<ULONG>(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        list->aEntries[i] = {0, static_cast<ULONG>(values[i].size()), values[i].data()};
      }
      EXPECT_EQ(message->ModifyRecipients(step.flags, list.Get()), step.result) << "flags " << step.flags;
      // Checked after refused calls too, since a failure must leave the list as it was.
      EXPECT_EQ(Recipients(message.Get()), step.after) << "flags " << step.flags;
    }
    ASSERT_EQ(message->SaveChanges(0), S_OK);
  }
  _session->Logoff(0, 0, 0);
  _session.Reset();
  auto reread = OpenStore(0);
  const auto ids = MessageIds(reread.Get());
  // One message from the file and one created here: both were saved, so the folder now has two.
  ASSERT_EQ(ids.size(), 2u);
  for (const Bytes& id : ids) {
    auto message = Open<IMessage>(reread.Get(), id);
    EXPECT_EQ(Recipients(message.Get()), (std::vector<std::string>{"0:Dave"}));
  }
}

TEST_P(PstChangeTest, LargeValuesReadThroughStreamsPieceByPiece) {
  auto store = OpenStore(0);
  auto message = FirstMessage(store.Get());
  ASSERT_TRUE(message);
  // Each format is read with its own text type, so the stream shows the value without conversion.
  const ULONG bodyTag = GetParam() == PstFormat::kUnicode ? PR_BODY_W : PR_BODY_A;
  const std::string body = BigBody();
  Bytes expectedBody;
  if (bodyTag == PR_BODY_W) {
    // The body is plain ASCII, so each character becomes its byte and a zero, as in UTF-16 with
    // the low byte first: "l" is 6C 00. The expected size doubles.
    for (const char c : body) expectedBody.insert(expectedBody.end(), {static_cast<BYTE>(c), 0});
  } else {
    expectedBody.assign(body.begin(), body.end());
  }
  {
    auto stream = OpenStream(message.Get(), bodyTag, 0);
    ASSERT_TRUE(stream);
    EXPECT_EQ(ReadAll(stream.Get(), 7000), expectedBody);
    STATSTG stat{};
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, expectedBody.size());
    EXPECT_EQ(stat.type, STGTY_STREAM);
    // Opened without MAPI_MODIFY, so the stream reports itself as read-only and the write below is
    // refused.
    EXPECT_EQ(stat.grfMode, STGM_READ);
    ULONG written = 0;
    EXPECT_EQ(stream->Write("x", 1, &written), STG_E_ACCESSDENIED);
  }
  ComPtr<IAttach> attach;
  ASSERT_EQ(message->OpenAttach(0, nullptr, 0, attach.Out()), S_OK);
  const Bytes data = BigData();
  auto stream = OpenStream(attach.Get(), PR_ATTACH_DATA_BIN, 0);
  ASSERT_TRUE(stream);
  // Seeks: from the end, back before the start (refused, pointer kept), then piece reads.
  LARGE_INTEGER move{};
  ULARGE_INTEGER at{};
  // Counted from the end: 307200 - 100 = 307100. Reads of 64 bytes then give 64, 36 and 0.
  move.QuadPart = -100;
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_END, &at), S_OK);
  EXPECT_EQ(at.QuadPart, data.size() - 100);
  EXPECT_EQ(ReadAll(stream.Get(), 64), Bytes(data.end() - 100, data.end()));
  // The pointer is at the end after the reads, so this would land at -1.
  move.QuadPart = -static_cast<LONGLONG>(data.size()) - 1;
  EXPECT_EQ(stream->Seek(move, STREAM_SEEK_CUR, &at), STG_E_INVALIDFUNCTION);
  // Starts inside the data at an odd offset and reads in pieces of an odd size, so piece borders
  // do not stay aligned with round block sizes.
  move.QuadPart = 8191;
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, &at), S_OK);
  EXPECT_EQ(ReadAll(stream.Get(), 10007), Bytes(data.begin() + 8191, data.end()));
  ComPtr<IStream> clone;
  move.QuadPart = 0;
  // A clone starts at the position of its source, so the source is rewound first.
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, &at), S_OK);
  ASSERT_EQ(stream->Clone(clone.Out()), S_OK);
  EXPECT_EQ(ReadAll(clone.Get(), 65536), data);
  // The same bytes as GetProps gives; a value the object lacks is not found.
  EXPECT_EQ(PropBytes(attach.Get(), PR_ATTACH_DATA_BIN), data);
  OpenStream(attach.Get(), PR_HTML, 0, MAPI_E_NOT_FOUND);
  // This property exists, unlike the one before, but it is an integer, which cannot be read as a
  // stream.
  OpenStream(attach.Get(), PR_ATTACH_METHOD, 0, MAPI_E_INVALID_TYPE);
  // The store was opened without write access, so a stream for writing is refused.
  OpenStream(attach.Get(), PR_ATTACH_DATA_BIN, MAPI_MODIFY, MAPI_E_NO_ACCESS);
}

TEST_P(PstChangeTest, StreamsWriteValuesOfStoredAndNewObjects) {
  const Bytes data = BigData();
  const std::string text = "Written through a stream";
  {
    auto store = OpenStore(MDB_WRITE);
    auto message = FirstMessage(store.Get(), MAPI_MODIFY);
    ASSERT_TRUE(message);
    // MAPI_CREATE starts the value afresh: the 24 characters written here replace a body of over
    // 100 KiB, and the reread expects nothing of the old text behind them.
    auto body = OpenStream(message.Get(), PR_BODY_A, MAPI_CREATE | MAPI_MODIFY);
    ASSERT_TRUE(body);
    ULONG written = 0;
    ASSERT_EQ(body->Write(text.data(), static_cast<ULONG>(text.size()), &written), S_OK);
    EXPECT_EQ(written, text.size());
    // No SaveChanges follows on this message, yet the reread below expects the new text.
    ASSERT_EQ(body->Commit(STGC_DEFAULT), S_OK);
    // A new message whose attachment data is written in pieces, then cut to its size.
    ComPtr<IMessage> created;
    ASSERT_EQ(Box(store.Get())->CreateMessage(nullptr, 0, created.Out()), S_OK);
    ComPtr<IAttach> attach;
    ULONG num = 0;
    ASSERT_EQ(created->CreateAttach(nullptr, 0, &num, attach.Out()), S_OK);
    // Sets name and method with empty data; the stream supplies the content afterwards.
    SetBinaryAttachment(attach.Get(), "streamed.bin", {});
    auto stream = OpenStream(attach.Get(), PR_ATTACH_DATA_BIN, MAPI_CREATE | MAPI_MODIFY);
    ASSERT_TRUE(stream);
    // 307200 bytes make 30 pieces of 10000 and a last one of 7200.
    for (std::size_t at = 0; at < data.size(); at += 10000) {
      const auto piece = static_cast<ULONG>(std::min<std::size_t>(10000, data.size() - at));
      ASSERT_EQ(stream->Write(data.data() + at, piece, nullptr), S_OK);
    }
    // Four bytes too many bring the size to 307204, so that SetSize has something to cut off.
    ASSERT_EQ(stream->Write("tail", 4, nullptr), S_OK);
    ULARGE_INTEGER size{};
    size.QuadPart = data.size();
    ASSERT_EQ(stream->SetSize(size), S_OK);
    // From the inside out: the stream is committed to the attachment, the attachment saved to the
    // message, the message to the store. An attachment not saved before its message would be left
    // out.
    ASSERT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
    ASSERT_EQ(created->SaveChanges(0), S_OK);
  }
  _session->Logoff(0, 0, 0);
  _session.Reset();
  auto store = OpenStore(0);
  auto message = FirstMessage(store.Get());
  const Bytes body = PropBytes(message.Get(), PR_BODY_A);
  EXPECT_EQ(std::string(body.begin(), body.end()), text);
  const auto ids = MessageIds(store.Get());
  ASSERT_EQ(ids.size(), 2u);
  // The new message comes second in table order, after the one the file was built with.
  auto created = Open<IMessage>(store.Get(), ids[1]);
  ComPtr<IAttach> attach;
  ASSERT_EQ(created->OpenAttach(0, nullptr, 0, attach.Out()), S_OK);
  auto stream = OpenStream(attach.Get(), PR_ATTACH_DATA_BIN, 0);
  ASSERT_TRUE(stream);
  EXPECT_EQ(ReadAll(stream.Get(), 50000), data);
}

// Each test runs once per format, with the format read through GetParam().
INSTANTIATE_TEST_SUITE_P(Formats, PstChangeTest, ::testing::Values(PstFormat::kAnsi, PstFormat::kUnicode));

}  // namespace
}  // namespace mapi::test
