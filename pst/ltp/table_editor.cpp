/*
 * Changes rows of an existing table without encoding the whole table again. Open checks that the
 * table has the layout the other methods count on and records its shape, its row count and its
 * last row id. Put then appends or replaces a row, keeping altered heap pages and matrix blocks in
 * two maps that reads consult before the node. Copies of an editor share those pages and blocks
 * until one of them writes. TakeChanges encodes what was altered, and Written is for the moment
 * when the node holds it, since it drops the maps and later reads go to the node again.
 */
#include "pst/ltp/table_editor.h"

#include <algorithm>
#include <string>

#include "pst/ltp/bth.h"
#include "pst/ltp/le.h"
#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/row_encoding.h"
#include "pst/ltp/table_context.h"
#include "pst/ltp/write_le.h"

namespace pst {
namespace {

constexpr std::size_t kKeySize = 4;      // row index keys: row ids
constexpr std::size_t kIndexEntry = 8;   // an index level entry: first key and child hid
constexpr std::size_t kMaxHeapPages = 0x10000;

Status Unsupported(const std::string& what) { return Status(Code::kUnsupported, what); }

// The page holding the fill level of `page`: page 0 for pages 0..7, else the bitmap page of
// its run of 128 pages.
std::size_t LevelHolder(std::size_t page) { return page < 8 ? 0 : page - (page - 8) % 128; }

// The cells of a packed row as EncodeRowCells walks them.
auto CellsOf(const PackedRow& row) {
  // The walker holds a reference to the row, so it must not outlive it. ForEach runs to the end
  // regardless, hence the status test that skips cells after an error.
  return [&row](auto&& f) {
    Status status = Status::Ok();
    row.ForEach([&](PropTag tag, const std::uint8_t* data, std::size_t size) {
      if (status.ok()) status = f(tag, data, size);
    });
    return status;
  };
}

}  // namespace

const std::vector<PropTag>& TableEditor::column_tags() const { return _shape->tags; }
Nid TableEditor::matrix_nid() const { return _shape->matrix; }

// Refuses with kUnsupported a table that is laid out in a way the editor does not handle, and
// reports corruption where the structures contradict each other. Later methods rely on these
// checks and do not repeat them all.
Result<TableEditor> TableEditor::Open(Node& node, bool unicode, std::size_t block_size) {
  auto shape = std::make_shared<Shape>();
  shape->nid = node.Id();
  shape->unicode = unicode;
  shape->block_size = block_size;
  shape->entry_size = unicode ? 4 : 2;
  TableEditor editor;
  editor._shape = shape;
  PST_ASSIGN_OR_RETURN(editor._pages, node.BlockCount());
  if (editor._pages == 0 || editor._pages > kMaxHeapPages) return CorruptAt(shape->nid, "table heap has no pages");
  PST_ASSIGN_OR_RETURN(const std::shared_ptr<const Page> first, editor.GetPage(node, 0));
  PST_ASSIGN_OR_RETURN(const HeapHeader header, HeapHeader::DecodeFrom(first->head, shape->nid));
  if (header.client_signature != kHeapClientTable) return CorruptAt(shape->nid, "heap does not hold a table");
  PST_ASSIGN_OR_RETURN(const Bytes info_item, editor.ReadItem(node, header.user_root));
  PST_ASSIGN_OR_RETURN(const TableInfo info, TableInfo::DecodeFrom(info_item, shape->nid));
  // A matrix kept in a heap item, or none at all, is refused: the row methods below work on blocks
  // of a subnode.
  if (info.rows_hnid == 0 || IsHid(info.rows_hnid)) return Unsupported("the row matrix is not in a subnode");
  PST_ASSIGN_OR_RETURN(const std::vector<Nid> subnodes, node.SubnodeIds());
  // Other subnodes (values too large for a heap item) stay as they are.
  if (std::find(subnodes.begin(), subnodes.end(), info.rows_hnid) == subnodes.end()) {
    return CorruptAt(shape->nid, "the row matrix " + HexNumber(info.rows_hnid) + " is not a subnode of the table");
  }

  TableLayout& layout = shape->layout;
  layout.columns = info.columns;
  layout.end_4b = info.end_4b;
  layout.end_2b = info.end_2b;
  layout.end_1b = info.end_1b;
  layout.row_size = info.row_size;
  for (const ColumnDesc& c : layout.columns) {
    const std::uint16_t type = PropTypeOf(c.tag);
    // The cell widths must match what the row encoder writes; a value outside the cell leaves a
    // 4-byte id.
    const std::size_t expected = InCell(type) ? FixedSizeOf(type) : 4;
    if (!IsKnownType(type) || c.size != expected) return Unsupported("column " + HexNumber(c.tag) + " is laid out otherwise");
    shape->tags.push_back(c.tag);
  }
  const ColumnDesc* row_id = layout.Find(kTagLtpRowId);
  if (!row_id || row_id->offset != 0) return Unsupported("the table has no row id column at the start of its rows");
  // Also rules out a division by zero below and makes per_block at least 1.
  if (layout.row_size == 0 || layout.row_size > block_size) return CorruptAt(shape->nid, "rows of a table are larger than a block");
  shape->matrix = info.rows_hnid;
  shape->per_block = block_size / layout.row_size;

  PST_ASSIGN_OR_RETURN(const std::unique_ptr<Node> matrix, node.OpenSubnode(info.rows_hnid));
  PST_ASSIGN_OR_RETURN(const std::uint64_t matrix_size, matrix->DataSize());
  PST_ASSIGN_OR_RETURN(const std::size_t matrix_blocks, matrix->BlockCount());
  // Row numbers turn into block and offset by plain division, so the total must be whole rows and
  // the block count must be the one full blocks give: 60 rows at 26 per block need exactly 3.
  editor._rows = static_cast<std::size_t>(matrix_size / layout.row_size);
  const std::size_t per_block = shape->per_block;
  if (editor._rows == 0 || matrix_size % layout.row_size != 0 ||
      matrix_blocks != (editor._rows + per_block - 1) / per_block) {
    return Unsupported("the row matrix is not laid out in blocks of whole rows");
  }
  // AppendRow adds straight behind the last row, so the last block must hold just the remaining
  // rows: 60 - 2 * 26 = 8 in that example.
  PST_ASSIGN_OR_RETURN(const Bytes last_block, matrix->ReadBlock(matrix_blocks - 1));
  if (last_block.size() != (editor._rows - (matrix_blocks - 1) * per_block) * layout.row_size) {
    return Unsupported("the row matrix is not laid out in blocks of whole rows");
  }

  shape->index_header = info.row_index;
  PST_ASSIGN_OR_RETURN(const Bytes index_item, editor.ReadItem(node, info.row_index));
  PST_ASSIGN_OR_RETURN(const BthHeader index, BthHeader::DecodeFrom(index_item, shape->nid));
  // AppendToIndex adds to an existing leaf, so an index without a root is refused here.
  if (index.key_size != kKeySize || index.entry_size != shape->entry_size || index.root == 0) {
    return Unsupported("the row index is not laid out as expected");
  }
  editor._index_levels = index.index_levels;
  editor._index_root = index.root;
  // Keys ascend, so the last record of the last leaf has the largest row id. PutRow compares
  // against it to tell an append from a replacement.
  PST_ASSIGN_OR_RETURN(const std::vector<Hid> edge, editor.RightEdge(node));
  PST_ASSIGN_OR_RETURN(const Bytes leaf, editor.ReadItem(node, edge.back()));
  const std::size_t record = kKeySize + shape->entry_size;
  if (leaf.size() < record || leaf.size() % record != 0) return CorruptAt(shape->nid, "a row index leaf is malformed");
  editor._last_row_id = le::U32(leaf.data() + leaf.size() - record);
  return editor;
}

Result<std::shared_ptr<const TableEditor::Page>> TableEditor::GetPage(Node& node, std::size_t page) const {
  // The changed copy comes first, so later steps see earlier edits that the node does not have
  // yet.
  if (const auto it = _pages_changed.find(page); it != _pages_changed.end()) return std::shared_ptr<const Page>(it->second);
  if (page >= _pages) return CorruptAt(_shape->nid, "heap page " + std::to_string(page) + " does not exist");
  PST_ASSIGN_OR_RETURN(const Bytes block, node.ReadBlock(page));
  const std::size_t first = HeapPageFirstItem(page);
  if (block.size() < first) return CorruptAt(_shape->nid, "heap page " + std::to_string(page) + " is too short");
  // The first two bytes of a page give the offset of its page map.
  PST_ASSIGN_OR_RETURN(const HeapPageMap map,
                       HeapPageMap::DecodeFrom(block, le::U16(block.data()), first, _shape->nid, page));
  auto out = std::make_shared<Page>();
  out->head.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(first));
  out->items.ends.reserve(map.alloc_count);
  for (std::size_t i = 0; i < map.alloc_count; ++i) {
    // Items are packed back to back, and `ends` counts from the start of the item data, not of the
    // page: items of 10, 0 and 6 bytes give ends 10, 10 and 16.
    out->items.data.insert(out->items.data.end(), block.begin() + map.offsets[i], block.begin() + map.offsets[i + 1]);
    out->items.ends.push_back(static_cast<std::uint16_t>(out->items.data.size()));
  }
  return std::shared_ptr<const Page>(std::move(out));
}

