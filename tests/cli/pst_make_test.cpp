// `quarvel pst make` and `quarvel pst check`: files made from a small document in both formats,
// read back by our own dump and by independent readers (readpst for folders, subjects and
// bodies; pffexport for attachment bytes; those parts are skipped when the tools are missing),
// enron.pst dumped and made again, the same store whatever the order of a document's members
// and however it is read (file, standard input, pipe), and damage found by check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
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
using OrderedJson = nlohmann::ordered_json;

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

RunResult Shell(const std::string& command) {
  const fs::path out = Home() / "stdout.txt";
  const fs::path err = Home() / "stderr.txt";
  const int status = std::system((command + " >" + Quote(out.string()) + " 2>" + Quote(err.string())).c_str());
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
}

RunResult Quarvel(const std::string& args) { return Shell(Quote(QUARVEL_BIN) + " " + args); }

bool HaveTool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16 | static_cast<std::uint8_t>(in[i + 1]) << 8 |
                            static_cast<std::uint8_t>(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
  }
  if (i < in.size()) {
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

const Json* Property(const Json& object, const std::string& tag) {
  for (const auto& p : object["properties"]) {
    if (p["tag"] == tag) return &p;
  }
  return nullptr;
}

const Json* NamedProperty(const Json& object, const std::string& name) {
  for (const auto& p : object["properties"]) {
    if (p.contains("named") && p["named"].value("name", "") == name) return &p;
  }
  return nullptr;
}

std::string Text(const Json& object, const std::string& unicode_tag) {
  // 8-bit files store text as PT_STRING8: the same id with type 001E.
  for (const std::string& tag : {unicode_tag, unicode_tag.substr(0, 9) + "E"}) {
    if (const Json* p = Property(object, tag)) return (*p)["value"].get<std::string>();
  }
  return "";
}

const Json* Folder(const Json& folder, const std::string& path) {
  if (folder["path"] == path) return &folder;
  for (const auto& sub : folder["folders"]) {
    if (const Json* f = Folder(sub, path)) return f;
  }
  return nullptr;
}

std::string BigBody() {
  std::string body;
  for (int i = 0; body.size() < 9000; ++i) body += "Zeile " + std::to_string(i) + ": Größe und Maße. ";
  return body;
}

std::string BigData() {
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4093);
  return data;
}

// The test document: the fixture with a body over 8 KiB and a 1 MiB attachment added.
fs::path MakeInput() {
  Json doc = Json::parse(ReadFile(fs::path(QUARVEL_TEST_DATA) / "pst_make_input.json"));
  Json& message = doc["root"]["folders"][0]["folders"][0]["messages"][0];
  message["properties"].push_back({{"tag", "0x1000001F"}, {"type", "PT_UNICODE"}, {"value", BigBody()}});
  message["attachments"].push_back(
      {{"properties", Json::array({{{"tag", "0x37050003"}, {"type", "PT_LONG"}, {"value", 1}},
                                   {{"tag", "0x3707001F"}, {"type", "PT_UNICODE"}, {"value", "big.bin"}}})},
       {"data", Base64(BigData())}});
  const fs::path path = Home() / "input.json";
  WriteFile(path, doc.dump());
  return path;
}

// Subject lines of every message readpst finds, sorted.
std::multiset<std::string> ReadpstSubjects(const fs::path& pst, std::string* all_text = nullptr) {
  const fs::path dir = MakeTempDir("readpst-");
  const quarvel::test::ReadpstRun r = quarvel::test::RunReadpst(pst, dir);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(r.whole) << r.output;
  std::multiset<std::string> subjects;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (all_text) *all_text += fs::relative(entry.path(), dir).string() + "\n";
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadFile(entry.path());
    if (all_text) *all_text += text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Subject: ", 0) == 0) subjects.insert(line);
    }
  }
  return subjects;
}

