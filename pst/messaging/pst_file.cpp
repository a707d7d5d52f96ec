/*
 * Opens the store and the name map over one node database, then opens folders and messages by node
 * id or by entry identifier. Resolve decodes an identifier and checks it against this store's
 * record key, and its node id alone goes on to the opening by node id.
 */
#include "pst/messaging/pst_file.h"

#include "pst/ltp/ltp_errors.h"

namespace pst {

Result<std::unique_ptr<PstFile>> PstFile::Open(const std::filesystem::path& path) {
  PST_ASSIGN_OR_RETURN(std::unique_ptr<NodeDatabase> db, NodeDatabase::Open(path));
  return Open(std::move(db));
}

Result<std::unique_ptr<PstFile>> PstFile::Open(std::unique_ptr<NodeDatabase> db) {
  if (!db) return Status(Code::kInvalidArgument, "no node database");
  // Both reads use `*db` before the constructor call below takes the database over. If either
  // fails, no PstFile is made.
  PST_ASSIGN_OR_RETURN(MessageStore store, MessageStore::Open(*db));
  PST_ASSIGN_OR_RETURN(NameIdMap names, NameIdMap::Load(*db));
  return std::unique_ptr<PstFile>(new PstFile(std::move(db), std::move(store), std::move(names)));
}

Result<Folder> PstFile::TopFolder() {
  if (!_store.ipm_subtree()) return NotFound("the store names no top folder (PR_IPM_SUBTREE_ENTRYID)");
  return OpenFolder(_store.ipm_subtree()->nid);
}

Result<Nid> PstFile::ParentOf(Nid nid) {
  PST_ASSIGN_OR_RETURN(const NodeEntry entry, _db->FindNode(nid));
  return entry.parent_nid;
}

EntryId PstFile::EntryIdOf(Nid nid) const {
  EntryId id;
  id.record_key = _store.record_key();
  id.nid = nid;
  return id;
}

Result<Nid> PstFile::Resolve(const Bytes& entry_id) const {
  PST_ASSIGN_OR_RETURN(const EntryId id, EntryId::DecodeFrom(entry_id));
  if (id.flags != 0) return Status(Code::kInvalidArgument, "entry identifier has flags " + HexNumber(id.flags));
  // Node ids are numbered within a file, so the same id can exist in another store. The record key
  // tells the two apart.
  if (id.record_key != _store.record_key()) {
    return NotFound("entry identifier " + ToHex(entry_id) + " names an object of another store");
  }
  return id.nid;
}

Result<Folder> PstFile::OpenFolder(const Bytes& entry_id) {
  PST_ASSIGN_OR_RETURN(const Nid nid, Resolve(entry_id));
  return OpenFolder(nid);
}

Result<Message> PstFile::OpenMessage(const Bytes& entry_id) {
  PST_ASSIGN_OR_RETURN(const Nid nid, Resolve(entry_id));
  return OpenMessage(nid);
}

}  // namespace pst