// Copy on write: the first change to a page puts a private copy in the map, and a page shared with
// another editor is copied again before it is altered. This is what lets Put throw away a failed
// attempt.
Result<TableEditor::Page*> TableEditor::MutablePage(Node& node, std::size_t page) {
  auto it = _pages_changed.find(page);
  if (it == _pages_changed.end()) {
    PST_ASSIGN_OR_RETURN(const std::shared_ptr<const Page> read, GetPage(node, page));
    it = _pages_changed.emplace(page, std::make_shared<Page>(*read)).first;
  } else if (it->second.use_count() > 1) {
    it->second = std::make_shared<Page>(*it->second);  // shared with a copy of the editor
  }
  return it->second.get();
}

// Id 0 gives an empty reference, not an error, and callers that need a real item test for it
// themselves. The reference also holds the page, so keeping it while calling MutablePage would
// force a copy.
Result<TableEditor::ItemRef> TableEditor::FindItem(Node& node, Hid hid) const {
  ItemRef ref;
  if (hid == 0) return ref;
  PST_ASSIGN_OR_RETURN(ref.page, GetPage(node, HidPage(hid)));
  const std::size_t index = HidIndex(hid);
  // Item numbers in a heap id start at 1, hence the `index - 1` below.
  if (!IsHid(hid) || index == 0 || index > ref.page->items.count()) {
    return CorruptAt(_shape->nid, "heap id " + HexNumber(hid) + " names no item");
  }
  ref.start = ref.page->items.Start(index - 1);
  ref.size = ref.page->items.ends[index - 1] - ref.start;
  return ref;
}

