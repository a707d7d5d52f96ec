// A messaging writer killed at random moments: a child process runs a loop of changes through
// PstWriter (folders, messages with attachments, message and folder properties, attachments
// added and deleted), committing each and logging its number to a side file once the commit has
// returned. The parent kills it with SIGKILL 50 times; after every kill the file passes the node
// database and store checks and holds exactly the changes up to one number, which is at least
// the last one logged and at most the one after it. The next child resumes on the same file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pst/messaging/property_ids.h"
#include "pst/messaging/pst_file.h"
#include "pst/messaging/pst_writer.h"
#include "pst/messaging/store_check.h"
#include "pst/messaging/stored_value.h"
#include "pst/ndb/check.h"
#include "tests/support/temp_home.h"

namespace pst::test {
namespace {

namespace fs = std::filesystem;

constexpr PropTag kComment = MakeTag(0x3004, prop_type::kUnicode);  // PR_COMMENT

// What the loop's changes can be seen to do: folders by path below the top folder ("F1/F7"),
// each with its comment and its messages by subject, each with its body and its attachments in
// table order.
struct AttachmentState {
  std::string name;
  Bytes data;
  bool operator==(const AttachmentState&) const = default;
};

struct MessageState {
  std::string body;
  std::vector<AttachmentState> attachments;
  bool operator==(const MessageState&) const = default;
};

struct FolderState {
  std::string comment;
  std::map<std::string, MessageState> messages;
  bool operator==(const FolderState&) const = default;
};

using StoreState = std::map<std::string, FolderState>;

// Node ids of the objects of a state, for the writer.
struct StoreIds {
  Nid top = 0;
  std::map<std::string, Nid> folders;                          // by path
  std::map<std::string, Nid> messages;                         // by subject
  std::map<std::pair<std::string, std::string>, Nid> attachments;  // by subject and name
};

std::string Text(PropertyContext& pc, PropTag tag) {
  auto value = pc.Get(PropIdOf(tag));
  if (!value.ok()) return "";
  auto text = value->AsUtf8();
  return text.ok() ? *text : "";
}

Status ReadFolder(PstFile& file, Nid nid, const std::string& path, StoreState& state, StoreIds& ids) {
  auto folder = file.OpenFolder(nid);
  PST_RETURN_IF_ERROR(folder.status());
  if (!path.empty()) {
    FolderState& out = state[path];
    out.comment = Text(folder->properties(), kComment);
    ids.folders[path] = nid;
    auto messages = folder->MessageIds();
    PST_RETURN_IF_ERROR(messages.status());
    for (const Nid m : *messages) {
      auto message = file.OpenMessage(m);
      PST_RETURN_IF_ERROR(message.status());
      const std::string subject = PlainSubject(message->subject().value_or(""));
      MessageState& ms = out.messages[subject];
      ms.body = message->body().value_or("");
      ids.messages[subject] = m;
      auto attachments = message->AttachmentIds();
      PST_RETURN_IF_ERROR(attachments.status());
      for (const Nid a : *attachments) {
        auto attachment = message->OpenAttachment(a);
        PST_RETURN_IF_ERROR(attachment.status());
        auto data = attachment->Data();
        PST_RETURN_IF_ERROR(data.status());
        auto bytes = data->ReadAll();
        PST_RETURN_IF_ERROR(bytes.status());
        ms.attachments.push_back({attachment->filename(), *bytes});
        ids.attachments[{subject, attachment->filename()}] = a;
      }
    }
  }
  auto subfolders = folder->SubfolderIds();
  PST_RETURN_IF_ERROR(subfolders.status());
  for (const Nid sub : *subfolders) {
    auto child = file.OpenFolder(sub);
    PST_RETURN_IF_ERROR(child.status());
    const std::string name = child->display_name();
    PST_RETURN_IF_ERROR(ReadFolder(file, sub, path.empty() ? name : path + "/" + name, state, ids));
  }
  return Status::Ok();
}

Result<StoreState> ReadState(const fs::path& path, StoreIds* ids_out = nullptr) {
  auto file = PstFile::Open(path);
  PST_RETURN_IF_ERROR(file.status());
  auto top = (*file)->TopFolder();
  PST_RETURN_IF_ERROR(top.status());
  StoreState state;
  StoreIds ids;
  ids.top = top->nid();
  PST_RETURN_IF_ERROR(ReadFolder(**file, top->nid(), "", state, ids));
  if (ids_out != nullptr) *ids_out = std::move(ids);
  return state;
}

// The creation number of a name made by the loop ("F12" gives 12, "M5" 5); 0 for the folders
// the new store comes with.
std::uint32_t NumberOf(const std::string& name, char prefix) {
  const auto slash = name.rfind('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (last.size() < 2 || last[0] != prefix) return 0;
  return static_cast<std::uint32_t>(std::strtoul(last.c_str() + 1, nullptr, 10));
}

std::string LatestFolder(const StoreState& state) {
  std::string latest;
  std::uint32_t best = 0;
  for (const auto& [path, folder] : state) {
    if (const std::uint32_t n = NumberOf(path, 'F'); n > best) best = n, latest = path;
  }
  return latest;
}

// The folder and subject of the latest message; empty when there is none.
std::pair<std::string, std::string> LatestMessage(const StoreState& state) {
  std::pair<std::string, std::string> latest;
  std::uint32_t best = 0;
  for (const auto& [path, folder] : state) {
    for (const auto& [subject, message] : folder.messages) {
      if (const std::uint32_t n = NumberOf(subject, 'M'); n > best) best = n, latest = {path, subject};
    }
  }
  return latest;
}

Bytes Pattern(std::uint32_t seed, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 131 + i * 31 + i / 251);
  return b;
}

// Change number k of the loop, planned from the state before it.
struct Change {
  enum Kind { kCreateFolder, kCreateMessage, kSetBody, kDeleteAttachment, kSetComment, kAddAttachment } kind;
  std::string folder;   // the folder it works in (the parent, for a new folder)
  std::string name;     // new folder's name, or the message's subject
  std::string text;     // body or comment
  std::vector<AttachmentState> attachments;  // new attachments
  std::string attachment;                    // the one deleted
};

Change Plan(std::uint32_t k, const StoreState& before) {
  const std::string latest_folder = LatestFolder(before);
  const auto [message_folder, subject] = LatestMessage(before);
  const std::string n = std::to_string(k);
  Change c{Change::kCreateFolder, "", "", "", {}, ""};
  switch (k % 6) {
    case 1:
      c.name = "F" + n;
      // A chain of nested folders, restarted at the top every third round.
      if ((k / 6) % 3 != 0) c.folder = latest_folder;
      return c;
    case 2:
      c.kind = Change::kCreateMessage;
      c.folder = latest_folder;
      c.name = "M" + n;
      c.text = "body of " + n;
      c.attachments = {{"a" + n + "-small", Pattern(k, 100 + k * 37 % 3000)},
                       {"a" + n + "-large", Pattern(k + 1, 9000 + k * 101 % 20000)}};
      return c;
    case 3:
      c.kind = Change::kSetBody;
      c.folder = message_folder;
      c.name = subject;
      c.text = "changed at " + n + std::string(k * 13 % 5000, 'b');
      return c;
    case 4: {
      const MessageState& message = before.at(message_folder).messages.at(subject);
      c.folder = message_folder;
      c.name = subject;
      if (message.attachments.empty()) {
        c.kind = Change::kAddAttachment;
        c.attachments = {{"a" + n + "-added", Pattern(k, 5000 + k)}};
      } else {
        c.kind = Change::kDeleteAttachment;
        c.attachment = message.attachments.front().name;
      }
      return c;
    }
    case 5:
      c.kind = Change::kSetComment;
      c.folder = latest_folder;
      c.text = "comment " + n;
      return c;
    default:
      c.kind = Change::kAddAttachment;
      c.folder = message_folder;
      c.name = subject;
      c.attachments = {{"a" + n + "-added", Pattern(k, 5000 + k)}};
      return c;
  }
}

void Apply(const Change& c, StoreState& state) {
  switch (c.kind) {
    case Change::kCreateFolder:
      state[c.folder.empty() ? c.name : c.folder + "/" + c.name] = FolderState{};
      break;
    case Change::kCreateMessage:
      state[c.folder].messages[c.name] = MessageState{c.text, c.attachments};
      break;
    case Change::kSetBody:
      state[c.folder].messages[c.name].body = c.text;
      break;
    case Change::kDeleteAttachment: {
      auto& list = state[c.folder].messages[c.name].attachments;
      std::erase_if(list, [&](const AttachmentState& a) { return a.name == c.attachment; });
      break;
    }
    case Change::kSetComment:
      state[c.folder].comment = c.text;
      break;
    case Change::kAddAttachment:
      for (const auto& a : c.attachments) state[c.folder].messages[c.name].attachments.push_back(a);
      break;
  }
}

AttachmentInput AttachmentOf(const AttachmentState& a) {
  return {{TextProp(tags::PR_ATTACH_LONG_FILENAME, a.name), Int32Prop(tags::PR_ATTACH_METHOD, tags::ATTACH_BY_VALUE),
           BinaryProp(tags::PR_ATTACH_DATA, a.data)},
          nullptr};
}

// Makes change `c` through the writer, keeping `ids` up to date.
Status Do(const Change& c, PstWriter& w, StoreIds& ids) {
  switch (c.kind) {
    case Change::kCreateFolder: {
      const Nid parent = c.folder.empty() ? ids.top : ids.folders.at(c.folder);
      auto made = w.CreateFolder(parent, c.name, "IPF.Note");
      PST_RETURN_IF_ERROR(made.status());
      ids.folders[c.folder.empty() ? c.name : c.folder + "/" + c.name] = *made;
      return Status::Ok();
    }
    case Change::kCreateMessage: {
      MessageInput input;
      input.properties = {TextProp(tags::PR_SUBJECT, c.name), TextProp(tags::PR_BODY, c.text),
                          TextProp(tags::PR_MESSAGE_CLASS, "IPM.Note")};
      input.recipients.push_back({TextProp(tags::PR_DISPLAY_NAME, "Ann"), Int32Prop(tags::PR_RECIPIENT_TYPE, 1)});
      for (const auto& a : c.attachments) input.attachments.push_back(AttachmentOf(a));
      auto made = w.CreateMessage(ids.folders.at(c.folder), input);
      PST_RETURN_IF_ERROR(made.status());
      ids.messages[c.name] = *made;
      // The attachments' subnode ids, from the writer's own view of the message.
      auto written = Message::Open(w.database(), *made);
      PST_RETURN_IF_ERROR(written.status());
      auto attachments = written->AttachmentIds();
      PST_RETURN_IF_ERROR(attachments.status());
      for (const Nid a : *attachments) {
        auto attachment = written->OpenAttachment(a);
        PST_RETURN_IF_ERROR(attachment.status());
        ids.attachments[{c.name, attachment->filename()}] = a;
      }
      return Status::Ok();
    }
    case Change::kSetBody:
      return w.SetMessageProperties(ids.messages.at(c.name), {TextProp(tags::PR_BODY, c.text)});
    case Change::kDeleteAttachment:
      return w.DeleteAttachment(ids.messages.at(c.name), ids.attachments.at({c.name, c.attachment}));
    case Change::kSetComment:
      return w.SetFolderProperties(ids.folders.at(c.folder), {TextProp(kComment, c.text)});
    case Change::kAddAttachment:
      for (const auto& a : c.attachments) {
        auto added = w.AddAttachment(ids.messages.at(c.name), AttachmentOf(a));
        PST_RETURN_IF_ERROR(added.status());
        ids.attachments[{c.name, a.name}] = *added;
      }
      return Status::Ok();
  }
  return Status::Ok();
}

[[noreturn]] void Fail(const char* what, const Status& status) {
  std::fprintf(stderr, "writer loop: %s: %s\n", what, status.message().c_str());
  _exit(3);
}

// Child process: reads the file (which holds changes 1..k), opens it for writing, tells the
// parent through `ready` and then makes changes k+1, k+2, ... forever, logging each number
// (4 bytes) to `log_fd` and syncing the log after its commit has returned.
void ChangeForeverIn(const fs::path& path, std::uint32_t k, int log_fd, int ready) {
  StoreIds ids;
  auto state = ReadState(path, &ids);
  if (!state.ok()) Fail("read", state.status());
  auto writer = PstWriter::OpenForWriting(path);
  if (!writer.ok()) Fail("open", writer.status());
  const char byte = 'r';
  if (write(ready, &byte, 1) != 1) _exit(4);
  while (true) {
    ++k;
    const Change c = Plan(k, *state);
    if (const Status s = Do(c, **writer, ids); !s.ok()) Fail("change", s);
    if (const Status s = (*writer)->Commit(); !s.ok()) Fail("commit", s);
    Apply(c, *state);
    if (write(log_fd, &k, sizeof k) != sizeof k || fsync(log_fd) != 0) _exit(5);
  }
}

[[noreturn]] void ChangeForever(const fs::path& path, std::uint32_t k, int log_fd, int ready) {
  try {
    ChangeForeverIn(path, k, log_fd, ready);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "writer loop: %s\n", e.what());
  }
  _exit(6);
}

// The last number in the log (0 when it holds none).
std::uint32_t LastLogged(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::uint32_t k = 0;
  std::uint32_t last = 0;
  while (in.read(reinterpret_cast<char*>(&k), sizeof k)) last = k;
  return last;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

TEST(PstWriterKillLoop, EveryKillLeavesTheCommittedChangesAndTheLoopResumes) {
  constexpr int kKills = 50;
  const fs::path path = quarvel::test::Home() / "killed.pst";
  const fs::path log = quarvel::test::Home() / "committed.log";
  ASSERT_TRUE(PstWriter::Create(path, Format::kUnicode).ok());
  auto initial = ReadState(path);
  ASSERT_TRUE(initial.ok()) << initial.status().message();
  StoreState model = *initial;  // the state after change `done`
  std::uint32_t done = 0;
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(log_fd, 0);

  std::mt19937 random(20261222);
  for (int round = 0; round < kKills; ++round) {
    const std::string where = "kill " + std::to_string(round) + " after change " + std::to_string(done);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      ChangeForever(path, done, log_fd, ready[1]);
    }
    close(ready[1]);
    // The kill lands at a random moment of the loop: within a commit, between two, or while a
    // change is being built.
    const bool started = WaitReadable(ready[0], 30000);
    close(ready[0]);
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << where << ": the writer stopped by itself with " << WEXITSTATUS(status);
    ASSERT_TRUE(started) << where << ": the writer did not open the file within 30 s";

    const CheckReport ndb = CheckNodeDatabaseFile(path);
    ASSERT_TRUE(ndb.ok()) << where << ":\n" << Lines(ndb.problems);
    {
      auto db = NodeDatabase::Open(path);
      ASSERT_TRUE(db.ok()) << where << ": " << db.status().message();
      const auto problems = CheckStore(**db);
      ASSERT_TRUE(problems.empty()) << where << ":\n" << Lines(problems);
    }
    auto found = ReadState(path);
    ASSERT_TRUE(found.ok()) << where << ": " << found.status().message();

    // Every logged change is there; the one under way at the kill may be there too, but
    // nothing after it, and nothing half done.
    // (The log's last number may be below `done` when the change the last kill interrupted had
    // landed unlogged and this child logged nothing.)
    const std::uint32_t logged = std::max(LastLogged(log), done);
    for (std::uint32_t k = done + 1; k <= logged; ++k) Apply(Plan(k, model), model);
    done = logged;
    if (*found != model) {
      Apply(Plan(done + 1, model), model);
      ASSERT_TRUE(*found == model) << where << ": the file holds neither changes 1.." << done << " nor 1.."
                                   << done + 1;
      ++done;
    }
  }
  close(log_fd);
  // The loop got well beyond its first changes.
  EXPECT_GT(done, static_cast<std::uint32_t>(kKills));

  // An independent reader lists every message of the last file.
  if (std::system("command -v lspst > /dev/null 2>&1") != 0) return;
  const fs::path listing = quarvel::test::Home() / "lspst.txt";
  ASSERT_EQ(std::system(("lspst '" + path.string() + "' > '" + listing.string() + "' 2>&1").c_str()), 0);
  std::ifstream in(listing);
  std::size_t emails = 0;
  for (std::string line; std::getline(in, line);) emails += line.rfind("Email\t", 0) == 0 ? 1 : 0;
  std::size_t messages = 0;
  for (const auto& [folder_path, folder] : model) messages += folder.messages.size();
  EXPECT_EQ(emails, messages);
}

}  // namespace
}  // namespace pst::test
