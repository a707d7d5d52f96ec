#include "platform/mapi/pst_provider/contents_rows.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "platform/mapi/fault_injection.h"
#include "platform/mapi/mapi_flags.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/prop_bag.h"
#include "platform/mapi/pst_provider/object_props.h"
#include "platform/mapi/pst_provider/pst_values.h"
#include "pst/ltp/prop_types.h"
#include "pst/messaging/entry_id.h"

namespace mapi::pst_provider {
namespace {

// The index columns a row takes, in their stored types. Text is taken only as Unicode: 8-bit
// text reads in the message's own code page, which the index does not say.
constexpr ULONG kIndexColumns[] = {PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_FLAGS, PR_MESSAGE_CLASS_W,
                                   PR_SUBJECT_W};

// A located cell of these types always converts: the table's cells of a fixed type have the
// width their type takes (LocateCell checks it), and text of any bytes converts. Checking an
// index therefore takes locating its cells only.
constexpr bool LocatedCellsConvert() {
  for (const ULONG tag : kIndexColumns) {
    const ULONG type = PROP_TYPE(tag);
    if (type != PT_LONG && type != PT_SYSTIME && type != PT_UNICODE) return false;
  }
  return true;
}
static_assert(LocatedCellsConvert(), "a column of another type needs its cells converted when the index is checked");

// Whether a column's cells lie in the row itself (a fixed size of at most 8 bytes): each read
// locates, and so checks, the cells it takes. The others (the text columns) lie in the table's
// heap, nearly every page of it: they are checked for every row when a read first takes one of
// them.
constexpr bool HeldInRow(ULONG tag) { return PROP_TYPE(tag) == PT_LONG || PROP_TYPE(tag) == PT_SYSTIME; }

}  // namespace

PropValue InstanceKeyOf(std::uint32_t nid) {
  const BYTE key[4] = {static_cast<BYTE>(nid), static_cast<BYTE>(nid >> 8), static_cast<BYTE>(nid >> 16),
                       static_cast<BYTE>(nid >> 24)};
  return PropValue::Binary(PR_INSTANCE_KEY, key, sizeof key);
}

std::uint32_t NidOfContentsRow(const TableRow& row) {
  const PropValue* key = FindProp(row, PR_INSTANCE_KEY);
  const Bytes* bytes = key != nullptr ? key->AsBinary() : nullptr;
  if (bytes == nullptr || bytes->size() != 4) return 0;
  return static_cast<std::uint32_t>((*bytes)[0]) | static_cast<std::uint32_t>((*bytes)[1]) << 8 |
         static_cast<std::uint32_t>((*bytes)[2]) << 16 | static_cast<std::uint32_t>((*bytes)[3]) << 24;
}

namespace {

// The little-endian number in a cell's first 8 bytes (fewer when the cell is shorter).
std::uint64_t CellNumber(std::span<const std::uint8_t> bytes) {
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) number |= std::uint64_t{bytes[i]} << (8 * i);
  return number;
}

// The MAPI value of a cell held in the row or in a heap item (bytes), as ToMapiValue makes it
// of the cell's PropertyValue. The row's own integers and times are decoded where they lie.
std::optional<PropValue> CellValue(ULONG tag, std::span<const std::uint8_t> bytes, std::uint32_t codePage) {
  switch (PROP_TYPE(tag)) {
    case PT_LONG:
      if (bytes.size() != 4) break;
      return PropValue::Long(tag, static_cast<LONG>(static_cast<std::uint32_t>(CellNumber(bytes))));
    case PT_SYSTIME:
      if (bytes.size() != 8) break;
      return PropValue::SysTime(tag, FileTimeFromTicks(CellNumber(bytes)));
    default:
      break;
  }
  return ToMapiValue(pst::PropertyValue(tag, pst::Bytes(bytes.begin(), bytes.end())), codePage);
}

// Whether a row read for columns takes values of identifier id.
bool Wanted(std::span<const ULONG> columns, ULONG id) {
  return std::any_of(columns.begin(), columns.end(), [id](ULONG column) { return PROP_ID(column) == id; });
}

}  // namespace

