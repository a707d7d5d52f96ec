// Reading one of the two B-trees (node or block) of a file: lookups descend from the root,
// walks visit every leaf in key order. Pages are read on demand and kept in a small LRU
// cache; each page is checked when it is read (see BTreePage), and the tree's shape is
// checked on the way: a child's cLevel is its parent's minus one, its keys lie inside its
// parent entry's range, and no page is visited twice in a walk.
//
// Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pst/ndb/btree_page.h"
#include "pst/ndb/file.h"
#include "pst/ndb/lru_cache.h"

namespace pst {

class BTree {
 public:
  // `file` must outlive the tree. `file_size` bounds every page offset.
  BTree(RandomAccessFile& file, const Layout& layout, PageType type, Bref root, std::uint64_t file_size,
        std::size_t cache_pages = 128);

  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;

  // The leaf page holding `key` and the entry's index there; kNotFound when absent.
  struct Hit {
    std::shared_ptr<const BTreePage> page;
    std::size_t index = 0;
  };
  Result<Hit> Find(std::uint64_t key);

  // Calls `visit` on every leaf page in ascending key order; stops at the first error.
  Status Walk(const std::function<Status(const BTreePage& leaf)>& visit);

  // The checked page at `where` (from the cache when it is there).
  Result<std::shared_ptr<const BTreePage>> LoadPage(const Bref& where);

  const char* name() const { return _type == PageType::kNodeBTree ? "node B-tree" : "block B-tree"; }

 private:
  Status CheckChild(const BTreePage& parent, std::size_t index, const BTreePage& child) const;

  RandomAccessFile& _file;
  const Layout& _layout;
  PageType _type;
  Bref _root;
  std::uint64_t _file_size;
  LruCache<std::uint64_t, std::shared_ptr<const BTreePage>> _cache;
};

}  // namespace pst
