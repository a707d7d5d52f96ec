// The `quarvel pst` tools on enron.pst, checked against independent readers: subjects and bodies
// against readpst, attachment names and bytes against pffexport (skipped when they are missing).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/readpst.h"
#include "tests/support/temp_home.h"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// `exit_code` stays -1 unless the command exited by itself, so a killed command cannot pass for a
// successful one.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The bytes of a file, unchanged; a file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes one shell word of any text, which the folder paths with spaces and parentheses need.
// Inside single quotes nothing can be escaped, so a quote ends the string, adds an escaped quote
// and starts a new string: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Runs a shell command line, capturing its output.
RunResult Shell(const std::string& command) {
  const fs::path dir = Home();
  // Each call overwrites the same two files, so their contents are copied into the result before
  // returning.
  const fs::path out = dir / "stdout.txt";
  const fs::path err = dir / "stderr.txt";
  const int status = std::system((command + " >" + Quote(out.string()) + " 2>" + Quote(err.string())).c_str());
  RunResult r;
  // std::system returns a wait status, not an exit code; WEXITSTATUS means something only when
  // WIFEXITED holds.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

RunResult Quarvel(const std::string& args) { return Shell(Quote(QUARVEL_BIN) + " " + args); }

bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

// Collects six bits per character and writes a byte whenever eight are there. "Zg==" gives 25 and
// 32, together 1632 in 12 bits; shifted right by 4 that is 102, 'f', and the 4 bits left over are
// dropped.
std::string Base64Decode(const std::string& in) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : in) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    // Skips '=' and line breaks, so base64 wrapped over many lines decodes as well.
    if (v < 0) continue;
    // At most 12 bits are pending here; older ones shift out of the unsigned buffer harmlessly, as
    // the mask below keeps just the byte wanted.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Used on the dump's bodies before they are compared with readpst's text, so that CRLF and LF line
