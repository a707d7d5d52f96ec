// The messaging layer on real files: enron.pst (a Unicode store Outlook wrote), Empty.pst and
// passworded.pst.
#include "pst/messaging/pst_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pst/messaging/property_ids.h"
#include "pst/messaging/walk.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace pst {
namespace {

// Compares what the reader reports with known contents of sample stores, from the store object
// down through folders, messages, recipients and attachments to single bytes. Most tests open the
// large sample here; a failed open is recorded and gives null, so the caller must assert the
// pointer before using it. FolderAt then finds folders by name, while messages are opened by fixed
// node ids or by entry ids. The last tests turn to files that must not open and to damaged copies,
// where an error is an acceptable result but a crash is not.
std::unique_ptr<PstFile> OpenEnron() {
  auto file = PstFile::Open(quarvel::test::EnronPst());
  EXPECT_TRUE(file.ok()) << file.status().message();
  return file.ok() ? std::move(file).value() : nullptr;
}

// The folder at a path of display names from the root folder down.
Result<Folder> FolderAt(PstFile& file, const std::vector<std::string>& path) {
  // Goes down one level per name and takes the first subfolder that matches. An empty path gives
  // the root folder, and a failed read on the way ends the search with its error.
  PST_ASSIGN_OR_RETURN(Folder folder, file.RootFolder());
  for (const auto& name : path) {
    PST_ASSIGN_OR_RETURN(const std::vector<Nid> subs, folder.SubfolderIds());
    bool found = false;
    for (const Nid sub : subs) {
      // The root folder is its own parent, so it can turn up among its own subfolders; a folder is
      // not searched for inside itself.
      if (sub == folder.nid()) continue;
      PST_ASSIGN_OR_RETURN(Folder child, file.OpenFolder(sub));
      if (child.display_name() == name) {
        folder = std::move(child);
        found = true;
        // `folder` has just been replaced and `subs` still lists the children of the old one, so
        // the loop must end here.
        break;
      }
    }
    if (!found) return NotFound("no folder " + name);
  }
  return folder;
}

const std::vector<std::string> kMlokay = {"Top of Personal Folders", "lokay-m", "MLOKAY (Non-Privileged)"};

// Works on a copy, so the shared path stays the same for the next caller.
std::vector<std::string> Under(const std::string& name) {
  auto path = kMlokay;
  path.push_back(name);
  return path;
}

TEST(PstFile, StoreOfEnron) {
  auto file = OpenEnron();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->format(), Format::kUnicode);
  MessageStore& store = file->store();
  EXPECT_EQ(store.display_name(), "Personal folders");
  EXPECT_EQ(ToHex(Bytes(store.record_key().begin(), store.record_key().end())), "B688AEC0B1E86043A526ADD35FD06746");
  EXPECT_FALSE(store.password_protected());
  ASSERT_TRUE(store.ipm_subtree());
  // An entry id names its store by the record key, so one that points into this store must carry
  // the same key.
  EXPECT_EQ(store.ipm_subtree()->record_key, store.record_key());
  // The low five bits of a node id are its type and the rest its index: 0x8022 is index 0x401 with
  // type 2, a normal folder.
  EXPECT_EQ(store.ipm_subtree()->nid, 0x8022u);
  ASSERT_TRUE(store.wastebasket());
  EXPECT_EQ(store.wastebasket()->nid, 0x8062u);
  auto top = file->TopFolder();
  ASSERT_TRUE(top.ok()) << top.status().message();
  EXPECT_EQ(top->display_name(), "Top of Personal Folders");
}

