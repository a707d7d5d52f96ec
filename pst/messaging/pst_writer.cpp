/*
 * Creates PST files and changes their store, folders, messages, recipients, attachments and named
 * properties. Changes such as CreateMessage run inside Atomically, which takes a savepoint and
 * undoes the whole change on failure. Folder properties and folder tables are held in `_folders`
 * and `_tables` and written late, when a commit, a reader or a size limit calls for it. While
 * `_marks` holds savepoints, changes to these caches are logged in `_table_undo`, so that a
 * rollback takes memory back along with the nodes. Outside code reaches the nodes through Front,
 * which flushes what is about to be read.
 */
#include "pst/messaging/pst_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "pst/ltp/heap_writer.h"
#include "pst/ltp/le.h"
#include "pst/ltp/table_context_writer.h"
#include "pst/ltp/text.h"
#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/write_le.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/heap_node_io.h"
#include "pst/messaging/message.h"
#include "pst/messaging/name_id_map_writer.h"
#include "pst/messaging/property_ids.h"
#include "pst/messaging/recipient.h"
#include "pst/messaging/store.h"
#include "pst/messaging/stored_value.h"
#include "pst/messaging/table_templates.h"

namespace pst {
namespace {

using namespace pst::prop_type;

// Further tags the writer uses beside those of property_ids.h. Properties given under them still
// pass through Stored, which takes each to the form the file's format keeps.
constexpr PropTag kTagComment = MakeTag(0x3004, kUnicode);
constexpr PropTag kTagCommonViews = MakeTag(0x35E6, kBinary);
constexpr PropTag kTagValidFolderMask = MakeTag(0x35DF, kInt32);
constexpr PropTag kTagLastModification = MakeTag(0x3008, kSysTime);
constexpr PropTag kTagAttachNum = MakeTag(0x0E21, kInt32);
constexpr PropTag kTagRenderingPosition = MakeTag(0x370B, kInt32);
// Bits of PR_MESSAGE_FLAGS. The first decides whether a message counts as unread in its folder.
// The second is worked out from the attachments at each save, so a caller's value for it does not
// last.
constexpr std::int32_t kMsgFlagRead = 0x01;
constexpr std::int32_t kMsgFlagHasAttach = 0x10;

// Nodes of a new file whose content does not depend on the store (search and internal nodes
// as a new file made by the mail client holds them).
struct RawNode {
  Nid nid;
  const char* hex;
};
// InitNewStore writes these as they stand. FromHex reads them, so the digits must be lower case
// and come in pairs.
constexpr RawNode kRawNodes[] = {
    {0x1E1, ""},
    {0x261, ""},
    {0xC01, "1800ec9c200000000000000040000000b510040000000000020000000c0010001800"},
    {0xE01, "4c00eccc20000000000000004000000001000000040020000000000003000000000000001000000000000000b34800000000000000"
            "0000000000000000000000e2010000b504040000000000020000000c0044004c00"},
    {0xE41, ""},
    {0xEC1, ""},
    {0xF01, "0800000000000000000000000000000000000000000000000000000000010100000000000000000029b0bd2da4b0d5468f1f3e56"
            "b5ff735a86540e689a52ad48adc34216f89a2e7d6a000000020000006349a5233b7edb0100000000050000000500000000000000"},
    {0xF21, ""},
};

// Two digits make one byte: "4c" gives 4 << 4 | 12, which is 0x4C. Letters must be lower case,
// since a digit above '9' is counted from 'a', and a last digit without a partner is dropped.
Bytes FromHex(const char* hex) {
  Bytes out;
  const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (const char* p = hex; p[0] && p[1]; p += 2) out.push_back(static_cast<std::uint8_t>(nibble(p[0]) << 4 | nibble(p[1])));
  return out;
}

Bytes U32Bytes(std::uint32_t v) {
  Bytes b;
  PutU32(b, v);
  return b;
}

// The current time as a FILETIME, in units of 100 ns since 1601. The offset is the 11644473600
// seconds between 1601 and 1970; it is added in microseconds, and the factor 10 then turns
// microseconds into units. The start of 1970 gives 116444736000000000.
std::int64_t NowFiletime() {
  using namespace std::chrono;
  const auto since_1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return (since_1970 + 11644473600LL * 1000000LL) * 10;
}

// Reads a stored integer by property id. Four bytes or more are read as a little-endian 32-bit
// number, so 11 00 00 00 gives 17; a shorter value, such as a boolean, is read from its first
// byte. An absent or empty value gives `fallback`.
std::int32_t Int32In(const std::vector<PropertyInput>& props, std::uint16_t id, std::int32_t fallback = 0) {
  const PropertyInput* p = FindProperty(props, id);
  if (!p || p->value.empty()) return fallback;
  if (p->value.size() >= 4) return static_cast<std::int32_t>(le::U32(p->value.data()));
  return p->value[0];
}

// A node id has its type in the low 5 bits and an index above them, and a folder shares its index
// with its tables. The root folder 0x122 has index 9, so each of its tables has index 9 under the
// table's own type.
Nid TableOf(Nid folder, NidType type) { return MakeNid(type, folder >> 5); }

// Returns a longer copy and leaves `path` alone, because callers go on using the shorter path:
// WriteMessage derives the paths of both the recipient table and the attachment table from the
// same one.
std::vector<Nid> Extend(const std::vector<Nid>& path, Nid sub) {
  std::vector<Nid> out = path;
  out.push_back(sub);
  return out;
}

// The row id is never taken from the properties, even when it is a column, because a row gets its
// id separately through row_id.
bool IsColumn(const std::vector<PropTag>& columns, PropTag tag) {
  return tag != tags::PR_LTP_ROW_ID && std::find(columns.begin(), columns.end(), tag) != columns.end();
}

// Which text types a table's columns have: a row needs no conversion of text of a type whose
// other type has no column (nearly every row), which this finds out without a search per value.
struct TextColumns {
  bool wide = false;
  bool narrow = false;
};
TextColumns TextColumnsOf(const std::vector<PropTag>& columns) {
  TextColumns found;
  for (const PropTag tag : columns) {
    found.wide = found.wide || PropTypeOf(tag) == prop_type::kUnicode;
    found.narrow = found.narrow || PropTypeOf(tag) == prop_type::kString8;
  }
  return found;
}

// Whether `p` is a single-valued text property stored under the other text type than the
// table's column of the same property, which then takes it converted (TextCell). A Unicode
// file keeps 8-bit text as it was given (PR_CONTAINER_CLASS_A set by a client, the text of a
// message read from an 8-bit file), while its tables have the Unicode columns that readers
// take a folder's class, or a message's subject, from.
bool TakesAsText(const std::vector<PropTag>& columns, TextColumns text, const PropertyInput& p) {
  const std::uint16_t type = PropTypeOf(p.tag);
  const bool wide = type == prop_type::kUnicode;
  const bool narrow = type == prop_type::kString8;
  // Without a column of the other text type the answer is no, and no search is made. Properties
  // that are not text leave here too, since `wide` and `narrow` are then both false.
  if (!(wide && text.narrow) && !(narrow && text.wide)) return false;
  const PropTag other = MakeTag(PropIdOf(p.tag), wide ? prop_type::kString8 : prop_type::kUnicode);
  // A column of the property's own tag wins, because the value then needs no conversion. With only
  // the column 0x3613001F, a value tagged 0x3613001E is converted; with both columns present it is
  // not.
  return IsColumn(columns, other) && !IsColumn(columns, p.tag);
}

// The cell of a property TakesAsText accepts, in the other text type. Stored 8-bit text is read
// in its code page, as every reader of this system reads it.
PropertyInput TextCell(const PropertyInput& p) {
  const std::uint16_t id = PropIdOf(p.tag);
  if (PropTypeOf(p.tag) == prop_type::kUnicode) {
    // In this direction the target is Windows-1252 whatever the property's `code_page` says, and
    // the text goes through UTF-8 on the way.
    return StoredTextProp(MakeTag(id, prop_type::kString8), Utf8ToWindows1252(Utf16LeToUtf8(p.value)));
  }
  const PropTag wide = MakeTag(id, prop_type::kUnicode);
  if (std::all_of(p.value.begin(), p.value.end(), [](std::uint8_t c) { return c < 0x80; })) {
    // ASCII, as a class ("IPF.Note") nearly always is: the same characters in every code page.
    Bytes value(2 * p.value.size(), 0);
    // The buffer starts as zeros, so only the low byte of each UTF-16LE unit has to be set: 49 50
    // 46 becomes 49 00 50 00 46 00.
    for (std::size_t i = 0; i < p.value.size(); ++i) value[2 * i] = p.value[i];
    return StoredTextProp(wide, std::move(value));
  }
  // From 0x80 on, a byte means different characters in different code pages, so the text is
  // decoded through the property's own page first.
  return StoredTextProp(wide, Utf8ToUtf16Le(CodePageToUtf8(p.value, p.code_page)));
}

// The cells of `columns` that `props` has: those of the same tag, and text of the other type
// converted.
std::vector<PropertyInput> CellsOf(const std::vector<PropTag>& columns, const std::vector<PropertyInput>& props) {
  const TextColumns text = TextColumnsOf(columns);
  std::vector<PropertyInput> cells;
  // Cells come out in the order of `props`, not in the order of the columns. A property with no
  // column of either text type is left out.
  for (const PropertyInput& p : props) {
    if (IsColumn(columns, p.tag)) {
      cells.push_back(p);
    } else if (TakesAsText(columns, text, p)) {
      cells.push_back(TextCell(p));
    }
  }
  return cells;
}

// The row of row_id in a table of these columns: the cells CellsOf gives, packed without
// copying the values first.
PackedRow RowOf(std::uint32_t row_id, const std::vector<PropTag>& columns, const std::vector<PropertyInput>& props) {
  const TextColumns text = TextColumnsOf(columns);
  std::vector<PropertyInput> converted;
  for (const PropertyInput& p : props) {
    if (TakesAsText(columns, text, p)) converted.push_back(TextCell(p));
  }
  // PackedRow picks values of a column's own tag out of `props` with the predicate and takes the
  // converted ones from their own list. TakesAsText refuses every tag that IsColumn accepts, so no
  // property ends up in the row twice.
  return PackedRow(row_id, props, [&columns](const PropertyInput& p) { return IsColumn(columns, p.tag); }, converted);
}

// Whether props already holds every value of `set` (same tag, same stored bytes) and none of
// `remove`: setting them changes nothing, and the file is not written (a backup names its
// target store and folders the same way at every run).
bool Holds(const std::vector<PropertyInput>& props, const PropertyInput& p) {
  // The lookup is by id, so a value of the same property under another type is found and then
  // fails the tag comparison. Changing only the type therefore still counts as a change.
  const PropertyInput* current = FindProperty(props, PropIdOf(p.tag));
  return current != nullptr && current->tag == p.tag && current->value == p.value;
}

// This needs the complete property list. A held folder may have left large values in the file, and
// FolderHolds makes the same test for it.
bool AlreadyHolds(const std::vector<PropertyInput>& props, const std::vector<PropertyInput>& set,
                  const std::vector<std::uint16_t>& remove) {
  const auto holds = [&props](const PropertyInput& p) { return Holds(props, p); };
  const auto absent = [&props](std::uint16_t id) { return FindProperty(props, id) == nullptr; };
  return std::all_of(set.begin(), set.end(), holds) && std::all_of(remove.begin(), remove.end(), absent);
}

// Counts the bytes of the values alone. SaveMessageProperties adds 8 bytes for each property on
// top of this.
std::uint64_t SizeOf(const std::vector<PropertyInput>& props) {
  std::uint64_t n = 0;
  for (const PropertyInput& p : props) n += p.value.size();
  return n;
}

// Writes a folder table over its earlier version. The new version's subnodes take the ids of
// the old one's, in order, so that the node writer keeps the blocks they share (a row matrix
// that grew at its end is written from its last block on, not whole); old subnodes left over
// are deleted. When the row matrix is the table's only subnode, before and now, the blocks that
// hold only rows unchanged since the last write (`matrix`) are kept without being handed in
// again; `matrix` then describes what was written.
template <typename MatrixState>
Status WriteFolderTable(NodeWriter& db, Nid nid, const std::vector<PropTag>& columns, const std::vector<PackedRow>& rows,
                        MatrixState& matrix) {
  std::vector<Nid> old_subnodes;
  // A missing node means that the table is written for the first time and has no subnodes to
  // reuse. Any other error ends the write before anything has been changed.
  auto old = db.OpenNode(nid);
  if (old.ok()) {
    PST_ASSIGN_OR_RETURN(const std::vector<Nid> subs, (*old)->SubnodeIds());
    for (const Nid sub : subs) {
      // Only subnodes of this type are the table's to reuse or delete; those of other types keep
      // their ids and contents.
      if (TypeOf(sub) == NidType::kLtp) old_subnodes.push_back(sub);
    }
  } else if (old.status().code() != Code::kNotFound) {
    return old.status();
  }
  std::size_t reused = 0;
  // Hands out the old ids first, in their order, and new ones once these run out. With old
  // subnodes A and B, an encoding that asks for three gets A, B and a new id; one that asks for a
  // single id gets A, and the loop below deletes B.
  const SubnodeIdSource ids = [&]() -> Result<Nid> {
    if (reused < old_subnodes.size()) return old_subnodes[reused++];
    return db.NewNid(NidType::kLtp);
  };
  PST_ASSIGN_OR_RETURN(const TableLayout layout, MakeTableLayout(columns));
  PST_ASSIGN_OR_RETURN(EncodedNode encoded, EncodePackedTableContext(layout, rows, db.format() == Format::kUnicode,
                                                               db.MaxBlockData(), ids));
  for (std::size_t i = reused; i < old_subnodes.size(); ++i) {
    PST_RETURN_IF_ERROR(db.Delete(nid, std::vector<Nid>{old_subnodes[i]}));
  }
  PST_RETURN_IF_ERROR(db.PutData(nid, {}, std::move(encoded.blocks)));
  // The row matrix is in a subnode once it outgrows a heap item; it is the only subnode when
  // no cell is large enough for one of its own.
  const bool matrix_alone = rows.size() * layout.row_size > kMaxHeapItem && encoded.subnodes.size() == 1;
  // Zero records that the table has no lone row matrix. The next write then finds no matching id
  // and hands in all blocks.
  const Nid matrix_nid = matrix_alone ? encoded.subnodes.front().nid : 0;
  const std::size_t per_block = db.MaxBlockData() / layout.row_size;
  std::size_t keep = 0;
  if (matrix_alone && old_subnodes.size() == 1 && matrix.nid == matrix_nid && matrix.row_size == layout.row_size) {
    // Only blocks filled entirely with clean rows can be kept, hence the division rounding down.
    // With 100 rows to a block, 250 clean rows and 251 rows now, 2 blocks are kept and writing
    // starts at the third. The minimum covers a table that has become shorter.
    keep = std::min(matrix.clean_rows, rows.size()) / per_block;
  }
  matrix = MatrixState{};  // unknown until the write below completes
  for (EncodedSubnode& sub : encoded.subnodes) {
    if (keep > 0 && sub.nid == matrix_nid) {
      std::vector<std::optional<Bytes>> blocks(sub.blocks.size());
      // Blocks before `keep` stay empty optionals, which tells PutDataKeeping to leave them as the
      // node has them. Later ones are moved in.
      for (std::size_t b = keep; b < sub.blocks.size(); ++b) blocks[b] = std::move(sub.blocks[b]);
      PST_RETURN_IF_ERROR(db.PutDataKeeping(nid, std::vector<Nid>{sub.nid}, std::move(blocks)));
    } else {
      PST_RETURN_IF_ERROR(db.PutData(nid, std::vector<Nid>{sub.nid}, std::move(sub.blocks)));
    }
  }
  // Reached only when every write above has succeeded: from here all rows count as clean until
  // UpdateRow or a rollback lowers clean_rows.
  matrix.nid = matrix_nid;
  matrix.row_size = layout.row_size;
  matrix.clean_rows = rows.size();
  return Status::Ok();
}

// The temporary files that earlier makers of `path` left when they were killed: the hidden
// `.NAME.new-PID` files beside it whose process no longer runs. A file of a process that still
// runs (or of one whose id was taken by another program) is left alone.
void RemoveAbandonedTemporaries(const std::filesystem::path& path) {
  // (built by appending: GCC 12 at -O2 warns, wrongly, of overlapping copies in "." + name)
  std::string prefix = ".";
  prefix.append(path.filename().string()).append(".new-");
  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For a file a.pst the prefix is ".a.pst.new-", and ".a.pst.new-123" leaves "123" to be read
    // as a process id. A name with nothing after the prefix is passed over.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    // At most nine digits keeps std::stol from overflowing and throwing. Names with anything but
    // digits at the end are not of this pattern and stay.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(digits);
    // Zero must not reach kill, where it stands for the caller's whole process group. The file
    // under this process's own id is dealt with by Create.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 tests for the process without sending it anything. Only ESRCH shows that it is
    // gone; EPERM, for instance, means that it exists under another user, so the file is left.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    // A leftover that cannot be removed does not stop the new file from being made, so the error
    // is dropped.
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace

Result<std::unique_ptr<PstWriter>> PstWriter::Create(const std::filesystem::path& path, Format format,
                                                     const NewStoreOptions& options) {
  // The new store is made under a temporary name beside `path` and renamed into place once it
  // is committed: a process killed while it makes the file leaves no half-made file at `path`.
  std::error_code ec;
  // symlink_status does not follow links, so a link that points nowhere also counts as an existing
  // name. The test comes early to avoid building a store in vain; a name that appears later is
  // caught by the rename.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    return Status(Code::kInvalidArgument, path.string() + " exists already");
  }
  // Using the same directory keeps the rename within one file system, and the process id keeps the
  // files of different processes apart. For a.pst and process 123 the name is ".a.pst.new-123".
  const std::filesystem::path temp =
      path.parent_path() / ("." + path.filename().string() + ".new-" + std::to_string(::getpid()));
  std::filesystem::remove(temp, ec);  // left by a killed process that had the same id
  RemoveAbandonedTemporaries(path);
  auto db = NodeWriter::Create(temp, format);
  // Errors are reported under `path`, since the caller has never seen the temporary name.
  if (!db.ok()) return Status(db.status().code(), path.string() + ": " + db.status().message());
  // CreateOn commits the new store before it returns, so what gets renamed below is a complete
  // file.
  auto writer = CreateOn(std::move(*db), options);
  if (!writer.ok()) {
    std::filesystem::remove(temp, ec);
    return Status(writer.status().code(), path.string() + ": " + writer.status().message());
  }
  // RENAME_NOREPLACE makes the kernel refuse, with EEXIST, if `path` has come into being since the
  // test above. A plain rename would replace that file without a word.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    std::filesystem::remove(temp, ec);
    return Status(err == EEXIST ? Code::kInvalidArgument : Code::kIoError,
                  "cannot put the new file in place at " + path.string() + ": " + std::strerror(err));
  }
  // The new name is durable before the file is used.
  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // A rename is a change to the directory, so it is the directory that has to be synced, not the
  // file.
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return writer;
}

Result<std::unique_ptr<PstWriter>> PstWriter::OpenForWriting(const std::filesystem::path& path) {
  PST_ASSIGN_OR_RETURN(std::unique_ptr<NodeWriter> db, NodeWriter::OpenForWriting(path));
  return OpenOn(std::move(db));
}

Result<std::unique_ptr<PstWriter>> PstWriter::CreateOn(std::unique_ptr<NodeWriter> db, const NewStoreOptions& options) {
  if (!db) return Status(Code::kInvalidArgument, "no node database to write to");
  std::unique_ptr<PstWriter> writer(new PstWriter(std::move(db)));
  PST_RETURN_IF_ERROR(writer->InitNewStore(options));
  // Creating the first folders leaves changed tables and folder properties in memory. This commit
  // flushes them, so the writer is handed over with nothing pending.
  PST_RETURN_IF_ERROR(writer->Commit());
  return writer;
}

Result<std::unique_ptr<PstWriter>> PstWriter::OpenOn(std::unique_ptr<NodeWriter> db) {
  if (!db) return Status(Code::kInvalidArgument, "no node database to write to");
  std::unique_ptr<PstWriter> writer(new PstWriter(std::move(db)));
  PST_RETURN_IF_ERROR(writer->LoadStore());
  return writer;
}

Status PstWriter::LoadStore() {
  PST_ASSIGN_OR_RETURN(MessageStore store, MessageStore::Open(*_db));
  _record_key = store.record_key();
  // A store must name its top folder to be opened for writing. The deleted items folder and the
  // search root may be missing and are then recorded as 0.
  if (!store.ipm_subtree()) return CorruptAt(kNidMessageStore, "the store names no top folder");
  _top = store.ipm_subtree()->nid;
  _deleted = store.wastebasket() ? store.wastebasket()->nid : 0;
  _search_root = store.finder() ? store.finder()->nid : 0;
  return Status::Ok();
}

// Converts the properties in the order given. The first one that cannot be stored in this format
// makes the whole call fail, so no partial list comes back.
Result<std::vector<PropertyInput>> PstWriter::Stored(const std::vector<PropertyInput>& given) const {
  std::vector<PropertyInput> out;
  out.reserve(given.size());
  for (const PropertyInput& p : given) {
    PST_ASSIGN_OR_RETURN(PropertyInput stored, ToStored(p, format()));
    out.push_back(std::move(stored));
  }
  return out;
}

// The same conversion, but each value is moved out of `given`, which saves a copy of large ones.
// `given` is empty after a success and partly moved from after a failure.
Result<std::vector<PropertyInput>> PstWriter::Stored(std::vector<PropertyInput>&& given) const {
  std::vector<PropertyInput> out;
  out.reserve(given.size());
  for (PropertyInput& p : given) {
    PST_ASSIGN_OR_RETURN(PropertyInput stored, ToStored(std::move(p), format()));
    out.push_back(std::move(stored));
  }
  given.clear();
  return out;
}

Status PstWriter::InitNewStore(const NewStoreOptions& options) {
  NodeWriter& db = *_db;
  const Format f = format();
  // The record key has to be settled before the store's properties are built, because EntryIdOf
  // copies it into each entry identifier. A random key gets one call of the generator for each
  // byte.
  if (options.record_key) {
    _record_key = *options.record_key;
  } else {
    std::random_device random;
    for (auto& b : _record_key) b = static_cast<std::uint8_t>(random());
  }
  // All ids are drawn before anything is written: the store object comes first and already refers
  // to these folders by entry identifier.
  PST_ASSIGN_OR_RETURN(_top, db.NewNid(NidType::kNormalFolder));
  PST_ASSIGN_OR_RETURN(_search_root, db.NewNid(NidType::kNormalFolder));
  PST_ASSIGN_OR_RETURN(_deleted, db.NewNid(NidType::kNormalFolder));
  PST_ASSIGN_OR_RETURN(const Nid views, db.NewNid(NidType::kNormalFolder));
  PST_ASSIGN_OR_RETURN(const Nid spam, db.NewNid(NidType::kSearchFolder));

  // The message store object.
  Bytes replica = FromHex("01000000646f413e83b2a546bc5e844260f86a5a01000000");
  PST_ASSIGN_OR_RETURN(std::vector<PropertyInput> store,
                       Stored({{MakeTag(0x0E34, kBinary), replica},
                               Int32Prop(MakeTag(0x0E38, kInt32), 0),
                               BinaryProp(tags::PR_RECORD_KEY, Bytes(_record_key.begin(), _record_key.end())),
                               TextProp(tags::PR_DISPLAY_NAME, options.display_name),
                               Int32Prop(kTagValidFolderMask, 0xC9),
                               BinaryProp(tags::PR_IPM_SUBTREE_ENTRYID, EntryIdOf(_top).Encode()),
                               BinaryProp(tags::PR_IPM_WASTEBASKET_ENTRYID, EntryIdOf(_deleted).Encode()),
                               BinaryProp(kTagCommonViews, EntryIdOf(views).Encode()),
                               BinaryProp(tags::PR_FINDER_ENTRYID, EntryIdOf(_search_root).Encode()),
                               BoolProp(MakeTag(0x6633, kBoolean), true),
                               Int32Prop(MakeTag(0x66FA, kInt32), 0x000E0011),
                               Int32Prop(MakeTag(0x66FC, kInt32), 0x0018B2B3),
                               Int32Prop(tags::PR_PST_PASSWORD, 0)}));
  PST_RETURN_IF_ERROR(WritePropertyContext(db, kNidMessageStore, {}, std::move(store)));
  PST_RETURN_IF_ERROR(WriteEmptyNameIdMap(db));

  // Table templates, copied for every new folder and message.
  const std::vector<TableRowInput> none;
  PST_RETURN_IF_ERROR(WriteTable(db, kNidHierarchyTemplate, {}, ColumnsFor(HierarchyColumns(), f), none));
  PST_RETURN_IF_ERROR(WriteTable(db, kNidContentsTemplate, {}, ColumnsFor(ContentsColumns(), f), none));
  PST_RETURN_IF_ERROR(WriteTable(db, kNidAssocContentsTemplate, {}, ColumnsFor(AssocContentsColumns(), f), none));
  PST_RETURN_IF_ERROR(WriteTable(db, kNidSearchContentsTemplate, {}, ColumnsFor(SearchContentsColumns(), f), none));
  PST_RETURN_IF_ERROR(WriteTable(db, kNidAttachmentTemplate, {}, ColumnsFor(AttachmentColumns(), f), none));
  PST_RETURN_IF_ERROR(WriteTable(db, kNidRecipientTemplate, {}, ColumnsFor(RecipientColumns(), f), none));
  PST_RETURN_IF_ERROR(WriteTable(db, kNidOutgoingQueueTable, {}, {0x00390040, 0x0E100003, 0x0E140003}, none));
  PST_RETURN_IF_ERROR(WriteTable(db, kNidSearchTable6B6, {}, {0x0E330014, 0x0E370102, 0x0E380003}, none));
  PST_RETURN_IF_ERROR(WriteTable(db, kNidSearchTable6D7, {},
                                 ColumnsFor({0x001A001F, 0x0E300102, 0x0E310102, 0x0E330014, 0x0E340102, 0x0E380003,
                                             0x0E3E0102},
                                            f),
                                 none));
  PST_RETURN_IF_ERROR(WriteTable(db, kNidSearchTable6F8, {}, {0x0E330014, 0x30070040}, none));
  // The receive folder table: the default message class is received into the top folder.
  const PropTag receive_class = StoredTag(tags::PR_MESSAGE_CLASS, f);
  const PropTag receive_folder = MakeTag(0x6605, kInt32);
  PST_RETURN_IF_ERROR(WriteTable(db, kNidReceiveFolderTable, {}, {receive_class, receive_folder},
                                 {{1, {{receive_class, {}}, {receive_folder, U32Bytes(_top)}}}}));
  for (const RawNode& raw : kRawNodes) PST_RETURN_IF_ERROR(db.PutData(raw.nid, {}, SplitIntoBlocks(FromHex(raw.hex), db.MaxBlockData())));
  // The search activity list names the search folders; the folder list names the store and its folders.
  PST_RETURN_IF_ERROR(db.PutData(0x201, {}, {U32Bytes(spam)}));
  Bytes folder_list;
  for (const Nid nid : {kNidMessageStore, _top, _search_root, _deleted, views}) {
    Bytes record = FromHex("00000000000000000000000000000000000004000001000000000000");
    StoreU32(record, 0, nid);
    if (nid == views) record[21] = 2;
    folder_list.insert(folder_list.end(), record.begin(), record.end());
  }
  PST_RETURN_IF_ERROR(db.PutData(0xEE1, {}, {folder_list}));

  // The root folder and the folders below it.
  PST_ASSIGN_OR_RETURN(std::vector<PropertyInput> root,
                       Stored({TextProp(tags::PR_DISPLAY_NAME, ""), Int32Prop(tags::PR_CONTENT_COUNT, 0),
                               Int32Prop(tags::PR_CONTENT_UNREAD, 0), BoolProp(tags::PR_SUBFOLDERS, false)}));
  // The root is its own parent, which makes WriteNewFolder skip the step that updates a parent. It
  // has to come before the other folders, because each of them adds a row to its parent's
  // hierarchy table and changes the parent's properties.
  PST_RETURN_IF_ERROR(WriteNewFolder(kNidRootFolder, kNidRootFolder, std::move(root)).status());
  // The root's associated contents also list modification times and two view columns.
  std::vector<PropTag> root_assoc = ColumnsFor(AssocContentsColumns(), f);
  root_assoc.insert(root_assoc.end(), {0x30080040, 0x685D0003, 0x7C060003});
  // This replaces the table that WriteNewFolder wrote for the root a moment ago. No row of it has
  // been touched yet, so `_tables` holds no copy that would go stale when the node is written
  // directly.
  PST_RETURN_IF_ERROR(WriteTable(db, TableOf(kNidRootFolder, NidType::kAssocContentsTable), {}, root_assoc, none));
  PST_RETURN_IF_ERROR(WriteNewFolder(kNidRootFolder, _top,
                                     {TextProp(tags::PR_DISPLAY_NAME, options.top_folder_name)}).status());
  // This folder lies below the top folder, whose tables and properties must therefore be in place
  // already.
  PST_RETURN_IF_ERROR(WriteNewFolder(_top, _deleted, {TextProp(tags::PR_DISPLAY_NAME, "Deleted Items"),
                                                      TextProp(kTagComment, "Deleted Items folder")}).status());
  PST_RETURN_IF_ERROR(WriteNewFolder(kNidRootFolder, _search_root, {TextProp(tags::PR_DISPLAY_NAME, "Search Root")}).status());
  PST_RETURN_IF_ERROR(WriteNewFolder(kNidRootFolder, views, {TextProp(tags::PR_DISPLAY_NAME, "IPM_COMMON_VIEWS"),
                                                             TextProp(kTagComment, "")}).status());
  // A search folder: its own contents table, update queue and criteria.
  PST_ASSIGN_OR_RETURN(std::vector<PropertyInput> spam_props,
                       Stored({TextProp(tags::PR_DISPLAY_NAME, "SPAM Search Folder 2"), Int32Prop(tags::PR_CONTENT_COUNT, 0),
                               Int32Prop(tags::PR_CONTENT_UNREAD, 0), BoolProp(tags::PR_SUBFOLDERS, false)}));
  PST_RETURN_IF_ERROR(WritePropertyContext(db, spam, {}, spam_props, kNidRootFolder));
  PST_RETURN_IF_ERROR(db.PutData(TableOf(spam, NidType::kSearchUpdateQueue), {}, {}));
  PST_RETURN_IF_ERROR(WritePropertyContext(db, TableOf(spam, NidType::kSearchCriteriaObject), {},
                                           {Int32Prop(MakeTag(0x660B, kInt32), 0)}));
  PST_RETURN_IF_ERROR(WriteTable(db, TableOf(spam, NidType::kSearchContentsTable), {},
                                 ColumnsFor(SearchContentsColumns(), f), none));
  // The search folder did not go through WriteNewFolder, so its row in the root's hierarchy table
  // is added here. The root needs no refresh, as the folders made above have already marked it as
  // having subfolders.
  PST_RETURN_IF_ERROR(UpdateRow(TableOf(kNidRootFolder, NidType::kHierarchyTable), spam_props, spam));
  return Status::Ok();
}

Result<Nid> PstWriter::WriteNewFolder(Nid parent, Nid nid, std::vector<PropertyInput> given) {
  PST_ASSIGN_OR_RETURN(std::vector<PropertyInput> props, Stored(given));
  // A new folder starts with no messages and no subfolders, so these values are merged over
  // whatever the caller gave for them.
  MergeProperties(props, {Int32Prop(tags::PR_CONTENT_COUNT, 0), Int32Prop(tags::PR_CONTENT_UNREAD, 0),
                          BoolProp(tags::PR_SUBFOLDERS, false)});
  const Format f = format();
  const std::vector<TableRowInput> none;
  PST_RETURN_IF_ERROR(WritePropertyContext(*_db, nid, {}, props, parent));
  // The tables are written even though they are empty, because UpdateRow works on a table that
  // exists: CachedTable returns an error when there is no node to read.
  PST_RETURN_IF_ERROR(WriteTable(*_db, TableOf(nid, NidType::kHierarchyTable), {}, ColumnsFor(HierarchyColumns(), f), none));
  PST_RETURN_IF_ERROR(WriteTable(*_db, TableOf(nid, NidType::kContentsTable), {}, ColumnsFor(ContentsColumns(), f), none));
  PST_RETURN_IF_ERROR(
      WriteTable(*_db, TableOf(nid, NidType::kAssocContentsTable), {}, ColumnsFor(AssocContentsColumns(), f), none));
  // A folder that is its own parent has no row to add and nobody to tell. For any other the order
  // matters little to the result, but both steps need the parent to exist.
  if (nid != parent) {
    PST_RETURN_IF_ERROR(UpdateRow(TableOf(parent, NidType::kHierarchyTable), props, nid));
    // The counts change by 0; the point is to mark the parent as having subfolders. That in turn
    // updates the parent's row one level up and stops there, since the grandparent's own
    // properties do not change.
    PST_RETURN_IF_ERROR(RefreshFolder(parent, 0, 0, true));
  }
  return nid;
}

// The node writer as readers of this writer see it: a read of a changed folder table's node
// writes the table first; Commit, Rollback and savepoints are the writer's.
class PstWriter::Front : public NodeWriter {
 public:
  // Keeps a reference only. The writer owns its Front and therefore outlives it.
  explicit Front(PstWriter& writer) : _w(writer) {}

