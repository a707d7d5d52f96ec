// The rows of a folder's contents table. They are read from the folder's contents table
// context, which holds per message its node id (the row id) and a few of its properties, so a
// contents table opens no message: each row holds PR_ENTRYID and PR_INSTANCE_KEY (from the
// node id), the index's PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_FLAGS (and
// PR_HASATTACH from them), PR_MESSAGE_CLASS and PR_SUBJECT when stored as Unicode text in the
// index's heap. Any other column is the message's own: ContentsRowOfMessage gives the row in
// full, as a row made by opening the message, for the table to fetch on demand.
//
// A contents table reads its rows from the index when it returns them (ContentsIndexRows), so
// that a folder of any size costs a table a few bytes per message; what it shows stays what the
// folder held when the table was made: before the file changes or closes, the rows are read
// whole and held from then on. The index is checked as it is read: when the table is made, only
// what needs no read of its rows (its row ids, and that its row matrix is large enough for
// them); each row's block and cells by the read that takes them; its text columns, which lie in
// the index's heap and cost a read of nearly all of it, for every row when a read first takes
// one of them. Where a read fails, the table shows from then on the rows of the opened
// messages, as a table made over an index that cannot be read does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/mapi/pst_provider/store_context.h"
#include "platform/mapi/table.h"
#include "pst/messaging/folder.h"

namespace mapi::pst_provider {

// The rows of folder's contents table (associated: its associated contents table), in the
// index's row order. Any failure to read the index (missing or damaged) is returned: the
// caller then opens the messages instead (ContentsRowsOfMessages).
// Fault point "PstService::ContentsIndex" (tests): the index reads as damaged.
pst::Result<std::vector<TableRow>> ContentsRowsFromIndex(StoreContext& context, pst::Folder& folder, bool associated);

class IndexRowReader;

// The rows of a folder's contents table, read on demand from the folder's index: row r is the
// index's row r, as ContentsRowsFromIndex makes it. It holds the open index (its row ids and
// one block of rows) and no row, until its file changes or closes: it then reads every row and
// holds them.
//
// A read checks what it takes: the row matrix's block of the row, the cells of the columns it
// reads, and, for the first read that takes one of the index's text columns (PR_MESSAGE_CLASS,
// PR_SUBJECT: ReadRow, ReadColumns naming one of their identifiers, the read of every row when
// told of a change), the text cells of every row. When any read of the index fails (ReadRow,
// ReadColumns, ReadPlainColumns, the read of every row in BeforeChange), the source holds from
// then on the rows of the index's messages, each opened (ContentsRowsOfMessages), and serves
// that read and every later one from them; ReadPlainColumns then returns S_FALSE, so that the
// table reads the row through ReadColumns. The held rows are those of the index's row ids in
// the index's row order: the row count and every row's position stay, and rows returned
// before the switch are the same messages. When the store's context is gone by then (every
// object of the store released) or a message cannot be opened, that failure is held instead
// and is that of every later read. ReadPlainColumns takes no text column and never checks them.
class ContentsIndexRows final : public TableRowSource, public OpenPst::Watcher {
  struct Token {};

 public:
  // The rows of folder's (associated) contents table in context's file. The index's row ids
  // are read and checked now, and that its row matrix is large enough for every row (which
  // reads its first block only): an index that fails there fails here (the caller then opens
  // the messages instead), as ContentsRowsFromIndex does. Fault point
  // "PstService::ContentsIndex" as there. The source keeps context weakly: it does not keep
  // the store open. REQUIRES: the file's mutex is held (and is not held when the result goes).
  static pst::Result<std::shared_ptr<ContentsIndexRows>> Make(const std::shared_ptr<StoreContext>& context,
                                                              pst::Folder& folder, bool associated);

  ContentsIndexRows(Token, const std::shared_ptr<StoreContext>& context, std::uint32_t folderNid,
                    std::unique_ptr<IndexRowReader> reader);
  ~ContentsIndexRows() override;
  ContentsIndexRows(const ContentsIndexRows&) = delete;
  ContentsIndexRows& operator=(const ContentsIndexRows&) = delete;

  std::size_t RowCount() const override;
  // Takes the file's mutex (when the file is open). REQUIRES: the file's mutex is not held.
  HRESULT ReadRow(std::size_t index, TableRow* row) override;
  // The same, with only the values of the identifiers of columns read from the index (and
  // PR_HASATTACH when PR_MESSAGE_FLAGS is read); the values are those of ReadRow.
  HRESULT ReadColumns(std::size_t index, std::span<const ULONG> columns, TableRow* row) override;
  // The same values as plain MAPI values, while the rows are read from the index, for column
  // sets of PR_ENTRYID, PR_INSTANCE_KEY, PR_HASATTACH and the index's integer and time columns
  // (and of identifiers the index does not hold); S_FALSE otherwise. Binary values point into
  // the source, until its next call. Takes the file's mutex as ReadRow does.
  HRESULT ReadPlainColumns(std::size_t index, std::span<const ULONG> columns, SPropValue* values) override;
  // Called by the file's owner under the file's mutex, the file still as it was.
  void BeforeChange() override;

 private:
  // Row index in full (columns null) or for columns.
  HRESULT Read(std::size_t index, const std::span<const ULONG>* columns, TableRow* row);
  // Holds the rows of the index's messages once a read of the index failed with damage (or
  // damage itself when context is null), and lets the index go.
  // REQUIRES: the file's mutex and _mutex are held; nothing is held yet.
  void HoldRowsOfMessages(const pst::Status& damage, StoreContext* context);

  const std::weak_ptr<OpenPst> _pst;
  const std::weak_ptr<StoreContext> _context;  // for the rows of the messages
  const std::uint32_t _folderNid;
  const std::size_t _rowCount;
  std::unique_ptr<IndexRowReader> _reader;  // until rows are held; used under the file's mutex
  std::mutex _mutex;                        // taken after the file's mutex
  std::condition_variable _heldDone;
  // Once told, once a read of the index failed, or for no index.
  std::optional<pst::Result<std::vector<TableRow>>> _held;
};

// The full row of message nid of folder folderNid: its small properties (those not kept in
// subnodes), its identifiers and PR_INSTANCE_KEY. REQUIRES: the file's mutex is held.
pst::Result<TableRow> ContentsRowOfMessage(StoreContext& context, std::uint32_t nid, std::uint32_t folderNid);

// The full rows of the messages nids (the contents of a folder whose index cannot be read).
// REQUIRES: the file's mutex is held.
pst::Result<std::vector<TableRow>> ContentsRowsOfMessages(StoreContext& context, const std::vector<pst::Nid>& nids,
                                                          std::uint32_t folderNid);

// The node id a contents row names (from its PR_INSTANCE_KEY); 0 when it names none.
std::uint32_t NidOfContentsRow(const TableRow& row);

// The instance key of a row of object nid.
PropValue InstanceKeyOf(std::uint32_t nid);

}  // namespace mapi::pst_provider
