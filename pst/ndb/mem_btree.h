// One of the two B-trees of a file being changed. Pages are read from the file when a lookup
// or change first needs them and kept in memory while they are changed: a changed page (and
// every page above it) stays until the next Flush writes it; unchanged pages are dropped again
// once more than a bounded number of them are held (Trim), so memory follows the pages a
// transaction changes, not the size of the tree. Flush writes the pages changed since the last
// flush to new places (copy-on-write: a page on disk is never changed) and reports the places
// the old versions held, so the writer can free them once no committed header reaches them.
//
// Leaf entries are kept as a key and three values: for the node B-tree nid, bidData, bidSub
// and nidParent; for the block B-tree bid, ib, cb and cRef.
//
// Pointers that Find and FindMutable return stay valid until the next call of a method that
// is not const.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pst/ndb/btree_page.h"
#include "pst/ndb/file.h"
#include "pst/status.h"

namespace pst {

struct TreeEntry {
  std::uint64_t key = 0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
};

class MemBTree {
 public:
  // Pages are read from `file`, which must outlive the tree. `max_clean_pages`: how many
  // unchanged pages may be held before Trim drops them.
  MemBTree(RandomAccessFile& file, const Layout& layout, PageType type, std::size_t max_clean_pages = 2048);
  ~MemBTree();
  MemBTree(MemBTree&&) noexcept;
  MemBTree& operator=(MemBTree&&) noexcept;

  // An empty tree (one empty leaf, not yet written).
  void Reset();

  // The tree whose root page is at `root` (read and checked now; the rest on demand).
  Status Load(const Bref& root);

  // The entry of `key`, or nullptr when there is none; an error when a page cannot be read.
  Result<const TreeEntry*> Find(std::uint64_t key);
  // The same, for changing the entry in place: marks its pages changed.
  Result<TreeEntry*> FindMutable(std::uint64_t key);
  Status Put(const TreeEntry& entry);  // inserts or replaces
  Result<bool> Erase(std::uint64_t key);

  // Every entry in ascending key order, and the place of every page as last written (pages
  // never written are left out). Pages not held are read for the walk and dropped again.
  Status Walk(const std::function<void(const TreeEntry&)>& entry, const std::function<void(const Bref&)>& place);

  bool dirty() const;
  // Where a page is written: a new place and page bid for each changed page.
  using Allocator = std::function<Result<Bref>()>;
  // Writes the changed pages; `retire` gets the place of every page version no longer used.
  Status Flush(RandomAccessFile& file, const Allocator& allocate, const std::function<void(const Bref&)>& retire);
  const Bref& root() const;

  // Drops unchanged pages when more than the bound are held (the root stays).
  void Trim();
  std::size_t held_pages() const { return _held; }

  // Undo log, for savepoints: while recording, each change (Put, Erase, FindMutable) records
  // the entry it replaces. UndoTo(mark) puts back every entry recorded after `mark` (a
  // LogSize() taken earlier), newest first, and forgets those records; its cost grows with
  // the records undone. The pages it changes are written at the next Flush like any others.
  void StartRecording() { _recording = true; }
  void StopRecording();  // and forgets the log
  std::size_t LogSize() const { return _log.size(); }
  Status UndoTo(std::size_t mark);

  struct Page;

 private:
  std::size_t MaxEntries(std::uint8_t level) const;
  // The page at `where`, checked, with its children not yet read; `level` is the level its
  // parent expects (-1: any).
  Result<std::unique_ptr<Page>> ReadPage(const Bref& where, int level);
  // The child `i` of `page`, read when it is not held.
  Result<Page*> Child(Page& page, std::size_t i);
  // The pages from the root to the leaf that holds `key` (held inline: a lookup allocates
  // nothing); kCorrupt for a tree deeper than any file holds.
  static constexpr std::size_t kMaxDepth = 16;
  struct Path {
    std::array<Page*, kMaxDepth> pages{};
    std::size_t size = 0;
    Page* const* begin() const { return pages.data(); }
    Page* const* end() const { return pages.data() + size; }
    Page* back() const { return pages[size - 1]; }
  };
  Status PathTo(std::uint64_t key, Path& path);
  Bytes EncodePage(const Page& page, const Bref& at) const;
  void Retire(Page& page);
  void Normalize();
  Status WalkPage(const Page& page, const std::function<void(const TreeEntry&)>& entry,
                  const std::function<void(const Bref&)>& place);

  RandomAccessFile* _file;
  const Layout* _layout;
  PageType _type;
  std::unique_ptr<Page> _root;
  std::size_t _max_clean;
  std::size_t _held = 1;         // pages in memory
  std::size_t _trim_at;          // Trim drops pages once _held passes this
  std::vector<Bref> _dropped;    // places of pages merged or emptied since the last Flush
  struct Record {
    std::uint64_t key;
    bool existed;       // false: the key was absent before the change
    TreeEntry previous;
  };
  void Note(std::uint64_t key, const TreeEntry* previous);
  bool _recording = false;
  bool _split_at_end = false;  // Normalize runs for a key appended at the tree's right edge
  std::vector<Record> _log;
  // The leaf the last Find reached and the keys it covers ([_hint_lo, _hint_hi), or every key
  // from _hint_lo when !_hint_bounded): lookups of nearby keys (the blocks of one node, read
  // one after the other) start there instead of at the root. Dropped by every call that can
  // move, drop or split pages.
  Page* _hint = nullptr;
  std::uint64_t _hint_lo = 0;
  std::uint64_t _hint_hi = 0;
  bool _hint_bounded = false;
};

}  // namespace pst