  Format format() const override { return _w._db->format(); }
  Encoding encoding() const override { return _w._db->encoding(); }
  const Header& header() const override { return _w._db->header(); }
  // An id may be that of a held table or of a held folder. Flushing one that is not held, or not
  // changed, does nothing, so both are tried without asking which it is.
  Result<NodeEntry> FindNode(Nid nid) override {
    PST_RETURN_IF_ERROR(_w.FlushTable(nid));
    PST_RETURN_IF_ERROR(_w.FlushFolder(nid));
    return _w._db->FindNode(nid);
  }
  Result<std::unique_ptr<Node>> OpenNode(Nid nid) override {
    PST_RETURN_IF_ERROR(_w.FlushTable(nid));
    PST_RETURN_IF_ERROR(_w.FlushFolder(nid));
    return _w._db->OpenNode(nid);
  }
  // A listing covers the whole file, so every pending table and folder is written first, not just
  // one.
  Result<std::vector<NodeEntry>> AllNodes() override {
    PST_RETURN_IF_ERROR(_w.FlushTables());
    return _w._db->AllNodes();
  }
  Result<StoredTree> ReadStoredTree(Nid nid) override {
    PST_RETURN_IF_ERROR(_w.FlushTable(nid));
    PST_RETURN_IF_ERROR(_w.FlushFolder(nid));
    return _w._db->ReadStoredTree(nid);
  }
  Result<Nid> NewNid(NidType type) override { return _w._db->NewNid(type); }
  std::size_t MaxBlockData() const override { return _w._db->MaxBlockData(); }
  // ForgetFolder writes the pending properties and drops the held copy before the caller's data
  // goes in. If the copy stayed, its next flush would overwrite what is written here.
  Status PutData(Nid nid, SubnodePath path, std::vector<Bytes> blocks, Nid parent) override {
    PST_RETURN_IF_ERROR(_w.ForgetFolder(nid));
    return _w._db->PutData(nid, path, std::move(blocks), parent);
  }
  Status PutDataKeeping(Nid nid, SubnodePath path, std::vector<std::optional<Bytes>> blocks, Nid parent) override {
    PST_RETURN_IF_ERROR(_w.ForgetFolder(nid));
    return _w._db->PutDataKeeping(nid, path, std::move(blocks), parent);
  }
  // Block sizes describe the node as stored, so pending changes have to be written before they are
  // asked for.
  Result<std::vector<std::uint32_t>> DataBlockSizes(Nid nid, SubnodePath path) override {
    PST_RETURN_IF_ERROR(_w.FlushTable(nid));
    PST_RETURN_IF_ERROR(_w.FlushFolder(nid));
    return _w._db->DataBlockSizes(nid, path);
  }
  Status PutStream(Nid nid, SubnodePath path, const Bytes& stream, Nid parent) override {
    PST_RETURN_IF_ERROR(_w.ForgetFolder(nid));
    return _w._db->PutStream(nid, path, stream, parent);
  }
  Status Delete(Nid nid, SubnodePath path) override {
    PST_RETURN_IF_ERROR(_w.ForgetFolder(nid));
    return _w._db->Delete(nid, path);
  }
  // This and the calls below go to the writer rather than to `_db`. Committing or rolling back the
  // node writer alone would leave the held tables, the marks and the undo log out of step with the
  // nodes.
  Status Commit() override { return _w.Commit(); }
  Status CommitInBackground() override { return _w.CommitInBackground(); }
  Status WaitForCommit() override { return _w.WaitForCommit(); }
  Status Rollback() override { return _w.Rollback(); }
  Result<SavepointId> Savepoint() override { return _w.Savepoint(); }
  Status RollbackToSavepoint(SavepointId id) override { return _w.RollbackToSavepoint(id); }
  Status ReleaseSavepoint(SavepointId id) override { return _w.ReleaseSavepoint(id); }

