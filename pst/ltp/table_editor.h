// Changing a stored table context in place, one row at a time, at a cost that follows the
// change rather than the table: a new row goes to the end of the row matrix (its last block,
// or a new one), its values that do not sit in the row go to new heap items on the heap's last
// page (or a new page), and its row id goes to the right edge of the row index. A replaced row
// is found through the row index; its block of the row matrix is rewritten and its values are
// replaced where they are (moved to the last page when their page has no room left).
//
// The editor holds the table's shape (columns, row count, row index root and depth, page count)
// and the heap pages and row-matrix blocks changed since they were last written, nothing else:
// what a change needs besides is read from the table's node, a block at a time. Changes()
// gives the blocks to write (the others are kept as they are on the node) and Written() drops
// them from memory.
//
// The editor is a value: copying it is cheap (changed pages are shared until one copy changes
// them), so that a caller can keep a copy to go back to.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pst/ltp/heap.h"
#include "pst/ltp/heap_writer.h"
#include "pst/ltp/table_context_writer.h"
#include "pst/ndb/node.h"
#include "pst/status.h"

namespace pst {

class TableEditor {
 public:
  // Opens the table stored in `node` (read here, not kept). `unicode` and `block_size` as for
  // EncodeTableContext. kUnsupported for a table the editor does not change in place: a row
  // matrix in a heap item (a small table), a row index or row matrix laid out otherwise than
  // the table encoder lays them out. Values in subnodes of their own are kept as they are.
  static Result<TableEditor> Open(Node& node, bool unicode, std::size_t block_size);

  // The table's columns (the row id and row version included).
  const std::vector<PropTag>& column_tags() const;
  std::size_t row_count() const { return _rows; }
  // Whether changes are held that are not written yet.
  bool changed() const { return !_pages_changed.empty() || !_blocks_changed.empty(); }
  // How many heap pages and row-matrix blocks the changes held replace (what the editor holds
  // in memory, at most a block each).
  std::size_t changed_blocks() const { return _pages_changed.size() + _blocks_changed.size(); }

  // Replaces the row of `row.row_id()`, or appends it when the table has no row of that id.
  // `node` is the table's node holding what the last Written() (or Open) saw. Atomic: on an
  // error the editor is as before. kUnsupported when the change needs the whole table encoded
  // again: a new row whose id is not above every row id of the table, a value larger than a
  // heap item, a replaced value that is in a subnode. kInvalidArgument for a cell of no column
  // or of the wrong size, or a 65536th row of an 8-bit file.
  Status Put(Node& node, const PackedRow& row);
  // Put for a caller that holds a copy of the editor from before the change to go back to: not
  // atomic (on an error the editor may be part changed), and it does not copy the editor.
  Status PutNotAtomic(Node& node, const PackedRow& row) { return PutRow(node, row); }

  // The blocks that the changes held replace: the node's data blocks (its heap pages, in order,
  // std::nullopt for one that stays) and the row matrix's blocks (in subnode matrix_nid(), empty
  // when none changed). To be written with NodeWriter::PutDataKeeping; then call Written().
  struct Changes {
    std::vector<std::optional<Bytes>> heap;
    std::vector<std::optional<Bytes>> matrix;
  };
  Result<Changes> TakeChanges(Node& node) const;
  void Written();

  Nid matrix_nid() const;

 private:
  // What does not change while the table is edited.
  struct Shape {
    Nid nid = 0;
    TableLayout layout;
    std::vector<PropTag> tags;
    bool unicode = true;
    std::size_t block_size = 0;
    Nid matrix = 0;
    std::size_t per_block = 0;  // rows per row-matrix block
    Hid index_header = 0;       // the row index's header item
    std::size_t entry_size = 4;  // row number bytes of a row index record
  };
  // A heap page as changed: its items and the bytes before them (the heap header on page 0,
  // the fill-level bitmap on pages 8, 136, ...).
  struct Page {
    Bytes head;
    HeapPageItems items;
  };

  TableEditor() = default;