Result<Bytes> TableEditor::ReadItem(Node& node, Hid hid) const {
  PST_ASSIGN_OR_RETURN(const ItemRef ref, FindItem(node, hid));
  if (ref.size == 0) return Bytes{};
  return Bytes(ref.data(), ref.data() + ref.size);
}

Result<Hid> TableEditor::Allocate(Node& node, const std::uint8_t* data, std::size_t size) {
  if (size > kMaxHeapItem) return Unsupported("a value larger than a heap item");
  // Only the last page is tried; room left in earlier pages is not looked for.
  std::size_t last = _pages - 1;
  bool fits = false;
  {
    // (not held past here: a page still shared would be copied by MutablePage)
    PST_ASSIGN_OR_RETURN(const std::shared_ptr<const Page> current, GetPage(node, last));
    // The size is worked out with one item more, since the page map grows along with the data.
    fits = current->items.count() < kMaxItemsPerPage &&
           HeapPageBytes(last, current->items.count() + 1, current->items.data.size() + size) <= _shape->block_size;
  }
  Page* page = nullptr;
  if (fits) {
    PST_ASSIGN_OR_RETURN(page, MutablePage(node, last));
  } else {
    if (_pages >= kMaxHeapPages) return Status(Code::kNoSpace, "heap has no room for another page");
    last = _pages++;
    auto fresh = std::make_shared<Page>();
    // The head starts as zeros. TakeChanges later supplies the page map offset and, on a page that
    // holds fill levels, the levels.
    fresh->head.assign(HeapPageFirstItem(last), 0);
    page = fresh.get();
    _pages_changed[last] = std::move(fresh);
  }
  page->items.data.insert(page->items.data.end(), data, data + size);
  page->items.ends.push_back(static_cast<std::uint16_t>(page->items.data.size()));
  // The new item is the last one, so the count after adding it is its 1-based number.
  return MakeHid(static_cast<std::uint32_t>(last), static_cast<std::uint32_t>(page->items.count()));
}

