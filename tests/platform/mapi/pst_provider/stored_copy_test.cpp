// The file-level copy of CopyMessages between two PST stores against the copy through MAPI
// calls: every message of enron.pst copied both ways into a Unicode and into an 8-bit store,
// then the two files read with the PST reader and compared property by property (named ones by
// name), recipient by recipient, attachment by attachment, embedded messages included.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "platform/mapi/pst_provider/message_copy.h"
#include "pst/messaging/pst_file.h"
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
  template <class T>
  static ComPtr<T> Open(IMAPIProp* container, const Bytes& entryId) {
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    Bytes id = entryId;
    HRESULT hr = E_FAIL;
    if (auto* store = dynamic_cast<IMsgStore*>(container)) {
      hr = store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0, &type,
                            unk.Out());
    } else if (auto* folder = dynamic_cast<IMAPIFolder*>(container)) {
      hr = folder->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0, &type,
                             unk.Out());
    }
    EXPECT_EQ(hr, S_OK);
    return ComPtr<T>(static_cast<T*>(unk.Detach()));
  }

  static Bytes TopId(IMsgStore* store) {
    Buffer<SPropValue> value;
    EXPECT_EQ(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, value.Out()), S_OK);
    return value ? BytesOf(*value) : Bytes{};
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
      for (const auto& row : AllRows(contents.Get(), {PR_ENTRYID}, &rows)) {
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
}

}  // namespace
}  // namespace mapi::test