// The rows of one contents table context: row r is made from the index's row r alone.
class IndexRowReader {
 public:
  IndexRowReader(pst::TableContext table, pst::RecordKey recordKey, std::uint32_t codePage)
      : _table(std::move(table)), _recordKey(recordKey), _codePage(codePage) {
    for (const ULONG tag : kIndexColumns) {
      const pst::ColumnDesc* column = _table.FindColumn(tag);
      if (column == nullptr) continue;
      _columns.push_back(*column);
      if (!HeldInRow(tag)) _heapColumns.push_back(*column);
    }
    pst::EntryId id;
    id.record_key = _recordKey;
    const pst::Bytes encoded = id.Encode();
    std::copy(encoded.begin(), encoded.end(), _entryId.begin());
  }

  std::size_t RowCount() const { return _table.RowCount(); }

  // The index's row ids in row order: the node ids of the folder's messages.
  std::vector<pst::Nid> RowIds() const {
    std::vector<pst::Nid> ids(RowCount());
    for (std::size_t r = 0; r < ids.size(); ++r) ids[r] = _table.RowId(r);
    return ids;
  }

  // Row r in full.
  pst::Result<TableRow> Row(std::size_t r) {
    TableRow row;
    PST_RETURN_IF_ERROR(FillRow(r, nullptr, row));
    row.shrink_to_fit();
    return row;
  }

  // Row r into row (cleared first), with the values of the identifiers of columns only
  // (PR_HASATTACH comes with PR_MESSAGE_FLAGS): a value of another identifier is neither read
  // nor converted.
  pst::Status Row(std::size_t r, std::span<const ULONG> columns, TableRow& row) {
    return FillRow(r, &columns, row);
  }