// Replaces an item's bytes, in place if the page has room. Otherwise the old slot is left empty
// and the value gets a new item, so the caller must store the returned id. Slots are not removed,
// which keeps the ids of the other items valid. `hid` must not be 0, which FindItem answers with
// an empty item instead of an error.
Result<Hid> TableEditor::SetItem(Node& node, Hid hid, const std::uint8_t* data, std::size_t size) {
  if (size > kMaxHeapItem) return Unsupported("a value larger than a heap item");
  PST_RETURN_IF_ERROR(FindItem(node, hid).status());  // checks the hid
  const std::size_t page_index = HidPage(hid);
  PST_ASSIGN_OR_RETURN(Page* const page, MutablePage(node, page_index));
  HeapPageItems& p = page->items;
  const std::size_t index = HidIndex(hid) - 1;
  const std::size_t start = p.Start(index);
  const std::size_t old_size = p.ends[index] - start;
  const bool fits = HeapPageBytes(page_index, p.count(), p.data.size() - old_size + size) <= _shape->block_size;
  const std::size_t new_size = fits ? size : 0;
  const auto at = p.data.begin() + static_cast<std::ptrdiff_t>(start);
  p.data.erase(at, at + static_cast<std::ptrdiff_t>(old_size));
  if (fits) p.data.insert(p.data.begin() + static_cast<std::ptrdiff_t>(start), data, data + size);
  // This item and those after it shift by the size difference: with ends 10, 14, 20, growing the
  // second item from 4 to 7 bytes gives 10, 17, 23.
  for (std::size_t i = index; i < p.count(); ++i) {
    p.ends[i] = static_cast<std::uint16_t>(p.ends[i] - old_size + new_size);
  }
  if (fits) return hid;
  return Allocate(node, data, size);
}

// Adds bytes to the end of an item. As with SetItem, the returned id differs from `hid` when the
// item had to move.
Result<Hid> TableEditor::AppendToItem(Node& node, Hid hid, const Bytes& tail) {
  std::size_t size = 0;
  {
    // The reference lives only in this block; held longer, it would make MutablePage copy the
    // page.
    PST_ASSIGN_OR_RETURN(const ItemRef ref, FindItem(node, hid));
    size = ref.size;
  }
  if (hid == 0 || size + tail.size() > kMaxHeapItem) return Unsupported("a heap item grown past its largest size");
  const std::size_t page_index = HidPage(hid);
  PST_ASSIGN_OR_RETURN(Page* const page, MutablePage(node, page_index));
  HeapPageItems& p = page->items;
  const std::size_t index = HidIndex(hid) - 1;
  if (HeapPageBytes(page_index, p.count(), p.data.size() + tail.size()) <= _shape->block_size) {
    p.data.insert(p.data.begin() + p.ends[index], tail.begin(), tail.end());
    for (std::size_t i = index; i < p.count(); ++i) p.ends[i] = static_cast<std::uint16_t>(p.ends[i] + tail.size());
    return hid;
  }
  // The old bytes are copied out first because SetItem erases them from the page before it stores
  // the new value.
  Bytes grown(p.data.begin() + static_cast<std::ptrdiff_t>(p.Start(index)), p.data.begin() + p.ends[index]);
  grown.insert(grown.end(), tail.begin(), tail.end());
  return SetItem(node, hid, grown.data(), grown.size());
}

