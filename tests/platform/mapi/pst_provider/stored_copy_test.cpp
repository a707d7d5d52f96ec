// The file-level copy of CopyMessages between two PST stores against the copy through MAPI
// calls: every message of enron.pst copied both ways into a Unicode and into an 8-bit store,
// then the two files read with the PST reader and compared property by property (named ones by
// name), recipient by recipient, attachment by attachment, embedded messages included. The
// messages go in folder order into one target and in reverse into the other.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/pst_provider/message_copy.h"
#include "pst/messaging/pst_file.h"
#include "pst/ndb/check.h"
#include "pst_service_fixture.h"
#include "tests/support/fixtures.h"

namespace mapi::test {
namespace {

// Lines "<path> <property> <type> = <hex bytes>" describing a message as stored, with what
// names objects in their file only (subnode references, row ids) left out.
class Describer {
 public:
  explicit Describer(const pst::NameIdMap& names) : _names(names) {}

  void Message(pst::Message& message, const std::string& path, std::vector<std::string>& out) {
    Properties(message.properties(), path, out);
    auto recipients = message.Recipients();
    ASSERT_TRUE(recipients.ok()) << recipients.status().message();
    for (std::size_t r = 0; r < recipients->size(); ++r) {
      for (const pst::PropertyValue& value : (*recipients)[r].properties) {
        Value(value, path + "/recipient" + std::to_string(r), out);
      }
    }
    auto attachments = message.AttachmentIds();
    ASSERT_TRUE(attachments.ok()) << attachments.status().message();
    for (std::size_t a = 0; a < attachments->size(); ++a) {
      auto attachment = message.OpenAttachment((*attachments)[a]);
      ASSERT_TRUE(attachment.ok()) << attachment.status().message();
      const std::string at = path + "/attachment" + std::to_string(a);
      Properties(attachment->properties(), at, out);
      if (attachment->is_embedded_message()) {
        auto embedded = attachment->OpenEmbeddedMessage();
        ASSERT_TRUE(embedded.ok()) << embedded.status().message();
        Message(embedded.value(), at + "/embedded", out);
      }
    }
  }

 private:
  void Properties(pst::PropertyContext& pc, const std::string& path, std::vector<std::string>& out) {
    for (const pst::PcRecord& record : pc.records()) {
      auto value = pc.Load(record);
      ASSERT_TRUE(value.ok()) << value.status().message();
      Value(value.value(), path, out);
    }
  }

  void Value(const pst::PropertyValue& value, const std::string& path, std::vector<std::string>& out) {
    if (value.type() == PT_OBJECT || value.id() == PROP_ID(PR_ROWID)) return;
    std::string line = path + " " + Name(value.id()) + " " + std::to_string(value.type()) + " =";
    auto bytes = value.ReadAll();
    ASSERT_TRUE(bytes.ok()) << bytes.status().message();
    char hex[4];
    for (const std::uint8_t b : bytes.value()) {
      std::snprintf(hex, sizeof hex, " %02x", b);
      line += hex;
    }
    out.push_back(std::move(line));
  }

  std::string Name(std::uint16_t id) const {
    if (id < 0x8000) return std::to_string(id);
    const pst::NamedProperty* named = _names.Find(id);
    if (named == nullptr) return "unnamed";
    return pst::GuidToString(named->guid) + ":" + (named->is_string ? named->name : std::to_string(named->lid));
  }