  // Row r's values in columns as plain MAPI values (see ContentsIndexRows::ReadPlainColumns);
  // false when the column set is not one made so. Binary values point into this reader.
  pst::Result<bool> PlainRow(std::size_t r, std::span<const ULONG> columns, SPropValue* values) {
    const PlainPlan& plan = PlainPlanFor(columns);
    if (!plan.supported) return false;
    PST_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> stored, _table.RowView(r));
    const std::uint32_t rowId = _table.RowId(r);
    for (std::size_t c = 0; c < plan.steps.size(); ++c) {
      const PlainStep& step = plan.steps[c];
      SPropValue& out = values[c];
      out.ulPropTag = columns[c];
      out.dwAlignPad = 0;
      std::memset(&out.Value, 0, sizeof(out.Value));
      switch (step.kind) {
        case PlainKind::kEntryId:
          for (int i = 0; i < 4; ++i) _entryId[kEntryIdNidAt + i] = static_cast<BYTE>(rowId >> (8 * i));
          out.Value.bin.cb = static_cast<ULONG>(_entryId.size());
          out.Value.bin.lpb = _entryId.data();
          continue;
        case PlainKind::kInstanceKey:
          for (int i = 0; i < 4; ++i) _instanceKey[i] = static_cast<BYTE>(rowId >> (8 * i));
          out.Value.bin.cb = static_cast<ULONG>(_instanceKey.size());
          out.Value.bin.lpb = _instanceKey.data();
          continue;
        case PlainKind::kMissing:
          break;
        case PlainKind::kLong:
        case PlainKind::kTime:
        case PlainKind::kHasAttach: {
          PST_ASSIGN_OR_RETURN(const pst::TableContext::CellView cell, _table.LocateCell(stored, _columns[step.column]));
          if (!cell.present || cell.in_subnode) break;
          const std::span<const std::uint8_t> bytes = cell.bytes;
          const std::uint64_t number = CellNumber(bytes);
          if (step.kind == PlainKind::kTime) {
            if (bytes.size() != 8) break;
            out.Value.ft = FileTimeFromTicks(number);
          } else {
            if (bytes.size() != 4) break;
            if (step.kind == PlainKind::kLong) {
              out.Value.l = static_cast<LONG>(static_cast<std::uint32_t>(number));
            } else {
              out.Value.b = static_cast<unsigned short>((number & MSGFLAG_HASATTACH) != 0 ? 1 : 0);
            }
          }
          continue;
        }
      }
      // No value: the column shows MAPI_E_NOT_FOUND.
      out.ulPropTag = CHANGE_PROP_TYPE(columns[c], PT_ERROR);
      out.Value.err = MAPI_E_NOT_FOUND;
    }
    return true;
  }

  // Checks what can be checked without reading the rows: the row matrix is large enough for
  // every row (see TableContext::CheckMatrixShape). What fails here would fail a read of some
  // row; once it passes, a read fails where a block of the rows it reads does not read or
  // check, where a cell it takes does not locate (a cell of the index's columns that is
  // located converts, see kIndexColumns), or where the first check of the heap-held columns
  // fails.
  pst::Status CheckShape() { return _table.CheckMatrixShape(); }

  pst::Result<std::vector<TableRow>> AllRows() {
    std::vector<TableRow> rows;
    rows.reserve(RowCount());
    for (std::size_t r = 0; r < RowCount(); ++r) {
      PST_ASSIGN_OR_RETURN(TableRow row, Row(r));
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  // Row r into row (cleared first), with only the values of the identifiers of *columns when
  // columns is not null.
  pst::Status FillRow(std::size_t r, const std::span<const ULONG>* columns, TableRow& row) {
    const Plan& plan = PlanFor(columns);
    row.clear();
    // Before the row is viewed: the check reads other rows.
    if (plan.heap && _heapCheck != HeapCheck::kPassed) PST_RETURN_IF_ERROR(CheckHeapColumns());
    PST_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> stored, _table.RowView(r));
    const std::uint32_t rowId = _table.RowId(r);
    row.reserve(_columns.size() + 3);
    if (plan.entryId) {
      pst::EntryId id;
      id.record_key = _recordKey;
      id.nid = rowId;
      row.push_back(PropValue::Binary(PR_ENTRYID, id.Encode()));
    }
    if (plan.instanceKey) row.push_back(InstanceKeyOf(rowId));
    for (std::size_t c = 0; c < _columns.size(); ++c) {
      if (!plan.read[c]) continue;
      const pst::ColumnDesc& column = _columns[c];
      PST_ASSIGN_OR_RETURN(const pst::TableContext::CellView cell, _table.LocateCell(stored, column));
      // A value kept in a subnode is not a small property: the message's row leaves it out.
      if (!cell.present || cell.in_subnode) continue;
      auto value = CellValue(column.tag, cell.bytes, _codePage);
      if (!value) return pst::Corrupt("a cell of column " + std::to_string(column.tag) + " cannot be read");
      if (value->Tag() == PR_MESSAGE_FLAGS) {
        row.push_back(PropValue::Bool(PR_HASATTACH, (value->AsLong().value_or(0) & MSGFLAG_HASATTACH) != 0));
      }
      row.push_back(std::move(*value));
    }
    return pst::Status::Ok();
  }

  // What a row read for a column set makes: worked out once per column set (a table reads
  // every row with the same set).
  struct Plan {
    bool entryId = true;
    bool instanceKey = true;
    std::vector<char> read;  // per index column: read or not
    bool heap = false;       // a column held in the heap is read
  };
  const Plan& PlanFor(const std::span<const ULONG>* columns) {
    if (columns == nullptr) {
      if (_fullPlan.read.size() != _columns.size()) {
        _fullPlan.read.assign(_columns.size(), 1);
        _fullPlan.heap = !_heapColumns.empty();
      }
      return _fullPlan;
    }
    if (_planned && std::equal(columns->begin(), columns->end(), _planColumns.begin(), _planColumns.end())) {
      return _plan;
    }
    const auto wanted = [columns](ULONG id) { return Wanted(*columns, id); };
    _plan.entryId = wanted(PROP_ID(PR_ENTRYID));
    _plan.instanceKey = wanted(PROP_ID(PR_INSTANCE_KEY));
    const bool hasAttach = wanted(PROP_ID(PR_HASATTACH));
    _plan.read.assign(_columns.size(), 0);
    _plan.heap = false;
    for (std::size_t c = 0; c < _columns.size(); ++c) {
      const ULONG tag = _columns[c].tag;
      _plan.read[c] = wanted(PROP_ID(tag)) || (tag == PR_MESSAGE_FLAGS && hasAttach);
      if (_plan.read[c] && !HeldInRow(tag)) _plan.heap = true;
    }
    _planColumns.assign(columns->begin(), columns->end());
    _planned = true;
    return _plan;
  }

  // How PlainRow makes one column's value.
  enum class PlainKind { kEntryId, kInstanceKey, kLong, kTime, kHasAttach, kMissing };
  struct PlainStep {
    PlainKind kind = PlainKind::kMissing;
    std::size_t column = 0;  // the index column read (kLong, kTime, kHasAttach)
  };
  struct PlainPlan {
    bool supported = false;
    std::vector<PlainStep> steps;  // per column of the set
  };
  // Worked out once per column set. A column takes the plain way when its value is made as
  // FillRow makes it and the table shows it unconverted: PR_ENTRYID, PR_INSTANCE_KEY,
  // PR_HASATTACH and the index's PT_LONG and PT_SYSTIME columns by their exact tags, and any
  // tag of an identifier FillRow never makes (the table shows MAPI_E_NOT_FOUND for it). Any
  // other tag of those identifiers (another type, PT_UNSPECIFIED, the text columns) leaves
  // the set to FillRow.
  const PlainPlan& PlainPlanFor(std::span<const ULONG> columns) {
    if (_plainPlanned && std::equal(columns.begin(), columns.end(), _plainColumns.begin(), _plainColumns.end())) {
      return _plainPlan;
    }
    _plainPlan.supported = true;
    _plainPlan.steps.assign(columns.size(), PlainStep{});
    const auto indexColumn = [this](ULONG id) -> std::optional<std::size_t> {
      for (std::size_t c = 0; c < _columns.size(); ++c) {
        if (PROP_ID(_columns[c].tag) == id) return c;
      }
      return std::nullopt;
    };
    const auto made = [](ULONG id) {
      return std::any_of(std::begin(kIndexColumns), std::end(kIndexColumns),
                         [id](ULONG tag) { return PROP_ID(tag) == id; });
    };
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const ULONG tag = columns[c];
      PlainStep& step = _plainPlan.steps[c];
      if (tag == PR_ENTRYID) {
        step.kind = PlainKind::kEntryId;
      } else if (tag == PR_INSTANCE_KEY) {
        step.kind = PlainKind::kInstanceKey;
      } else if (tag == PR_HASATTACH) {
        const auto flags = indexColumn(PROP_ID(PR_MESSAGE_FLAGS));
        if (flags && _columns[*flags].tag == PR_MESSAGE_FLAGS) {
          step.kind = PlainKind::kHasAttach;
          step.column = *flags;
        }
      } else if (PROP_ID(tag) == PROP_ID(PR_ENTRYID) || PROP_ID(tag) == PROP_ID(PR_INSTANCE_KEY) ||
                 PROP_ID(tag) == PROP_ID(PR_HASATTACH)) {
        _plainPlan.supported = false;  // another type of an identifier the row holds
      } else if (!made(PROP_ID(tag))) {
        step.kind = PlainKind::kMissing;
      } else if (const auto at = indexColumn(PROP_ID(tag)); !at) {
        // An index column this index does not hold: no value of its identifier.
        step.kind = PlainKind::kMissing;
      } else if (_columns[*at].tag == tag && (PROP_TYPE(tag) == PT_LONG || PROP_TYPE(tag) == PT_SYSTIME)) {
        step.kind = PROP_TYPE(tag) == PT_LONG ? PlainKind::kLong : PlainKind::kTime;
        step.column = *at;
      } else {
        _plainPlan.supported = false;
      }
    }
    _plainColumns.assign(columns.begin(), columns.end());
    _plainPlanned = true;
    return _plainPlan;
  }

  // Checks the heap-held columns of every row, once: their cells are located (and so checked,
  // see CheckRows) in their heap items, which reads nearly every page of the table's heap.
  pst::Status CheckHeapColumns() {
    if (_heapCheck == HeapCheck::kDue) {
      _heapFailure = _table.CheckCells(_heapColumns);
      _heapCheck = _heapFailure.ok() ? HeapCheck::kPassed : HeapCheck::kFailed;
    }
    return _heapFailure;
  }

  pst::TableContext _table;
  std::vector<pst::ColumnDesc> _columns;      // the index columns the table holds
  std::vector<pst::ColumnDesc> _heapColumns;  // those held in the heap
  enum class HeapCheck { kDue, kPassed, kFailed };
  HeapCheck _heapCheck = HeapCheck::kDue;
  pst::Status _heapFailure;  // its failure (kFailed)
  PlainPlan _plainPlan;
  std::vector<ULONG> _plainColumns;
  bool _plainPlanned = false;
  // The bytes of the last row's binary values (PlainRow). An entry identifier ends in the
  // message's node id, the row id.
  static constexpr std::size_t kEntryIdNidAt = pst::EntryId::kSize - 4;
  std::array<BYTE, pst::EntryId::kSize> _entryId{};
  std::array<BYTE, 4> _instanceKey{};
  Plan _fullPlan;                    // every value
  Plan _plan;                        // the values of _planColumns
  std::vector<ULONG> _planColumns;
  bool _planned = false;
  pst::RecordKey _recordKey;
  std::uint32_t _codePage;
};

