// One of the two B-trees of a file being changed, held in memory page by page. Lookups and
// changes work on the pages in memory; Flush writes the pages changed since the last flush
// to new places (copy-on-write: a page on disk is never changed) and reports the places the
// old versions held, so the writer can free them once no committed header reaches them.
//
// Leaf entries are kept as a key and three values: for the node B-tree nid, bidData, bidSub
// and nidParent; for the block B-tree bid, ib, cb and cRef.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pst/ndb/btree.h"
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
  MemBTree(const Layout& layout, PageType type);
  ~MemBTree();
  MemBTree(MemBTree&&) noexcept;
  MemBTree& operator=(MemBTree&&) noexcept;

  // An empty tree (one empty leaf, not yet written).
  void Reset();

  // Reads every page of the tree whose root is `root` through `reader`.
  Status Load(BTree& reader, const Bref& root);

  const TreeEntry* Find(std::uint64_t key) const;
  TreeEntry* FindMutable(std::uint64_t key);  // marks the path changed
  void Put(const TreeEntry& entry);           // inserts or replaces
  bool Erase(std::uint64_t key);

  // Every entry in ascending key order.
  void ForEach(const std::function<void(const TreeEntry&)>& visit) const;
  std::size_t size() const { return _count; }

  // The place of every page as last written (pages never written are left out).
  void ForEachPlace(const std::function<void(const Bref&)>& visit) const;

  bool dirty() const;
  // Where a page is written: a new place and page bid for each changed page.
  using Allocator = std::function<Result<Bref>()>;
  // Writes the changed pages; `retire` gets the place of every page version no longer used.
  Status Flush(RandomAccessFile& file, const Allocator& allocate, const std::function<void(const Bref&)>& retire);
  const Bref& root() const;

  // Undo log, for savepoints: while recording, each change (Put, Erase, FindMutable) records
  // the entry it replaces. UndoTo(mark) puts back every entry recorded after `mark` (a
  // LogSize() taken earlier), newest first, and forgets those records; its cost grows with
  // the records undone. The pages it changes are written at the next Flush like any others.
  void StartRecording() { _recording = true; }
  void StopRecording();  // and forgets the log
  std::size_t LogSize() const { return _log.size(); }
  void UndoTo(std::size_t mark);

  struct Page;

 private:
  std::size_t MaxEntries(std::uint8_t level) const;
  // The page as stored at `at`.
  Bytes EncodePage(const Page& page, const Bref& at) const;
  void Retire(Page& page);
  void Normalize();

  const Layout* _layout;
  PageType _type;
  std::unique_ptr<Page> _root;
  std::size_t _count = 0;
  std::vector<Bref> _dropped;  // places of pages merged or emptied since the last Flush
  struct Record {
    std::uint64_t key;
    bool existed;       // false: the key was absent before the change
    TreeEntry previous;
  };
  void Note(std::uint64_t key, const TreeEntry* previous);
  bool _recording = false;
  std::vector<Record> _log;
};

}  // namespace pst