Result<std::shared_ptr<const Bytes>> TableEditor::GetBlock(Node& node, std::size_t block) const {
  if (const auto it = _blocks_changed.find(block); it != _blocks_changed.end()) {
    return std::shared_ptr<const Bytes>(it->second);
  }
  PST_ASSIGN_OR_RETURN(const std::unique_ptr<Node> matrix, node.OpenSubnode(_shape->matrix));
  PST_ASSIGN_OR_RETURN(Bytes data, matrix->ReadBlock(block));
  return std::shared_ptr<const Bytes>(std::make_shared<Bytes>(std::move(data)));
}

// The same copy on write as MutablePage, for blocks of the row matrix.
Result<Bytes*> TableEditor::MutableBlock(Node& node, std::size_t block) {
  auto it = _blocks_changed.find(block);
  if (it == _blocks_changed.end()) {
    PST_ASSIGN_OR_RETURN(const std::shared_ptr<const Bytes> read, GetBlock(node, block));
    it = _blocks_changed.emplace(block, std::make_shared<Bytes>(*read)).first;
  } else if (it->second.use_count() > 1) {
    it->second = std::make_shared<Bytes>(*it->second);
  }
  return it->second.get();
}

// Walks from the root down to one leaf and returns the row number, or no value when the id is
// absent.
Result<std::optional<std::uint32_t>> TableEditor::FindRow(Node& node, std::uint32_t row_id) const {
  Hid hid = _index_root;
  for (std::size_t level = _index_levels; level > 0; --level) {
    PST_ASSIGN_OR_RETURN(const Bytes item, ReadItem(node, hid));
    Hid child = 0;
    // Takes the last entry whose key is not above the row id: with keys 1, 100 and 200, id 150
    // goes to the child of 100. An id below the first key leaves `child` at 0, so the row does not
    // exist.
    for (std::size_t at = 0; at + kIndexEntry <= item.size(); at += kIndexEntry) {
      if (le::U32(item.data() + at) > row_id) break;
      child = le::U32(item.data() + at + kKeySize);
    }
    if (child == 0) return std::optional<std::uint32_t>();
    hid = child;
  }
  PST_ASSIGN_OR_RETURN(const Bytes leaf, ReadItem(node, hid));
  const std::size_t record = kKeySize + _shape->entry_size;
  for (std::size_t at = 0; at + record <= leaf.size(); at += record) {
    if (le::U32(leaf.data() + at) != row_id) continue;
    const std::uint8_t* entry = leaf.data() + at + kKeySize;
    return std::optional<std::uint32_t>(_shape->unicode ? le::U32(entry) : le::U16(entry));
  }
  return std::optional<std::uint32_t>();
}

// Returns the ids from the root to the last leaf, one more than there are index levels, by
// following the last entry of each item. An append touches only these items.
Result<std::vector<Hid>> TableEditor::RightEdge(Node& node) const {
  std::vector<Hid> edge{_index_root};
  for (std::size_t level = _index_levels; level > 0; --level) {
    PST_ASSIGN_OR_RETURN(const ItemRef item, FindItem(node, edge.back()));
    if (item.size < kIndexEntry || item.size % kIndexEntry != 0) {
      return CorruptAt(_shape->nid, "a row index level item is malformed");
    }
    edge.push_back(le::U32(item.data() + item.size - 4));
  }
  return edge;
}

// Must follow a change of _index_root or _index_levels, or the stored header would still describe
// the old tree.
Status TableEditor::WriteIndexHeader(Node& node) {
  Bytes header{BthHeader::kType, static_cast<std::uint8_t>(kKeySize), static_cast<std::uint8_t>(_shape->entry_size),
               _index_levels};
  PutU32(header, _index_root);
  PST_ASSIGN_OR_RETURN(const Hid placed, SetItem(node, _shape->index_header, header.data(), header.size()));
  // An item keeping its size always stays in place.
  if (placed != _shape->index_header) return CorruptAt(_shape->nid, "the row index header moved");
  return Status::Ok();
}