  const pst::NameIdMap& _names;
};

// The description of every message of the top folder of the file at path, in folder order.
std::vector<std::vector<std::string>> Describe(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> out;
  auto file = pst::PstFile::Open(path);
  EXPECT_TRUE(file.ok()) << file.status().message();
  if (!file.ok()) return out;
  auto top = (*file)->TopFolder();
  EXPECT_TRUE(top.ok());
  if (!top.ok()) return out;
  auto ids = top->MessageIds();
  EXPECT_TRUE(ids.ok());
  if (!ids.ok()) return out;
  Describer describer((*file)->names());
  for (const pst::Nid nid : ids.value()) {
    auto message = (*file)->OpenMessage(nid);
    EXPECT_TRUE(message.ok()) << message.status().message();
    if (!message.ok()) continue;
    out.emplace_back();
    describer.Message(message.value(), "message", out.back());
    std::sort(out.back().begin(), out.back().end());
  }
  return out;
}

// The lines only one of two sorted descriptions holds, "fast:" or "mapi:" first, each cut short.
std::string Differences(const std::vector<std::string>& fast, const std::vector<std::string>& mapi) {
  std::vector<std::string> onlyFast;
  std::vector<std::string> onlyMapi;
  std::set_difference(fast.begin(), fast.end(), mapi.begin(), mapi.end(), std::back_inserter(onlyFast));
  std::set_difference(mapi.begin(), mapi.end(), fast.begin(), fast.end(), std::back_inserter(onlyMapi));
  std::string out;
  for (const auto& [side, lines] : {std::pair{"fast: ", &onlyFast}, std::pair{"mapi: ", &onlyMapi}}) {
    for (const std::string& line : *lines) out += side + line.substr(0, 160) + "\n";
  }
  return out;
}

class StoredCopyTest : public PstServiceTest {
 protected:
  // Copies every message of the top folder of source and of the folders below it into the top
  // folder of target, one CopyMessages call each; returns how many.
  static std::size_t CopyAll(IMsgStore* source, IMsgStore* target) {
    auto top = Open<IMAPIFolder>(source, TopId(source));
    auto into = Open<IMAPIFolder>(target, TopId(target));
    std::vector<Bytes> folders{TopId(source)};
    ComPtr<IMAPITable> hierarchy;
    EXPECT_EQ(top->GetHierarchyTable(CONVENIENT_DEPTH, hierarchy.Out()), S_OK);
    RowSet folderRows;
    for (const auto& row : AllRows(hierarchy.Get(), {PR_ENTRYID}, &folderRows)) folders.push_back(BytesOf(row[0]));
    std::size_t copied = 0;
    for (const Bytes& folderId : folders) {
      auto folder = Open<IMAPIFolder>(source, folderId);
      ComPtr<IMAPITable> contents;
      EXPECT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
      RowSet rows;
      for (const auto& row : AllRows(contents.Get(), {PR_ENTRYID}, &rows)) {
        SBinary id = row[0].Value.bin;
        ENTRYLIST one{1, &id};
        EXPECT_EQ(folder->CopyMessages(&one, nullptr, into.Get(), 0, nullptr, 0), S_OK);
        ++copied;
      }
    }
    return copied;
  }

