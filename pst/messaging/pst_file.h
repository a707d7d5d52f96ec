// A PST file opened for reading its messaging objects: the store, the name-to-id map, and
// folders and messages by node id or entry identifier. Opening reads the header, the store and
// the name-to-id map; everything else is read when asked for.
//
// Objects handed out keep the nodes they read from alive by themselves; the PstFile may be
// destroyed before them (the nodes share the open file).
#pragma once

#include <filesystem>
#include <memory>

#include "pst/messaging/entry_id.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/store.h"
#include "pst/ndb/node_database.h"

namespace pst {

class PstFile {
 public:
  // kNotPst, kCorrupt, kIoError, kUnsupported with a message naming the file and the fault.
  static Result<std::unique_ptr<PstFile>> Open(const std::filesystem::path& path);
  static Result<std::unique_ptr<PstFile>> Open(std::unique_ptr<NodeDatabase> db);

  PstFile(const PstFile&) = delete;
  PstFile& operator=(const PstFile&) = delete;

  NodeDatabase& database() { return *_db; }
  Format format() const { return _db->format(); }
  MessageStore& store() { return _store; }
  const NameIdMap& names() const { return _names; }

  // The root folder (node 0x122), parent of the top folder and the search root.
  Result<Folder> RootFolder() { return OpenFolder(kNidRootFolder); }
  // The top of the personal folders (PR_IPM_SUBTREE_ENTRYID); kNotFound when the store names none.
  Result<Folder> TopFolder();

  Result<Folder> OpenFolder(Nid nid) { return Folder::Open(*_db, nid); }
  Result<Message> OpenMessage(Nid nid) { return Message::Open(*_db, nid); }

  // The node id of the folder that holds folder or message `nid` (the root folder is its own
  // parent); kNotFound when the file has no such node.
  Result<Nid> ParentOf(Nid nid);

  // The 24-byte entry identifier of folder or message `nid` of this store.
  EntryId EntryIdOf(Nid nid) const;
  // Checks that `id` names an object of this store (flags 0, this record key) and returns its
  // node id; kNotFound when it names another store, kInvalidArgument when malformed.
  Result<Nid> Resolve(const Bytes& entry_id) const;
  Result<Folder> OpenFolder(const Bytes& entry_id);
  Result<Message> OpenMessage(const Bytes& entry_id);

 private:
  PstFile(std::unique_ptr<NodeDatabase> db, MessageStore store, NameIdMap names)
      : _db(std::move(db)), _store(std::move(store)), _names(std::move(names)) {}

  std::unique_ptr<NodeDatabase> _db;
  MessageStore _store;
  NameIdMap _names;
};

}  // namespace pst