// ends count as equal.
std::string WithoutCr(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// The result points into `object`, so the dump it came from must outlive it; null when no property
// has the tag.
const Json* FindProperty(const Json& object, const char* tag) {
  for (const auto& p : object["properties"]) {
    if (p["tag"] == tag) return &p;
  }
  return nullptr;
}

// An absent property reads as empty text. The value must be a JSON string, or get throws.
std::string TextProperty(const Json& object, const char* tag) {
  const Json* p = FindProperty(object, tag);
  return p ? (*p)["value"].get<std::string>() : std::string();
}

std::string Subject(const Json& message) {
  std::string s = TextProperty(message, "0x0037001F");
  // A stored subject may begin with byte 01 and one more character that mark its prefix; readpst's
  // subject lines are compared without these two.
  if (s.size() >= 2 && s[0] == '\x01') s = s.substr(2);
  return s;
}

// Every folder of a dump by path.
void CollectFolders(const Json& folder, std::map<std::string, const Json*>& out) {
  // The map holds pointers into the dump, not copies, so the dump must stay alive and unchanged
  // while the map is used.
  out[folder["path"].get<std::string>()] = &folder;
  for (const auto& sub : folder["folders"]) CollectFolders(sub, out);
}

// The JSON dump of enron.pst.
Json DumpEnron() {
  const RunResult dump = Quarvel("pst dump --json " + Quote(EnronPst().string()));
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  // After a failed run the result is an empty object, which is why callers assert that "root" is
  // there before they use it.
  return dump.exit_code == 0 ? Json::parse(dump.out) : Json::object();
}

TEST(PstTools, TreeOfEnron) {
  const RunResult tree = Quarvel("pst tree " + Quote(EnronPst().string()));
  ASSERT_EQ(tree.exit_code, 0) << tree.err;
  // The whole text is compared: two spaces of indent per level, the container class in brackets
  // where there is one, and "1 message" in the singular. The last line is the sum over the
  // folders, 1 + 14 + 7 + 2 + 47 = 71.
  EXPECT_EQ(tree.out,
            "(root) (0 messages)\n"
            "  Top of Personal Folders (0 messages)\n"
            "    Deleted Items (0 messages)\n"
            "    lokay-m (0 messages) [IPF.Note]\n"
            "      MLOKAY (Non-Privileged) (1 message) [IPF.Note]\n"
            "        TW-Commercial Group (14 messages) [IPF.Note]\n"
            "        Systems (7 messages) [IPF.Note]\n"
            "        Sent Items (2 messages) [IPF.Note]\n"
            "        Personal (47 messages) [IPF.Note]\n"
            "  Search Root (0 messages)\n"
            "  SPAM Search Folder 2 (0 messages)\n"
            "71 messages\n");
  EXPECT_TRUE(tree.err.empty());

  const RunResult json = Quarvel("pst tree --json " + Quote(EnronPst().string()));
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json doc = Json::parse(json.out);
  EXPECT_EQ(doc["messages"], 71);
  EXPECT_EQ(doc["display_name"], "Personal folders");
  // The indexes follow the order of the tree above: the top folder, its second child lokay-m, then
  // MLOKAY. In this output "messages" is a count, whereas in the dump it is an array.
  const Json& mlokay = doc["root"]["folders"][0]["folders"][1]["folders"][0];
  EXPECT_EQ(mlokay["display_name"], "MLOKAY (Non-Privileged)");
  EXPECT_EQ(mlokay["container_class"], "IPF.Note");
  EXPECT_EQ(mlokay["folders"][3]["messages"], 47);
}

// Parses one message file of `readpst -S`: the subject header and the text/plain part.
bool ParseReadpstMessage(const std::string& text, std::string& subject, std::string& body) {
  // The first blank line ends the message's header; the subject is searched for only before it,
  // the text part only after it.
  const std::size_t head_end = text.find("\n\n");
  if (head_end == std::string::npos) return false;
  std::istringstream head(text.substr(0, head_end));
  std::string line;
  bool in_subject = false;
  bool found = false;
  while (std::getline(head, line)) {
    // A header line that starts with a space or tab continues the one before it; the parts are
    // joined with a single space, whatever the indent was.
    if (in_subject && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      subject += " " + line.substr(line.find_first_not_of(" \t"));
      continue;
    }
    in_subject = false;
    // Only the first subject header counts, and it may be written in either case.
    if (!found && line.size() >= 8 && (line.compare(0, 8, "subject:") == 0 || line.compare(0, 8, "Subject:") == 0)) {
      subject = line.substr(8);
      subject.erase(0, subject.find_first_not_of(' '));
      in_subject = found = true;
    }
  }
  const std::size_t part = text.find("Content-Type: text/plain", head_end);
  // A message without a plain text part is still valid: `body` stays empty and must then equal an
  // empty body in the dump.
  if (part == std::string::npos) return found;
  const std::size_t part_head_end = text.find("\n\n", part);
  if (part_head_end == std::string::npos) return false;
  const std::size_t start = part_head_end + 2;
  // The search includes the line break before the boundary, so that break is not taken into the
  // body. Without a boundary the body runs to the end of the text.
  const std::size_t end = text.find("\n----boundary-LibPST", start);
  body = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Looks only at this part's own header, as an attachment further on may be base64 while the text
  // is not.
  if (text.substr(part, part_head_end - part).find("Content-Transfer-Encoding: base64") != std::string::npos) {
    body = Base64Decode(body);
  }
  return found;
}

TEST(PstTools, SubjectsAndBodiesMatchReadpst) {
  if (!HaveTool("readpst")) GTEST_SKIP() << "readpst is not installed";
  const Json dump = DumpEnron();
  ASSERT_TRUE(dump.contains("root"));
  std::map<std::string, const Json*> folders;
  CollectFolders(dump["root"], folders);

  // readpst now and then writes a damaged body (the same message comes out whole on the next
  // run), so it runs a few times: a message counts as different only when no run matches it.
  constexpr int kRuns = 3;
  std::map<std::string, int> unmatched;  // "folder/subject" -> runs in which it had no twin
  for (int run = 0; run < kRuns; ++run) {
    std::size_t in_run = 0;
    const fs::path out = Home() / ("readpst" + std::to_string(run));
    const quarvel::test::ReadpstRun readpst = quarvel::test::RunReadpst(EnronPst(), out, "-8 -S");
    ASSERT_EQ(readpst.exit_code, 0) << readpst.output;
    ASSERT_TRUE(readpst.whole) << readpst.output;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      const std::string name = entry.path().filename().string();
      // Message files have names of digits only; whatever else readpst writes, such as
      // attachments, is passed over.
      if (!entry.is_regular_file() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // readpst names the top folder after the store; our paths start at the top folder.
      std::string relative = fs::relative(entry.path().parent_path(), out).string();
      // Replaces everything before the first slash, so a path ending in "/lokay-m/MLOKAY
      // (Non-Privileged)" under the store's name becomes a key of `folders`.
      relative = "Top of Personal Folders" + relative.substr(relative.find('/'));
      SCOPED_TRACE(relative + "/" + name);
      ASSERT_TRUE(folders.count(relative));
      std::string subject;
      std::string body;
      ASSERT_TRUE(ParseReadpstMessage(ReadFile(entry.path()), subject, body));
      bool matched = false;
      for (const auto& message : (*folders[relative])["messages"]) {
        // Subject and body must both match in the same message of the same folder.
        if (Subject(message) == subject && WithoutCr(TextProperty(message, "0x1000001F")) == body) matched = true;
      }
      if (!matched) ++unmatched[relative + "/" + subject];
      ++in_run;
    }
    // The number of messages `pst tree` reports; it shows that readpst left none out, which the
    // matching alone would not notice.
    EXPECT_EQ(in_run, 71u);
  }
  for (const auto& [message, runs] : unmatched) {
    EXPECT_LT(runs, kRuns) << "readpst's message \"" << message << "\" has no twin in the dump";
  }
}

// pffexport writes "N_name" with characters it cannot use in file names replaced by '_' or
// dropped; `ours` matches when it becomes `theirs` that way.
bool SameAttachmentName(const std::string& ours, const std::string& theirs) {
  // Walks both names at once. Letters, digits, spaces and dots must be equal in both; another
  // character may also stand as '_' or be missing. So "a:b.txt" matches "a_b.txt" and "ab.txt",
  // but not "a_c.txt".
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < ours.size()) {
    if (j < theirs.size() && ours[i] == theirs[j]) {
      ++i;
      ++j;
    } else if (std::isalnum(static_cast<unsigned char>(ours[i])) || ours[i] == ' ' || ours[i] == '.') {
      return false;
    } else if (j < theirs.size() && theirs[j] == '_') {
      ++i;
      ++j;
    } else {
      ++i;
    }
  }
  // `ours` is used up here, so anything left of `theirs` is a difference.
  return j == theirs.size();
}