  // The rows of the contents table of the top folder of store and the folder's counts.
  static std::vector<std::string> TopContents(IMsgStore* store) {
    auto top = Open<IMAPIFolder>(store, TopId(store));
    std::vector<std::string> out;
    const std::vector<ULONG> tags = {PR_SUBJECT_A, PR_MESSAGE_FLAGS, PR_MESSAGE_SIZE, PR_CLIENT_SUBMIT_TIME};
    ComPtr<IMAPITable> contents;
    EXPECT_EQ(top->GetContentsTable(0, contents.Out()), S_OK);
    RowSet rows;
    for (const auto& row : AllRows(contents.Get(), tags, &rows)) {
      std::string line;
      for (std::size_t c = 0; c < tags.size(); ++c) {
        const SPropValue& v = row[c];
        line += std::to_string(v.ulPropTag) + "=";
        if (PROP_TYPE(v.ulPropTag) == PT_STRING8) line += v.Value.lpszA;
        if (PROP_TYPE(v.ulPropTag) == PT_LONG) line += std::to_string(v.Value.l);
        if (PROP_TYPE(v.ulPropTag) == PT_SYSTIME) line += std::to_string(v.Value.ft.dwLowDateTime);
        line += " ";
      }
      out.push_back(line);
    }
    for (const ULONG tag : {PR_CONTENT_COUNT, PR_CONTENT_UNREAD}) {
      Buffer<SPropValue> value;
      EXPECT_EQ(HrGetOneProp(top.Get(), tag, value.Out()), S_OK);
      out.push_back(std::to_string(tag) + "=" + (value ? std::to_string(value->Value.l) : "?"));
    }
    return out;
  }
};

TEST_F(StoredCopyTest, TheFileLevelCopyWritesWhatTheCopyThroughMapiCallsWrites) {
  const auto dir = TempDir();
  const auto enron = quarvel::test::CopyInto(quarvel::test::EnronPst(), dir, "enron.pst");
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(enron)), S_OK);
  struct Target {
    const char* service;
    std::filesystem::path fast;
    std::filesystem::path mapi;
  };
  const std::vector<Target> targets = {{"MSUPST MS", dir / "unicode-fast.pst", dir / "unicode-mapi.pst"},
                                       {"MSPST MS", dir / "ansi-fast.pst", dir / "ansi-mapi.pst"}};
  for (const Target& t : targets) {
    ASSERT_EQ(Configure(CreateService(t.service), WindowsPath(t.fast)), S_OK);
    ASSERT_EQ(Configure(CreateService(t.service), WindowsPath(t.mapi)), S_OK);
  }
  auto source = OpenStore(0);
  ASSERT_TRUE(source);
  auto top = Open<IMAPIFolder>(source.Get(), TopId(source.Get()));
  ComPtr<IMAPITable> folders;
  ASSERT_EQ(top->GetHierarchyTable(CONVENIENT_DEPTH, folders.Out()), S_OK);
  RowSet folderRows;
  const auto tree = AllRows(folders.Get(), {PR_ENTRYID}, &folderRows);
  // The copy through the writer: enron's messages would be copied as stored otherwise (that copy
  // is compared with this one below).
  testing::FailFromNthCall("StoredCopy::AsStored", 1, MAPI_E_CALL_FAILED);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    SCOPED_TRACE(targets[t].service);
    auto fastStore = OpenStore(MDB_WRITE, 1 + 2 * t);
    auto mapiStore = OpenStore(MDB_WRITE, 2 + 2 * t);
    ASSERT_TRUE(fastStore && mapiStore);
    auto fast = Open<IMAPIFolder>(fastStore.Get(), TopId(fastStore.Get()));
    auto mapi = Open<IMAPIFolder>(mapiStore.Get(), TopId(mapiStore.Get()));
    std::size_t copied = 0;
    for (const auto& folderRow : tree) {
      auto folder = Open<IMAPIFolder>(source.Get(), BytesOf(folderRow[0]));
      ComPtr<IMAPITable> contents;
      ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
      RowSet rows;
      auto messages = AllRows(contents.Get(), {PR_ENTRYID}, &rows);
      // The 8-bit target takes each folder's messages last first: the source, which reads the
      // next message of a folder ahead, then reads the wrong one every time.
      if (t == 1) std::reverse(messages.begin(), messages.end());
      for (const auto& row : messages) {
        SBinary id = row[0].Value.bin;
        ENTRYLIST one{1, &id};
        ASSERT_EQ(folder->CopyMessages(&one, nullptr, fast.Get(), 0, nullptr, 0), S_OK);
        auto message = Open<IMessage>(folder.Get(), BytesOf(row[0]));
        ASSERT_TRUE(message);
        ASSERT_EQ(pst_provider::CopyMessageInto(message.Get(), mapi.Get()), S_OK);
        ++copied;
      }
    }
    ASSERT_EQ(copied, 71u);
    fast.Reset();
    mapi.Reset();
    fastStore.Reset();
    mapiStore.Reset();
    if (_session) _session->Logoff(0, 0, 0);
    _session.Reset();
    const auto fastMessages = Describe(targets[t].fast);
    const auto mapiMessages = Describe(targets[t].mapi);
    ASSERT_EQ(fastMessages.size(), 71u);
    ASSERT_EQ(mapiMessages.size(), 71u);
    for (std::size_t m = 0; m < fastMessages.size(); ++m) {
      EXPECT_EQ(Differences(fastMessages[m], mapiMessages[m]), "") << "message " << m;
    }
    source = OpenStore(0);
    ASSERT_TRUE(source);
  }
  testing::ClearFaults();
}