 private:
  PstWriter& _w;
};

// Front stores the reference without using it, so it can be given this object while it is still
// being constructed.
PstWriter::PstWriter(std::unique_ptr<NodeWriter> db) : _db(std::move(db)), _front(std::make_unique<Front>(*this)) {}
// Defined here, below Front, so that Front is a complete type where `_front` is destroyed.
PstWriter::~PstWriter() = default;

// Hands out the front and not `_db`, so that callers see changes still held in memory.
NodeWriter& PstWriter::database() { return *_front; }

// Runs `change` under a savepoint: its effects stay if it succeeds and are undone if it fails, and
// the result of `change` is returned in both cases. Calls may nest, as when AddRecipient calls
// SetMessageProperties. The inner savepoint is then released while the outer one can still undo
// both.
template <typename T>
T PstWriter::Atomically(const std::function<T()>& change) {
  // Only the outermost call trims. Inside a savepoint the undo log may still refer to tables that
  // trimming would drop.
  if (_marks.empty()) {
    PST_RETURN_IF_ERROR(TrimTables());
  }
  auto mark = Savepoint();
  if (!mark.ok()) {
    // A node writer without savepoints still gets the change made, but a failure halfway is then
    // not undone.
    if (mark.status().code() == Code::kUnsupported) return change();
    return mark.status();
  }
  T result = change();
  // A failed undo does not hide the first error: `result` is returned either way, and the
  // savepoint is released only after it has been rolled back to.
  if (result.ok()) {
    PST_RETURN_IF_ERROR(ReleaseSavepoint(*mark));
  } else if (RollbackToSavepoint(*mark).ok()) {
    (void)ReleaseSavepoint(*mark);
  }
  return result;
}

template Result<Nid> PstWriter::Atomically(const std::function<Result<Nid>()>& change);  // stored_message_writer.cpp

// Finds a table in `_tables` or loads it, either as an editor that changes blocks in place or, if
// none can be opened, with all its rows packed in memory. Trimming, commit and rollback erase
// entries, so callers use the pointer at once and do not keep it.
Result<PstWriter::HeldTable*> PstWriter::CachedTable(Nid table) {
  auto it = _tables.find(table);
  if (it == _tables.end()) {
    HeldTable held;
    // A table the editor changes in place is not read whole.
    if (auto node = _db->OpenNode(table); node.ok()) {
      auto editor = TableEditor::Open(**node, format() == Format::kUnicode, _db->MaxBlockData());
      // A failure to open the editor is no error here; the table is read whole below, and a
      // missing node shows up there.
      if (editor.ok()) {
        held.columns = editor->column_tags();
        held.editor = std::move(editor).value();
      }
    }
    if (!held.editor) {
      PST_ASSIGN_OR_RETURN(StoredTable stored, ReadStoredTable(*_db, table, {}));
      held.columns = std::move(stored.columns);
      held.rows.reserve(stored.rows.size());
      for (TableRowInput& row : stored.rows) {
        // UpdateRow finds a row's position through this index, so it must match the order in
        // `rows`.
        held.rows_by_id[row.row_id] = held.rows.size();
        held.rows.emplace_back(row);
        row.values = {};  // the decoded row goes as soon as it is packed
      }
      // A large table whose row matrix is in blocks of its own and that the editor does not
      // take stays whole until Rollback.
      if (held.rows.size() > kHeldRows) {
        const auto layout = MakeTableLayout(held.columns);
        // Without this mark PrepareCommit would drop the large table at each commit, only for it
        // to be read whole again at its next use. A layout that cannot be made is treated the same
        // way.
        held.whole_only = !layout.ok() || held.rows.size() * layout->row_size > kMaxHeapItem;
      }
    }
    it = _tables.emplace(table, std::move(held)).first;
    // A table loaded after a savepoint is simply dropped when that savepoint is rolled back to,
    // and read again from the restored node when needed.
    if (!_marks.empty()) _table_undo.push_back({TableUndo::Kind::kLoaded, table, 0, {}});
  }
  return &it->second;
}

// Writes a held table if it has changed and does nothing otherwise. An editor hands over just its
// changed blocks; a table held whole is encoded again by WriteFolderTable. The entry stays in
// `_tables`, marked clean.
Status PstWriter::FlushTable(Nid table) {
  const auto it = _tables.find(table);
  if (it == _tables.end() || !it->second.dirty) return Status::Ok();
  if (it->second.editor) {
    TableEditor& editor = *it->second.editor;
    TableEditor::Changes changes;
    {
      // The node is opened for collecting the changes only and is closed again at the end of this
      // block, before the writes below replace its data.
      PST_ASSIGN_OR_RETURN(const std::unique_ptr<Node> node, _db->OpenNode(table));
      PST_ASSIGN_OR_RETURN(changes, editor.TakeChanges(*node));
    }
    // Pages without a value are unchanged and are kept by PutDataKeeping. If no page has one, the
    // write of the heap is left out altogether.
    const bool heap_changed = std::any_of(changes.heap.begin(), changes.heap.end(),
                                          [](const std::optional<Bytes>& page) { return page.has_value(); });
    if (heap_changed) PST_RETURN_IF_ERROR(_db->PutDataKeeping(table, {}, std::move(changes.heap)));
    if (!changes.matrix.empty()) {
      const Nid matrix = editor.matrix_nid();
      PST_RETURN_IF_ERROR(_db->PutDataKeeping(table, std::vector<Nid>{matrix}, std::move(changes.matrix)));
    }
    if (!_marks.empty()) {
      TableUndo undo{TableUndo::Kind::kEdited, table, 0, {}};
      // The copy is made before Written() is called. A rollback undoes the blocks written above,
      // and the editor restored from this copy decides through changed() whether the table needs
      // writing again.
      undo.editor = editor;
      _table_undo.push_back(std::move(undo));
    }
    editor.Written();
    it->second.dirty = false;
    return Status::Ok();
  }
  PST_RETURN_IF_ERROR(WriteFolderTable(*_db, table, it->second.columns, it->second.rows, it->second.matrix));
  it->second.dirty = false;
  // The entry carries no rows, as those in memory are still right after a rollback. It only
  // records that the node has lost this write.
  if (!_marks.empty()) _table_undo.push_back({TableUndo::Kind::kWritten, table, 0, {}});
  return Status::Ok();
}

// Both flushes alter entries in place and never add or erase one, which these loops over the maps
// depend on.
Status PstWriter::FlushTables() {
  for (const auto& [nid, held] : _folders) {
    if (held.dirty) PST_RETURN_IF_ERROR(FlushFolder(nid));
  }
  for (const auto& [nid, held] : _tables) {
    if (held.dirty) PST_RETURN_IF_ERROR(FlushTable(nid));
  }
  return Status::Ok();
}

Status PstWriter::FlushFolder(Nid folder) {
  const auto it = _folders.find(folder);
  if (it == _folders.end() || !it->second.dirty) return Status::Ok();
  FolderState& held = it->second;
  // `in_file` lists the tags whose values were left in the node. The property context is always
  // written as a whole, so these values must be fetched and put back, or the write would drop
  // them.
  if (held.in_file.empty()) {
    PST_RETURN_IF_ERROR(WritePropertyContext(*_db, folder, {}, held.props));
  } else {
    // The values left in the file are read from the node for the time of its writing.
    PST_ASSIGN_OR_RETURN(std::vector<PropertyInput> props, ReadStoredProperties(*_db, folder, {}, held.in_file));
    props.insert(props.end(), held.props.begin(), held.props.end());
    PST_RETURN_IF_ERROR(WritePropertyContext(*_db, folder, {}, props));
  }
  held.dirty = false;
  // With a savepoint held, large values stay in memory. A rollback can return the node to a state
  // without them, and the entry logged here makes the folder dirty again so that it is written
  // from memory.
  if (!_marks.empty()) {
    _table_undo.push_back({TableUndo::Kind::kFolderWritten, folder, 0, {}});
  } else {
    LeaveLargeValuesInFile(held);
  }
  return Status::Ok();
}

// Drops large binary values from memory and remembers their tags. To be called only once the node
// holds the same values, as after a flush, because from then on the node is their only source.
void PstWriter::LeaveLargeValuesInFile(FolderState& held) {
  // A value is held in a subnode when it does not fit a heap item; the threshold is above that.
  std::erase_if(held.props, [&held](const PropertyInput& p) {
    if (PropTypeOf(p.tag) != kBinary || p.value.size() < kLeftInFileBytes) return false;
    held.in_file.push_back(p.tag);
    return true;
  });
}

// Tells whether the node stores exactly `value` under `tag`. The whole tag is compared, so the
// same id with another type gives false, as does a different size, which is checked before any
// data is read.
Result<bool> PstWriter::NodeHolds(Nid folder, PropTag tag, std::span<const std::uint8_t> value) {
  PST_ASSIGN_OR_RETURN(std::shared_ptr<Node> node, OpenNodeAt(*_db, folder, {}));
  PST_ASSIGN_OR_RETURN(PropertyContext pc, PropertyContext::Open(std::move(node)));
  const auto record =
      std::find_if(pc.records().begin(), pc.records().end(), [&](const PcRecord& r) { return r.tag() == tag; });
  if (record == pc.records().end()) return false;
  PST_ASSIGN_OR_RETURN(const PropertyValue stored, pc.Load(*record));
  if (stored.size() != value.size()) return false;
  // Compared piece by piece: the stored value is not read into memory whole.
  constexpr std::size_t kPiece = 64 * 1024;
  // A value of 150000 bytes is compared in pieces of 65536, 65536 and 18928 bytes, ending at the
  // first difference. Two empty values are equal without a read.
  for (std::size_t offset = 0; offset < value.size(); offset += kPiece) {
    PST_ASSIGN_OR_RETURN(const Bytes piece, stored.Read(offset, std::min(kPiece, value.size() - offset)));
    if (piece.size() != std::min(kPiece, value.size() - offset) ||
        !std::equal(piece.begin(), piece.end(), value.begin() + static_cast<std::ptrdiff_t>(offset))) {
      return false;
    }
  }
  return true;
}

// Looks first among the values left in the file and then among those in memory; an id is in one of
// the two lists at most. The comparison with the file is made only if the type matches as well.
Result<bool> PstWriter::FolderHoldsValue(Nid folder, PropTag tag, std::span<const std::uint8_t> value) {
  PST_ASSIGN_OR_RETURN(FolderState* const held, HeldFolder(folder));
  const std::uint16_t id = PropIdOf(tag);
  const auto left = std::find_if(held->in_file.begin(), held->in_file.end(), [id](PropTag t) { return PropIdOf(t) == id; });
  if (left != held->in_file.end()) {
    if (*left != tag) return false;
    return NodeHolds(folder, tag, value);
  }
  const PropertyInput* current = FindProperty(held->props, id);
  return current != nullptr && current->tag == tag && std::equal(current->value.begin(), current->value.end(), value.begin(), value.end());
}

// Tells whether setting `set` and removing `remove` would change nothing. It is AlreadyHolds for a
// folder whose large values may be in the file: a value to be removed must be missing from both
// places, and a value to be set may be found in either.
Result<bool> PstWriter::FolderHolds(Nid folder, const FolderState& held, const std::vector<PropertyInput>& set,
                                    const std::vector<std::uint16_t>& remove) {
  const auto left = [&held](std::uint16_t id) {
    return std::any_of(held.in_file.begin(), held.in_file.end(), [id](PropTag t) { return PropIdOf(t) == id; });
  };
  for (const std::uint16_t id : remove) {
    if (left(id) || FindProperty(held.props, id) != nullptr) return false;
  }
  for (const PropertyInput& p : set) {
    if (!left(PropIdOf(p.tag))) {
      if (!Holds(held.props, p)) return false;
      continue;
    }
    // The id is among the values in the file but under another type, so the property would change
    // and no data needs to be compared.
    if (std::find(held.in_file.begin(), held.in_file.end(), p.tag) == held.in_file.end()) return false;
    PST_ASSIGN_OR_RETURN(const bool same, NodeHolds(folder, p.tag, p.value));
    if (!same) return false;
  }
  return true;
}

Status PstWriter::ForgetFolder(Nid folder) {
  // Written before it is dropped, since the caller may be about to replace only a part of the
  // node, and changes held in memory would otherwise be lost.
  PST_RETURN_IF_ERROR(FlushFolder(folder));
  // Read again when next needed; undo entries of a folder no longer held are skipped, which is
  // right once its node holds everything (the node writer undoes the node).
  _folders.erase(folder);
  return Status::Ok();
}

// Keeps the number of held tables within bounds in two steps: past kCachedTables the unchanged
// ones go, and if more than four times that number are still left, all are written and dropped.
// Nothing happens while a savepoint is held, as the undo log needs the tables.
Status PstWriter::TrimTables() {
  if (_tables.size() <= kCachedTables || !_marks.empty()) return Status::Ok();
  std::erase_if(_tables, [](const auto& entry) { return !entry.second.dirty; });
  // Changed tables are kept until Commit unless there are many of them.
  if (_tables.size() <= 4 * kCachedTables) return Status::Ok();
  PST_RETURN_IF_ERROR(FlushTables());
  _tables.clear();
  return Status::Ok();
}

// Pending tables and folders go to the node writer first; a commit of `_db` alone would leave them
// out of the file.
Status PstWriter::Commit() {
  PST_RETURN_IF_ERROR(PrepareCommit());
  return _db->Commit();
}

Status PstWriter::CommitInBackground() {
  PST_RETURN_IF_ERROR(PrepareCommit());
  return _db->CommitInBackground();
}

Status PstWriter::PrepareCommit() {
  // If this fails, the marks and the undo log are still in place, so the caller can still roll
  // back.
  PST_RETURN_IF_ERROR(FlushTables());
  // The savepoints end with the commit, and the undo entries, which are of use only to them, go as
  // well.
  _marks.clear();
  _table_undo.clear();
  // Tables held whole that grew large are edited in place from now on (read again when next
  // needed).
  std::erase_if(_tables, [](const auto& entry) {
    const HeldTable& held = entry.second;
    // Dropping the entry gives CachedTable another chance to open an editor. Tables marked
    // whole_only are kept, because that has been found not to work for them.
    return !held.editor && !held.whole_only && held.rows.size() > kHeldRows;
  });
  // Every folder held is written now; keep only a few, without their large values.
  if (_folders.size() > kCachedFolders) _folders.clear();
  // FlushFolder keeps large values in memory while a savepoint is held. The marks are gone and all
  // nodes are written by now, so the values can be left to the file.
  for (auto& [nid, held] : _folders) LeaveLargeValuesInFile(held);
  return Status::Ok();
}

// Everything held may contain changes that are being given up, so it is all dropped and read again
// from the restored nodes when needed. No undo entry has to be replayed for this.
Status PstWriter::Rollback() {
  _tables.clear();
  _folders.clear();
  _marks.clear();
  _table_undo.clear();
  return _db->Rollback();
}

// The mark pairs the node writer's savepoint with the present length of the undo log. Entries past
// that length are the ones made since.
Result<SavepointId> PstWriter::Savepoint() {
  PST_ASSIGN_OR_RETURN(const SavepointId id, _db->Savepoint());
  _marks.push_back({id, _table_undo.size()});
  return id;
}

// Undoes the nodes first and then brings the held tables and folders back to match, by replaying
// the undo log from its end down to the length noted in the mark. The savepoint itself stays held,
// so it can be rolled back to again or released.
Status PstWriter::RollbackToSavepoint(SavepointId id) {
  const auto mark = std::find_if(_marks.begin(), _marks.end(), [id](const Mark& m) { return m.id == id; });
  if (mark == _marks.end()) return NotFound("savepoint " + std::to_string(id) + " is not held");
  PST_RETURN_IF_ERROR(_db->RollbackToSavepoint(id));
  // Newest first is essential: positions and the notion of a last row are right only when
  // everything done later has already been undone.
  while (_table_undo.size() > mark->undo_size) {
    TableUndo u = std::move(_table_undo.back());
    _table_undo.pop_back();
    if (u.kind == TableUndo::Kind::kFolderLoaded || u.kind == TableUndo::Kind::kFolderChanged ||
        u.kind == TableUndo::Kind::kFolderWritten) {
      const auto folder = _folders.find(u.table);
      // A folder that ForgetFolder dropped had been written before, so the node writer has undone
      // its change and there is nothing left to restore here.
      if (folder == _folders.end()) continue;
      if (u.kind == TableUndo::Kind::kFolderLoaded) {
        _folders.erase(folder);
      } else if (u.kind == TableUndo::Kind::kFolderChanged) {
        // The list of values left in the file goes back together with the properties. The two
        // complement each other, and restoring one alone would lose a value or keep it twice.
        folder->second.props = std::move(u.folder_props);
        folder->second.in_file = std::move(u.folder_in_file);
        folder->second.dirty = u.was_dirty;
      } else {
        // The write has been undone in the node while the values in memory still stand, so they
        // have to be written again.
        folder->second.dirty = true;
      }
      continue;
    }
    const auto it = _tables.find(u.table);
    if (it == _tables.end()) continue;
    HeldTable& held = it->second;
    switch (u.kind) {
      case TableUndo::Kind::kLoaded:
        _tables.erase(it);
        break;
      case TableUndo::Kind::kReplaced:
        held.rows[u.index] = std::move(u.previous);
        // Rows from this position on may differ from the written blocks. If row 120 of 500 clean
        // rows is restored, 120 rows still count as clean.
        held.matrix.clean_rows = std::min(held.matrix.clean_rows, u.index);
        held.dirty = true;
        break;
      case TableUndo::Kind::kAppended:
        // Later entries are already undone, so the row appended by this one is the last. Its id is
        // removed from the index before the row goes.
        held.rows_by_id.erase(held.rows.back().row_id());
        held.rows.pop_back();
        held.matrix.clean_rows = std::min(held.matrix.clean_rows, held.rows.size());
        held.dirty = true;
        break;
      case TableUndo::Kind::kWritten:
        // The node holds the table as before that write, which this writer no longer knows.
        held.matrix = {};
        // The rows in memory are newer than the restored node, so the table must be written again,
        // and with `matrix` emptied that write keeps no old blocks.
        held.dirty = true;
        break;
      case TableUndo::Kind::kHeldWhole:
        // Swapping with an empty vector gives the memory back, which clear() would not do. The
        // table then returns to its editor through the case below.
        std::vector<PackedRow>().swap(held.rows);
        held.rows_by_id.clear();
        held.matrix = {};
        [[fallthrough]];
      case TableUndo::Kind::kEdited:
        held.editor = std::move(u.editor);
        // The table needs a flush only if the restored editor itself has changes that were not
        // written.
        held.dirty = held.editor && held.editor->changed();
        break;
      case TableUndo::Kind::kFolderLoaded:
      case TableUndo::Kind::kFolderChanged:
      case TableUndo::Kind::kFolderWritten:
        break;  // handled above

    }
  }
  // Savepoints taken after this one ended with the rollback. This one remains, and the log is now
  // exactly as long as it notes.
  _marks.erase(mark + 1, _marks.end());
  return Status::Ok();
}

// Ends a savepoint and keeps the changes made since. Savepoints taken after it are released with
// it.
Status PstWriter::ReleaseSavepoint(SavepointId id) {
  const auto mark = std::find_if(_marks.begin(), _marks.end(), [id](const Mark& m) { return m.id == id; });
  if (mark == _marks.end()) return NotFound("savepoint " + std::to_string(id) + " is not held");
  PST_RETURN_IF_ERROR(_db->ReleaseSavepoint(id));
  _marks.erase(mark, _marks.end());
  // An outer savepoint still needs the entries, including those made under the inner one, so the
  // log is cleared only when none is left.
  if (_marks.empty()) _table_undo.clear();
  return Status::Ok();
}

// Puts the row of `row_id` into a folder table, replacing an existing one or adding it at the end.
// The row is made from `props` alone, so callers pass the properties of the object and not just
// the changed ones. The table is changed in memory and written later.
Status PstWriter::UpdateRow(Nid table, const std::vector<PropertyInput>& props, Nid row_id) {
  PST_ASSIGN_OR_RETURN(HeldTable* const cached, CachedTable(table));
  HeldTable& held = *cached;
  PackedRow row = RowOf(row_id, held.columns, props);
  if (held.editor) {
    PST_ASSIGN_OR_RETURN(const bool done, EditRow(table, held, row));
    // When EditRow returns false, it has just turned the table into one held whole, and the row is
    // still to be placed by the code below.
    if (done) return Status::Ok();
  }
  const bool logging = !_marks.empty();
  const auto found = held.rows_by_id.find(row_id);
  if (found == held.rows_by_id.end()) {
    held.rows_by_id.emplace(row_id, held.rows.size());
    held.rows.push_back(std::move(row));
    if (logging) _table_undo.push_back({TableUndo::Kind::kAppended, table, 0, {}});
  } else {
    if (logging) {
      TableUndo undo{TableUndo::Kind::kReplaced, table, found->second, {}};
      // The old row is moved into the undo entry, not copied, because its place is filled again
      // just below.
      undo.previous = std::move(held.rows[found->second]);
      _table_undo.push_back(std::move(undo));
    }
    held.rows[found->second] = std::move(row);
    // Blocks before the replaced row can still be kept at the next write; the one with this row
    // and those after it are handed in again. An appended row needs no such step, since it lies
    // beyond the clean rows.
    held.matrix.clean_rows = std::min(held.matrix.clean_rows, found->second);
  }
  held.dirty = true;
  return Status::Ok();
}

// Tries to make the change through the table's editor. True means it is done; false means that the
// editor cannot do it and the table is now held whole for the caller to change. Any other failure
// is returned as an error.
Result<bool> PstWriter::EditRow(Nid table, HeldTable& held, const PackedRow& row) {
  const bool logging = !_marks.empty();
  std::optional<TableEditor> before;
  // One copy serves two purposes: it restores the editor if the change fails halfway, and it
  // becomes the undo entry if the change succeeds.
  if (logging) before = *held.editor;
  Status status = Status::Ok();
  {
    PST_ASSIGN_OR_RETURN(const std::unique_ptr<Node> node, _db->OpenNode(table));
    // Logging keeps a copy from before: the change need not copy the editor again to be atomic.
    status = logging ? held.editor->PutNotAtomic(*node, row) : held.editor->Put(*node, row);
    if (!status.ok() && logging) *held.editor = *before;
  }
  if (status.ok()) {
    if (logging) {
      TableUndo undo{TableUndo::Kind::kEdited, table, 0, {}};
      undo.editor = std::move(before);
      _table_undo.push_back(std::move(undo));
    }
    held.dirty = true;
    // A long transaction does not make the editor hold more than a bounded number of blocks.
    if (held.editor->changed_blocks() > kEditorBlocks) PST_RETURN_IF_ERROR(FlushTable(table));
    return true;
  }
  // Only kUnsupported leads on to holding the table whole. Other errors, such as a failed read,
  // would not be cured by that.
  if (status.code() != Code::kUnsupported) return status;
  // The editor cannot make this change in place: the table is held whole (until the next
  // Commit) and encoded whole when written.
  PST_RETURN_IF_ERROR(FlushTable(table));
  PST_ASSIGN_OR_RETURN(StoredTable stored, ReadStoredTable(*_db, table, {}));
  if (logging) {
    TableUndo undo{TableUndo::Kind::kHeldWhole, table, 0, {}};
    // Rolling back restores this editor, which matches the node as just flushed, and throws the
    // rows away.
    undo.editor = *held.editor;
    _table_undo.push_back(std::move(undo));
  }
  held.editor.reset();
  held.columns = std::move(stored.columns);
  // Leaves room for the one row that UpdateRow may add right after this.
  held.rows.reserve(stored.rows.size() + 1);
  for (TableRowInput& r : stored.rows) {
    held.rows_by_id[r.row_id] = held.rows.size();
    held.rows.emplace_back(r);
    r.values = {};
  }
  // Nothing is known of the blocks in the file, so the first write of the whole table keeps none
  // of them.
  held.matrix = {};
  return false;
}

// Finds a folder's properties in `_folders` or reads them, leaving values of kLeftInFileBytes and
// more in the file with only their tags noted. The parent is kept too, because ChangeFolder needs
// it to find the folder's row.
Result<PstWriter::FolderState*> PstWriter::HeldFolder(Nid folder) {
  auto it = _folders.find(folder);
  if (it == _folders.end()) {
    FolderState state;
    PST_ASSIGN_OR_RETURN(state.props, ReadStoredPropertiesLeaving(*_db, folder, {}, kLeftInFileBytes, &state.in_file));
    PST_ASSIGN_OR_RETURN(const NodeEntry entry, _db->FindNode(folder));
    state.parent = entry.parent_nid;
    it = _folders.emplace(folder, std::move(state)).first;
    if (!_marks.empty()) _table_undo.push_back({TableUndo::Kind::kFolderLoaded, folder, 0, {}});
  }
  return &it->second;
}

// Replaces a held folder's properties in memory and copies them to its row in the parent's
// hierarchy table, so the two stay in step. The old properties are moved into the undo log if a
// savepoint is held, so `props` must not refer to them.
Status PstWriter::ChangeFolder(Nid folder, FolderState& held, std::vector<PropertyInput> props) {
  if (!_marks.empty()) {
    TableUndo undo{TableUndo::Kind::kFolderChanged, folder, 0, {}};
    undo.folder_props = std::move(held.props);
    // Copied, not moved, since the list stays in use: SetFolderProperties trims it after this
    // call.
    undo.folder_in_file = held.in_file;
    undo.was_dirty = held.dirty;
    _table_undo.push_back(std::move(undo));
  }
  held.props = std::move(props);
  held.dirty = true;
  // The root folder is its own parent and has no row in a hierarchy table.
  if (folder == kNidRootFolder) return Status::Ok();
  return UpdateRow(TableOf(held.parent, NidType::kHierarchyTable), held.props, folder);
}

// Adjusts a folder's message counts by the given amounts and, if `subfolders` has a value, sets
// that property too. Counts do not go below zero: an unread count of 0 changed by -1 stays 0.
Status PstWriter::RefreshFolder(Nid folder, int add_count, int add_unread, std::optional<bool> subfolders) {
  PST_ASSIGN_OR_RETURN(FolderState* const held, HeldFolder(folder));
  std::vector<PropertyInput> props = held->props;
  // Built in place: an initializer list would copy each value once more.
  std::vector<PropertyInput> set;
  set.reserve(3);
  set.push_back(
      Int32Prop(tags::PR_CONTENT_COUNT, std::max(0, Int32In(props, PropIdOf(tags::PR_CONTENT_COUNT)) + add_count)));
  set.push_back(
      Int32Prop(tags::PR_CONTENT_UNREAD, std::max(0, Int32In(props, PropIdOf(tags::PR_CONTENT_UNREAD)) + add_unread)));
  if (subfolders) set.push_back(BoolProp(tags::PR_SUBFOLDERS, *subfolders));
  MergeProperties(props, set);
  return ChangeFolder(folder, *held, std::move(props));
}

Status PstWriter::SetStoreProperties(const std::vector<PropertyInput>& set, const std::vector<std::uint16_t>& remove) {
  return Atomically<Status>([&]() -> Status {
    PST_ASSIGN_OR_RETURN(std::vector<PropertyInput> props, ReadStoredProperties(*_db, kNidMessageStore, {}));
    PST_ASSIGN_OR_RETURN(const std::vector<PropertyInput> stored, Stored(set));
    // Entry identifiers carry the record key, and LoadStore refuses a store without a top folder,
    // so neither may be removed.
    for (const std::uint16_t id : remove) {
      if (id == PropIdOf(tags::PR_RECORD_KEY) || id == PropIdOf(tags::PR_IPM_SUBTREE_ENTRYID)) {
        return Status(Code::kInvalidArgument, "the store's record key and top folder cannot be removed");
      }
    }
    // An early return leaves the node unwritten, so repeating the same call costs reads only.
    if (AlreadyHolds(props, stored, remove)) return Status::Ok();
    MergeProperties(props, stored, remove);
    return WritePropertyContext(*_db, kNidMessageStore, {}, std::move(props));
  });
}

Result<Nid> PstWriter::CreateFolder(Nid parent, const std::string& name, const std::string& container_class) {
  return Atomically<Result<Nid>>([&]() -> Result<Nid> {
    PST_ASSIGN_OR_RETURN(const NodeEntry entry, _db->FindNode(parent));
    // Search folders have a type of their own and are refused here; only a normal folder gets
    // folders below it.
    if (TypeOf(entry.nid) != NidType::kNormalFolder) {
      return Status(Code::kInvalidArgument, "node " + HexNumber(parent) + " is not a folder that can hold folders");
    }
    PST_ASSIGN_OR_RETURN(const Nid nid, _db->NewNid(NidType::kNormalFolder));
    std::vector<PropertyInput> props = {TextProp(tags::PR_DISPLAY_NAME, name)};
    // With no class given the property is left out, not stored as an empty text.
    if (!container_class.empty()) props.push_back(TextProp(tags::PR_CONTAINER_CLASS, container_class));
    return WriteNewFolder(parent, nid, std::move(props));
  });
}

Status PstWriter::SetFolderProperties(Nid folder, std::vector<PropertyInput> set,
                                      const std::vector<std::uint16_t>& remove) {
  return Atomically<Status>([&]() -> Status {
    // Checked before anything is read or changed. The counts and the subfolder mark follow from
    // what the folder contains, and a value set by hand would disagree with it.
    for (const PropertyInput& p : set) {
      const std::uint16_t id = PropIdOf(p.tag);
      if (id == PropIdOf(tags::PR_CONTENT_COUNT) || id == PropIdOf(tags::PR_CONTENT_UNREAD) ||
          id == PropIdOf(tags::PR_SUBFOLDERS)) {
        return Status(Code::kInvalidArgument, "property " + HexNumber(p.tag) + " of a folder is computed by the writer");
      }
    }
    PST_ASSIGN_OR_RETURN(FolderState* const held, HeldFolder(folder));
    PST_ASSIGN_OR_RETURN(std::vector<PropertyInput> stored, Stored(std::move(set)));
    // Tested after conversion, because the comparison is with stored bytes and stored types.
    PST_ASSIGN_OR_RETURN(const bool holds, FolderHolds(folder, *held, stored, remove));
    if (holds) return Status::Ok();
    // The held values that stay are copied, the new ones moved in: a large value replaced (a
    // folder's key list) is not copied only to be dropped.
    const auto replacedId = [&](std::uint16_t id) {
      return std::find(remove.begin(), remove.end(), id) != remove.end() ||
             std::any_of(stored.begin(), stored.end(), [id](const PropertyInput& s) { return PropIdOf(s.tag) == id; });
    };
    const auto replaced = [&](const PropertyInput& p) { return replacedId(PropIdOf(p.tag)); };
    std::vector<PropertyInput> props;
    props.reserve(held->props.size() + stored.size());
    std::copy_if(held->props.begin(), held->props.end(), std::back_inserter(props), [&](const PropertyInput& p) { return !replaced(p); });
    for (PropertyInput& p : stored) {
      const std::uint16_t id = PropIdOf(p.tag);
      // If `set` names a property twice, the last value stands: the earlier one is taken out again
      // before the later one is added.
      std::erase_if(props, [id](const PropertyInput& q) { return PropIdOf(q.tag) == id; });  // a value set twice
      props.push_back(std::move(p));
    }
    // ChangeFolder logs `in_file` as it is now, so the trimming below has to come after it. The
    // other way round, a rollback would bring back a list that lacks the replaced values.
    PST_RETURN_IF_ERROR(ChangeFolder(folder, *held, std::move(props)));
    // Values left in the file that were replaced or removed are no longer the folder's.
    std::erase_if(held->in_file, [&](PropTag tag) { return replacedId(PropIdOf(tag)); });
    return Status::Ok();
  });
}

// Writes one attachment below a message and returns its table row and size; the caller writes the
// table. A message inside the attachment goes through WriteMessage, which may come back here for
// its own attachments, so nesting is followed to any depth given.
Result<PstWriter::WrittenAttachment> PstWriter::WriteAttachmentObject(Nid nid, const std::vector<Nid>& message_path,
                                                                      Nid attachment, const AttachmentInput& input,
                                                                      const std::vector<PropTag>& columns) {
  const std::vector<Nid> path = Extend(message_path, attachment);
  PST_ASSIGN_OR_RETURN(std::vector<PropertyInput> props, Stored(input.properties));
  std::uint64_t size = SizeOf(props);
  if (input.embedded) {
    PST_ASSIGN_OR_RETURN(const Nid sub, _db->NewNid(NidType::kNormalMessage));
    // The attachment node must exist before the message goes below it.
    PST_RETURN_IF_ERROR(_db->PutData(nid, path, {}));
    PST_ASSIGN_OR_RETURN(const std::vector<PropertyInput> embedded, WriteMessage(nid, Extend(path, sub), *input.embedded, 0));
    // WriteMessage returns the properties as written, with the computed message size among them,
    // so nothing has to be read back.
    const std::uint32_t embedded_size = static_cast<std::uint32_t>(Int32In(embedded, PropIdOf(tags::PR_MESSAGE_SIZE)));
    Bytes ref;
    // The object's value is eight bytes: the node id of the embedded message and then its size,
    // both little-endian.
    PutU32(ref, sub);
    PutU32(ref, embedded_size);
    MergeProperties(props, {{tags::PR_ATTACH_DATA_OBJ, ref}, Int32Prop(tags::PR_ATTACH_METHOD, tags::ATTACH_EMBEDDED_MSG)},
                    {PropIdOf(tags::PR_ATTACH_DATA)});
    size += embedded_size;
  }
  // The size is stored as a signed 32-bit integer, so a larger sum is held at 0x7FFFFFFF instead
  // of turning negative.
  const std::uint32_t stored_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0x7FFFFFFF));
  MergeProperties(props, {Int32Prop(tags::PR_ATTACH_SIZE, static_cast<std::int32_t>(stored_size))});
  if (!FindProperty(props, PropIdOf(kTagRenderingPosition))) props.push_back(Int32Prop(kTagRenderingPosition, -1));
  // The row is made before the properties are moved into the write below. It has the attachment's
  // node id as its row id, which is how DeleteAttachment finds it.
  WrittenAttachment written{TableRowInput{attachment, CellsOf(columns, props)}, stored_size};
  // The attachment node is new (or was made empty just above for its embedded message).
  PST_RETURN_IF_ERROR(WritePropertyContext(*_db, nid, path, std::move(props), 0, NodeAge::kNew));
  return written;
}

