// Making a PST file from a pst dump document: the folders, messages, recipients, attachments
// and named properties of the JSON in the shape `quarvel pst dump --json` writes
// (docs/pst-json.md). Values the format computes (sizes, counts, flags bits, table row ids) are
// the new file's own; named properties get this file's ids; special folders (top, deleted
// items, search root) map to the new file's.
// The document is read twice (DumpDocumentReader): its outline (store and folder tree) makes
// the store and every folder, in the order a parsed document's tree walk would; then its
// messages stream into the folders their arrays belong to. A document's members may come in any
// order (a folder's name after its messages, the store after the root).
#include "cli/pst_make.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <ios>
#include <map>
#include <set>
#include <vector>

#include "cli/pst_json_input.h"
#include "pst/ltp/le.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/heap_node_io.h"
#include "pst/messaging/property_bag.h"
#include "pst/messaging/property_ids.h"
#include "pst/messaging/pst_writer.h"
#include "pst/messaging/stored_value.h"
#include "pst/messaging/table_templates.h"

namespace quarvel::cli {
namespace {

[[noreturn]] void Refuse(const std::filesystem::path& file, const std::string& reason) {
  throw PstMakeError(file, reason);
}

using pst::PropertyInput;

constexpr int kMaxDepth = 256;

// Properties the writer computes or that name objects of the source file.
bool IsComputedMessageProperty(std::uint16_t id) {
  return id == 0x0E08 /* PR_MESSAGE_SIZE */ || id == 0x67F2 || id == 0x67F3;
}
bool IsComputedFolderProperty(std::uint16_t id) {
  return id == 0x3602 || id == 0x3603 || id == 0x360A || id == 0x67F2 || id == 0x67F3;
}

class Maker {
 public:
  Maker(pst::PstWriter& writer, std::filesystem::path path, std::size_t commit_every)
      : _w(writer), _path(std::move(path)), _commit_every(commit_every) {}

  template <typename T>
  T Check(pst::Result<T> result) {
    if (!result.ok()) Refuse(_path, result.status().message());
    return std::move(result).value();
  }
  void Check(const pst::Status& status) {
    if (!status.ok()) Refuse(_path, status.message());
  }

  // Sets the store's properties and makes the folder tree of the outline `doc`; messages held
  // in the outline itself are made at once, each message array is given its folder.
  void Run(const nlohmann::json& doc) {
    const nlohmann::json& store = doc.at("store");
    std::vector<PropertyInput> store_props;
    for (const auto& p : store.value("properties", nlohmann::json::array())) {
      PropertyInput in = Check(PropertyFromJson(p));
      const std::uint16_t id = pst::PropIdOf(in.tag);
      // Entry ids of special folders and the record key are the new file's.
      if (id == 0x0FF9 || (id >= 0x35D8 && id <= 0x35E7)) {
        if (id == 0x35E0) _source_top = NidOfEntryId(in.value);
        if (id == 0x35E3) _source_deleted = NidOfEntryId(in.value);
        if (id == 0x35E7) _source_finder = NidOfEntryId(in.value);
        continue;
      }
      store_props.push_back(std::move(in));
    }
    Check(_w.SetStoreProperties(store_props));
    if (doc.contains("root")) MakeChildren(doc["root"], pst::kNidRootFolder, 0);
  }

  // Whether the messages of array `array` are made (the arrays of search folders, and of
  // members a later duplicate key replaced, are not).
  bool Wants(std::size_t array) const { return _arrays.count(array) != 0; }

  // Makes message `m` of array `array`.
  void Message(std::size_t array, nlohmann::json m) {
    const Target& target = _arrays.at(array);
    pst::MessageInput input = MessageFrom(m, 0);
    m = nullptr;  // the text of its values is in `input` now
    Check(_w.CreateMessage(target.folder, input, target.associated).status());
    Counted();
  }

  void Finish() { Check(_w.Commit()); }

 private:
  static pst::Nid NidOfEntryId(const pst::Bytes& id) { return id.size() == 24 ? pst::le::U32(id.data() + 20) : 0; }

