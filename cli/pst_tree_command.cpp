// quarvel pst tree FILE [--json]: the folder tree from the root folder down, with each folder's
// display name, message count (rows of its contents table) and container class.
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/pst_commands.h"
#include "cli/pst_json.h"

namespace quarvel::cli {
namespace {

// The root is depth 0, so a folder at depth 256 is still read and one at 257 ends the run.
// PrintText and TotalMessages recurse over the finished tree, so this bounds their stack use too.
constexpr int kMaxDepth = 256;

// Serves one walk: _seen is not cleared between calls, so a second Folder call for the same folder
// fails. The file is held by reference and must outlive the printer.
class TreePrinter {
 public:
  TreePrinter(pst::PstFile& file, std::filesystem::path path) : _file(file), _path(std::move(path)) {}

  nlohmann::ordered_json Folder(pst::Nid nid, int depth) {
    if (depth > kMaxDepth || !_seen.insert(nid).second) {
      Fail(_path, "the folder tree reaches folder " + TagText(nid) + " twice");
    }
    auto folder = _file.OpenFolder(nid);
    if (!folder.ok()) Fail(_path, folder.status().message());
    auto messages = folder->MessageIds();
    auto associated = folder->AssociatedMessageIds();
    auto subfolders = folder->SubfolderIds();
    // All three results are checked here, before the sizes and the list below dereference them.
    for (const pst::Status& s : {messages.status(), associated.status(), subfolders.status()}) {
      if (!s.ok()) Fail(_path, s.message());
    }
    nlohmann::ordered_json j = {{"display_name", folder->display_name()},
                        {"nid", TagText(nid)},
                        {"messages", messages->size()},
                        {"associated_messages", associated->size()}};
    const auto container_class = folder->container_class();
    j["container_class"] = container_class ? nlohmann::ordered_json(*container_class) : nlohmann::ordered_json(nullptr);
    // Set even for a folder without subfolders: PrintText and TotalMessages index "folders" on a
    // const object, where nlohmann::json requires the key to exist.
    j["folders"] = nlohmann::ordered_json::array();
    for (const pst::Nid sub : *subfolders) {
      // Without this skip the root's own entry would be found in _seen and fail the walk.
      if (sub == nid) continue;  // the root folder lists itself
      j["folders"].push_back(Folder(sub, depth + 1));
    }
    return j;
  }

 private:
  pst::PstFile& _file;
  std::filesystem::path _path;
  std::set<pst::Nid> _seen;
};

// Two spaces a level; a folder at depth 1 may read "  Inbox (1 message, 2 associated) [IPF.Note]".
void PrintText(const nlohmann::ordered_json& folder, int depth) {
  std::string line(static_cast<std::size_t>(depth) * 2, ' ');
  const std::string name = folder["display_name"].get<std::string>();
  line += name.empty() ? "(root)" : name;
  const std::size_t count = folder["messages"].get<std::size_t>();
  line += " (" + std::to_string(count) + (count == 1 ? " message" : " messages");
  if (const std::size_t assoc = folder["associated_messages"].get<std::size_t>(); assoc > 0) {
    line += ", " + std::to_string(assoc) + " associated";
  }
  line += ")";
  if (folder["container_class"].is_string()) line += " [" + folder["container_class"].get<std::string>() + "]";
  std::cout << line << '\n';
  for (const auto& sub : folder["folders"]) PrintText(sub, depth + 1);
}

// Associated messages are left out of the sum.
std::size_t TotalMessages(const nlohmann::ordered_json& folder) {
  std::size_t n = folder["messages"].get<std::size_t>();
  for (const auto& sub : folder["folders"]) n += TotalMessages(sub);
  return n;
}

}  // namespace

void AddPstTreeCommand(CLI::App& pst) {
  // Shared pointers, because CLI11 fills these values and runs the callback while parsing, after
  // this function has returned.
  auto file = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  CLI::App* tree = pst.add_subcommand("tree", "Print the folder tree of a PST file with message counts");
  tree->add_option("FILE", *file, "PST file")->required();
  tree->add_flag("--json", *json, "Write the tree as JSON");
  tree->callback([file, json] {
    auto pst_file = OpenPstOrFail(*file);
    TreePrinter printer(*pst_file, *file);
    // The whole tree is read before anything is printed, so a folder that cannot be opened leaves
    // no partial tree on standard output.
    const nlohmann::ordered_json root = printer.Folder(pst::kNidRootFolder, 0);
    if (*json) {
      nlohmann::ordered_json doc = {{"display_name", pst_file->store().display_name()},
                            {"messages", TotalMessages(root)},
                            {"root", root}};
      // Names may hold invalid UTF-8: dump would throw on it by default, and replace writes U+FFFD
      // instead.
      std::cout << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    } else {
      PrintText(root, 0);
      std::cout << TotalMessages(root) << " messages\n";
    }
  });
}

}  // namespace quarvel::cli