// The copy as stored against the copy through the writer: enron.pst's 71 messages copied into a
// file of this system's writer, then from it into two new Unicode files, as stored (every
// message is taken so) and, with that path made to fail, through the writer: the two are the
// same property by property (named ones by name), recipient by recipient, attachment by
// attachment, and in their folder's contents table and counts. Independent readers read the
// copy; the other format takes the copy through the writer.
TEST_F(StoredCopyTest, TheCopyAsStoredWritesWhatTheCopyThroughTheWriterWrites) {
  const auto dir = TempDir();
  const auto enron = quarvel::test::CopyInto(quarvel::test::EnronPst(), dir, "enron.pst");
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(enron)), S_OK);
  for (const char* name : {"first.pst", "stored.pst", "writer.pst"}) {
    ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(dir / name)), S_OK);
  }
  ASSERT_EQ(Configure(CreateService("MSPST MS"), WindowsPath(dir / "ansi.pst")), S_OK);
  {
    auto source = OpenStore(0);
    auto first = OpenStore(MDB_WRITE, 1);
    ASSERT_TRUE(source && first);
    // Through the writer: a file whose every message this system wrote.
    testing::FailFromNthCall("StoredCopy::AsStored", 1, MAPI_E_CALL_FAILED);
    ASSERT_EQ(CopyAll(source.Get(), first.Get()), 71u);
    testing::ClearFaults();
  }
  {
    auto first = OpenStore(0, 1);
    auto stored = OpenStore(MDB_WRITE, 2);
    auto writer = OpenStore(MDB_WRITE, 3);
    auto ansi = OpenStore(MDB_WRITE, 4);
    ASSERT_TRUE(first && stored && writer && ansi);
    // A fault far ahead makes the fault point count its calls.
    testing::FailNthCall("StoredCopy::AsStored", 1000000, MAPI_E_CALL_FAILED);
    ASSERT_EQ(CopyAll(first.Get(), stored.Get()), 71u);
    EXPECT_EQ(testing::CallCount("StoredCopy::AsStored"), 71u);
    testing::ClearFaults();
    testing::FailFromNthCall("StoredCopy::AsStored", 1, MAPI_E_CALL_FAILED);
    ASSERT_EQ(CopyAll(first.Get(), writer.Get()), 71u);
    testing::ClearFaults();
    testing::FailNthCall("StoredCopy::AsStored", 1000000, MAPI_E_CALL_FAILED);
    ASSERT_EQ(CopyAll(first.Get(), ansi.Get()), 71u);
    EXPECT_EQ(testing::CallCount("StoredCopy::AsStored"), 0u);
    testing::ClearFaults();
    EXPECT_EQ(TopContents(stored.Get()), TopContents(writer.Get()));
  }
  if (_session) _session->Logoff(0, 0, 0);
  _session.Reset();
  const auto storedMessages = Describe(dir / "stored.pst");
  const auto writerMessages = Describe(dir / "writer.pst");
  ASSERT_EQ(storedMessages.size(), 71u);
  ASSERT_EQ(writerMessages.size(), 71u);
  for (std::size_t m = 0; m < storedMessages.size(); ++m) {
    EXPECT_EQ(Differences(storedMessages[m], writerMessages[m]), "") << "message " << m;
  }
  // The new target took the source's names with their ids.
  {
    auto first = pst::PstFile::Open(dir / "first.pst");
    auto copy = pst::PstFile::Open(dir / "stored.pst");
    ASSERT_TRUE(first.ok() && copy.ok());
    ASSERT_FALSE((*first)->names().entries().empty());
    ASSERT_EQ((*copy)->names().entries().size(), (*first)->names().entries().size());
    for (const auto& [id, named] : (*first)->names().entries()) {
      const pst::NamedProperty* same = (*copy)->names().Find(id);
      ASSERT_NE(same, nullptr) << id;
      EXPECT_TRUE(same->guid == named.guid && same->is_string == named.is_string && same->name == named.name &&
                  same->lid == named.lid) << id;
    }
  }
  const pst::CheckReport report = pst::CheckNodeDatabaseFile(dir / "stored.pst");
  EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems.front());
  ExportCounts counts;
  ASSERT_NO_FATAL_FAILURE(ReadWithIndependentTools(dir / "stored.pst", TempDir(), &counts));
  EXPECT_EQ(counts.messages, 71u);
  EXPECT_EQ(counts.attachmentFiles, 70u);
}

