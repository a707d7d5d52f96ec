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
// Folder tables (hierarchy, contents, associated contents) are changed in memory and written
// once, at Commit, when a reader reaches their node through database(), by FlushTables, or
// before the writer drops them from memory (it keeps at most a few unchanged tables, and drops
// changed ones only when no savepoint is held). A small table is held whole (its rows) and
// encoded whole when written. A table whose row matrix fills blocks of its own is edited in
// place (pst/ltp/table_editor.h): the writer holds only the heap pages and row-matrix blocks
// the changes since the last write touched (written early once they are more than
// kEditorBlocks), and writes only those, so adding a message costs
// the same, in time and memory, in a folder of any size. A change the editor does not make in
// place (a new row id below the table's last one, a value too large for a heap item, a value
// in a subnode replaced) holds the table whole until the next Commit. A folder's own properties (its counts above all) are kept
// and written like the tables.
//
// Atomic changes and grouped commits: each change method below is atomic. When it fails, what
// it did so far is undone and the earlier changes of the transaction stay, to be committed
// with the next ones (on a node writer without savepoints, a failed change leaves the
// transaction to Rollback, as before). Savepoint / RollbackToSavepoint / ReleaseSavepoint work
// as the node writer's (pst/ndb/node_writer.h) and also undo the tables kept in memory, so a
// caller can group many changes in one durable Commit and undo one group member without
// losing the others.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pst/ltp/property_context_writer.h"
#include "pst/ltp/table_editor.h"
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
  // A new file at `path` (kInvalidArgument when it exists), committed once before returning. It
  // is made under a temporary name in the same directory and renamed to `path` when complete,
  // so `path` never holds a half-made file (a killed process leaves the hidden temporary one).
  static Result<std::unique_ptr<PstWriter>> Create(const std::filesystem::path& path, Format format,
                                                   const NewStoreOptions& options = {});
  // An existing file, locked for writing.
  static Result<std::unique_ptr<PstWriter>> OpenForWriting(const std::filesystem::path& path);
  // The same over a node writer given by the caller (Create expects an empty database).
  static Result<std::unique_ptr<PstWriter>> CreateOn(std::unique_ptr<NodeWriter> db, const NewStoreOptions& options = {});
  static Result<std::unique_ptr<PstWriter>> OpenOn(std::unique_ptr<NodeWriter> db);

  PstWriter(const PstWriter&) = delete;
  PstWriter& operator=(const PstWriter&) = delete;

  ~PstWriter();

  // The node database as this writer sees it. Reads see every change so far, committed or
  // not (a changed folder table is written to its node before a read reaches the node).
  // Changes made through it join the current transaction; its Commit, Rollback and savepoint
  // calls are this writer's. Folder tables and folder nodes are this writer's: do not write
  // their nodes through it (a folder's node written through it is first brought up to date,
  // and the writer then reads it again).
  NodeWriter& database();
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
  // Whether `folder` holds `value` (as stored) under `tag`, byte for byte: setting it again
  // would change nothing. Reads a value left in the file piece by piece.
  Result<bool> FolderHoldsValue(Nid folder, PropTag tag, std::span<const std::uint8_t> value);
  // `set` is taken by value: a large value moved in is not copied again.
  Status SetFolderProperties(Nid folder, std::vector<PropertyInput> set,
                             const std::vector<std::uint16_t>& remove = {});

  // A new message in `folder` (an associated one, listed in the associated contents table, when
  // `associated`), with its recipients, attachments and embedded messages.
  Result<Nid> CreateMessage(Nid folder, const MessageInput& message, bool associated = false);
  // A copy of a message read as stored from another file (NodeDatabase::ReadStoredTree of a
  // message node, pst/ndb/stored_node.h) as a new message in `folder`: its node put as stored
  // (new bids; data blocks as they are), its row in the contents table and the folder's counts
  // (unread from PR_MESSAGE_FLAGS) as CreateMessage keeps them. Nothing of the message is
  // computed again: its sizes, flags and times stay as stored. The row's values are `row`
  // when given (the message's properties as stored), else read from the message's property
  // context (values in subnodes only for the contents table's columns). Atomic; kUnsupported
  // when the node writer cannot put the tree (other format, encodings it cannot convert).
  // Defined in pst/messaging/stored_message_writer.cpp.
  Result<Nid> AddStoredMessage(Nid folder, const StoredTree& message,
                               const std::vector<PropertyInput>* row = nullptr);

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
  // The same for many names at once, in order (one change of the map for all of them).
  Result<std::vector<std::uint16_t>> NamedPropertyIds(const std::vector<NamedProperty>& names);

  // Writes the changed tables, then commits (see NodeWriter::Commit); releases every savepoint.
  Status Commit();
  // The same, returning before the changes are durable (NodeWriter::CommitInBackground).
  Status CommitInBackground();
  // Waits until every commit so far is durable (NodeWriter::WaitForCommit).
  Status WaitForCommit() { return _db->WaitForCommit(); }
  // Drops every change since the last Commit, the tables in memory with them.
  Status Rollback();

  // See NodeWriter: a mark inside the transaction; undoing to it also undoes the row changes
  // of the tables in memory. kUnsupported when the node writer keeps no savepoints.
  Result<SavepointId> Savepoint();
  Status RollbackToSavepoint(SavepointId id);
  Status ReleaseSavepoint(SavepointId id);

  // Writes every changed table and changed folder properties to their nodes without committing.
  Status FlushTables();

 private:
  class Front;
  explicit PstWriter(std::unique_ptr<NodeWriter> db);
  Status InitNewStore(const NewStoreOptions& options);
  Status LoadStore();
  Status PrepareCommit();  // what a commit writes before the node database commits

  Result<std::vector<PropertyInput>> Stored(const std::vector<PropertyInput>& given) const;
  // The same, moving the values that need no conversion.
  Result<std::vector<PropertyInput>> Stored(std::vector<PropertyInput>&& given) const;
  Result<Nid> WriteNewFolder(Nid parent, Nid nid, std::vector<PropertyInput> props);
  Status UpdateRow(Nid table, const std::vector<PropertyInput>& props, Nid row_id);
  // Runs a change atomically: under a savepoint it rolls back to when the change fails.
  template <typename T>
  T Atomically(const std::function<T()>& change);
  // Folder tables being written, kept between changes so that a row change does not read the
  // whole table again (see above).
  struct HeldTable;
  Result<HeldTable*> CachedTable(Nid table);
  // Writes one changed table (nothing when it is unchanged or not held).
  Status FlushTable(Nid table);
  // Drops the tables in memory when there are more than kCachedTables and no savepoint is
  // held, writing the changed ones first.
  Status TrimTables();
  Status RefreshFolder(Nid folder, int add_count, int add_unread, std::optional<bool> subfolders);
  // Writes a message (its attachments first) at (nid, path); returns its stored properties.
  Result<std::vector<PropertyInput>> WriteMessage(Nid nid, const std::vector<Nid>& path, const MessageInput& message,
                                                  Nid parent);
  // Writes an attachment object and adds its row to its message's attachment table.
  Result<std::uint32_t> WriteAttachment(Nid nid, const std::vector<Nid>& message_path, Nid attachment,
                                        const AttachmentInput& input);
  // Writes an attachment object (a new node); returns its row (cells of `columns`) and size.
  struct WrittenAttachment {
    TableRowInput row;
    std::uint32_t size = 0;
  };
  Result<WrittenAttachment> WriteAttachmentObject(Nid nid, const std::vector<Nid>& message_path, Nid attachment,
                                                  const AttachmentInput& input, const std::vector<PropTag>& columns);
  // What a message's recipient and attachment tables add to its size and flags.
  struct MessageChildren {
    std::uint64_t size = 0;
    bool has_attachments = false;
  };
  Result<MessageChildren> ReadChildren(Nid nid, const std::vector<Nid>& path);
  // Recomputes size, flags and time of the message at (nid, path) from `props` and its tables
  // (`known` for a new message: then its tables are not read back and its node is taken as
  // new), and writes its property context.
  Result<std::vector<PropertyInput>> SaveMessageProperties(Nid nid, const std::vector<Nid>& path,
                                                           std::vector<PropertyInput> props, bool touch, Nid parent,
                                                           std::optional<MessageChildren> known = std::nullopt);
  // The stored properties and parent of a folder, held in memory like the folder tables: a
  // change of its counts or properties changes them here and marks them changed; they are
  // written to the folder's node when the tables are.
  // Large binary values that the folder's node holds as they are (a target folder's key list
  // grows by 32 bytes per message it ever received) are not held: `in_file` lists their tags,
  // and they are read from the node when it is written again or compared with a value set.
  // A large value set is held until the node is written and no savepoint is held.
  struct FolderState {
    std::vector<PropertyInput> props;
    std::vector<PropTag> in_file;
    Nid parent = 0;
    bool dirty = false;
  };
  // Binary values of at least this size kept in a subnode are left in the file.
  static constexpr std::size_t kLeftInFileBytes = 16 * 1024;
  // Moves the large values of a folder written to its node out of memory (into in_file).
  // REQUIRES: the folder is not dirty and no savepoint is held.
  static void LeaveLargeValuesInFile(FolderState& held);
  // Whether the folder's node holds `value` under `tag` (among held.in_file) byte for byte.
  Result<bool> NodeHolds(Nid folder, PropTag tag, std::span<const std::uint8_t> value);
  // Whether setting `set` and removing `remove` would leave the held folder as it is.
  Result<bool> FolderHolds(Nid folder, const FolderState& held, const std::vector<PropertyInput>& set,
                           const std::vector<std::uint16_t>& remove);
  Result<FolderState*> HeldFolder(Nid folder);
  // Replaces the held properties of `folder` (logged for undo), marks them changed and updates
  // the folder's row in its parent's hierarchy table.
  Status ChangeFolder(Nid folder, FolderState& held, std::vector<PropertyInput> props);
  Status FlushFolder(Nid folder);
  // Writes a changed folder and drops it from memory (its node is about to change otherwise).
  Status ForgetFolder(Nid folder);
  static constexpr std::size_t kCachedFolders = 64;
  Result<Nid> FolderOf(Nid message);

  std::unique_ptr<NodeWriter> _db;
  RecordKey _record_key{};
  Nid _top = 0;
  Nid _deleted = 0;
  Nid _search_root = 0;
  std::unique_ptr<Front> _front;
  static constexpr std::size_t kCachedTables = 16;
  // What the node holds of a table's row matrix as this writer last wrote it: the subnode it
  // is in (0: none, or not known) and how many leading rows are unchanged since, so that the
  // blocks holding only those rows are kept, not handed to the node writer again.
  struct MatrixState {
    Nid nid = 0;
    std::uint16_t row_size = 0;
    std::size_t clean_rows = 0;
  };
  struct HeldTable {
    std::vector<PropTag> columns;
    std::vector<PackedRow> rows;  // as stored, packed (a row costs about its stored size)
    bool dirty = false;  // rows changed since the table was last written
    std::unordered_map<std::uint32_t, std::size_t> rows_by_id;  // the last row of each id
    MatrixState matrix;
    // A table edited in place: no rows are held, the editor holds what changed.
    std::optional<TableEditor> editor;
    bool whole_only = false;  // large, and not one the editor takes: held whole until Rollback
  };
  // Changed blocks an editor holds above which its changes are written before the Commit.
  static constexpr std::size_t kEditorBlocks = 64;
  // Rows held whole above which a table is edited in place after the next Commit.
  static constexpr std::size_t kHeldRows = 64;
  // Puts a row through the table's editor (true); when the editor cannot, holds the table
  // whole instead (false: the caller changes the rows held).
  Result<bool> EditRow(Nid table, HeldTable& held, const PackedRow& row);
  std::map<Nid, HeldTable> _tables;
  // What changed the tables in memory since the oldest savepoint, to undo it: a table read
  // into memory (undone by dropping it: the node writer's undo restores its node), a row
  // replaced (with its previous content), a row appended, or the table written to its node
  // (which the node writer's undo reverts, so the table becomes changed again); for a table
  // edited in place, the editor as it was before a change or a write, or before the table was
  // held whole instead. No table is dropped from memory while a savepoint is held.
  // The same for the folder properties held in memory: read into memory, changed (with the
  // previous properties and whether they were changed), or written to the folder's node.
  struct TableUndo {
    enum class Kind {
      kLoaded,
      kReplaced,
      kAppended,
      kWritten,
      kEdited,
      kHeldWhole,
      kFolderLoaded,
      kFolderChanged,
      kFolderWritten
    };
    Kind kind;
    Nid table;  // or the folder
    std::size_t index = 0;
    PackedRow previous{};  // a replaced row
    std::vector<PropertyInput> folder_props{};  // a folder's previous properties
    std::vector<PropTag> folder_in_file{};       // and the tags of its values left in the file
    bool was_dirty = false;
    std::optional<TableEditor> editor{};  // the editor before (kEdited, kHeldWhole)
  };
  std::vector<TableUndo> _table_undo;
  struct Mark {
    SavepointId id;
    std::size_t undo_size;
  };
  std::vector<Mark> _marks;  // the savepoints held, oldest first
  // Folders whose properties this writer changed or read (so that counting a new message reads
  // and writes nothing but memory). Dropped on Rollback; undone with the tables.
  std::map<Nid, FolderState> _folders;
};

}  // namespace pst