Result<std::uint32_t> PstWriter::WriteAttachment(Nid nid, const std::vector<Nid>& message_path, Nid attachment,
                                                 const AttachmentInput& input) {
  const std::vector<Nid> table_path = Extend(message_path, kNidAttachmentTable);
  StoredTable table;
  auto existing = ReadStoredTable(*_db, nid, table_path);
  // A message without attachments may have no attachment table yet, in which case one is begun
  // with the usual columns. Any other error is returned, so that a table that cannot be read is
  // not replaced by a new one.
  if (existing.ok()) {
    table = std::move(existing).value();
  } else if (existing.status().code() == Code::kNotFound) {
    table.columns = ColumnsFor(AttachmentColumns(), format());
  } else {
    return existing.status();
  }
  // The row is made for the columns the table really has, which may differ from the usual set in a
  // file made elsewhere.
  PST_ASSIGN_OR_RETURN(WrittenAttachment written, WriteAttachmentObject(nid, message_path, attachment, input, table.columns));
  table.rows.push_back(std::move(written.row));
  PST_RETURN_IF_ERROR(WriteTable(*_db, nid, table_path, table.columns, table.rows));
  return written.size;
}

// Adds up what recipients and attachments contribute to a message's size. A recipient counts with
// the bytes of its cells; an attachment counts with its recorded PR_ATTACH_SIZE, because its data
// lies in its own node and not in the row.
Result<PstWriter::MessageChildren> PstWriter::ReadChildren(Nid nid, const std::vector<Nid>& path) {
  MessageChildren children;
  auto recipients = ReadStoredTable(*_db, nid, Extend(path, kNidRecipientTable));
  if (recipients.ok()) {
    for (const TableRowInput& r : recipients->rows) children.size += SizeOf(r.values);
  }
  auto attachments = ReadStoredTable(*_db, nid, Extend(path, kNidAttachmentTable));
  if (attachments.ok()) {
    children.has_attachments = !attachments->rows.empty();
    for (const TableRowInput& r : attachments->rows) {
      const PropertyInput* s = FindProperty(r.values, PropIdOf(tags::PR_ATTACH_SIZE));
      if (s && s->value.size() == 4) children.size += le::U32(s->value.data());
    }
  }
  return children;
}