TEST(PstFile, FolderTreeOfEnronHoldsSeventyOneMessages) {
  auto file = OpenEnron();
  ASSERT_TRUE(file);
  // These add up to 70; the one message lying directly in the parent folder, added below, makes
  // 71.
  const std::map<std::string, std::size_t> expected = {
      {"TW-Commercial Group", 14}, {"Systems", 7}, {"Sent Items", 2}, {"Personal", 47}};
  std::size_t total = 0;
  for (const auto& [name, count] : expected) {
    SCOPED_TRACE(name);
    auto folder = FolderAt(*file, Under(name));
    ASSERT_TRUE(folder.ok()) << folder.status().message();
    auto ids = folder->MessageIds();
    ASSERT_TRUE(ids.ok()) << ids.status().message();
    EXPECT_EQ(ids->size(), count);
    // The counts and the id lists are separate calls on the folder and must agree with each other
    // as well as with the expected number.
    EXPECT_EQ(*folder->MessageCount(), count);
    EXPECT_EQ(*folder->SubfolderCount(), folder->SubfolderIds()->size());
    EXPECT_EQ(*folder->AssociatedMessageCount(), folder->AssociatedMessageIds()->size());
    // The stored count is optional; -1 stands in for a missing one and can equal no real count, so
    // its absence fails the test.
    EXPECT_EQ(folder->content_count().value_or(-1), static_cast<std::int32_t>(count));
    EXPECT_EQ(folder->container_class().value_or(""), "IPF.Note");
    total += ids->size();
  }
  auto mlokay = FolderAt(*file, kMlokay);
  ASSERT_TRUE(mlokay.ok());
  EXPECT_EQ(mlokay->MessageIds()->size(), 1u);
  total += 1;
  auto deleted = FolderAt(*file, {"Top of Personal Folders", "Deleted Items"});
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(deleted->MessageIds()->empty());
  EXPECT_EQ(*deleted->MessageCount(), 0u);
  EXPECT_EQ(total, 71u);

  // The walk reaches the messages without the folder names used above, so it also finds any that
  // lie in a folder not listed there.
  auto walk = WalkMessaging(*file);
  ASSERT_TRUE(walk.ok()) << walk.status().message();
  EXPECT_EQ(walk->messages, 71u);  // no associated or embedded messages in this file
  EXPECT_EQ(walk->attachments, 70u);
  EXPECT_EQ(walk->folders, 11u);  // with the root, the search root and the spam search folder
}