// Adds the record at the very end of the index without a search, so row_id must be above the ids
// already there; PutRow sees to that.
Status TableEditor::AppendToIndex(Node& node, std::uint32_t row_id, std::uint32_t number) {
  std::vector<Hid> edge;
  // _edge remembers the path of the previous append and spares walking the tree; size 0 means
  // unknown. It is cleared before any change, so a move, a split or an error makes the next append
  // walk again.
  if (_edge_size != 0) {
    edge.assign(_edge.begin(), _edge.begin() + _edge_size);
  } else {
    PST_ASSIGN_OR_RETURN(edge, RightEdge(node));
  }
  // Known again below only when the record went into the last leaf where it is.
  _edge_size = 0;
  const std::size_t record = kKeySize + _shape->entry_size;
  Bytes carry;
  PutU32(carry, row_id);
  if (_shape->unicode) {
    PutU32(carry, number);
  } else {
    PutU16(carry, static_cast<std::uint16_t>(number));
  }
  // Up the right edge from the last leaf: the first item with room takes the record (or the
  // entry of the new item below it); a full one gets a new item beside it.
  for (std::size_t depth = edge.size(); depth-- > 0;) {
    const bool leaf = depth + 1 == edge.size();
    const std::size_t unit = leaf ? record : kIndexEntry;
    std::size_t size = 0;
    {
      PST_ASSIGN_OR_RETURN(const ItemRef item, FindItem(node, edge[depth]));
      size = item.size;
    }
    // Counts whole records: with 3580-byte items and 8-byte records a leaf takes 447, and with
    // 6-byte records 596.
    if (size / unit < kMaxHeapItem / unit) {
      PST_ASSIGN_OR_RETURN(const Hid placed, AppendToItem(node, edge[depth], carry));
      if (placed == edge[depth]) {
        if (leaf && edge.size() <= _edge.size()) {
          std::copy(edge.begin(), edge.end(), _edge.begin());
          _edge_size = static_cast<std::uint8_t>(edge.size());
        }
        return Status::Ok();
      }
      // The root has no parent entry to correct; the index header names it instead.
      if (depth == 0) {
        _index_root = placed;
        return WriteIndexHeader(node);
      }
      // The item moved: its parent's last entry names it (same size: the parent stays put).
      PST_ASSIGN_OR_RETURN(Bytes parent, ReadItem(node, edge[depth - 1]));
      StoreU32(parent, parent.size() - 4, placed);
      PST_ASSIGN_OR_RETURN(const Hid parent_placed, SetItem(node, edge[depth - 1], parent.data(), parent.size()));
      if (parent_placed != edge[depth - 1]) return CorruptAt(_shape->nid, "a row index item moved");
      return Status::Ok();
    }
    PST_ASSIGN_OR_RETURN(const Hid fresh, Allocate(node, carry.data(), carry.size()));
    // The level above needs only the first key of the new item and its id, so for row id 900 the
    // carried record becomes the entry (900, fresh).
    Bytes entry(carry.begin(), carry.begin() + kKeySize);
    PutU32(entry, fresh);
    carry = std::move(entry);
  }
  // The root was full: a new root above it names the old root and the new item.
  if (_index_levels >= BthHeader::kMaxLevels) return Status(Code::kNoSpace, "the row index needs too many levels");
  PST_ASSIGN_OR_RETURN(const Bytes old_root, ReadItem(node, _index_root));
  // The old root's entry takes that root's own first key, so the new root starts with two entries
  // in ascending order.
  Bytes root(old_root.begin(), old_root.begin() + kKeySize);
  PutU32(root, _index_root);
  root.insert(root.end(), carry.begin(), carry.end());
  PST_ASSIGN_OR_RETURN(_index_root, Allocate(node, root.data(), root.size()));
  ++_index_levels;
  return WriteIndexHeader(node);
}

Status TableEditor::Put(Node& node, const PackedRow& row) {
  // All work happens on a copy, so a failure halfway, say after values were stored but before the
  // index was updated, leaves this editor as it was. Copying is cheap because unaltered pages and
  // blocks stay shared.
  TableEditor next = *this;
  PST_RETURN_IF_ERROR(next.PutRow(node, row));
  *this = std::move(next);
  return Status::Ok();
}