// Writes a message's properties after working out its flags, size and, with `touch`, its
// modification time. The list is returned as written so that callers can build the table row from
// the same values. `known` is given for a new message; otherwise the tables are read.
Result<std::vector<PropertyInput>> PstWriter::SaveMessageProperties(Nid nid, const std::vector<Nid>& path,
                                                                    std::vector<PropertyInput> props, bool touch,
                                                                    Nid parent, std::optional<MessageChildren> known) {
  // Sizes of the recipients and attachments, and whether there are attachments.
  MessageChildren children;
  if (known) {
    children = *known;
  } else {
    PST_ASSIGN_OR_RETURN(children, ReadChildren(nid, path));
  }
  std::uint64_t size = SizeOf(props) + children.size;
  std::int32_t flags = Int32In(props, PropIdOf(tags::PR_MESSAGE_FLAGS));
  // The flag follows the attachments both ways: 0x01 becomes 0x11 when there are some, and 0x11
  // goes back to 0x01 when there are none.
  flags = children.has_attachments ? (flags | kMsgFlagHasAttach) : (flags & ~kMsgFlagHasAttach);
  std::vector<PropertyInput> computed = {Int32Prop(tags::PR_MESSAGE_FLAGS, flags)};
  if (touch) computed.push_back(Int64Prop(kTagLastModification, NowFiletime()));
  MergeProperties(props, computed);
  // With 100 bytes of values in 10 properties, 50 bytes of children, and the flags and the time
  // both newly added, the size is 100 + 50 + 8 * 12 = 246.
  size += 8 * props.size();  // the property records themselves
  MergeProperties(props, {Int32Prop(tags::PR_MESSAGE_SIZE, static_cast<std::int32_t>(std::min<std::uint64_t>(size, 0x7FFFFFFF)))});
  PST_RETURN_IF_ERROR(WritePropertyContext(*_db, nid, path, props, parent, known ? NodeAge::kNew : NodeAge::kMayExist));
  return props;
}