// Messages a mail client wrote (enron.pst's own) are copied as stored too: the values such a
// client stores that the copy through the writer leaves out (object type, access, attachment
// number, whether there are attachments, record key) and the sizes it computed are kept as
// stored; everything else is what the copy through the writer writes. The copy reads back in
// the independent readers and passes the check.
TEST_F(StoredCopyTest, MessagesAMailClientWroteAreCopiedAsStored) {
  const auto dir = TempDir();
  const auto enron = quarvel::test::CopyInto(quarvel::test::EnronPst(), dir, "enron.pst");
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(enron)), S_OK);
  for (const char* name : {"stored.pst", "writer.pst"}) {
    ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(dir / name)), S_OK);
  }
  {
    auto source = OpenStore(0);
    auto stored = OpenStore(MDB_WRITE, 1);
    auto writer = OpenStore(MDB_WRITE, 2);
    ASSERT_TRUE(source && stored && writer);
    testing::FailNthCall("StoredCopy::AsStored", 1000000, MAPI_E_CALL_FAILED);
    ASSERT_EQ(CopyAll(source.Get(), stored.Get()), 71u);
    EXPECT_EQ(testing::CallCount("StoredCopy::AsStored"), 71u);
    testing::ClearFaults();
    testing::FailFromNthCall("StoredCopy::AsStored", 1, MAPI_E_CALL_FAILED);
    ASSERT_EQ(CopyAll(source.Get(), writer.Get()), 71u);
    testing::ClearFaults();
  }
  if (_session) _session->Logoff(0, 0, 0);
  _session.Reset();
  // Lines of the values kept as stored (ids in decimal, as the description names them).
  const auto keptAsStored = [](const std::string& line) {
    for (const char* id : {" 4094 ", " 4084 ", " 4087 ", " 3617 ", " 3611 ", " 4089 ", " 3592 ", " 3616 "}) {
      const std::size_t at = line.find(' ');
      if (at != std::string::npos && line.compare(at, std::string(id).size(), id) == 0) return true;
    }
    return false;
  };
  auto storedMessages = Describe(dir / "stored.pst");
  auto writerMessages = Describe(dir / "writer.pst");
  ASSERT_EQ(storedMessages.size(), 71u);
  ASSERT_EQ(writerMessages.size(), 71u);
  for (std::size_t m = 0; m < storedMessages.size(); ++m) {
    for (auto* lines : {&storedMessages[m], &writerMessages[m]}) {
      lines->erase(std::remove_if(lines->begin(), lines->end(), keptAsStored), lines->end());
      // A mail client stores text with its terminating NUL, the writer without.
      for (std::string& line : *lines) {
        if (line.find(" 31 = ") != std::string::npos && line.size() >= 6 && line.ends_with(" 00 00")) {
          line.resize(line.size() - 6);
        }
      }
      std::sort(lines->begin(), lines->end());
    }
    EXPECT_EQ(Differences(storedMessages[m], writerMessages[m]), "") << "message " << m;
  }
  const pst::CheckReport report = pst::CheckNodeDatabaseFile(dir / "stored.pst");
  EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems.front());
  const auto exported = TempDir() / "pff";
  const std::string stored = (dir / "stored.pst").string();
  ASSERT_EQ(std::system(("pffexport -q -t '" + exported.string() + "' '" + stored + "' > /dev/null 2>&1").c_str()), 0);
  std::size_t messages = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(exported.string() + ".export")) {
    messages += entry.is_regular_file() && entry.path().filename() == "Message.txt" ? 1 : 0;
  }
  EXPECT_EQ(messages, 71u);
}

