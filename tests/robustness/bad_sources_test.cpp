// One backup job over enron.pst and a set of damaged or unusable sources: files cut short,
// bits flipped in the B-tree pages, in heaps (message store, folder, message) and in tables
// (with matching CRCs, so that the structure itself is wrong), wrong CRCs, a folder that lists
// itself as its subfolder, a directory, a FIFO and a dangling link in place of a file, a file
// that is not a PST file, an empty file, a password-protected file and a file another process
// holds open for writing. Every bad source must end KO with the error text of its record as
// comment (but for a damaged message, which fails alone), enron.pst must be backed up whole,
// and the job must neither crash nor hang.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pst/messaging/pst_writer.h"
#include "pst/ndb/file.h"
#include "tests/cli/run_quarvel.h"
#include "tests/robustness/bad_sources_damage.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_home.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr pst::Nid kMessageStore = 0x21;
constexpr auto kJobTimeout = std::chrono::seconds(120);

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A copy of enron.pst with `damage` done to it.
void EnronWith(const fs::path& file, const std::function<void(DamagedPst&)>& damage) {
  CopyInto(EnronPst(), file.parent_path(), file.filename().string());
  DamagedPst pst(file);
  damage(pst);
  pst.Save();
}

// A small file made by the PST writer: folder "Loop" under the top folder, holding folder
// "Inner" with one message. Returns the two folders' nids.
std::pair<pst::Nid, pst::Nid> SmallStore(const fs::path& file, pst::Format format) {
  auto writer = pst::PstWriter::Create(file, format, {});
  if (!writer.ok()) throw std::runtime_error(writer.status().message());
  const pst::Nid loop = (*writer)->CreateFolder((*writer)->top_folder(), "Loop").value();
  const pst::Nid inner = (*writer)->CreateFolder(loop, "Inner").value();
  if (!(*writer)->CreateMessage(inner, pst::MessageInput{}).ok() || !(*writer)->Commit().ok()) {
    throw std::runtime_error(file.string() + ": the small store could not be written");
  }
  return {loop, inner};
}

// A small file whose folder "Loop" lists itself as its subfolder: the row of its one
// subfolder in its hierarchy table names the folder itself.
void SelfListingFolder(const fs::path& file) {
  const auto [loop, inner] = SmallStore(file, pst::Format::kUnicode);
  DamagedPst pst(file);
  const pst::Nid table = (loop & ~pst::Nid{0x1F}) | static_cast<pst::Nid>(pst::NidType::kHierarchyTable);
  int replaced = 0;
  pst.EditBlock(pst.DataBlockOf(table), [&, loop = loop, inner = inner](pst::Bytes& heap) {
    for (std::size_t i = 0; i + 4 <= heap.size(); ++i) {
      if (std::memcmp(&heap[i], &inner, 4) != 0) continue;
      std::memcpy(&heap[i], &loop, 4);
      ++replaced;
    }
  });
  if (replaced == 0) throw std::runtime_error("the subfolder's row was not found");
  pst.Save();
}

// A process that holds `file` open for writing, with the lock the PST library takes, until
// the object is destroyed.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(_release) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      close(ready[0]);
      close(_release[1]);
      auto locked = pst::OpenPosixFileForWriting(file, false);
      const char answer = locked.ok() ? 'y' : 'n';
      (void)!write(ready[1], &answer, 1);
      char c = 0;
      (void)!read(_release[0], &c, 1);  // returns at end of file: the parent is done
      _exit(0);
    }
    close(ready[1]);
    close(_release[0]);
    char answer = 0;
    _locked = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~LockHolder() {
    close(_release[1]);
    if (_pid > 0) waitpid(_pid, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return _locked; }

 private:
  pid_t _pid = -1;
  int _release[2] = {-1, -1};
  bool _locked = false;
};

// How a bad source's record ends: the text of the error that ended it.
enum class Ends {
  kNoFile,        // "The specified file does not exist."
  kNotAdded,      // "Can not add the pst file <path> to '<profile>' profile."
  kNotOpened,     // "Cannot open the specified file, err : <code>"
  kFolderCopy,    // "An error occured while backuping folders."
  // Not KO: a message that cannot be copied is counted failed and left for the next run, the
  // others are copied, and the source ends OK without a comment (the job summary's failed
  // count is where it shows).
  kOneMessageFailed,
};

struct BadSource {
  const char* name;
  std::function<void(const fs::path& file)> make;
  Ends ends;
};

// Damage to the data block of `nid`'s heap (decoded), with the block CRC matching again.
void EditHeap(DamagedPst& pst, pst::Nid nid, std::size_t at, std::uint8_t value) {
  pst.EditBlock(pst.DataBlockOf(nid), [&](pst::Bytes& heap) { heap.at(at) = value; });
}

