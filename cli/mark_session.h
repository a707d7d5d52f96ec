// What the mark commands work on: a PST file put into a MAPI profile of the command's own, its
// folder tree below the store's top folder as a mail client shows it, and the marking library
// (TAVMAPI) logged on to that profile as the add-in would be.
//
// The marking library joins the default profile's session, so while a MarkSession lives its
// profile is the default profile; the previous default comes back, and the profile is deleted,
// when it ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/tavmapi_library.h"

namespace quarvel::cli {

// One folder of the tree: its path below the top folder ("Inbox/Projects"; empty for the top
// folder itself) and its entry identifier as upper-case hexadecimal text.
struct MarkFolder {
  std::string name;
  std::string path;
  std::string entryId;
  int depth = 0;
};

class MarkSession {
 public:
  // REQUIRES: `file` is an existing PST file. On failure prints the one-line error of `command`
  // naming the file and throws (FailCommand).
  MarkSession(std::string command, const std::filesystem::path& file);
  ~MarkSession();
  MarkSession(const MarkSession&) = delete;
  MarkSession& operator=(const MarkSession&) = delete;

  // The marking library's exports, loaded for this session.
  const TavmapiExports& Tavmapi() const { return _tavmapi.Exports(); }
  const std::string& StoreId() const { return _storeId; }
  const std::string& TopFolderId() const { return _topFolderId; }
  // The top folder first, then every folder below it, depth first in the hierarchy's order.
  const std::vector<MarkFolder>& Folders() const { return _folders; }
  // The folder at `path` ("Inbox/Projects", "/" separated, case-sensitive; "" or "/" is the top
  // folder); prints the one-line error naming the folder and the file when there is none.
  const MarkFolder& FolderAt(const std::string& path) const;
  // Fails the command with `message` about folder `path` of the file.
  [[noreturn]] void FailFolder(const std::string& path, const std::string& message) const;

 private:
  void ReadFolderTree();
  void Close();

  std::string _command;
  // Loaded first and let go last: Close calls into it.
  TavmapiLibrary _tavmapi;
  std::string _hostFile;
  std::string _windowsFile;
  std::string _profile;
  std::string _previousDefault;
  std::string _storeId;
  std::string _topFolderId;
  std::vector<MarkFolder> _folders;
};

}  // namespace quarvel::cli