TEST(PstTools, AttachmentsMatchPffexport) {
  if (!HaveTool("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  const fs::path target = Home() / "pff";
  const RunResult pff = Shell("pffexport -q -t " + Quote(target.string()) + " " + Quote(EnronPst().string()));
  ASSERT_EQ(pff.exit_code, 0) << pff.err;
  // pffexport appends ".export" to the target it is given.
  const fs::path exported = target.string() + ".export";

  // Our attachments by folder path: (filename, bytes), crossed off as they are matched.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> ours;
  const Json dump = DumpEnron();
  ASSERT_TRUE(dump.contains("root"));
  std::map<std::string, const Json*> folders;
  CollectFolders(dump["root"], folders);
  std::size_t our_count = 0;
  for (const auto& [path, folder] : folders) {
    for (const auto& message : (*folder)["messages"]) {
      for (const auto& a : message["attachments"]) {
        std::string name = TextProperty(a, "0x3707001F");
        // The long file name comes first, the short one only when there is no long one.
        if (name.empty()) name = TextProperty(a, "0x3704001F");
        // An attachment without "data", such as an embedded message, is still listed and counted,
        // with empty bytes.
        ours[path].emplace_back(name, Base64Decode(a.value("data", "")));
        ++our_count;
      }
    }
  }
  std::size_t their_count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(exported)) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() != "Attachments") continue;
    // The export is laid out as folder/message/Attachments/N_name: two levels up from the file is
    // the message, three the folder, whose path relative to the export is the key in `ours`.
    const fs::path message_dir = entry.path().parent_path().parent_path();
    const std::string folder = fs::relative(message_dir.parent_path(), exported).string();
    std::string name = entry.path().filename().string();
    // Cuts the number off: "1_report.doc" becomes "report.doc". Without an underscore npos + 1
    // wraps to 0 and the name stays whole.
    name = name.substr(name.find('_') + 1);
    SCOPED_TRACE(folder + ": " + name);
    const std::string bytes = ReadFile(entry.path());
    // A folder the dump does not have gets an empty list here, so it shows up as a failed match
    // below.
    auto& candidates = ours[folder];
    bool matched = false;
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
      if (it->second == bytes && SameAttachmentName(it->first, name)) {
        // Each of our attachments may serve one match only, so two equal files need two twins. The
        // erase invalidates `it`, hence the break right after it.
        candidates.erase(it);
        matched = true;
        break;
      }
    }
    EXPECT_TRUE(matched) << "pffexport's attachment has no twin in the dump";
    ++their_count;
  }
  EXPECT_EQ(their_count, 70u);
  // With every exported file matched to a different one of ours, equal counts mean that none of
  // ours is left over.
  EXPECT_EQ(our_count, their_count);
}