// Copies as stored that fail: a change undone after it was written leaves the target as it
// was (the next copy takes the message), and a source whose body block is damaged fails the
// copy with the block's CRC named and leaves the target as it was.
TEST_F(StoredCopyTest, ACopyAsStoredThatFailsLeavesTheTargetAsItWas) {
  const auto dir = TempDir();
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(dir / "source.pst")), S_OK);
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(dir / "target.pst")), S_OK);
  {
    auto source = OpenStore(MDB_WRITE, 0);
    ASSERT_TRUE(source);
    auto top = Open<IMAPIFolder>(source.Get(), TopId(source.Get()));
    for (const char16_t letter : {u'a', u'b'}) {
      ComPtr<IMessage> message;
      ASSERT_EQ(top->CreateMessage(nullptr, 0, message.Out()), S_OK);
      std::u16string body(20000, letter);
      for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char16_t>(u'0' + i % 10);
      SPropValue value{};
      value.ulPropTag = PR_BODY_W;
      value.Value.lpszW = body.data();
      ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
      ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
  }
  if (_session) _session->Logoff(0, 0, 0);
  _session.Reset();
  // A bit of the second message's body, found in the file as stored.
  {
    auto file = pst::PstFile::Open(dir / "source.pst");
    ASSERT_TRUE(file.ok());
    auto top = (*file)->TopFolder();
    ASSERT_TRUE(top.ok());
    auto ids = top->MessageIds();
    ASSERT_TRUE(ids.ok());
    ASSERT_EQ(ids->size(), 2u);
    auto tree = (*file)->database().ReadStoredTree((*ids)[1]);
    ASSERT_TRUE(tree.ok()) << tree.status().message();
    const pst::StoredNode* body = nullptr;
    for (const pst::StoredNode& sub : tree->root.subnodes) {
      if (body == nullptr || sub.DataSize() > body->DataSize()) body = &sub;
    }
    ASSERT_TRUE(body != nullptr && body->DataSize() >= 40000);
    std::ifstream in(dir / "source.pst", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::string needle(body->blocks[0].data.begin(), body->blocks[0].data.end());
    const auto at = bytes.find(needle);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(needle, at + 1), std::string::npos);
    bytes[at + 100] = static_cast<char>(bytes[at + 100] ^ 0x04);
    std::ofstream(dir / "source.pst", std::ios::binary | std::ios::trunc) << bytes;
  }
  auto source = OpenStore(0, 0);
  auto target = OpenStore(MDB_WRITE, 1);
  ASSERT_TRUE(source && target);
  auto from = Open<IMAPIFolder>(source.Get(), TopId(source.Get()));
  auto into = Open<IMAPIFolder>(target.Get(), TopId(target.Get()));
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(from->GetContentsTable(0, contents.Out()), S_OK);
  RowSet rows;
  const auto messages = AllRows(contents.Get(), {PR_ENTRYID}, &rows);
  ASSERT_EQ(messages.size(), 2u);
  const auto count = [&]() {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(into->GetContentsTable(0, table.Out()), S_OK);
    ULONG n = 0;
    EXPECT_EQ(table->GetRowCount(0, &n), S_OK);
    return n;
  };
  const auto copy = [&](std::size_t m, std::string* reason) {
    SBinary id = messages[m][0].Value.bin;
    ENTRYLIST one{1, &id};
    const HRESULT hr = from->CopyMessages(&one, nullptr, into.Get(), 0, nullptr, 0);
    Buffer<MAPIERROR> error;
    if (FAILED(hr) && from->GetLastError(hr, 0, error.Out()) == S_OK && error && error->lpszError != nullptr) {
      *reason = error->lpszError;
    }
    return hr;
  };
  std::string reason;
  testing::FailNthCall("StoredCopy::AsStored", 1000000, MAPI_E_CALL_FAILED);
  testing::FailNthCall("PstService::Change", 1, MAPI_E_CALL_FAILED);
  EXPECT_NE(copy(0, &reason), S_OK);
  EXPECT_EQ(testing::CallCount("StoredCopy::AsStored"), 1u);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(copy(0, &reason), S_OK) << reason;
  EXPECT_EQ(testing::CallCount("StoredCopy::AsStored"), 2u);
  EXPECT_EQ(count(), 1u);
  EXPECT_NE(copy(1, &reason), S_OK);
  EXPECT_NE(reason.find("CRC"), std::string::npos) << reason;
  EXPECT_EQ(count(), 1u);
  testing::ClearFaults();
  into.Reset();
  target.Reset();
  from.Reset();
  source.Reset();
  if (_session) _session->Logoff(0, 0, 0);
  _session.Reset();
  const pst::CheckReport report = pst::CheckNodeDatabaseFile(dir / "target.pst");
  EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems.front());
  const auto copied = Describe(dir / "target.pst");
  ASSERT_EQ(copied.size(), 1u);
}

// Named properties of a message and of its recipient, in a source whose ids the targets give
// to other names: both copies carry the values under the targets' ids of the same names; a copy
// whose registration of the names fails leaves nothing behind, and the next copy registers them.
class NamedCopyTest : public StoredCopyTest {
 protected:
  static constexpr GUID kSet{0x2A3B4C5D, 7, 9, {1, 3, 5, 7, 9, 11, 13, 15}};