// Writes a new message, either as a node of its own (empty `path`) or below an attachment.
// Recipients and attachments come first, because the message's properties include a size and a
// flag that depend on them.
Result<std::vector<PropertyInput>> PstWriter::WriteMessage(Nid nid, const std::vector<Nid>& path, const MessageInput& message,
                                                           Nid parent) {
  // An embedded message's node must exist before its tables and attachments go below it.
  if (!path.empty()) PST_RETURN_IF_ERROR(_db->PutData(nid, path, {}));
  PST_ASSIGN_OR_RETURN(std::vector<PropertyInput> props, Stored(message.properties));
  // The message is new: what its tables hold is known from what is written here.
  MessageChildren children;
  // Recipients: the template's columns and every property a recipient has.
  std::vector<PropTag> columns = ColumnsFor(RecipientColumns(), format());
  std::vector<TableRowInput> rows;
  rows.reserve(message.recipients.size());
  for (std::size_t i = 0; i < message.recipients.size(); ++i) {
    PST_ASSIGN_OR_RETURN(std::vector<PropertyInput> recipient, Stored(message.recipients[i]));
    bool has_row_id = false;
    for (const PropertyInput& p : recipient) {
      // A recipient property with no column would have no place in the table, so its column is
      // added. The other rows then simply lack that cell.
      if (std::find(columns.begin(), columns.end(), p.tag) == columns.end()) columns.push_back(p.tag);
      if (p.tag == kTagLtpRowId) has_row_id = true;
    }
    // The table stores the row id in a cell of its own unless the row gives one.
    children.size += SizeOf(recipient) + (has_row_id ? 0 : 4);
    // Rows are numbered from 0 in the order given, and AddRecipient goes on from the highest
    // number.
    rows.push_back(TableRowInput{static_cast<std::uint32_t>(i), std::move(recipient)});
  }
  PST_RETURN_IF_ERROR(WriteTable(*_db, nid, Extend(path, kNidRecipientTable), columns, rows, 0, NodeAge::kNew));
  if (!message.attachments.empty()) {
    const std::vector<PropTag> attachment_columns = ColumnsFor(AttachmentColumns(), format());
    std::vector<TableRowInput> attachment_rows;
    attachment_rows.reserve(message.attachments.size());
    for (const AttachmentInput& a : message.attachments) {
      PST_ASSIGN_OR_RETURN(const Nid attachment, _db->NewNid(NidType::kAttachment));
      PST_ASSIGN_OR_RETURN(WrittenAttachment written, WriteAttachmentObject(nid, path, attachment, a, attachment_columns));
      children.size += written.size;
      attachment_rows.push_back(std::move(written.row));
    }
    children.has_attachments = true;
    PST_RETURN_IF_ERROR(WriteTable(*_db, nid, Extend(path, kNidAttachmentTable), attachment_columns, attachment_rows, 0,
                                   NodeAge::kNew));
  }
  // A modification time given by the caller is kept, as when a message is copied from another
  // file; without one the present time is used.
  const bool touch = FindProperty(props, PropIdOf(kTagLastModification)) == nullptr;
  return SaveMessageProperties(nid, path, std::move(props), touch, parent, children);
}