// With ids 10 and 50 in the table, 60 is appended, 10 is replaced and 30 is refused, because
// adding it would mean inserting in the middle of the index.
Status TableEditor::PutRow(Node& node, const PackedRow& row) {
  if (row.row_id() > _last_row_id) return AppendRow(node, row);
  PST_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> number, FindRow(node, row.row_id()));
  if (!number) return Unsupported("a new row id below the last one");
  if (*number >= _rows) return CorruptAt(_shape->nid, "the row index names a row past the row matrix");
  return ReplaceRow(node, row, *number);
}

Status TableEditor::AppendRow(Node& node, const PackedRow& row) {
  const TableLayout& layout = _shape->layout;
  // Row numbers take 2 bytes in an 8-bit file's index.
  if (!_shape->unicode && _rows + 1 > 0xFFFF) {
    return Status(Code::kInvalidArgument, "an 8-bit file's table holds at most 65535 rows");
  }
  Bytes cells(layout.row_size, 0);
  // Values go to heap items only; Allocate refuses one above the item limit, and no subnode is
  // created here.
  const auto store = [&](const ColumnDesc&, const std::uint8_t* data, std::size_t size) -> Result<std::uint32_t> {
    return Allocate(node, data, size);
  };
  PST_RETURN_IF_ERROR(EncodeRowCells(layout, row.row_id(), CellsOf(row), cells.data(), store));
  const std::size_t per_block = _shape->per_block;
  const std::size_t block = _rows / per_block;
  Bytes* target = nullptr;
  // The last block is full, so the row opens a new one: at 26 rows per block, row number 52 is the
  // first of block 2.
  if (_rows % per_block == 0) {
    auto fresh = std::make_shared<Bytes>();
    target = fresh.get();
    _blocks_changed[block] = std::move(fresh);
  } else {
    PST_ASSIGN_OR_RETURN(target, MutableBlock(node, block));
  }
  if (target->size() != (_rows % per_block) * layout.row_size) {
    return CorruptAt(_shape->nid, "the last block of the row matrix does not end with the last row");
  }
  target->insert(target->end(), cells.begin(), cells.end());
  // The index gets the row's number, which is the count before it is raised.
  PST_RETURN_IF_ERROR(AppendToIndex(node, row.row_id(), static_cast<std::uint32_t>(_rows)));
  ++_rows;
  _last_row_id = row.row_id();
  return Status::Ok();
}

// Overwrites the cells at the row's present place, so its row number and index record stay valid.
// Heap items of the old values are used again where possible.
Status TableEditor::ReplaceRow(Node& node, const PackedRow& row, std::uint32_t number) {
  const TableLayout& layout = _shape->layout;
  const std::size_t block = number / _shape->per_block;
  const std::size_t at = (number % _shape->per_block) * layout.row_size;
  PST_ASSIGN_OR_RETURN(Bytes* const target, MutableBlock(node, block));
  if (at + layout.row_size > target->size()) return CorruptAt(_shape->nid, "a row lies outside the row matrix");
  const Bytes old(target->begin() + static_cast<std::ptrdiff_t>(at),
                  target->begin() + static_cast<std::ptrdiff_t>(at + layout.row_size));
  // The heap item a cell of the old row names (0: none).
  const auto old_item = [&](const ColumnDesc& c) -> Result<Hid> {
    // The bit must be tested first: without it the cell's bytes are not an id of a stored value.
    if (InCell(PropTypeOf(c.tag)) || !HasCellBit(layout, old.data(), c)) return Hid{0};
    const std::uint32_t hnid = le::U32(old.data() + c.offset);
    if (!IsHid(hnid)) return Unsupported("a replaced value is in a subnode");
    return hnid;
  };
  std::vector<bool> reused(layout.columns.size(), false);
  Bytes cells(layout.row_size, 0);
  const auto store = [&](const ColumnDesc& c, const std::uint8_t* data, std::size_t size) -> Result<std::uint32_t> {
    PST_ASSIGN_OR_RETURN(const Hid previous, old_item(c));
    if (previous == 0) return Allocate(node, data, size);
    // The column number comes from the address of `c`, so the encoder must pass references into
    // layout.columns, not copies.
    reused[static_cast<std::size_t>(&c - layout.columns.data())] = true;
    // The item may move if its page is full, so the cell gets the id returned here and not the
    // previous one.
    return SetItem(node, previous, data, size);
  };
  PST_RETURN_IF_ERROR(EncodeRowCells(layout, row.row_id(), CellsOf(row), cells.data(), store));
  // Values the row no longer has leave their items empty.
  for (std::size_t i = 0; i < layout.columns.size(); ++i) {
    if (reused[i]) continue;
    PST_ASSIGN_OR_RETURN(const Hid previous, old_item(layout.columns[i]));
    if (previous != 0) PST_RETURN_IF_ERROR(SetItem(node, previous, nullptr, 0).status());
  }
  // The new cells replace the old ones only after all values are stored.
  std::copy(cells.begin(), cells.end(), target->begin() + static_cast<std::ptrdiff_t>(at));
  return Status::Ok();
}