  // Ids of "Colour" (by name), 0x1234 (by number) and "Badge" in store; MAPI_CREATE with create.
  static std::vector<ULONG> Ids(IMsgStore* store, std::vector<std::u16string> texts, ULONG flags) {
    std::vector<MAPINAMEID> names(texts.size());
    std::vector<LPMAPINAMEID> list;
    GUID set = kSet;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      names[i].lpguid = &set;
      if (texts[i].empty()) {
        names[i].ulKind = MNID_ID;
        names[i].Kind.lID = 0x1234;
      } else {
        names[i].ulKind = MNID_STRING;
        names[i].Kind.lpwstrName = texts[i].data();
      }
      list.push_back(&names[i]);
    }
    Buffer<SPropTagArray> ids;
    EXPECT_EQ(store->GetIDsFromNames(static_cast<ULONG>(list.size()), list.data(), flags, ids.Out()), S_OK);
    std::vector<ULONG> out;
    for (ULONG i = 0; ids && i < ids->cValues; ++i) out.push_back(PROP_ID(ids->aulPropTag[i]));
    return out;
  }

  static std::vector<ULONG> NamedIds(IMsgStore* store, ULONG flags = 0) {
    return Ids(store, {u"Colour", u"", u"Badge"}, flags);
  }

  // The one message of the top folder of store, its named values checked by their names.
  static void ExpectNamedValues(IMsgStore* store) {
    const std::vector<ULONG> ids = NamedIds(store);
    ASSERT_EQ(ids.size(), 3u);
    auto top = Open<IMAPIFolder>(store, TopId(store));
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(top->GetContentsTable(0, contents.Out()), S_OK);
    RowSet rows;
    const auto messages = AllRows(contents.Get(), {PR_ENTRYID}, &rows);
    ASSERT_EQ(messages.size(), 1u);
    auto message = Open<IMessage>(top.Get(), BytesOf(messages[0][0]));
    Buffer<SPropValue> colour;
    ASSERT_EQ(HrGetOneProp(message.Get(), PROP_TAG(PT_UNICODE, ids[0]), colour.Out()), S_OK);
    EXPECT_EQ(std::u16string(colour->Value.lpszW), u"blue");
    Buffer<SPropValue> number;
    ASSERT_EQ(HrGetOneProp(message.Get(), PROP_TAG(PT_LONG, ids[1]), number.Out()), S_OK);
    EXPECT_EQ(number->Value.l, 42);
    ComPtr<IMAPITable> recipients;
    ASSERT_EQ(message->GetRecipientTable(0, recipients.Out()), S_OK);
    RowSet recipientRows;
    const auto recipient = AllRows(recipients.Get(), {PR_EMAIL_ADDRESS_A, PROP_TAG(PT_LONG, ids[2])}, &recipientRows);
    ASSERT_EQ(recipient.size(), 1u);
    EXPECT_EQ(std::string(recipient[0][0].Value.lpszA), "ann@example.com");
    ASSERT_EQ(recipient[0][1].ulPropTag, PROP_TAG(PT_LONG, ids[2]));
    EXPECT_EQ(recipient[0][1].Value.l, 7);
  }
};

TEST_F(NamedCopyTest, NamedPropertiesTakeTheTargetsIdsInBothCopies) {
  const auto dir = TempDir();
  for (const char* name : {"source.pst", "fast.pst", "mapi.pst", "retry.pst"}) {
    ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(dir / name)), S_OK);
  }
  auto source = OpenStore(MDB_WRITE, 0);
  ASSERT_TRUE(source);
  const std::vector<ULONG> sourceIds = NamedIds(source.Get(), MAPI_CREATE);
  ASSERT_EQ(sourceIds.size(), 3u);
  auto sourceTop = Open<IMAPIFolder>(source.Get(), TopId(source.Get()));
  {
    ComPtr<IMessage> message;
    ASSERT_EQ(sourceTop->CreateMessage(nullptr, 0, message.Out()), S_OK);
    const std::vector<PropValue> values = {PropValue::String8(PR_SUBJECT_A, "Named"),
                                           PropValue::Unicode(PROP_TAG(PT_UNICODE, sourceIds[0]), u"blue"),
                                           PropValue::Long(PROP_TAG(PT_LONG, sourceIds[1]), 42)};
    ULONG count = 0;
    Buffer<SPropValue> array;
    ASSERT_EQ(PropValuesToArray(values, &count, array.Out()), S_OK);
    ASSERT_EQ(message->SetProps(count, array.Get(), nullptr), S_OK);
    const std::vector<PropValue> row = {PropValue::String8(PR_EMAIL_ADDRESS_A, "ann@example.com"),
                                        PropValue::Long(PR_RECIPIENT_TYPE, 1),
                                        PropValue::Long(PROP_TAG(PT_LONG, sourceIds[2]), 7)};
    ADRLIST list{};
    list.cEntries = 1;
    Buffer<SPropValue> rowArray;
    ASSERT_EQ(PropValuesToArray(row, &list.aEntries[0].cValues, rowArray.Out()), S_OK);
    list.aEntries[0].rgPropVals = rowArray.Get();
    ASSERT_EQ(message->ModifyRecipients(0, &list), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
  }
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(sourceTop->GetContentsTable(0, contents.Out()), S_OK);
  RowSet rows;
  const auto sourceRows = AllRows(contents.Get(), {PR_ENTRYID}, &rows);
  ASSERT_EQ(sourceRows.size(), 1u);
  SBinary id = sourceRows[0][0].Value.bin;
  ENTRYLIST one{1, &id};

  std::vector<ComPtr<IMsgStore>> targets;
  for (std::size_t t = 1; t <= 3; ++t) {
    targets.push_back(OpenStore(MDB_WRITE, t));
    ASSERT_TRUE(targets.back());
    // Other names take the ids the source gave its names.
    ASSERT_EQ(Ids(targets.back().Get(), {u"Other", u"Another", u"Third"}, MAPI_CREATE), sourceIds);
  }
  auto fast = Open<IMAPIFolder>(targets[0].Get(), TopId(targets[0].Get()));
  ASSERT_EQ(sourceTop->CopyMessages(&one, nullptr, fast.Get(), 0, nullptr, 0), S_OK);
  auto mapi = Open<IMAPIFolder>(targets[1].Get(), TopId(targets[1].Get()));
  auto message = Open<IMessage>(sourceTop.Get(), BytesOf(sourceRows[0][0]));
  ASSERT_EQ(pst_provider::CopyMessageInto(message.Get(), mapi.Get()), S_OK);
  auto retry = Open<IMAPIFolder>(targets[2].Get(), TopId(targets[2].Get()));
  testing::FailNthCall("PstService::Change", 1, MAPI_E_CALL_FAILED);
  EXPECT_NE(sourceTop->CopyMessages(&one, nullptr, retry.Get(), 0, nullptr, 0), S_OK);
  testing::ClearFaults();
  ASSERT_EQ(sourceTop->CopyMessages(&one, nullptr, retry.Get(), 0, nullptr, 0), S_OK);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    SCOPED_TRACE(t);
    ExpectNamedValues(targets[t].Get());
    EXPECT_NE(NamedIds(targets[t].Get()), sourceIds);
  }
}