namespace {

// The folder's (associated) contents table context; nullopt when the folder lists no such
// messages (a search folder's rows are other folders' messages).
pst::Result<std::optional<pst::TableContext>> OpenIndex(pst::Folder& folder, bool associated) {
  if (!associated && folder.is_search_folder()) return std::optional<pst::TableContext>{};
  if (FAILED(mapi::fault::Check("PstService::ContentsIndex"))) {
    return pst::Corrupt("injected damage of the contents index of folder " + std::to_string(folder.nid()));
  }
  auto opened = associated ? folder.OpenAssociatedContentsTable() : folder.OpenContentsTable();
  if (!opened.ok()) {
    if (opened.status().code() == pst::Code::kNotFound) return std::optional<pst::TableContext>{};
    return opened.status();
  }
  return std::optional<pst::TableContext>(std::move(opened).value());
}

}  // namespace

pst::Result<std::vector<TableRow>> ContentsRowsFromIndex(StoreContext& context, pst::Folder& folder, bool associated) {
  PST_ASSIGN_OR_RETURN(std::optional<pst::TableContext> table, OpenIndex(folder, associated));
  if (!table) return std::vector<TableRow>{};
  IndexRowReader reader(std::move(*table), context.recordKey, context.codePage);
  return reader.AllRows();
}