// Writes the message, adds its row to the folder's table and updates the folder's counts, all or
// nothing. Associated messages go into a table of their own and leave the counts alone.
Result<Nid> PstWriter::CreateMessage(Nid folder, const MessageInput& message, bool associated) {
  return Atomically<Result<Nid>>([&]() -> Result<Nid> {
    PST_ASSIGN_OR_RETURN(const NodeEntry entry, _db->FindNode(folder));
    if (TypeOf(entry.nid) != NidType::kNormalFolder) {
      return Status(Code::kInvalidArgument, "node " + HexNumber(folder) + " is not a folder that can hold messages");
    }
    PST_ASSIGN_OR_RETURN(const Nid nid, _db->NewNid(associated ? NidType::kAssocMessage : NidType::kNormalMessage));
    PST_ASSIGN_OR_RETURN(const std::vector<PropertyInput> props, WriteMessage(nid, {}, message, folder));
    if (associated) {
      PST_RETURN_IF_ERROR(UpdateRow(TableOf(folder, NidType::kAssocContentsTable), props, nid));
      return nid;
    }
    PST_RETURN_IF_ERROR(UpdateRow(TableOf(folder, NidType::kContentsTable), props, nid));
    // The flags are taken from the properties as written. A message with flags 0x01 adds 1 to the
    // total and 0 to the unread count; with flags 0 it adds 1 to both.
    const bool read = (Int32In(props, PropIdOf(tags::PR_MESSAGE_FLAGS)) & kMsgFlagRead) != 0;
    PST_RETURN_IF_ERROR(RefreshFolder(folder, 1, read ? 0 : 1, std::nullopt));
    return nid;
  });
}