// A change of the source between two copies is seen by the copy of the next message.
TEST_F(StoredCopyTest, AChangeOfTheSourceBetweenTwoCopiesIsCopied) {
  const auto dir = TempDir();
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(dir / "source.pst")), S_OK);
  ASSERT_EQ(Configure(CreateService("MSUPST MS"), WindowsPath(dir / "target.pst")), S_OK);
  auto source = OpenStore(MDB_WRITE, 0);
  auto target = OpenStore(MDB_WRITE, 1);
  ASSERT_TRUE(source && target);
  auto from = Open<IMAPIFolder>(source.Get(), TopId(source.Get()));
  for (const char* subject : {"first", "second"}) {
    ComPtr<IMessage> message;
    ASSERT_EQ(from->CreateMessage(nullptr, 0, message.Out()), S_OK);
    SPropValue value{};
    value.ulPropTag = PR_SUBJECT_A;
    value.Value.lpszA = const_cast<char*>(subject);
    ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
  }
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(from->GetContentsTable(0, contents.Out()), S_OK);
  RowSet rows;
  const auto ids = AllRows(contents.Get(), {PR_ENTRYID, PR_SUBJECT_A}, &rows);
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(std::string(ids[0][1].Value.lpszA), "first");
  auto to = Open<IMAPIFolder>(target.Get(), TopId(target.Get()));
  SBinary first = ids[0][0].Value.bin;
  ENTRYLIST one{1, &first};
  ASSERT_EQ(from->CopyMessages(&one, nullptr, to.Get(), 0, nullptr, 0), S_OK);
  {
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    ASSERT_EQ(from->OpenEntry(ids[1][0].Value.bin.cb, reinterpret_cast<LPENTRYID>(ids[1][0].Value.bin.lpb), nullptr,
                              MAPI_MODIFY, &type, unk.Out()),
              S_OK);
    auto* second = static_cast<IMessage*>(unk.Get());
    SPropValue value{};
    value.ulPropTag = PR_SUBJECT_A;
    value.Value.lpszA = const_cast<char*>("second, changed");
    ASSERT_EQ(second->SetProps(1, &value, nullptr), S_OK);
  }
  SBinary next = ids[1][0].Value.bin;
  ENTRYLIST other{1, &next};
  ASSERT_EQ(from->CopyMessages(&other, nullptr, to.Get(), 0, nullptr, 0), S_OK);
  ComPtr<IMAPITable> copies;
  ASSERT_EQ(to->GetContentsTable(0, copies.Out()), S_OK);
  RowSet copyRows;
  std::set<std::string> subjects;
  for (const auto& row : AllRows(copies.Get(), {PR_SUBJECT_A}, &copyRows)) subjects.insert(row[0].Value.lpszA);
  EXPECT_EQ(subjects, (std::set<std::string>{"first", "second, changed"}));
}

}  // namespace
}  // namespace mapi::test