ContentsIndexRows::ContentsIndexRows(Token, const std::shared_ptr<StoreContext>& context, std::uint32_t folderNid,
                                     std::unique_ptr<IndexRowReader> reader)
    : _pst(context->pst),
      _context(context),
      _folderNid(folderNid),
      _rowCount(reader != nullptr ? reader->RowCount() : 0),
      _reader(std::move(reader)) {
  if (_reader == nullptr) _held.emplace(std::vector<TableRow>{});
}

ContentsIndexRows::~ContentsIndexRows() {
  // The index's nodes go under the file's mutex. A source told of a change or of the file's
  // closing holds its rows and no index: it takes no lock here (it may go while its file's
  // owner holds the mutex and tells the watchers).
  if (_reader == nullptr) return;
  if (const std::shared_ptr<OpenPst> pst = _pst.lock()) {
    std::lock_guard lock(pst->Mutex());
    _reader.reset();
  }
}

pst::Result<std::shared_ptr<ContentsIndexRows>> ContentsIndexRows::Make(const std::shared_ptr<StoreContext>& context,
                                                                        pst::Folder& folder, bool associated) {
  PST_ASSIGN_OR_RETURN(std::optional<pst::TableContext> table, OpenIndex(folder, associated));
  std::unique_ptr<IndexRowReader> reader;
  if (table) {
    reader = std::make_unique<IndexRowReader>(std::move(*table), context->recordKey, context->codePage);
    // The row matrix's size checked now, reading only its first block (which the first read
    // of a row then takes from the table): an index whose rows lie outside it fails here, as
    // when its rows were held. Its blocks and cells are checked by the reads that take them.
    PST_RETURN_IF_ERROR(reader->CheckShape());
  }
  auto rows = std::make_shared<ContentsIndexRows>(Token{}, context, folder.nid(), std::move(reader));
  if (rows->_reader != nullptr) context->pst->Watch(rows);
  return rows;
}

std::size_t ContentsIndexRows::RowCount() const { return _rowCount; }

HRESULT ContentsIndexRows::ReadRow(std::size_t index, TableRow* row) { return Read(index, nullptr, row); }

HRESULT ContentsIndexRows::ReadColumns(std::size_t index, std::span<const ULONG> columns, TableRow* row) {
  return Read(index, &columns, row);
}

