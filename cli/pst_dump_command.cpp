// quarvel pst dump FILE [--folder PATH] [--json]: every folder's and message's properties,
// recipients and attachments (embedded messages nested), as text or as the JSON document of
// docs/pst-json.md. Output is written message by message; attachment data is streamed.
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/pst_commands.h"
#include "cli/pst_json.h"
#include "pst/messaging/property_ids.h"

namespace quarvel::cli {
namespace {

// Bounds the recursion of Folder; the top folder has depth 0.
constexpr int kMaxDepth = 256;
// Attachment data is read in pieces of six data blocks (8176 bytes each in Unicode files, 8180
// in 8-bit ones): aligned with the blocks, so none is read twice, and a multiple of 3, so the
// base64 pieces join without padding.
std::size_t DataPiece(pst::Format format) { return 6 * (format == pst::Format::kUnicode ? 8176 : 8180); }

// Empty parts are dropped, so "/A//B/" gives "A" and "B", and "" or "/" gives no parts at all,
// which FindFolder takes as the root folder.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : path) {
    if (c == '/') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// Walks the folder tree depth first and writes each object as it is reached, so a failure midway
// leaves the output so far in place. The same walk serves both forms: `_json` picks between the
// JSON writer and indented lines. One object serves one Run, because `_seen` is not cleared; the
// PstFile must outlive it.
class Dumper {
 public:
  Dumper(pst::PstFile& file, std::filesystem::path path, bool json)
      : _file(file), _path(std::move(path)), _json(json), _out(std::cout) {}

  // Unwraps a result or ends the command: Fail throws, so code after a Check can rely on the
  // value.
  template <typename T>
  T Check(pst::Result<T> result) {
    if (!result.ok()) Fail(_path, result.status().message());
    return std::move(result).value();
  }
  void Check(const pst::Status& status) {
    if (!status.ok()) Fail(_path, status.message());
  }

  // Finds the folder at `path` (display names from the top folder down) and its path text.
  pst::Nid FindFolder(const std::string& path) {
    // Descends one level per path part, starting at the root folder. Names must match exactly, and
    // among subfolders of the same name the first one listed wins.
    const std::vector<std::string> parts = SplitPath(path);
    pst::Nid current = pst::kNidRootFolder;
    for (const auto& name : parts) {
      pst::Folder folder = Check(_file.OpenFolder(current));
      bool found = false;
      for (const pst::Nid sub : Check(folder.SubfolderIds())) {
        // A folder may list itself as its own subfolder; matching it would use up a path part
        // without going down.
        if (sub == current) continue;
        pst::Folder child = Check(_file.OpenFolder(sub));
        if (child.display_name() == name) {
          current = sub;
          found = true;
          break;
        }
      }
      if (!found) Fail(_path, "no folder \"" + path + "\" (no \"" + name + "\" in it)");
    }
    return current;
  }

  // Writes the store's properties first and then the tree under `top`. `top_path` is the text that
  // the folder paths start from; it is printed, not looked up.
  void Run(pst::Nid top, const std::string& top_path) {
    if (_json) {
      _w.BeginObject();
      _w.Key("format");
      _w.Value(_file.format() == pst::Format::kUnicode ? "unicode" : "ansi");
      _w.Key("store");
      _w.BeginObject();
      _w.Key("record_key");
      const auto& key = _file.store().record_key();
      _w.Value(HexOf(pst::Bytes(key.begin(), key.end())));
      _w.Key("display_name");
      _w.Value(_file.store().display_name());
      _w.Key("properties");
      // Store and folder properties have their 8-bit text read as code page 1252; messages bring
      // their own code page.
      Properties(_file.store().properties(), 1252, {});
      _w.EndObject();
      _w.Key("named_properties");
      _w.BeginArray();
      for (const auto& [id, named] : _file.names().entries()) {
        // Cuts the eight-digit tag text down to the four digits of an id: 0x8001 is formatted as
        // "0x00008001", and its first two characters plus those from position 6 on give "0x8001".
        nlohmann::ordered_json n = {{"id", TagText(id).substr(0, 2) + TagText(id).substr(6)},
                            {"guid", pst::GuidToString(named.guid)}};
        if (named.is_string) {
          n["name"] = named.name;
        } else {
          n["lid"] = named.lid;
        }
        _w.Value(n);
      }
      _w.EndArray();
      _w.Key("root");
      // Supplies the value for the "root" key just written.
      Folder(top, top_path, 0);
      _w.EndObject();
      _w.Finish();
    } else {
      Line(0, "Store \"" + _file.store().display_name() + "\"");
      Properties(_file.store().properties(), 1252, {}, 1);
      Folder(top, top_path, 0);
    }
    _out.flush();
    // Stream errors stick, so this one test after the flush also catches a write that failed much
    // earlier, for example on a full disk.
    if (!_out) Fail(_path, "writing the output failed");
  }

 private:
  void Line(int indent, const std::string& text) {
    _out << std::string(static_cast<std::size_t>(indent) * 2, ' ') << text << '\n';
  }