// The heap of a node related to the first message of the file: the message itself, its
// folder, the folder's contents table or the hierarchy table that lists the folder.
enum class Near { kMessage, kFolder, kContentsTable, kParentHierarchyTable };
pst::Nid NearFirstMessage(DamagedPst& pst, Near which) {
  const pst::NodeEntry message = pst.FirstNode(pst::NidType::kNormalMessage);
  const auto tableOf = [](pst::Nid folder, pst::NidType table) {
    return (folder & ~pst::Nid{0x1F}) | static_cast<pst::Nid>(table);
  };
  switch (which) {
    case Near::kMessage: return message.nid;
    case Near::kFolder: return message.parent_nid;
    case Near::kContentsTable: return tableOf(message.parent_nid, pst::NidType::kContentsTable);
    case Near::kParentHierarchyTable: break;
  }
  return tableOf(pst.Node(message.parent_nid).parent_nid, pst::NidType::kHierarchyTable);
}

std::vector<BadSource> BadSources() {
  const std::uint64_t size = fs::file_size(EnronPst());
  std::vector<BadSource> cases;
  for (const std::uint64_t length : {std::uint64_t{100}, std::uint64_t{600}, std::uint64_t{0x4400}, size / 2, size - 1}) {
    cases.push_back({"truncated",
                     [length](const fs::path& file) {
                       CopyInto(EnronPst(), file.parent_path(), file.filename().string());
                       TruncateFile(file, length);
                     },
                     Ends::kNotAdded});
  }
  const auto enron = [](std::function<void(DamagedPst&)> damage) {
    return [damage](const fs::path& file) { EnronWith(file, damage); };
  };
  // B-tree pages, with the page CRC matching again: a key of the node B-tree root's first
  // entry, the offset of the block B-tree root's first child; then a wrong CRC alone.
  cases.push_back({"node_btree_key", enron([](DamagedPst& pst) {
                     pst.FlipBit(pst.NodeBTreeRoot() + 2, 7);
                     pst.FixPageCrc(pst.NodeBTreeRoot());
                   }),
                   Ends::kNotAdded});
  cases.push_back({"block_btree_child", enron([](DamagedPst& pst) {
                     pst.FlipBit(pst.BlockBTreeRoot() + 8 + 6, 3);
                     pst.FixPageCrc(pst.BlockBTreeRoot());
                   }),
                   Ends::kNotAdded});
  cases.push_back({"block_btree_crc", enron([](DamagedPst& pst) { pst.FlipBit(pst.BlockBTreeRoot() + 100, 0); }),
                   Ends::kNotAdded});
  // Heaps, with the block CRC matching again: the message store's heap signature and page map
  // offset (past the block); then a wrong CRC of that block alone.
  cases.push_back({"store_heap_signature", enron([](DamagedPst& pst) { EditHeap(pst, kMessageStore, 2, 0xAC); }),
                   Ends::kNotAdded});
  cases.push_back({"store_heap_page_map", enron([](DamagedPst& pst) {
                     EditHeap(pst, kMessageStore, 0, 0xF0);
                     EditHeap(pst, kMessageStore, 1, 0x7F);
                   }),
                   Ends::kNotAdded});
  cases.push_back({"store_heap_crc",
                   enron([](DamagedPst& pst) { pst.FlipBit(pst.BlockCrcOffset(pst.DataBlockOf(kMessageStore)), 5); }),
                   Ends::kNotAdded});
  cases.push_back({"message_heap", enron([](DamagedPst& pst) { EditHeap(pst, NearFirstMessage(pst, Near::kMessage), 2, 0); }),
                   Ends::kOneMessageFailed});
  cases.push_back({"folder_heap", enron([](DamagedPst& pst) { EditHeap(pst, NearFirstMessage(pst, Near::kFolder), 2, 0); }),
                   Ends::kFolderCopy});
  // Tables: the heap says it holds a property context instead of a table.
  cases.push_back({"contents_table",
                   enron([](DamagedPst& pst) { EditHeap(pst, NearFirstMessage(pst, Near::kContentsTable), 3, 0xBC); }),
                   Ends::kFolderCopy});
  cases.push_back({"hierarchy_table",
                   enron([](DamagedPst& pst) { EditHeap(pst, NearFirstMessage(pst, Near::kParentHierarchyTable), 3, 0xBC); }),
                   Ends::kFolderCopy});
  cases.push_back({"folder_lists_itself", SelfListingFolder, Ends::kFolderCopy});
  // The same damage in small 8-bit files: a node B-tree key, the message store's heap.
  const auto ansi = [](std::function<void(DamagedPst&)> damage) {
    return [damage](const fs::path& file) {
      SmallStore(file, pst::Format::kAnsi);
      DamagedPst pst(file);
      damage(pst);
      pst.Save();
    };
  };
  cases.push_back({"ansi_node_btree_key", ansi([](DamagedPst& pst) {
                     pst.FlipBit(pst.NodeBTreeRoot() + 1, 7);
                     pst.FixPageCrc(pst.NodeBTreeRoot());
                   }),
                   Ends::kNotAdded});
  cases.push_back({"ansi_store_heap_signature", ansi([](DamagedPst& pst) { EditHeap(pst, kMessageStore, 2, 0xAC); }),
                   Ends::kNotAdded});
  cases.push_back({"ansi_header_magic", ansi([](DamagedPst& pst) { pst.FlipBit(0, 0); }), Ends::kNotAdded});
  cases.push_back({"not_a_pst",
                   [](const fs::path& file) {
                     std::ofstream(file) << "From: ann@example.com\nSubject: not a PST file\n\nHello\n";
                   },
                   Ends::kNotAdded});
  cases.push_back({"empty", [](const fs::path& file) { std::ofstream{file}; }, Ends::kNotAdded});
  // Not regular files: taken as missing, without opening them (a FIFO would block the job).
  cases.push_back({"directory", [](const fs::path& file) { fs::create_directory(file); }, Ends::kNoFile});
  cases.push_back({"fifo", [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, Ends::kNoFile});
  cases.push_back({"dangling_link", [](const fs::path& file) { fs::create_symlink(file.string() + ".gone", file); },
                   Ends::kNoFile});
  cases.push_back({"passworded",
                   [](const fs::path& file) {
                     CopyInto(SharedFixture("passworded.pst"), file.parent_path(), file.filename().string());
                   },
                   Ends::kNotAdded});
  return cases;
}

// Whether `comment`, of the record of `path`, is the text `ends` names.
bool EndsAs(Ends ends, const std::string& comment, const std::string& path) {
  switch (ends) {
    case Ends::kNoFile: return comment == "The specified file does not exist.";
    case Ends::kNotAdded: return comment.rfind("Can not add the pst file " + path + " to '", 0) == 0;
    case Ends::kNotOpened: return comment.rfind("Cannot open the specified file, err : ", 0) == 0;
    case Ends::kFolderCopy: return comment == "An error occured while backuping folders.";
    case Ends::kOneMessageFailed: return comment.empty();
  }
  return false;
}

// Runs `quarvel backup` on `sources` as a child process, killed when it runs past the timeout.
Json RunBackupJob(const std::vector<fs::path>& sources, const fs::path& out) {
  std::vector<std::string> args{"backup"};
  for (const fs::path& source : sources) args.push_back(source.string());
  args.insert(args.end(), {"--to", out.string(), "--json"});
  const fs::path outFile = Home() / "job.out";
  const fs::path errFile = Home() / "job.err";
  const pid_t pid = SpawnQuarvel(args, outFile.string(), errFile.string());
  if (pid == 0) {
    ADD_FAILURE() << "quarvel did not start";
    return Json();
  }
  const auto deadline = std::chrono::steady_clock::now() + kJobTimeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the job did not end within the timeout\n" << ReadAll(errFile);
      return Json();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(WIFEXITED(status)) << "the job ended by signal " << WTERMSIG(status) << "\n" << ReadAll(errFile);
  const std::string text = ReadAll(outFile);
  if (text.empty()) {
    ADD_FAILURE() << "no summary\n" << ReadAll(errFile);
    return Json();
  }
  return Json::parse(text);
}

TEST(BadSourcesTest, EachBadSourceEndsKOWithItsReasonAndTheGoodOneIsBackedUpWhole) {
  const fs::path mail = Home() / "mail";
  fs::create_directories(mail);
  const fs::path good = CopyInto(EnronPst(), mail, "enron.pst");
  std::vector<fs::path> sources;
  std::map<std::string, const BadSource*> caseOf;  // source path -> its case
  const std::vector<BadSource> cases = BadSources();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The good source in the middle: the bad ones before it are tried and passed over when the
    // job puts its first file into the profile, the later ones replace it in that profile.
    if (i == cases.size() / 2) sources.push_back(good);
    const fs::path file = mail / (std::to_string(i) + "_" + cases[i].name + ".pst");
    cases[i].make(file);
    sources.push_back(file);
    caseOf[file.string()] = &cases[i];
  }
  const fs::path locked = CopyInto(EnronPst(), mail, "locked.pst");
  sources.push_back(locked);
  const BadSource lockedCase{"locked", nullptr, Ends::kNotAdded};
  caseOf[locked.string()] = &lockedCase;
  const LockHolder holder(locked);
  ASSERT_TRUE(holder.locked());

  const Json summary = RunBackupJob(sources, Home() / "backup");
  ASSERT_TRUE(summary.is_object());
  ASSERT_EQ(summary["sources"].size(), sources.size()) << summary.dump(2);
  for (const Json& source : summary["sources"]) {
    const std::string path = source["path"];
    if (path == good.string()) {
      EXPECT_EQ(source["result"], "OK") << source.dump(2);
      EXPECT_EQ(source["messages"]["copied"], 71) << source.dump(2);
      EXPECT_EQ(source["messages"]["failed"], 0) << source.dump(2);
      continue;
    }
    const BadSource* bad = caseOf.at(path);
    SCOPED_TRACE(std::string(bad->name) + ": " + path);
    if (bad->ends == Ends::kOneMessageFailed) {
      EXPECT_EQ(source["result"], "OK") << source.dump(2);
      EXPECT_EQ(source["messages"]["copied"], 70) << source.dump(2);
      EXPECT_EQ(source["messages"]["failed"], 1) << source.dump(2);
      EXPECT_EQ(source["comment"], "") << source.dump(2);
      continue;
    }
    EXPECT_EQ(source["result"], "KO") << source.dump(2);
    const std::string comment = source["comment"];
    EXPECT_TRUE(EndsAs(bad->ends, comment, path)) << comment;
    EXPECT_FALSE(source["stopped"].get<std::string>().empty()) << source.dump(2);
  }
  EXPECT_EQ(summary["result"], "KO");
}