HRESULT ContentsIndexRows::Read(std::size_t index, const std::span<const ULONG>* columns, TableRow* row) {
  if (row == nullptr || index >= _rowCount) return MAPI_E_INVALID_PARAMETER;
  // Taken before the locks and let go after them (declared first): as the last holder of the
  // store's objects it lets the file go, which takes the file's mutex. A failed read opens the
  // messages with it.
  const std::shared_ptr<StoreContext> context = _context.lock();
  const std::shared_ptr<OpenPst> pst = _pst.lock();
  std::unique_lock<std::mutex> fileLock;
  if (pst != nullptr) fileLock = std::unique_lock(pst->Mutex());
  std::unique_lock lock(_mutex);
  // A file gone, or going: its owner tells this source, which then holds its rows.
  if (pst == nullptr) _heldDone.wait(lock, [this] { return _held.has_value(); });
  if (!_held) {
    pst::Status read = pst::Status::Ok();
    if (columns != nullptr) {
      read = _reader->Row(index, *columns, *row);
    } else if (auto full = _reader->Row(index); full.ok()) {
      *row = std::move(full).value();
    } else {
      read = full.status();
    }
    if (read.ok()) return S_OK;
    HoldRowsOfMessages(read, context.get());
  }
  if (!_held->ok()) return HrFromStatus(_held->status());
  const TableRow& held = _held->value()[index];
  if (columns == nullptr) {
    *row = held;
    return S_OK;
  }
  row->clear();
  for (const PropValue& value : held) {
    if (Wanted(*columns, value.Id())) row->push_back(value);
  }
  return S_OK;
}

HRESULT ContentsIndexRows::ReadPlainColumns(std::size_t index, std::span<const ULONG> columns, SPropValue* values) {
  if (values == nullptr || index >= _rowCount) return MAPI_E_INVALID_PARAMETER;
  // As in Read: a failed read opens the messages with it.
  const std::shared_ptr<StoreContext> context = _context.lock();
  const std::shared_ptr<OpenPst> pst = _pst.lock();
  if (pst == nullptr) return S_FALSE;  // Read waits for the rows to be held
  std::lock_guard fileLock(pst->Mutex());
  std::lock_guard lock(_mutex);
  if (_held) return S_FALSE;
  const pst::Result<bool> made = _reader->PlainRow(index, columns, values);
  if (made.ok()) return made.value() ? S_OK : S_FALSE;
  // The table then reads the held rows (or their failure) through ReadColumns.
  HoldRowsOfMessages(made.status(), context.get());
  return S_FALSE;
}

void ContentsIndexRows::BeforeChange() {
  // Told under the file's mutex by its owner, which holds the file: the context, when this is
  // its last holder, lets go of the file without closing it (declared first, it goes after the
  // lock). When the file closes, every object of its stores is gone and the context with them.
  const std::shared_ptr<StoreContext> context = _context.lock();
  std::lock_guard lock(_mutex);
  if (_held) return;
  auto rows = _reader->AllRows();
  if (!rows.ok()) {
    HoldRowsOfMessages(rows.status(), context.get());
    return;
  }
  _held.emplace(std::move(rows));
  _reader.reset();
  _heldDone.notify_all();
}

void ContentsIndexRows::HoldRowsOfMessages(const pst::Status& damage, StoreContext* context) {
  if (context == nullptr) {
    _held.emplace(damage);
  } else {
    _held.emplace(ContentsRowsOfMessages(*context, _reader->RowIds(), _folderNid));
  }
  _reader.reset();
  _heldDone.notify_all();
}

pst::Result<TableRow> ContentsRowOfMessage(StoreContext& context, std::uint32_t nid, std::uint32_t folderNid) {
  PST_ASSIGN_OR_RETURN(pst::Message message, context.pst->File().OpenMessage(nid));
  TableRow row = MessageProps(context, message, folderNid, ValueSizes::kSmallOnly);
  PutProp(row, InstanceKeyOf(nid));
  return row;
}

pst::Result<std::vector<TableRow>> ContentsRowsOfMessages(StoreContext& context, const std::vector<pst::Nid>& nids,
                                                          std::uint32_t folderNid) {
  std::vector<TableRow> rows;
  rows.reserve(nids.size());
  for (const pst::Nid nid : nids) {
    PST_ASSIGN_OR_RETURN(TableRow row, ContentsRowOfMessage(context, nid, folderNid));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace mapi::pst_provider