  // The new id of a property: named properties are registered by their name.
  std::optional<PropertyInput> Remap(PropertyInput in, const nlohmann::json& json) {
    const std::uint16_t id = pst::PropIdOf(in.tag);
    if (id < 0x8000) return in;
    if (!json.contains("named")) return std::nullopt;  // an id the source's map did not name
    const auto& named = json["named"];
    pst::NamedProperty n;
    if (!pst::GuidFromString(named.value("guid", ""), n.guid)) Refuse(_path, "named property with a bad GUID");
    if (named.contains("name")) {
      n.is_string = true;
      n.name = named["name"].get<std::string>();
    } else if (const auto lid = named.find("lid"); lid != named.end()) {
      // Only a whole number of 32 bits: a conversion of any other number would be undefined.
      if (!lid->is_number_unsigned() || lid->get<std::uint64_t>() > 0xFFFFFFFFu) {
        Refuse(_path, "named property with a bad lid (a number from 0 to 4294967295)");
      }
      n.lid = static_cast<std::uint32_t>(lid->get<std::uint64_t>());
    }
    const std::uint16_t new_id = Check(_w.NamedPropertyId(n));
    in.tag = pst::MakeTag(new_id, pst::PropTypeOf(in.tag));
    return in;
  }

  std::vector<PropertyInput> Props(const nlohmann::json& list, bool (*skip)(std::uint16_t)) {
    std::vector<PropertyInput> out;
    for (const auto& p : list) {
      const std::string tag = p.value("tag", "");
      if (p.contains("type") && p["type"] == "PT_OBJECT") continue;  // written beside: embedded_message
      PropertyInput in = Check(PropertyFromJson(p));
      if (skip && skip(pst::PropIdOf(in.tag))) continue;
      if (auto mapped = Remap(std::move(in), p)) out.push_back(std::move(*mapped));
    }
    return out;
  }

  pst::MessageInput MessageFrom(const nlohmann::json& m, int depth) {
    if (depth > kMaxDepth) Refuse(_path, "embedded messages nest too deep");
    pst::MessageInput out;
    out.properties = Props(m.value("properties", nlohmann::json::array()), IsComputedMessageProperty);
    for (const auto& r : m.value("recipients", nlohmann::json::array())) {
      out.recipients.push_back(Props(r.value("properties", nlohmann::json::array()), IsComputedMessageProperty));
    }
    for (const auto& a : m.value("attachments", nlohmann::json::array())) {
      pst::AttachmentInput att;
      att.properties = Props(a.value("properties", nlohmann::json::array()),
                             [](std::uint16_t id) { return id == 0x0E20 || id == 0x3701 || IsComputedMessageProperty(id); });
      if (a.contains("data") && a["data"].is_string()) {
        att.properties.push_back(pst::BinaryProp(pst::tags::PR_ATTACH_DATA, Check(FromBase64(a["data"].get<std::string>()))));
      }
      if (a.contains("embedded_message") && a["embedded_message"].is_object()) {
        att.embedded = std::make_shared<pst::MessageInput>(MessageFrom(a["embedded_message"], depth + 1));
      }
      out.attachments.push_back(std::move(att));
    }
    return out;
  }

  // The folder of the new file that stands for `json`, a child of `parent`.
  pst::Nid FolderFor(const nlohmann::json& json, pst::Nid parent) {
    const pst::Nid source = static_cast<pst::Nid>(std::strtoul(json.value("nid", "0").c_str(), nullptr, 16));
    if (source != 0 && source == _source_top) return _w.top_folder();
    if (source != 0 && source == _source_deleted) return _w.deleted_items();
    if (source != 0 && source == _source_finder) return _w.search_root();
    const std::string name = json.value("display_name", "");
    // Folders every new file has (the views folder, deleted items) are matched by name.
    pst::Folder folder = Check(pst::Folder::Open(_w.database(), parent));
    for (const pst::Nid sub : Check(folder.SubfolderIds())) {
      if (pst::TypeOf(sub) != pst::NidType::kNormalFolder || _made.count(sub)) continue;
      if (Check(pst::Folder::Open(_w.database(), sub)).display_name() == name) return sub;
    }
    const pst::Nid made = Check(_w.CreateFolder(parent, name));
    _made.insert(made);
    return made;
  }

  // The messages of `folder`'s member `key`: an array of the outline is only given its folder.
  void MessagesOf(const nlohmann::json& folder, const char* key, pst::Nid nid, bool associated) {
    if (folder.is_object()) {
      const auto it = folder.find(key);
      if (it != folder.end()) {
        if (const auto array = DumpDocumentReader::MessageArrayOf(*it)) {
          _arrays[*array] = Target{nid, associated};
          return;
        }
      }
    }
    for (const auto& m : folder.value(key, nlohmann::json::array())) {
      Check(_w.CreateMessage(nid, MessageFrom(m, 0), associated).status());
      Counted();
    }
  }