// Bits flipped anywhere in copies of enron.pst: each source ends KO with the text of one of
// the errors that end a source, or OK (a flip where nothing is read, or only in messages: a
// message that cannot be copied is counted failed and left for the next run, and does not end
// the source); no source crashes or hangs the job.
TEST(BadSourcesTest, RandomBitFlipsEndEachSourceOKOrKOWithItsReason) {
  const fs::path mail = Home() / "mail";
  fs::create_directories(mail);
  const std::uint64_t size = fs::file_size(EnronPst());
  std::vector<fs::path> sources;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    const fs::path file = mail / ("flipped_" + std::to_string(seed) + ".pst");
    EnronWith(file, [&](DamagedPst& pst) {
      std::mt19937_64 random(seed);
      // Half the flips in the first 256 KiB, where the header, the maps and most B-tree pages lie.
      for (int i = 0; i < 16; ++i) {
        const std::uint64_t range = i % 2 == 0 ? 256 * 1024 : size;
        pst.FlipBit(random() % range, static_cast<int>(random() % 8));
      }
    });
    sources.push_back(file);
  }
  const Json summary = RunBackupJob(sources, Home() / "backup");
  ASSERT_TRUE(summary.is_object());
  ASSERT_EQ(summary["sources"].size(), sources.size()) << summary.dump(2);
  for (const Json& source : summary["sources"]) {
    const std::string path = source["path"];
    SCOPED_TRACE(path);
    if (source["result"] == "OK") {
      const Json& messages = source["messages"];
      EXPECT_LE(messages["copied"].get<int>() + messages["failed"].get<int>(), 71) << source.dump(2);
      continue;
    }
    EXPECT_EQ(source["result"], "KO") << source.dump(2);
    const std::string comment = source["comment"];
    EXPECT_TRUE(EndsAs(Ends::kNotAdded, comment, path) || EndsAs(Ends::kNotOpened, comment, path) ||
                EndsAs(Ends::kFolderCopy, comment, path))
        << comment;
  }
}

// A job whose every source is bad ends before the per-source steps (no file could be put into
// the profile) with the first source's path as its error; each source's record still names
// its own file.
TEST(BadSourcesTest, WhenNoSourceCanBeAddedEachRecordNamesItsOwnFile) {
  const fs::path mail = Home() / "mail";
  fs::create_directories(mail);
  std::vector<fs::path> sources;
  for (const BadSource& bad : BadSources()) {
    if (bad.ends != Ends::kNotAdded || sources.size() == 4) continue;
    sources.push_back(mail / (std::string(bad.name) + "_" + std::to_string(sources.size()) + ".pst"));
    bad.make(sources.back());
  }
  const Json summary = RunBackupJob(sources, Home() / "backup");
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary["result"], "KO");
  EXPECT_EQ(summary["error"], sources[0].string());
  ASSERT_EQ(summary["sources"].size(), sources.size()) << summary.dump(2);
  for (const Json& source : summary["sources"]) {
    const std::string path = source["path"];
    EXPECT_EQ(source["result"], "KO") << source.dump(2);
    EXPECT_TRUE(EndsAs(Ends::kNotAdded, source["comment"], path)) << source.dump(2);
  }
}

}  // namespace
}  // namespace quarvel::test