TEST(PstTools, DumpJsonCarriesTypesTimesAndNames) {
  const Json doc = DumpEnron();
  ASSERT_TRUE(doc.contains("root"));
  EXPECT_EQ(doc["format"], "unicode");
  EXPECT_EQ(doc["store"]["record_key"], "b688aec0b1e86043a526add35fd06746");
  EXPECT_EQ(doc["store"]["display_name"], "Personal folders");
  std::map<std::string, const Json*> folders;
  CollectFolders(doc["root"], folders);
  const Json& systems = *folders.at("Top of Personal Folders/lokay-m/MLOKAY (Non-Privileged)/Systems");
  ASSERT_EQ(systems["messages"].size(), 7u);
  const Json& message = systems["messages"][1];
  EXPECT_EQ(message["nid"], "0x00200204");
  // Four zero bytes, the store's record key from above, then the node id in little-endian order:
  // 0x00200204 becomes 04022000.
  EXPECT_EQ(message["entry_id"], "00000000b688aec0b1e86043a526add35fd0674604022000");
  EXPECT_EQ(Subject(message), "eRequest");
  const Json* delivery = FindProperty(message, "0x0E060040");  // PR_MESSAGE_DELIVERY_TIME
  ASSERT_NE(delivery, nullptr);
  EXPECT_EQ((*delivery)["type"], "PT_SYSTIME");
  // 20 characters is the form without a fraction; a time with one would be longer.
  EXPECT_EQ((*delivery)["value"].get<std::string>().size(), 20u);  // 2001-01-30T12:44:00Z
  EXPECT_EQ((*delivery)["value"].get<std::string>().back(), 'Z');
  bool has_named = false;
  for (const auto& p : message["properties"]) {
    if (p.contains("named")) {
      has_named = true;
      EXPECT_TRUE(p["named"].contains("guid"));
      // A named property is identified within its GUID by either a string or a number.
      EXPECT_TRUE(p["named"].contains("name") || p["named"].contains("lid"));
    }
    if (p["type"] == "PT_BINARY") {
      // Binary values are lowercase hex; an empty value passes as well.
      EXPECT_EQ(p["value"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
  EXPECT_TRUE(has_named);
  ASSERT_EQ(message["recipients"].size(), 3u);
  EXPECT_EQ(TextProperty(message["recipients"][2], "0x3001001F"), "Michelle Lokay");
  ASSERT_EQ(message["attachments"].size(), 1u);
  EXPECT_EQ(Base64Decode(message["attachments"][0]["data"]).size(), 93696u);
}

TEST(PstTools, DumpOfOneFolder) {
  const RunResult dump = Quarvel("pst dump --json --folder " +
                           Quote("Top of Personal Folders/lokay-m/MLOKAY (Non-Privileged)/Sent Items") + " " +
                           Quote(EnronPst().string()));
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  const Json doc = Json::parse(dump.out);
  // With --folder the chosen folder takes the place of the root, though it is named by its full
  // path from the top folder.
  EXPECT_EQ(doc["root"]["display_name"], "Sent Items");
  EXPECT_EQ(doc["root"]["messages"].size(), 2u);
  EXPECT_TRUE(doc["root"]["folders"].empty());

  const RunResult text = Quarvel("pst dump --folder " + Quote("Top of Personal Folders/Deleted Items") + " " +
                           Quote(EnronPst().string()));
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("Folder \"Top of Personal Folders/Deleted Items\""), std::string::npos);
}

TEST(PstTools, ErrorsAreOneLineOnStderr) {
  const fs::path dir = Home();
  {
    // The inner block closes the stream, so all 1000 bytes are in the file before a command reads
    // it.
    std::ofstream bad(dir / "not.pst");
    bad << std::string(1000, 'z');
  }
  struct Case {
    const char* name;
    std::string args;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"missing file", "pst tree " + Quote((dir / "absent.pst").string()), "no such file"},
      {"not a PST file", "pst dump --json " + Quote((dir / "not.pst").string()), "not.pst"},
      {"directory", "pst tree " + Quote(dir.string()), "directory"},
      {"unknown folder", "pst dump --folder " + Quote("Top of Personal Folders/Nowhere") + " " + Quote(EnronPst().string()),
       "Nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Quarvel(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Must stop the test here: for an empty string both sides of the next comparison would be
    // npos, and it would pass.
    ASSERT_FALSE(r.err.empty());
    // The first line break has to be the last character, which allows exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.rfind("quarvel pst: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quarvel::test