TEST(PstFile, MessageRecipientsAttachmentsAndNamedProperties) {
  auto file = OpenEnron();
  ASSERT_TRUE(file);
  auto systems = FolderAt(*file, Under("Systems"));
  ASSERT_TRUE(systems.ok());
  // Type 4 in the low five bits marks a normal message.
  auto message = file->OpenMessage(0x200204);
  ASSERT_TRUE(message.ok()) << message.status().message();
  // A stored subject can begin with a control character and the length of its prefix, so the plain
  // form is compared.
  EXPECT_EQ(PlainSubject(message->subject().value_or("")), "eRequest");
  EXPECT_EQ(message->message_class().value_or(""), "IPM.Note");
  EXPECT_NE(message->body().value_or("").find("the eRequests that you filled out never made it"), std::string::npos);

  auto recipients = message->Recipients();
  ASSERT_TRUE(recipients.ok()) << recipients.status().message();
  ASSERT_EQ(recipients->size(), 3u);
  EXPECT_EQ((*recipients)[0].display_name(), "TK Lohman");
  EXPECT_EQ((*recipients)[0].recipient_type(), MAPI_TO);
  EXPECT_EQ((*recipients)[2].display_name(), "Michelle Lokay");
  // The address is returned in the form the store holds, which need not be an internet address.
  EXPECT_EQ((*recipients)[2].email_address(), "Michelle Lokay/ET&S/Enron@Enron");
  EXPECT_EQ((*recipients)[2].recipient_type(), MAPI_CC);

  auto attachments = message->AttachmentIds();
  ASSERT_TRUE(attachments.ok());
  ASSERT_EQ(attachments->size(), 1u);
  auto attachment = message->OpenAttachment((*attachments)[0]);
  ASSERT_TRUE(attachment.ok()) << attachment.status().message();
  EXPECT_EQ(attachment->filename(), "Navigating eRequest.doc");
  EXPECT_EQ(attachment->method(), tags::ATTACH_BY_VALUE);
  EXPECT_FALSE(attachment->is_embedded_message());
  auto data = attachment->Data();
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->size(), 93696u);
  // Far more than one heap item can hold, so the value has to lie in a subnode of its own; this
  // covers the reading path for large values.
  EXPECT_TRUE(data->in_subnode());
  auto head = data->Read(0, 8);  // an OLE compound document
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, (Bytes{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}));

  // Named properties: the message's 0x8000 is "content-class" of PS_INTERNET_HEADERS.
  const NamedProperty* named = file->names().Find(0x8000);
  ASSERT_NE(named, nullptr);
  EXPECT_TRUE(named->is_string);
  EXPECT_EQ(named->name, "content-class");
  EXPECT_EQ(GuidToString(named->guid), "00020386-0000-0000-c000-000000000046");
  // Named properties come in two kinds, by string and by number. The first lookup covered a
  // string, this one covers a number, and the FindId calls go the opposite way for both.
  const NamedProperty* by_number = file->names().Find(0x8002);
  ASSERT_NE(by_number, nullptr);
  EXPECT_FALSE(by_number->is_string);
  EXPECT_EQ(by_number->lid, 33285u);
  EXPECT_EQ(file->names().FindId(named->guid, "content-class"), 0x8000);
  EXPECT_EQ(file->names().FindId(by_number->guid, 33285u), 0x8002);
  // An unknown name gives 0, which cannot be mistaken for a result because the ids of named
  // properties start at 0x8000.
  EXPECT_EQ(file->names().FindId(kPsPublicStrings, "no such name"), 0);
  Guid parsed{};
  // Parsing accepts braces and capitals, although GuidToString above writes neither.
  ASSERT_TRUE(GuidFromString("{00020386-0000-0000-C000-000000000046}", parsed));
  EXPECT_EQ(parsed, named->guid);
  int named_ids = 0;
  for (const auto& record : message->properties().records()) {
    // Ids below 0x8000 have a fixed meaning and need no entry in the name map.
    if (record.id < 0x8000) continue;
    ++named_ids;
    EXPECT_NE(file->names().Find(record.id), nullptr) << "property " << record.id << " has no name";
  }
  // Without this the loop would also pass on a message that has no named property at all.
  EXPECT_GT(named_ids, 0);
}

TEST(PstFile, EntryIdRoundTrip) {
  auto file = OpenEnron();
  ASSERT_TRUE(file);
  const Bytes id = file->EntryIdOf(0x200204).Encode();
  // Four zero flag bytes, the 16 bytes of the store's record key, then the node id with its lowest
  // byte first: 0x200204 is written as 04 02 20 00.
  EXPECT_EQ(ToHex(id), "00000000B688AEC0B1E86043A526ADD35FD0674604022000");
  auto message = file->OpenMessage(id);
  ASSERT_TRUE(message.ok()) << message.status().message();
  EXPECT_EQ(message->nid(), 0x200204u);
  auto parent = file->ParentOf(0x200204);
  ASSERT_TRUE(parent.ok()) << parent.status().message();
  auto systems = file->OpenFolder(*parent);
  ASSERT_TRUE(systems.ok());
  EXPECT_EQ(systems->display_name(), "Systems");
  // A loop that climbs by ParentOf must stop at the root itself, as no parent of 0 ever comes
  // after it.
  EXPECT_EQ(file->ParentOf(kNidRootFolder).value(), kNidRootFolder);
  EXPECT_EQ(PlainSubject(message->subject().value_or("")), "eRequest");
  auto top = file->OpenFolder(file->store().ipm_subtree()->Encode());
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->display_name(), "Top of Personal Folders");

  Bytes other_store = id;
  // Byte 4 is the first of the record key. One flipped bit makes it the key of another store, so
  // the message is not found here even though the node id is right.
  other_store[4] ^= 1;
  EXPECT_EQ(file->OpenMessage(other_store).status().code(), Code::kNotFound);
  // 20 of the 24 bytes hold the flags and the key but no node id, which is a malformed id and not
  // a missing message.
  EXPECT_EQ(file->OpenMessage(Bytes(id.begin(), id.begin() + 20)).status().code(), Code::kInvalidArgument);
  // A folder's id is well formed but has the wrong type for OpenMessage, so the argument is at
  // fault.
  Bytes not_a_message = file->EntryIdOf(0x8022).Encode();
  EXPECT_EQ(file->OpenMessage(not_a_message).status().code(), Code::kInvalidArgument);
  // The low bits of 0x7FFFFE4 are 4, a message type, so this id passes the type test and fails
  // only because no such node exists.
  EXPECT_EQ(file->OpenMessage(file->EntryIdOf(0x7FFFFE4).Encode()).status().code(), Code::kNotFound);
}

