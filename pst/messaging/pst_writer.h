// Writing a PST file's messaging objects: a new store with every node a mail client needs to
// open it, folders, messages with recipients, attachments and embedded messages, named
// properties, and the tables that list them kept in step. Changes go to a node writer
// (pst/ndb/node_writer.h) and become part of the file at Commit; Rollback drops them.
//
// Property values are given as PropertyInput (pst/messaging/stored_value.h): text as UTF-8,
// stored as UTF-16LE in Unicode files and as windows-1252 PT_STRING8 in 8-bit files; every other
// value in its stored form. Ids are node ids of this file (folders, messages; attachments are
// subnode ids of their message).
//
// Computed on every save of a message: PR_MESSAGE_SIZE, the MSGFLAG_HASATTACH bit of
// PR_MESSAGE_FLAGS, PR_LAST_MODIFICATION_TIME (unless the change sets it), PR_ATTACH_SIZE of each
// attachment. Of a folder: PR_CONTENT_COUNT, PR_CONTENT_UNREAD, PR_SUBFOLDERS, and its row in its
// parent's hierarchy table. A message's row in its folder's contents table follows its
// properties.
//
// Tables are encoded whole when a row changes (their rows are kept in memory while the writer
// changes them): cost grows with the table's rows.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pst/ltp/property_context_writer.h"
#include "pst/messaging/heap_node_io.h"
#include "pst/messaging/entry_id.h"
#include "pst/messaging/name_id_map.h"
#include "pst/ndb/node_writer.h"

namespace pst {

struct MessageInput;

struct AttachmentInput {
  // PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME, PR_ATTACH_DATA_BIN (by value) and the rest.
  std::vector<PropertyInput> properties;
  // An embedded message (PR_ATTACH_METHOD becomes ATTACH_EMBEDDED_MSG); null for data by value.
  std::shared_ptr<MessageInput> embedded;
};

struct MessageInput {
  std::vector<PropertyInput> properties;
  std::vector<std::vector<PropertyInput>> recipients;  // each recipient's properties
  std::vector<AttachmentInput> attachments;
};

struct NewStoreOptions {
  std::string display_name = "Personal Folders";
  std::optional<RecordKey> record_key;  // a random one when absent
  std::string top_folder_name = "Top of Personal Folders";
};

class PstWriter {
 public:
  // A new file at `path` (kInvalidArgument when it exists), committed once before returning.
  static Result<std::unique_ptr<PstWriter>> Create(const std::filesystem::path& path, Format format,
                                                   const NewStoreOptions& options = {});
  // An existing file, locked for writing.
  static Result<std::unique_ptr<PstWriter>> OpenForWriting(const std::filesystem::path& path);
  // The same over a node writer given by the caller (Create expects an empty database).
  static Result<std::unique_ptr<PstWriter>> CreateOn(std::unique_ptr<NodeWriter> db, const NewStoreOptions& options = {});
  static Result<std::unique_ptr<PstWriter>> OpenOn(std::unique_ptr<NodeWriter> db);

  PstWriter(const PstWriter&) = delete;
  PstWriter& operator=(const PstWriter&) = delete;

  NodeWriter& database() { return *_db; }
  Format format() const { return _db->format(); }
  const RecordKey& record_key() const { return _record_key; }
  Nid top_folder() const { return _top; }          // PR_IPM_SUBTREE_ENTRYID
  Nid deleted_items() const { return _deleted; }   // PR_IPM_WASTEBASKET_ENTRYID
  Nid search_root() const { return _search_root; } // PR_FINDER_ENTRYID
  EntryId EntryIdOf(Nid nid) const { return EntryId{0, _record_key, nid}; }

  // Sets and removes properties of the message store object.
  Status SetStoreProperties(const std::vector<PropertyInput>& set, const std::vector<std::uint16_t>& remove = {});

  // A new folder under `parent` with an empty hierarchy, contents and associated contents
  // table; listed in the parent's hierarchy table.
  Result<Nid> CreateFolder(Nid parent, const std::string& name, const std::string& container_class = "");
  // Sets and removes properties of a folder (its hierarchy row follows). The counts and the
  // subfolders flag are the writer's: setting them is refused with kInvalidArgument.
  Status SetFolderProperties(Nid folder, const std::vector<PropertyInput>& set,
                             const std::vector<std::uint16_t>& remove = {});

  // A new message in `folder` (an associated one, listed in the associated contents table, when
  // `associated`), with its recipients, attachments and embedded messages.
  Result<Nid> CreateMessage(Nid folder, const MessageInput& message, bool associated = false);
  // Sets and removes properties of a message of a folder.
  Status SetMessageProperties(Nid message, const std::vector<PropertyInput>& set,
                              const std::vector<std::uint16_t>& remove = {});
  // Adds a recipient row; returns its row id.
  Result<std::uint32_t> AddRecipient(Nid message, const std::vector<PropertyInput>& recipient);
  // Adds an attachment; returns its subnode id.
  Result<Nid> AddAttachment(Nid message, const AttachmentInput& attachment);
  // Removes an attachment with its data (and embedded message).
  Status DeleteAttachment(Nid message, Nid attachment);

  // The property id of a named property in this file's name-to-id map, registering it first
  // when the map does not hold it. kNoSpace when the map is full (ids run to 0xFFFE).
  Result<std::uint16_t> NamedPropertyId(const NamedProperty& named);

  Status Commit() { return _db->Commit(); }
  Status Rollback();

 private:
  explicit PstWriter(std::unique_ptr<NodeWriter> db) : _db(std::move(db)) {}
  Status InitNewStore(const NewStoreOptions& options);
  Status LoadStore();

  Result<std::vector<PropertyInput>> Stored(const std::vector<PropertyInput>& given) const;
  Result<Nid> WriteNewFolder(Nid parent, Nid nid, std::vector<PropertyInput> props);
  Status UpdateRow(Nid table, const std::vector<PropertyInput>& props, Nid row_id);
  // Folder tables being written, kept between changes so that a row change does not read the
  // whole table again (dropped on Rollback and on a failed write).
  Result<StoredTable*> CachedTable(Nid table);
  Status PutCachedTable(Nid table);
  Status RefreshFolder(Nid folder, int add_count, int add_unread, std::optional<bool> subfolders);
  // Writes a message (its attachments first) at (nid, path); returns its stored properties.
  Result<std::vector<PropertyInput>> WriteMessage(Nid nid, const std::vector<Nid>& path, const MessageInput& message,
                                                  Nid parent);
  Result<std::uint32_t> WriteAttachment(Nid nid, const std::vector<Nid>& message_path, Nid attachment,
                                        const AttachmentInput& input);
  // Recomputes size, flags and time of the message at (nid, path) from `props` and its tables,
  // and writes its property context.
  Result<std::vector<PropertyInput>> SaveMessageProperties(Nid nid, const std::vector<Nid>& path,
                                                           std::vector<PropertyInput> props, bool touch, Nid parent);
  Result<Nid> FolderOf(Nid message);

  std::unique_ptr<NodeWriter> _db;
  RecordKey _record_key{};
  Nid _top = 0;
  Nid _deleted = 0;
  Nid _search_root = 0;
  static constexpr std::size_t kCachedTables = 16;
  std::map<Nid, StoredTable> _tables;
};

}  // namespace pst