// Returns the folder a message lies in. Other methods call it just for its checks: the node must
// exist and must be a normal or an associated message.
Result<Nid> PstWriter::FolderOf(Nid message) {
  PST_ASSIGN_OR_RETURN(const NodeEntry entry, _db->FindNode(message));
  const NidType type = TypeOf(message);
  if (type != NidType::kNormalMessage && type != NidType::kAssocMessage) {
    return Status(Code::kInvalidArgument, "node " + HexNumber(message) + " is not a message");
  }
  return entry.parent_nid;
}

// Changes a message's properties and brings its table row and its folder's unread count into line.
// With an empty `set` it still recomputes the size, the attachment flag and the time, which is
// what the recipient and attachment methods call it for.
Status PstWriter::SetMessageProperties(Nid message, const std::vector<PropertyInput>& set,
                                       const std::vector<std::uint16_t>& remove) {
  return Atomically<Status>([&]() -> Status {
    PST_ASSIGN_OR_RETURN(const Nid folder, FolderOf(message));
    PST_ASSIGN_OR_RETURN(std::vector<PropertyInput> props, ReadStoredProperties(*_db, message, {}));
    // Must be taken before the merge, which may change the flags; the comparison further down
    // needs the earlier state.
    const bool was_read = (Int32In(props, PropIdOf(tags::PR_MESSAGE_FLAGS)) & kMsgFlagRead) != 0;
    PST_ASSIGN_OR_RETURN(const std::vector<PropertyInput> stored, Stored(set));
    MergeProperties(props, stored, remove);
    const bool touch = FindProperty(stored, PropIdOf(kTagLastModification)) == nullptr;
    PST_ASSIGN_OR_RETURN(props, SaveMessageProperties(message, {}, std::move(props), touch, 0));
    if (TypeOf(message) == NidType::kAssocMessage) {
      return UpdateRow(TableOf(folder, NidType::kAssocContentsTable), props, message);
    }
    PST_RETURN_IF_ERROR(UpdateRow(TableOf(folder, NidType::kContentsTable), props, message));
    const bool is_read = (Int32In(props, PropIdOf(tags::PR_MESSAGE_FLAGS)) & kMsgFlagRead) != 0;
    if (was_read == is_read) return Status::Ok();
    // The total stays as it is and the unread count moves by one: down when the message has become
    // read, up when it has become unread.
    return RefreshFolder(folder, 0, is_read ? -1 : 1, std::nullopt);
  });
}

Result<std::uint32_t> PstWriter::AddRecipient(Nid message, const std::vector<PropertyInput>& recipient) {
  return Atomically<Result<std::uint32_t>>([&]() -> Result<std::uint32_t> {
    PST_RETURN_IF_ERROR(FolderOf(message).status());
    const std::vector<Nid> path = {kNidRecipientTable};
    StoredTable table;
    auto existing = ReadStoredTable(*_db, message, path);
    if (existing.ok()) {
      table = std::move(existing).value();
    } else if (existing.status().code() == Code::kNotFound) {
      table.columns = ColumnsFor(RecipientColumns(), format());
    } else {
      return existing.status();
    }
    PST_ASSIGN_OR_RETURN(std::vector<PropertyInput> stored, Stored(recipient));
    for (const PropertyInput& p : stored) {
      if (std::find(table.columns.begin(), table.columns.end(), p.tag) == table.columns.end()) table.columns.push_back(p.tag);
    }
    // One more than the highest id in use, not the number of rows: ids 0, 1 and 5 give 6. An empty
    // table gives 0.
    std::uint32_t row_id = 0;
    for (const TableRowInput& r : table.rows) row_id = std::max(row_id, r.row_id + 1);
    table.rows.push_back(TableRowInput{row_id, std::move(stored)});
    PST_RETURN_IF_ERROR(WriteTable(*_db, message, path, table.columns, table.rows));
    // The recipient table has just been written, so the message's size can be worked out from it
    // and passed on to the folder's table.
    PST_RETURN_IF_ERROR(SetMessageProperties(message, {}));
    return row_id;
  });
}

Result<Nid> PstWriter::AddAttachment(Nid message, const AttachmentInput& attachment) {
  return Atomically<Result<Nid>>([&]() -> Result<Nid> {
    PST_RETURN_IF_ERROR(FolderOf(message).status());
    PST_ASSIGN_OR_RETURN(const Nid nid, _db->NewNid(NidType::kAttachment));
    // The node id drawn above also becomes the row id in the attachment table, and it is what the
    // caller needs for DeleteAttachment.
    PST_RETURN_IF_ERROR(WriteAttachment(message, {}, nid, attachment).status());
    PST_RETURN_IF_ERROR(SetMessageProperties(message, {}));
    return nid;
  });
}

Status PstWriter::DeleteAttachment(Nid message, Nid attachment) {
  return Atomically<Status>([&]() -> Status {
    PST_RETURN_IF_ERROR(FolderOf(message).status());
    const std::vector<Nid> path = {kNidAttachmentTable};
    PST_ASSIGN_OR_RETURN(StoredTable table, ReadStoredTable(*_db, message, path));
    const auto it = std::find_if(table.rows.begin(), table.rows.end(),
                                 [attachment](const TableRowInput& r) { return r.row_id == attachment; });
    // Checked before anything is deleted, so an unknown id leaves the message untouched.
    if (it == table.rows.end()) {
      return NotFound("message " + HexNumber(message) + " has no attachment " + HexNumber(attachment));
    }
    table.rows.erase(it);
    PST_RETURN_IF_ERROR(_db->Delete(message, std::vector<Nid>{attachment}));
    PST_RETURN_IF_ERROR(WriteTable(*_db, message, path, table.columns, table.rows));
    // Reads the shortened table again. Once its last row is gone the attachment flag is cleared,
    // even though the table itself remains.
    return SetMessageProperties(message, {});
  });
}

Result<std::uint16_t> PstWriter::NamedPropertyId(const NamedProperty& named) {
  // Registering may touch several parts of the map, such as an entry, a name and a bucket. The
  // savepoint keeps a failure from leaving some of them behind.
  return Atomically<Result<std::uint16_t>>([&]() { return RegisterNamedProperty(*_db, named); });
}

Result<std::vector<std::uint16_t>> PstWriter::NamedPropertyIds(const std::vector<NamedProperty>& names) {
  // One savepoint covers the whole list, so either all names have ids afterwards or the map is as
  // it was.
  return Atomically<Result<std::vector<std::uint16_t>>>([&]() { return RegisterNamedProperties(*_db, names); });
}

}  // namespace pst