// An unset entry in the result means that the page or block is unchanged, and an empty matrix list
// that no block is. The editor itself is not altered, so its edits remain until Written.
Result<TableEditor::Changes> TableEditor::TakeChanges(Node& node) const {
  Changes out;
  out.heap.resize(_pages);
  const auto encode = [](std::size_t index, const Page& page) {
    Bytes bytes = EncodeHeapPage(index, page.items);
    // The first two bytes stay as encoded, since the map offset depends on the new items; the rest
    // of the head (heap header or fill levels) is carried over.
    std::copy(page.head.begin() + 2, page.head.end(), bytes.begin() + 2);
    return bytes;
  };
  // All changed pages are encoded before any level is set. A holder encoded later would overwrite
  // levels already written into it.
  for (const auto& [index, page] : _pages_changed) out.heap[index] = encode(index, *page);
  // Each changed page's fill level, in page 0's header or in its run's bitmap page.
  for (const auto& [index, page] : _pages_changed) {
    const std::size_t holder = LevelHolder(index);
    // A holder that was not itself changed is read and encoded, because its level entry must still
    // be updated.
    if (!out.heap[holder]) {
      PST_ASSIGN_OR_RETURN(const std::shared_ptr<const Page> read, GetPage(node, holder));
      out.heap[holder] = encode(holder, *read);
    }
    Bytes& bytes = *out.heap[holder];
    const std::uint8_t level = HeapPageFillLevel(index, page->items, _shape->block_size);
    if (holder == 0) {
      std::uint32_t levels = le::U32(bytes.data() + 8);
      // Each level takes 4 bits: page 3 uses bits 12 to 15, and the levels of the other seven
      // pages are kept.
      levels = (levels & ~(0xFu << (4 * index))) | static_cast<std::uint32_t>(level) << (4 * index);
      StoreU32(bytes, 8, levels);
    } else {
      // Two levels share a byte, after the 2-byte map offset. Page 139 has holder 136, so i is 3
      // and its level is the high half of byte 3; the holder's own level is the low half of byte
      // 2.
      const std::size_t i = index - holder;
      std::uint8_t& byte = bytes[2 + i / 2];
      const unsigned shift = 4 * (i % 2);
      byte = static_cast<std::uint8_t>((byte & ~(0xFu << shift)) | static_cast<unsigned>(level) << shift);
    }
  }
  if (!_blocks_changed.empty()) {
    out.matrix.resize((_rows + _shape->per_block - 1) / _shape->per_block);
    for (const auto& [index, block] : _blocks_changed) out.matrix[index] = *block;
  }
  return out;
}

// Call this only once the node holds the changes from TakeChanges, because reads then return to
// the node. The page and row counts, the last row id and the index root stay, as they already
// describe the new state.
void TableEditor::Written() {
  _pages_changed.clear();
  _blocks_changed.clear();
}

}  // namespace pst