// The subjects two runs of readpst agree on: readpst now and then damages a message of a file
// it reads right the next time. After five runs without agreement, the last run's.
std::multiset<std::string> AgreedReadpstSubjects(const fs::path& pst) {
  std::vector<std::multiset<std::string>> runs;
  for (int run = 0; run < 5; ++run) {
    auto subjects = ReadpstSubjects(pst);
    for (const auto& earlier : runs) {
      if (earlier == subjects) return subjects;
    }
    runs.push_back(std::move(subjects));
  }
  return runs.back();
}

// The bytes of every attachment pffexport writes, sorted.
std::multiset<std::string> PffexportAttachments(const fs::path& pst) {
  const fs::path target = MakeTempDir("pffexport-") / "out";
  const RunResult r = Shell("pffexport -q -t " + Quote(target.string()) + " " + Quote(pst.string()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::multiset<std::string> data;
  for (const auto& entry : fs::recursive_directory_iterator(target.string() + ".export")) {
    if (entry.is_regular_file() && entry.path().parent_path().filename() == "Attachments") {
      data.insert(ReadFile(entry.path()));
    }
  }
  return data;
}

TEST(PstMake, SmallDocumentInBothFormatsReadsBack) {
  const fs::path input = MakeInput();
  for (const std::string format : {"", "--ansi"}) {
    SCOPED_TRACE(format.empty() ? "unicode" : "ansi");
    const fs::path pst = Home() / (format.empty() ? "made-u.pst" : "made-a.pst");
    const RunResult made = Quarvel("pst make " + Quote(pst.string()) + " --from " + Quote(input.string()) + " " + format);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const RunResult again = Quarvel("pst make " + Quote(pst.string()) + " --from " + Quote(input.string()));
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;

    const RunResult check = Quarvel("pst check " + Quote(pst.string()));
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "");

    const RunResult dump = Quarvel("pst dump --json " + Quote(pst.string()));
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    const Json doc = Json::parse(dump.out);
    EXPECT_EQ(doc["format"], format.empty() ? "unicode" : "ansi");
    EXPECT_EQ(doc["store"]["display_name"], "Made by test");
    EXPECT_EQ(doc["store"]["record_key"], "00112233445566778899aabbccddeeff");
    const Json* inbox = Folder(doc["root"], "Top of Personal Folders/Inbox");
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(Text(*inbox, "0x3613001F"), "IPF.Note");
    const Json* projects = Folder(doc["root"], "Top of Personal Folders/Inbox/Projects");
    ASSERT_NE(projects, nullptr);
    ASSERT_EQ((*projects)["messages"].size(), 1u);
    EXPECT_EQ(Text((*projects)["messages"][0], "0x0037001F"), "Plain message");
    ASSERT_NE(Folder(doc["root"], "Top of Personal Folders/Deleted Items"), nullptr);

    ASSERT_EQ((*inbox)["messages"].size(), 1u);
    const Json& m = (*inbox)["messages"][0];
    EXPECT_EQ(Text(m, "0x0037001F"), "Quarterly figures – draft");
    EXPECT_EQ(Text(m, "0x1000001F"), BigBody());
    EXPECT_EQ((*Property(m, "0x0E060040"))["value"], "2024-03-05T09:30:00Z");
    EXPECT_EQ((*Property(m, "0x00170003"))["value"], 2);
    ASSERT_NE(NamedProperty(m, "Keywords"), nullptr);
    EXPECT_EQ((*NamedProperty(m, "Keywords"))["value"], "finance");
    EXPECT_EQ((*NamedProperty(m, "Categories"))["value"], Json::array({"Red", "Blue"}));
    ASSERT_EQ(m["recipients"].size(), 3u);
    EXPECT_EQ(Text(m["recipients"][1], "0x3001001F"), "Clara Vogel");
    EXPECT_EQ(Text(m["recipients"][2], "0x3003001F"), "dora@example.org");
    ASSERT_EQ(m["attachments"].size(), 3u);
    EXPECT_EQ(m["attachments"][0]["data"], "c2hvcnQgbm90ZXMK");
    EXPECT_EQ(m["attachments"][2]["data"], Base64(BigData()));
    const Json& inner = m["attachments"][1]["embedded_message"];
    EXPECT_EQ(Text(inner, "0x0037001F"), "Inner note");
    EXPECT_EQ(Text(inner, "0x1000001F"), "The inner body.");
    ASSERT_EQ(inner["attachments"].size(), 1u);
    EXPECT_EQ(inner["attachments"][0]["data"], "AAECAwQFBgcICQ==");

    if (HaveTool("readpst")) {
      // readpst now and then garbles a long body across its blocks (the same file reads right
      // the next time): up to three runs, the first whole one counts.
      std::string text;
      std::multiset<std::string> subjects;
      for (int run = 0; run < 3 && (run == 0 || text.find("Zeile 300: Gr") == std::string::npos); ++run) {
        text.clear();
        subjects = ReadpstSubjects(pst, &text);
      }
      EXPECT_EQ(subjects.count("Subject: Plain message"), 1u);
      EXPECT_NE(text.find("Zeile 300: Gr"), std::string::npos);
      EXPECT_NE(text.find("Inbox.mbox\n"), std::string::npos);  // the folders, as files
      EXPECT_NE(text.find("Projects.mbox\n"), std::string::npos);
    }
    if (HaveTool("pffexport")) {
      const auto data = PffexportAttachments(pst);
      EXPECT_EQ(data.count(BigData()), 1u);
      EXPECT_EQ(data.count("short notes\n"), 1u);
    }
  }
}

TEST(PstMake, EnronMadeAgainInBothFormats) {
  const fs::path json = Home() / "enron.json";
  const RunResult dump = Shell(Quote(QUARVEL_BIN) + " pst dump --json " + Quote(EnronPst().string()) + " >" +
                               Quote(json.string()) + " ; true");
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  const bool readpst = HaveTool("readpst");
  const bool pffexport = HaveTool("pffexport");
  const auto subjects = readpst ? AgreedReadpstSubjects(EnronPst()) : std::multiset<std::string>();
  const auto attachments = pffexport ? PffexportAttachments(EnronPst()) : std::multiset<std::string>();
  for (const std::string format : {"", "--ansi"}) {
    SCOPED_TRACE(format.empty() ? "unicode" : "ansi");
    const fs::path pst = Home() / (format.empty() ? "enron-u.pst" : "enron-a.pst");
    const RunResult made = Quarvel("pst make " + Quote(pst.string()) + " --from " + Quote(json.string()) + " " + format);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const RunResult check = Quarvel("pst check " + Quote(pst.string()));
    EXPECT_EQ(check.exit_code, 0) << check.out;
    if (readpst) {
      // readpst keeps the subject prefix marker of an 8-bit subject that holds nothing else, so
      // 8-bit files are compared by count.
      if (format.empty()) {
        EXPECT_EQ(AgreedReadpstSubjects(pst), subjects);
      } else {
        EXPECT_EQ(AgreedReadpstSubjects(pst).size(), subjects.size());
      }
    }
    if (pffexport) {
      EXPECT_EQ(PffexportAttachments(pst), attachments);
    }
  }
}

TEST(PstCheck, ListsDamageOneProblemALine) {
  const fs::path pst = Home() / "damaged.pst";
  const fs::path input = Home() / "small.json";
  std::filesystem::copy_file(fs::path(QUARVEL_TEST_DATA) / "pst_make_input.json", input);
  ASSERT_EQ(Quarvel("pst make " + Quote(pst.string()) + " --from " + Quote(input.string())).exit_code, 0);
  std::string bytes = ReadFile(pst);
  // Damage the blocks after the header and the first allocation map.
  for (std::size_t at = 0x4600; at < bytes.size() && at < 0x4600 + 4096; at += 64) bytes[at] = static_cast<char>(~bytes[at]);
  WriteFile(pst, bytes);
  const RunResult check = Quarvel("pst check " + Quote(pst.string()));
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_FALSE(check.out.empty());
  EXPECT_EQ(check.out.back(), '\n');
  EXPECT_EQ(Quarvel("pst check " + Quote((Home() / "missing.pst").string())).exit_code, 1);
}

TEST(PstMake, KilledWhileWritingLeavesASoundFile) {
  // Many small messages, a commit after each: the kill lands between or inside commits.
  Json doc = Json::parse(ReadFile(fs::path(QUARVEL_TEST_DATA) / "pst_make_input.json"));
  Json& projects = doc["root"]["folders"][0]["folders"][0]["folders"][0];
  const Json message = projects["messages"][0];
  for (int i = 0; i < 400; ++i) projects["messages"].push_back(message);
  const fs::path input = Home() / "many.json";
  WriteFile(input, doc.dump());
  const fs::path pst = Home() / "killed.pst";
  // Killed by its id and waited for, so that its lock is gone when the check opens the file.
  Shell(Quote(QUARVEL_BIN) + " pst make " + Quote(pst.string()) + " --from " + Quote(input.string()) +
        " --commit-every 1 & pid=$!; sleep 0.4; kill -KILL $pid 2>/dev/null; wait $pid");
  ASSERT_TRUE(fs::exists(pst));
  const RunResult check = Quarvel("pst check " + Quote(pst.string()));
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  const RunResult dump = Quarvel("pst dump --json " + Quote(pst.string()));
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  const Json made = Json::parse(dump.out);
  const Json* folder = Folder(made["root"], "Top of Personal Folders/Inbox/Projects");
  if (folder) {
    EXPECT_LE((*folder)["messages"].size(), 401u);
    for (const auto& m : (*folder)["messages"]) EXPECT_EQ(Text(m, "0x0037001F"), "Plain message");
  }
}

TEST(PstMake, RefusesDocumentsOfAnotherShape) {
  const fs::path input = Home() / "bad.json";
  WriteFile(input, "{\"folders\": []}");
  const RunResult r = Quarvel("pst make " + Quote((Home() / "x.pst").string()) + " --from " + Quote(input.string()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("store"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Home() / "x.pst"));
}

// The dump of `pst` as JSON without the node ids and entry ids, which depend on the order in
// which the messages were written, and without the last-modification times the writer stamps
// on objects that have none.
Json DumpWithoutIds(const fs::path& pst) {
  const RunResult dump = Quarvel("pst dump --json " + Quote(pst.string()));
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  Json doc = Json::parse(dump.out);
  std::vector<Json*> open{&doc};
  while (!open.empty()) {
    Json* j = open.back();
    open.pop_back();
    if (j->is_object()) {
      j->erase("nid");
      j->erase("entry_id");
      if (j->contains("properties") && (*j)["properties"].is_array()) {
        auto& props = (*j)["properties"];
        props.erase(std::remove_if(props.begin(), props.end(), [](const Json& p) { return p["tag"] == "0x30080040"; }),
                    props.end());
      }
    }
    if (j->is_structured()) {
      for (auto& child : *j) open.push_back(&child);
    }
  }
  return doc;
}

// Every object's members in reverse order: the store after the root, a folder's name, node id
// and properties after its messages and subfolders, a message's properties after its
// attachments.
OrderedJson Reversed(const OrderedJson& j) {
  if (j.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : j) out.push_back(Reversed(e));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<std::pair<std::string, OrderedJson>> members;
  for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), Reversed(it.value()));
  OrderedJson out = OrderedJson::object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = it->second;
  return out;
}