  // Every property of a property context, skipping the tags in `skip`.
  void Properties(pst::PropertyContext& pc, std::uint32_t code_page, const std::set<pst::PropTag>& skip,
                  int indent = 0) {
    if (_json) _w.BeginArray();
    for (const auto& record : pc.records()) {
      if (skip.count(record.tag())) continue;
      // Loaded inside the loop, so the values are fetched one by one rather than all together.
      // Skipped tags are not loaded at all.
      const pst::PropertyValue v = Check(pc.Load(record));
      Property(v, code_page, indent);
    }
    if (_json) _w.EndArray();
  }

  // For recipients, whose values are already loaded with their table row.
  void Properties(const std::vector<pst::PropertyValue>& values, std::uint32_t code_page, int indent) {
    if (_json) _w.BeginArray();
    for (const auto& v : values) Property(v, code_page, indent);
    if (_json) _w.EndArray();
  }

  void Property(const pst::PropertyValue& v, std::uint32_t code_page, int indent) {
    if (_json) {
      _w.Value(Check(PropertyToJson(v, _file.names(), code_page)));
    } else {
      Line(indent, Check(PropertyToText(v, _file.names(), code_page)));
    }
  }

  void Folder(pst::Nid nid, const std::string& path, int depth) {
    // The insert both tests and marks the folder, so a loop in the subfolder lists, or a folder
    // listed under two parents, ends the dump instead of repeating.
    if (depth > kMaxDepth || !_seen.insert(nid).second) {
      Fail(_path, "the folder tree reaches folder " + TagText(nid) + " twice");
    }
    pst::Folder folder = Check(_file.OpenFolder(nid));
    // All three lists are read before the folder is written: the text heading needs the message
    // count, and an unreadable table fails before this folder's output starts.
    const std::vector<pst::Nid> messages = Check(folder.MessageIds());
    const std::vector<pst::Nid> associated = Check(folder.AssociatedMessageIds());
    const std::vector<pst::Nid> subfolders = Check(folder.SubfolderIds());
    // Two steps per level leave the step between for the folder's properties and messages: at
    // depth 1 the heading is at step 2, its messages at step 3 and its subfolders at step 4.
    const int indent = depth * 2;
    if (_json) {
      _w.BeginObject();
      _w.Key("nid");
      _w.Value(TagText(nid));
      _w.Key("entry_id");
      _w.Value(HexOf(_file.EntryIdOf(nid).Encode()));
      _w.Key("path");
      _w.Value(path);
      _w.Key("display_name");
      _w.Value(folder.display_name());
      _w.Key("search_folder");
      _w.Value(folder.is_search_folder());
      _w.Key("properties");
      Properties(folder.properties(), 1252, {});
    } else {
      Line(indent, "Folder \"" + path + "\" (nid " + TagText(nid) + ", " + std::to_string(messages.size()) +
                       " messages)");
      Properties(folder.properties(), 1252, {}, indent + 1);
    }
    // Normal messages first, then associated ones. In JSON both arrays are written even when
    // empty.
    for (const bool assoc : {false, true}) {
      if (_json) {
        _w.Key(assoc ? "associated_messages" : "messages");
        _w.BeginArray();
      }
      for (const pst::Nid m : assoc ? associated : messages) {
        pst::Message message = Check(_file.OpenMessage(m));
        Message(message, m, indent + 1, 0);
        // Lets a reader of the text form see each message as soon as it is done.
        if (!_json) _out.flush();
      }
      if (_json) _w.EndArray();
    }
    if (_json) {
      _w.Key("folders");
      _w.BeginArray();
    }
    for (const pst::Nid sub : subfolders) {
      // Without this skip a folder that lists itself would trip the `_seen` test and end the dump.
      if (sub == nid) continue;
      // Opened here for its name, which the path needs; the recursive call opens the folder again.
      pst::Folder child = Check(_file.OpenFolder(sub));
      // No slash before the first name: "" leads to "Inbox", and that to "Inbox/2001".
      Folder(sub, path.empty() ? child.display_name() : path + "/" + child.display_name(), depth + 1);
    }
    if (_json) {
      _w.EndArray();
      _w.EndObject();
    }
  }