  Result<std::shared_ptr<const Page>> GetPage(Node& node, std::size_t page) const;
  Result<Page*> MutablePage(Node& node, std::size_t page);
  // An item's bytes where they are held (valid while `page` is; holding it makes a change of
  // the page copy it).
  struct ItemRef {
    std::shared_ptr<const Page> page;
    std::size_t start = 0;
    std::size_t size = 0;
    const std::uint8_t* data() const { return page->items.data.data() + start; }
  };
  Result<ItemRef> FindItem(Node& node, Hid hid) const;
  Result<Bytes> ReadItem(Node& node, Hid hid) const;
  Result<Hid> Allocate(Node& node, const std::uint8_t* data, std::size_t size);
  // Replaces an item's bytes, in place when its page has room, else on the last page (the old
  // item stays, empty); returns its hid.
  Result<Hid> SetItem(Node& node, Hid hid, const std::uint8_t* data, std::size_t size);
  // Adds `tail` at the end of an item, the same way.
  Result<Hid> AppendToItem(Node& node, Hid hid, const Bytes& tail);
  Result<std::shared_ptr<const Bytes>> GetBlock(Node& node, std::size_t block) const;
  Result<Bytes*> MutableBlock(Node& node, std::size_t block);

  // The row index: the row number of a row id, the hids from the root to the last leaf, a
  // record added at the right edge, the header item written again.
  Result<std::optional<std::uint32_t>> FindRow(Node& node, std::uint32_t row_id) const;
  Result<std::vector<Hid>> RightEdge(Node& node) const;
  Status AppendToIndex(Node& node, std::uint32_t row_id, std::uint32_t number);
  Status WriteIndexHeader(Node& node);

  Status PutRow(Node& node, const PackedRow& row);
  Status AppendRow(Node& node, const PackedRow& row);
  Status ReplaceRow(Node& node, const PackedRow& row, std::uint32_t number);

  std::shared_ptr<const Shape> _shape;
  std::size_t _rows = 0;
  std::size_t _pages = 0;
  std::uint8_t _index_levels = 0;
  Hid _index_root = 0;
  std::uint32_t _last_row_id = 0;
  // The row index's right edge (root first) as the last append left it, so that appending a
  // row does not read the index's upper levels again; 0 levels: not known.
  std::array<Hid, 17> _edge{};
  std::uint8_t _edge_size = 0;
  // Changed since last written, shared with copies until changed again (copy on write).
  // Entries by index, in index order, in one vector: the editor is copied for each change
  // (Put, and a caller's copy to go back to), and a copy costs one allocation this way, not
  // one per entry.
  template <typename V>
  class IndexMap {
   public:
    using Entry = std::pair<std::size_t, V>;
    using iterator = typename std::vector<Entry>::iterator;
    using const_iterator = typename std::vector<Entry>::const_iterator;
    iterator begin() { return _entries.begin(); }
    iterator end() { return _entries.end(); }
    const_iterator begin() const { return _entries.begin(); }
    const_iterator end() const { return _entries.end(); }
    iterator find(std::size_t key) {
      const auto it = Lower(key);
      return it != _entries.end() && it->first == key ? it : _entries.end();
    }
    const_iterator find(std::size_t key) const { return const_cast<IndexMap*>(this)->find(key); }
    std::pair<iterator, bool> emplace(std::size_t key, V value) {
      const auto it = Lower(key);
      if (it != _entries.end() && it->first == key) return {it, false};
      return {_entries.insert(it, Entry{key, std::move(value)}), true};
    }
    V& operator[](std::size_t key) { return emplace(key, V{}).first->second; }
    bool empty() const { return _entries.empty(); }
    std::size_t size() const { return _entries.size(); }
    void clear() { _entries.clear(); }

   private:
    iterator Lower(std::size_t key) {
      // Changes go mostly to the last page or block: look there first.
      if (_entries.empty() || _entries.back().first < key) return _entries.end();
      return std::lower_bound(_entries.begin(), _entries.end(), key,
                              [](const Entry& e, std::size_t k) { return e.first < k; });
    }
    std::vector<Entry> _entries;
  };
  IndexMap<std::shared_ptr<Page>> _pages_changed;
  IndexMap<std::shared_ptr<Bytes>> _blocks_changed;
};

}  // namespace pst
