/*
 * Turns a PST file into a map from folder path to sorted message texts and digests, and compares
 * two such maps. ReadFolderMessages opens the file and lets ReadFolder recurse from the top
 * folder; a result that Must finds failed ends the reading with an exception, so no partial map is
 * returned. DamageSince reads messages only after PstProblems has found nothing. ChangedMessages
 * compares digests, for a file that must stay the same, while MissingInTarget compares texts, for
 * a copy. Both comparisons rely on the sorting done in ReadFolder.
 */
#include "tests/robustness/crash_store_view.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pst/messaging/pst_file.h"
#include "pst/messaging/store_check.h"
#include "pst/ndb/check.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;

// FNV-1a over the bytes, continuing from `hash`.
std::uint64_t Fnv(const pst::Bytes& bytes, std::uint64_t hash = 14695981039346656037ull) {
  for (const std::uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

template <typename T>
T Must(pst::Result<T> result, const fs::path& file, const std::string& what) {
  if (!result.ok()) throw std::runtime_error(file.string() + ": " + what + ": " + result.status().message());
  return std::move(result).value();
}

// Every value of a property context as "tag:size:hash;".
std::string DigestOf(pst::PropertyContext& pc, const fs::path& file) {
  // Records are taken in the order the context lists them, so the same values in another order
  // give another digest. An empty value still counts: tag 55 with no bytes adds
  // "55:0:14695981039346656037;".
  std::string out;
  for (const pst::PcRecord& record : pc.records()) {
    const pst::PropertyValue value = Must(pc.Load(record), file, "property value");
    const pst::Bytes bytes = Must(value.ReadAll(), file, "property value");
    out += std::to_string(record.tag()) + ":" + std::to_string(bytes.size()) + ":" + std::to_string(Fnv(bytes)) + ";";
  }
  return out;
}

void ReadFolder(pst::PstFile& pst, pst::Nid nid, const std::string& path, const fs::path& file,
                std::map<std::string, FolderMessages>& out) {
  pst::Folder folder = Must(pst.OpenFolder(nid), file, "folder");
  // The empty path stands for the top folder, whose own messages are left out.
  if (!path.empty()) {
    // The entry is made even for a folder without messages, so that ChangedMessages can report an
    // empty folder that is gone. Sibling folders of the same name share one entry.
    FolderMessages& messages = out[path];
    for (const pst::Nid m : Must(folder.MessageIds(), file, "contents table")) {
      pst::Message message = Must(pst.OpenMessage(m), file, "message");
      messages.texts.push_back(pst::PlainSubject(message.subject().value_or("")) + "\n" + message.body().value_or(""));
      std::string digest = DigestOf(message.properties(), file);
      digest += "recipients " + std::to_string(Must(message.Recipients(), file, "recipients").size()) + ";";
      for (const pst::Nid a : Must(message.AttachmentIds(), file, "attachment table")) {
        pst::Attachment attachment = Must(message.OpenAttachment(a), file, "attachment");
        digest += "attachment " + DigestOf(attachment.properties(), file);
      }
      messages.digests.push_back(std::move(digest));
    }
    // Sorting makes readings comparable whatever order the contents table has. The two vectors are
    // sorted separately, so the same index in both need not mean the same message.
    std::sort(messages.texts.begin(), messages.texts.end());
    std::sort(messages.digests.begin(), messages.digests.end());
  }
  for (const pst::Nid sub : Must(folder.SubfolderIds(), file, "hierarchy table")) {
    pst::Folder child = Must(pst.OpenFolder(sub), file, "subfolder");
    const std::string name = child.display_name();
    ReadFolder(pst, sub, path.empty() ? name : path + "/" + name, file, out);
  }
}

}  // namespace

bool SanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__)
  // The `__has_feature` test below is nested because a preprocessor without that macro could not
  // parse it in the `#elif` condition itself.
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  // Any value counts, even "0" or an empty one.
  return std::getenv("QUARVEL_SANITIZED") != nullptr;
}

std::vector<std::string> PstProblems(const fs::path& file) {
  const pst::CheckReport report = pst::CheckNodeDatabaseFile(file);
  std::vector<std::string> problems = report.problems;
  // The store check reads through the node database, so it runs only when that layer shows no
  // problem.
  if (!problems.empty()) return problems;
  auto db = pst::NodeDatabase::Open(file);
  if (!db.ok()) return {file.string() + ": " + db.status().message()};
  for (std::string& p : pst::CheckStore(**db)) problems.push_back(std::move(p));
  return problems;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::map<std::string, FolderMessages> ReadFolderMessages(const fs::path& file) {
  auto pst = Must(pst::PstFile::Open(file), file, "open");
  const pst::Folder top = Must(pst->TopFolder(), file, "top folder");
  std::map<std::string, FolderMessages> out;
  ReadFolder(*pst, top.nid(), "", file, out);
  return out;
}

std::vector<std::string> ChangedMessages(const std::map<std::string, FolderMessages>& before,
                                         const std::map<std::string, FolderMessages>& now) {
  std::vector<std::string> changes;
  // Only folders of `before` are visited, so a folder that is new in `now` is no change. Equal
  // counts in a line mean that contents differ, not the number of messages.
  for (const auto& [path, messages] : before) {
    const auto found = now.find(path);
    if (found == now.end()) {
      changes.push_back(path + ": folder gone");
    } else if (found->second.digests != messages.digests) {
      changes.push_back(path + ": messages changed (" + std::to_string(messages.digests.size()) + " before, " +
                        std::to_string(found->second.digests.size()) + " now)");
    }
  }
  return changes;
}

std::vector<std::string> DamageSince(const fs::path& file, const std::map<std::string, FolderMessages>& before) {
  std::vector<std::string> damage = PstProblems(file);
  if (!damage.empty()) return damage;
  try {
    return ChangedMessages(before, ReadFolderMessages(file));
  } catch (const std::exception& e) {
    // A file can pass both checks and still fail to read; the exception becomes a line of damage.
    return {e.what()};
  }
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> MissingInTarget(const std::map<std::string, FolderMessages>& source,
                                         const std::map<std::string, FolderMessages>& target) {
  std::vector<std::string> missing;
  for (const auto& [path, messages] : source) {
    if (messages.texts.empty()) continue;
    const auto found = target.find(path);
    if (found == target.end()) {
      missing.push_back(path + ": no such folder in the target");
      continue;
    }
    // std::unique drops only neighbouring repeats and std::set_difference needs sorted ranges; the
    // sorted texts satisfy both.
    std::vector<std::string> unique = found->second.texts;
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    std::vector<std::string> wanted = messages.texts;
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<std::string> absent;
    std::set_difference(wanted.begin(), wanted.end(), unique.begin(), unique.end(), std::back_inserter(absent));
    // A message the source holds twice is wanted twice.
    std::size_t fewer = 0;
    for (const std::string& text : wanted) {
      const auto want = std::count(messages.texts.begin(), messages.texts.end(), text);
      const auto have = std::count(found->second.texts.begin(), found->second.texts.end(), text);
      // Texts wholly absent are already in `absent`. With A, A, B in the source and A in the
      // target, B is absent and A is held fewer times: "1 of 3 messages missing, 1 held fewer
      // times".
      if (have > 0 && have < want) ++fewer;
    }
    if (!absent.empty() || fewer != 0) {
      missing.push_back(path + ": " + std::to_string(absent.size()) + " of " + std::to_string(messages.texts.size()) +
                        " messages missing" + (fewer != 0 ? ", " + std::to_string(fewer) + " held fewer times" : ""));
    }
  }
  return missing;
}

}  // namespace quarvel::test