  void MakeChildren(const nlohmann::json& folder, pst::Nid nid, int depth) {
    if (depth > kMaxDepth) Refuse(_path, "folders nest too deep");
    MessagesOf(folder, "messages", nid, false);
    MessagesOf(folder, "associated_messages", nid, true);
    for (const auto& sub : folder.value("folders", nlohmann::json::array())) {
      if (sub.value("search_folder", false)) continue;  // search folders list other folders' messages
      const pst::Nid child = FolderFor(sub, nid);
      std::vector<PropertyInput> props = Props(sub.value("properties", nlohmann::json::array()), IsComputedFolderProperty);
      Check(_w.SetFolderProperties(child, props));
      MakeChildren(sub, child, depth + 1);
    }
  }

  void Counted() {
    if (_commit_every != 0 && ++_pending >= _commit_every) {
      Check(_w.Commit());
      _pending = 0;
    }
  }

  struct Target {
    pst::Nid folder;
    bool associated;
  };

  pst::PstWriter& _w;
  std::filesystem::path _path;
  std::size_t _commit_every;
  std::size_t _pending = 0;
  pst::Nid _source_top = 0;
  pst::Nid _source_deleted = 0;
  pst::Nid _source_finder = 0;
  std::set<pst::Nid> _made;
  std::map<std::size_t, Target> _arrays;  // message array number -> where its messages go
};

// One reading of the whole document into a handler; false for text that is not JSON.
using ReadDocument = std::function<bool(nlohmann::json::json_sax_t&)>;

void Make(const ReadDocument& read, const std::filesystem::path& from, const std::filesystem::path& path,
          const PstMakeOptions& make) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) Refuse(path, "exists already; pst make does not overwrite files");
  DumpDocumentReader outline = DumpDocumentReader::Outline();
  if (!read(outline)) Refuse(from, "is not valid JSON: " + outline.error());
  nlohmann::json doc = outline.TakeOutline();
  if (!doc.is_object() || !doc.contains("store") || !doc["store"].is_object()) {
    Refuse(from, "holds no \"store\": not a pst dump document");
  }
  try {
    pst::NewStoreOptions options;
    options.display_name = doc["store"].value("display_name", "Personal Folders");
    if (doc["store"].contains("record_key")) {
      auto key = FromHex(doc["store"]["record_key"].get<std::string>());
      if (key.ok() && key->size() == 16) {
        pst::RecordKey rk{};
        std::copy(key->begin(), key->end(), rk.begin());
        options.record_key = rk;
      }
    }
    const std::filesystem::path partial = path.string() + ".partial";
    std::filesystem::remove(partial, ec);
    auto writer = pst::PstWriter::Create(partial, make.ansi ? pst::Format::kAnsi : pst::Format::kUnicode, options);
    if (!writer.ok()) Refuse(path, writer.status().message());
    // A link, not a rename: it fails instead of replacing a file made meanwhile.
    std::filesystem::create_hard_link(partial, path, ec);
    if (ec && !std::filesystem::exists(path)) {
      ec.clear();
      std::filesystem::rename(partial, path, ec);  // a file system without hard links
    }
    if (ec) Refuse(path, "cannot be created: " + ec.message());
    std::filesystem::remove(partial, ec);
    Maker maker(**writer, path, make.commit_every);
    maker.Run(doc);
    doc = nullptr;
    DumpDocumentReader messages = DumpDocumentReader::Messages(
        [&maker](std::size_t array) { return maker.Wants(array); },
        [&maker](std::size_t array, nlohmann::json m) { maker.Message(array, std::move(m)); });
    if (!read(messages)) Refuse(from, "is not valid JSON: " + messages.error());
    maker.Finish();
  } catch (const nlohmann::json::exception& e) {
    Refuse(from, std::string("does not have the shape of a pst dump: ") + e.what());
  }
}

}  // namespace

void MakePstFromJson(std::string_view json, const std::filesystem::path& from, const std::filesystem::path& path,
                     const PstMakeOptions& make) {
  Make([json](nlohmann::json::json_sax_t& handler) { return nlohmann::json::sax_parse(json.begin(), json.end(), &handler); },
       from, path, make);
}

void MakePstFromJson(std::istream& json, const std::filesystem::path& from, const std::filesystem::path& path,
                     const PstMakeOptions& make) {
  Make(
      [&json, &from](nlohmann::json::json_sax_t& handler) {
        json.clear();
        if (!json.seekg(0)) Refuse(from, "cannot be read from its start again");
        try {
          return nlohmann::json::sax_parse(json, &handler);
        } catch (const std::ios_base::failure& e) {  // a read error of the file system
          Refuse(from, std::string("cannot be read: ") + e.what());
        }
      },
      from, path, make);
}

}  // namespace quarvel::cli
