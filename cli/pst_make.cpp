// Making a PST file from a pst dump document: the folders, messages, recipients, attachments
// and named properties of the JSON in the shape `quarvel pst dump --json` writes
// (docs/pst-json.md). Values the format computes (sizes, counts, flags bits, table row ids) are
// the new file's own; named properties get this file's ids; special folders (top, deleted
// items, search root) map to the new file's.
#include "cli/pst_make.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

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
    Check(_w.Commit());
  }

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
    } else {
      n.lid = named.value("lid", 0u);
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

  void MakeChildren(const nlohmann::json& folder, pst::Nid nid, int depth) {
    if (depth > kMaxDepth) Refuse(_path, "folders nest too deep");
    for (const auto& m : folder.value("messages", nlohmann::json::array())) {
      Check(_w.CreateMessage(nid, MessageFrom(m, 0)).status());
      Counted();
    }
    for (const auto& m : folder.value("associated_messages", nlohmann::json::array())) {
      Check(_w.CreateMessage(nid, MessageFrom(m, 0), true).status());
      Counted();
    }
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

  pst::PstWriter& _w;
  std::filesystem::path _path;
  std::size_t _commit_every;
  std::size_t _pending = 0;
  pst::Nid _source_top = 0;
  pst::Nid _source_deleted = 0;
  pst::Nid _source_finder = 0;
  std::set<pst::Nid> _made;
};

}  // namespace

void MakePstFromJson(std::string_view json, const std::filesystem::path& from, const std::filesystem::path& path,
                     const PstMakeOptions& make) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) Refuse(path, "exists already; pst make does not overwrite files");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {
    Refuse(from, std::string("is not valid JSON: ") + e.what());
  }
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
    Maker(**writer, path, make.commit_every).Run(doc);
  } catch (const nlohmann::json::exception& e) {
    Refuse(from, std::string("does not have the shape of a pst dump: ") + e.what());
  }
}

}  // namespace quarvel::cli