TEST(PstFile, PasswordAndEmptyStores) {
  auto protected_file = PstFile::Open(quarvel::test::SharedFixture("passworded.pst"));
  ASSERT_TRUE(protected_file.ok()) << protected_file.status().message();
  // The store has opened without a password being given; the reader reports the flag and the
  // checksum. An absent checksum would read as 0 and fail the next line.
  EXPECT_TRUE((*protected_file)->store().password_protected());
  EXPECT_EQ((*protected_file)->store().password_checksum().value_or(0), 0xE61EB50Fu);

  auto empty = PstFile::Open(quarvel::test::SharedFixture("Empty.pst"));
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_FALSE((*empty)->store().password_protected());
  auto top = (*empty)->TopFolder();
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->display_name(), "Top of Outlook data file");
  // An empty store still has its fixed folders and tables, and all of them must be readable.
  EXPECT_TRUE(WalkAll(**empty).ok());
  EXPECT_TRUE(WalkAll(**protected_file).ok());
}

TEST(PstFile, MissingAndForeignFilesFailToOpen) {
  const auto dir = quarvel::test::MakeTempDir();
  EXPECT_FALSE(PstFile::Open(dir / "absent.pst").ok());
  {
    // The inner block closes the stream, so the text is on disk before the file is opened. 4096
    // bytes are long enough for a header, which makes the content and not the length the reason
    // for the error.
    std::ofstream out(dir / "text.pst");
    out << std::string(4096, 'x');
  }
  auto text = PstFile::Open(dir / "text.pst");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.status().code(), Code::kNotPst);
}

// Damage spread over the file: every walk ends in an error or success, never a crash.
TEST(PstFile, DamagedCopiesOfEnronAreWalkedWithoutCrashing) {
  const auto dir = quarvel::test::MakeTempDir();
  const auto size = std::filesystem::file_size(quarvel::test::EnronPst());
  int failures = 0;
  for (int i = 1; i <= 8; ++i) {
    const auto copy = quarvel::test::CopyInto(quarvel::test::EnronPst(), dir, "damaged.pst");
    {
      // Opening for both reading and writing keeps the contents; output alone would empty the
      // file.
      std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
      // The first damaged byte is at 4096 or later, so the header stays intact and the damage
      // reaches the deeper layers. A step is more than a sixteenth of the file, so a round changes
      // at most 16 bytes, and the start and the step depend on `i` so that the rounds hit
      // different places.
      for (std::uint64_t at = 4096 * static_cast<std::uint64_t>(i); at < size; at += size / 16 + 4099 * i) {
        f.seekp(static_cast<std::streamoff>(at));
        f.put(static_cast<char>(0xA5 ^ i));
      }
    }
    auto file = PstFile::Open(copy);
    if (!file.ok()) {
      ++failures;
      continue;
    }
    if (!WalkAll(**file).ok()) ++failures;
  }
  // A changed byte may fall in unused space and do no harm, so not every round has to fail, but
  // damage must be noticed at least once.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace pst