  // `embedding` is 0 for a message listed by a folder and grows by one for each message inside an
  // attachment; levels 0 to 32 are written. It also bounds the mutual recursion with Attachment.
  void Message(pst::Message& message, pst::Nid nid, int indent, int embedding) {
    if (embedding > 32) Fail(_path, "embedded messages nest too deep at node " + TagText(message.nid()));
    const std::uint32_t code_page = message.code_page();
    const std::vector<pst::Recipient> recipients = Check(message.Recipients());
    const std::vector<pst::Nid> attachments = Check(message.AttachmentIds());
    if (_json) {
      _w.BeginObject();
      _w.Key("nid");
      _w.Value(TagText(nid));
      // An embedded message is reached through its attachment, not through a folder, so it gets no
      // entry_id.
      if (embedding == 0) {
        _w.Key("entry_id");
        _w.Value(HexOf(_file.EntryIdOf(nid).Encode()));
      }
      _w.Key("properties");
      Properties(message.properties(), code_page, {});
      _w.Key("recipients");
      _w.BeginArray();
      for (const auto& r : recipients) {
        _w.BeginObject();
        _w.Key("row_id");
        _w.Value(r.row_id);
        _w.Key("properties");
        // Recipients and attachments have their 8-bit text read in the message's code page.
        Properties(r.properties, code_page, 0);
        _w.EndObject();
      }
      _w.EndArray();
      _w.Key("attachments");
      _w.BeginArray();
    } else {
      Line(indent, (embedding ? "Embedded message (nid " : "Message (nid ") + TagText(nid) + ")");
      Properties(message.properties(), code_page, {}, indent + 1);
      for (const auto& r : recipients) {
        Line(indent + 1, "Recipient (row " + std::to_string(r.row_id) + ")");
        Properties(r.properties, code_page, indent + 2);
      }
    }
    for (const pst::Nid a : attachments) {
      pst::Attachment attachment = Check(message.OpenAttachment(a));
      Attachment(attachment, code_page, indent + 1, embedding);
    }
    if (_json) {
      _w.EndArray();
      _w.EndObject();
    }
  }

  void Attachment(pst::Attachment& attachment, std::uint32_t code_page, int indent, int embedding) {
    // Left out of the property list, so that the content is not loaded whole there and written a
    // second time.
    const std::set<pst::PropTag> data_id = {pst::tags::PR_ATTACH_DATA};  // written as "data"
    auto data = attachment.Data();
    // An attachment without data is normal and just gets no "data"; any other error ends the dump.
    if (!data.ok() && data.status().code() != pst::Code::kNotFound) Fail(_path, data.status().message());
    if (_json) {
      _w.BeginObject();
      _w.Key("nid");
      _w.Value(TagText(attachment.nid()));
      _w.Key("properties");
      Properties(attachment.properties(), code_page, data_id);
    } else {
      Line(indent, "Attachment (nid " + TagText(attachment.nid()) + ") \"" + attachment.filename() + "\"");
      Properties(attachment.properties(), code_page, data_id, indent + 1);
    }
    if (data.ok()) {
      if (_json) {
        _w.Key("data");
        _w.BeginRawString();
        const std::size_t piece_size = DataPiece(_file.format());
        // 100000 bytes in a Unicode file go out as pieces of 49056, 49056 and 1888 bytes. The
        // first two are multiples of 3, so padding appears after the last piece alone. `at` moves
        // by piece_size, so each Read before the last must return a full piece.
        for (std::uint64_t at = 0; at < data->size(); at += piece_size) {
          const pst::Bytes piece = Check(data->Read(at, piece_size));
          // The size promised more than could be read; going on would write a string that is too
          // short.
          if (piece.empty()) Fail(_path, "attachment " + TagText(attachment.nid()) + " data ends early");
          _w.RawChunk(Base64Of(piece));
        }
        _w.EndRawString();
      } else {
        Line(indent + 1, "data: " + std::to_string(data->size()) + " bytes");
      }
    }
    // Separate from the data above, so an attachment that has both gets both.
    if (attachment.is_embedded_message()) {
      pst::Message embedded = Check(attachment.OpenEmbeddedMessage());
      // The key comes after the open has succeeded, and Message then writes its value.
      if (_json) _w.Key("embedded_message");
      Message(embedded, embedded.nid(), indent + 1, embedding + 1);
    }
    if (_json) _w.EndObject();
  }

  pst::PstFile& _file;
  std::filesystem::path _path;
  bool _json;
  std::ostream& _out;
  // Writes to the same stream as `_out`, so the flush and the error test in Run cover it too.
  JsonWriter _w{std::cout};
  std::set<pst::Nid> _seen;
};

}  // namespace

// The option variables are shared pointers because the callback runs during parsing, after this
// function has returned; its captures keep them alive.
void AddPstDumpCommand(CLI::App& pst) {
  auto file = std::make_shared<std::string>();
  auto folder = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  CLI::App* dump = pst.add_subcommand("dump", "Print every folder, message, recipient and attachment of a PST file");
  dump->add_option("FILE", *file, "PST file")->required();
  dump->add_option("--folder", *folder,
                   "Only this folder and its subfolders: display names from the top folder down, joined by '/'");
  dump->add_flag("--json", *json, "Write JSON (see docs/pst-json.md)");
  dump->callback([file, folder, json] {
    // Has to come before the first output. It speeds up large dumps, but C stdio output may no
    // longer be mixed in order with std::cout.
    std::ios::sync_with_stdio(false);
    auto pst_file = OpenPstOrFail(*file);
    Dumper dumper(*pst_file, *file, *json);
    const pst::Nid top = folder->empty() ? pst::kNidRootFolder : dumper.FindFolder(*folder);
    std::string path;
    // Rebuilds the path without surplus slashes, so "/A//B/" is printed as "A/B".
    for (const auto& part : SplitPath(*folder)) path += (path.empty() ? "" : "/") + part;
    dumper.Run(top, path);
  });
}

}  // namespace quarvel::cli