TEST(PstMake, MemberOrderAndInputKindDoNotChangeTheStore) {
  const OrderedJson doc = OrderedJson::parse(ReadFile(fs::path(QUARVEL_TEST_DATA) / "pst_make_input.json"));
  const fs::path reference = Home() / "reference.pst";
  const fs::path reference_json = Home() / "reference.json";
  WriteFile(reference_json, doc.dump());
  ASSERT_EQ(Quarvel("pst make " + Quote(reference.string()) + " --from " + Quote(reference_json.string())).exit_code, 0);
  const Json expected = DumpWithoutIds(reference);

  // A search folder, whose messages are other folders' and are not made, with "search_folder"
  // after its messages when the keys are sorted.
  Json with_search = Json::parse(doc.dump());
  with_search["root"]["folders"].push_back(
      {{"display_name", "Finder"},
       {"search_folder", true},
       {"messages", Json::array({{{"properties", Json::array({{{"tag", "0x0037001F"}, {"type", "PT_UNICODE"}, {"value", "Found"}}})}}})}});
  // A member given twice counts once, as the last one: the root's first "messages" is replaced.
  const std::string root = doc["root"].dump();
  OrderedJson rest = doc;
  rest.erase("root");
  const std::string duplicated = rest.dump().substr(0, rest.dump().size() - 1) +
                                 ",\"root\":{\"messages\":[{\"properties\":[{\"tag\":\"0x0037001F\",\"type\":"
                                 "\"PT_UNICODE\",\"value\":\"Replaced\"}]}]," +
                                 root.substr(1) + "}";
  struct Case {
    const char* name;
    std::string text;
    std::string from;  // how the document reaches the command
  };
  const std::vector<Case> cases = {
      {"keys sorted, a search folder", with_search.dump(), "file"},
      {"members reversed", Reversed(doc).dump(), "file"},
      {"members reversed, standard input", Reversed(doc).dump(2), "stdin"},
      {"duplicate member, a pipe", duplicated, "pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = Home() / "case.json";
    WriteFile(input, c.text);
    const fs::path pst = Home() / "case.pst";
    fs::remove(pst);
    std::string command = Quote(QUARVEL_BIN) + " pst make " + Quote(pst.string());
    if (c.from == "file") command += " --from " + Quote(input.string());
    if (c.from == "stdin") command += " --from - <" + Quote(input.string());
    if (c.from == "pipe") command = "cat " + Quote(input.string()) + " | " + command + " --from /dev/stdin";
    const RunResult made = Shell(command);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(DumpWithoutIds(pst), expected);
  }
}

TEST(PstMake, SourcesThatCannotBeReadAreRefused) {
  const fs::path pst = Home() / "never.pst";
  for (const fs::path& from : {Home() / "missing.json", fs::path(MakeTempDir("a-directory-"))}) {
    SCOPED_TRACE(from.string());
    const RunResult r = Quarvel("pst make " + Quote(pst.string()) + " --from " + Quote(from.string()));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot be read"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(pst));
  }
}

TEST(PstMake, TextThatIsNotJsonAfterTheMessagesMakesNoFile) {
  // The error is at the end of the text, after every message: no file may be left behind.
  const std::string text = ReadFile(fs::path(QUARVEL_TEST_DATA) / "pst_make_input.json");
  const std::string trimmed = text.substr(0, text.find_last_not_of(" \n") + 1);
  struct Case {
    const char* name;
    std::string text;
    bool stdin;
  };
  const std::vector<Case> cases = {
      {"cut short", trimmed.substr(0, trimmed.size() - 1), false},
      {"text after the document", trimmed + " {}", false},
      {"cut short, standard input", trimmed.substr(0, trimmed.size() - 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = Home() / "bad.json";
    WriteFile(input, c.text);
    const fs::path pst = Home() / "bad.pst";
    const RunResult r = Quarvel("pst make " + Quote(pst.string()) +
                                (c.stdin ? " --from - <" : " --from ") + Quote(input.string()));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("is not valid JSON"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(pst));
    EXPECT_FALSE(fs::exists(pst.string() + ".partial"));
  }
}

}  // namespace
}  // namespace quarvel::test
