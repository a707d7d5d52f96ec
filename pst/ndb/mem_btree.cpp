#include "pst/ndb/mem_btree.h"

#include <algorithm>
#include <string>

#include "pst/ndb/hex.h"
#include "pst/ndb/space_map.h"

namespace pst {

struct MemBTree::Page {
  // A child of an intermediate page: its first key and place, and the page itself while it
  // is held (null: unchanged since written, read again from `where` when needed).
  struct Slot {
    std::uint64_t key = 0;
    Bref where;
    std::unique_ptr<Page> page;
  };

  std::uint8_t level = 0;
  Bref where;          // on disk; bid 0 when never written
  bool dirty = true;   // changed since last written (and so every page above it too)
  // On the path of a Put or Erase since the last Normalize: it or a child may be out of its
  // limits. Normalize looks at these pages only.
  bool check = false;
  std::vector<TreeEntry> entries;  // level 0
  std::vector<Slot> children;      // level > 0, in key order

  void Touch() { dirty = true; }
  std::uint64_t FirstKey() const {
    if (level == 0) return entries.empty() ? 0 : entries.front().key;
    return children.empty() ? 0 : children.front().key;
  }
  std::size_t size() const { return level == 0 ? entries.size() : children.size(); }
  // Index of the child whose range holds `key`.
  std::size_t ChildFor(std::uint64_t key) const {
    const auto it = std::upper_bound(children.begin(), children.end(), key,
                                     [](std::uint64_t k, const Slot& s) { return k < s.key; });
    return it == children.begin() ? 0 : static_cast<std::size_t>(it - children.begin()) - 1;
  }
};

namespace {

void StoreId(std::uint8_t* p, std::uint64_t v, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<TreeEntry>::iterator LowerBound(std::vector<TreeEntry>& entries, std::uint64_t key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const TreeEntry& e, std::uint64_t k) { return e.key < k; });
}

constexpr int kAnyLevel = -1;

}  // namespace

MemBTree::MemBTree(RandomAccessFile& file, const Layout& layout, PageType type, std::size_t max_clean_pages)
    : _file(&file), _layout(&layout), _type(type), _max_clean(max_clean_pages), _trim_at(max_clean_pages) {
  Reset();
}
MemBTree::~MemBTree() = default;
MemBTree::MemBTree(MemBTree&&) noexcept = default;
MemBTree& MemBTree::operator=(MemBTree&&) noexcept = default;

void MemBTree::Reset() {
  _hint = nullptr;
  _root = std::make_unique<Page>();
  _held = 1;
  _trim_at = _max_clean;
  _dropped.clear();
  StopRecording();
}

void MemBTree::StopRecording() {
  _recording = false;
  _log.clear();
}

void MemBTree::Note(std::uint64_t key, const TreeEntry* previous) {
  if (!_recording) return;
  _log.push_back(Record{key, previous != nullptr, previous ? *previous : TreeEntry{}});
}

Status MemBTree::UndoTo(std::size_t mark) {
  _hint = nullptr;
  const bool recording = _recording;
  _recording = false;
  Status status = Status::Ok();
  while (_log.size() > mark && status.ok()) {
    const Record r = _log.back();
    _log.pop_back();
    if (r.existed) {
      status = Put(r.previous);
    } else {
      status = Erase(r.key).status();
    }
  }
  _recording = recording;
  return status;
}

std::size_t MemBTree::MaxEntries(std::uint8_t level) const {
  const std::size_t size = level > 0                        ? _layout->bt_entry_size
                           : _type == PageType::kNodeBTree ? _layout->nbt_entry_size
                                                            : _layout->bbt_entry_size;
  return _layout->btree_entries_size / size;
}

Result<std::unique_ptr<MemBTree::Page>> MemBTree::ReadPage(const Bref& where, int level) {
  // Named only for an error: a page read costs no string.
  const auto at = [&]() {
    return std::string(_type == PageType::kNodeBTree ? "node" : "block") + " B-tree page bid " + Hex(where.bid) +
           " at offset " + Hex(where.ib);
  };
  if (where.ib % kPageSize != 0 || where.ib < kPageSize) {
    return Corrupt(at() + ": the offset is not a page boundary after the header");
  }
  PST_ASSIGN_OR_RETURN(const Bytes bytes, _file->Read(where.ib, kPageSize));
  if (bytes.size() != kPageSize) return Corrupt(at() + ": the file ends inside the page");
  PST_ASSIGN_OR_RETURN(const BTreePage page, BTreePage::DecodeFrom(bytes.data(), bytes.size(), *_layout, _type, where));
  if (level != kAnyLevel && page.level() != level) {
    return Corrupt(at() + ": cLevel " + std::to_string(page.level()) + " where " + std::to_string(level) +
                   " is expected");
  }
  auto out = std::make_unique<Page>();
  out->level = page.level();
  out->where = where;
  out->dirty = false;
  if (page.level() > 0) {
    out->children.reserve(page.size());
  } else {
    out->entries.reserve(page.size());
  }
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (page.level() > 0) {
      out->children.push_back({page.child(i).key, page.child(i).bref, nullptr});
    } else if (_type == PageType::kNodeBTree) {
      const NodeEntry& n = page.node(i);
      out->entries.push_back({n.nid, n.data_bid, n.subnode_bid, n.parent_nid});
    } else {
      const BlockEntry& b = page.block(i);
      out->entries.push_back({BidKey(b.bref.bid), b.bref.ib, b.cb, b.refs});
    }
  }
  return out;
}

Result<MemBTree::Page*> MemBTree::Child(Page& page, std::size_t i) {
  Page::Slot& slot = page.children[i];
  if (!slot.page) {
    PST_ASSIGN_OR_RETURN(slot.page, ReadPage(slot.where, page.level - 1));
    ++_held;
  }
  return slot.page.get();
}

Status MemBTree::Load(const Bref& root) {
  _hint = nullptr;
  _dropped.clear();
  StopRecording();
  PST_ASSIGN_OR_RETURN(auto page, ReadPage(root, kAnyLevel));
  _root = std::move(page);
  _held = 1;
  _trim_at = _max_clean;
  return Status::Ok();
}

void MemBTree::Trim() {
  if (_held <= _trim_at) return;
  _hint = nullptr;
  // Unchanged pages hold only unchanged pages below them: dropping one drops its subtree.
  std::function<std::size_t(Page&)> drop = [&](Page& page) -> std::size_t {
    std::size_t kept = 1;
    for (Page::Slot& slot : page.children) {
      if (!slot.page) continue;
      if (!slot.page->dirty && slot.page->where.bid != 0) {
        slot.page.reset();
      } else {
        kept += drop(*slot.page);
      }
    }
    return kept;
  };
  _held = drop(*_root);
  // A transaction that changes many pages holds them all: the next Trim waits until the held
  // pages have doubled, so trimming stays in proportion to the pages read.
  _trim_at = std::max(_max_clean, 2 * _held);
}

Status MemBTree::PathTo(std::uint64_t key, Path& path) {
  path.size = 0;
  path.pages[path.size++] = _root.get();
  while (path.back()->level > 0 && !path.back()->children.empty()) {
    if (path.size == kMaxDepth) return Corrupt("a B-tree deeper than " + std::to_string(kMaxDepth) + " levels");
    Page* p = path.back();
    PST_ASSIGN_OR_RETURN(Page* child, Child(*p, p->ChildFor(key)));
    path.pages[path.size++] = child;
  }
  return Status::Ok();
}

Result<const TreeEntry*> MemBTree::Find(std::uint64_t key) {
  Trim();
  Page* p = nullptr;
  if (_hint != nullptr && key >= _hint_lo && (!_hint_bounded || key < _hint_hi)) {
    p = _hint;
  } else {
    _hint = nullptr;
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    bool bounded = false;
    p = _root.get();
    while (p->level > 0) {
      if (p->children.empty()) return static_cast<const TreeEntry*>(nullptr);
      const std::size_t i = p->ChildFor(key);
      // Child i takes the keys from its own first key (any key below for the first child) up
      // to the next child's first key.
      if (i > 0) lo = std::max(lo, p->children[i].key);
      if (i + 1 < p->children.size() && (!bounded || p->children[i + 1].key < hi)) {
        hi = p->children[i + 1].key;
        bounded = true;
      }
      PST_ASSIGN_OR_RETURN(p, Child(*p, i));
    }
    _hint = p;
    _hint_lo = lo;
    _hint_hi = hi;
    _hint_bounded = bounded;
  }
  const auto it = LowerBound(p->entries, key);
  if (it == p->entries.end() || it->key != key) return static_cast<const TreeEntry*>(nullptr);
  return static_cast<const TreeEntry*>(&*it);
}

Result<TreeEntry*> MemBTree::FindMutable(std::uint64_t key) {
  _hint = nullptr;
  Trim();
  Path path;
  PST_RETURN_IF_ERROR(PathTo(key, path));
  Page* leaf = path.back();
  if (leaf->level > 0) return static_cast<TreeEntry*>(nullptr);
  const auto it = LowerBound(leaf->entries, key);
  if (it == leaf->entries.end() || it->key != key) return static_cast<TreeEntry*>(nullptr);
  Note(key, &*it);
  for (Page* p : path) p->Touch();
  return &*it;
}

Status MemBTree::Put(const TreeEntry& entry) {
  _hint = nullptr;
  Trim();
  Path path;
  PST_RETURN_IF_ERROR(PathTo(entry.key, path));
  // Nothing has changed yet: a page that cannot be read leaves the tree as it was.
  for (Page* p : path) p->Touch();
  Page* leaf = path.back();
  // An intermediate page left without children becomes a leaf again.
  if (leaf->level > 0) leaf->level = 0;
  auto it = LowerBound(leaf->entries, entry.key);
  if (it != leaf->entries.end() && it->key == entry.key) {
    Note(entry.key, &*it);
    *it = entry;
    return Status::Ok();
  }
  Note(entry.key, nullptr);
  // An entry that is not the leaf's first and leaves it within its limit changes no key and
  // no page limit above it (new blocks and nodes mostly go to the end of the last leaf): the
  // tree needs no Normalize.
  const bool simple = it != leaf->entries.begin() && leaf->entries.size() < MaxEntries(0);
  // A key above every other (new blocks and nodes get growing ids) fills pages whole: a page
  // it overflows keeps all its entries and the new key starts the next page.
  bool append = it == leaf->entries.end();
  for (std::size_t i = 0; append && i + 1 < path.size; ++i) {
    append = path.pages[i]->children.back().page.get() == path.pages[i + 1];
  }
  leaf->entries.insert(it, entry);
  if (simple) return Status::Ok();
  for (Page* p : path) p->check = true;
  _split_at_end = append;
  Normalize();
  _split_at_end = false;
  return Status::Ok();
}

Result<bool> MemBTree::Erase(std::uint64_t key) {
  _hint = nullptr;
  Trim();
  Path path;
  PST_RETURN_IF_ERROR(PathTo(key, path));
  Page* leaf = path.back();
  if (leaf->level > 0) return false;
  const auto it = LowerBound(leaf->entries, key);
  if (it == leaf->entries.end() || it->key != key) return false;
  Note(key, &*it);
  for (Page* p : path) {
    p->Touch();
    p->check = true;
  }
  leaf->entries.erase(it);
  Normalize();
  return true;
}

void MemBTree::Retire(Page& page) {
  if (page.where.bid != 0) _dropped.push_back(page.where);
  page.where = {};
  for (Page::Slot& slot : page.children) {
    if (slot.page) {
      Retire(*slot.page);
    } else if (slot.where.bid != 0) {
      _dropped.push_back(slot.where);
    }
  }
}

// Restores the page limits along the paths changed since the last call: splits full pages,
// removes empty ones, merges small neighbours, and keeps the root a single page. Keeps each
// child's key its first key.
void MemBTree::Normalize() {
  _hint = nullptr;
  std::function<void(Page&)> fix = [&](Page& page) {
    const bool check = page.check;
    page.check = false;
    if (page.level == 0 || !check) return;
    auto& kids = page.children;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (!kids[i].page || !kids[i].page->check) continue;
      Page& child = *kids[i].page;
      fix(child);
      if (child.size() == 0) {
        Retire(child);
        kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
        --_held;
        page.Touch();
        --i;
        continue;
      }
      kids[i].key = child.FirstKey();
      const std::size_t max = MaxEntries(child.level);
      if (child.size() > max) {
        auto sibling = std::make_unique<Page>();
        sibling->level = child.level;
        // Pages on the right edge split before their last entry while keys are appended.
        const bool at_end = _split_at_end && i + 1 == kids.size();
        const std::size_t half = at_end ? child.size() - 1 : child.size() / 2;
        if (child.level == 0) {
          sibling->entries.assign(child.entries.begin() + static_cast<std::ptrdiff_t>(half), child.entries.end());
          child.entries.resize(half);
        } else {
          for (std::size_t k = half; k < child.children.size(); ++k) {
            sibling->children.push_back(std::move(child.children[k]));
          }
          child.children.resize(half);
        }
        child.Touch();
        page.Touch();
        const std::uint64_t key = sibling->FirstKey();
        kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(i) + 1, Page::Slot{key, Bref{}, std::move(sibling)});
        ++_held;
        continue;
      }
      // Merge with the right neighbour when both fit one page. A neighbour that cannot be
      // read stays as it is: small pages are allowed.
      if (i + 1 < kids.size()) {
        auto right_page = Child(page, i + 1);
        if (!right_page.ok()) continue;
        Page& left = *kids[i].page;
        Page& right = **right_page;
        if (left.size() + right.size() > max / 2) continue;
        if (right.where.bid != 0) _dropped.push_back(right.where);
        if (left.level == 0) {
          left.entries.insert(left.entries.end(), right.entries.begin(), right.entries.end());
        } else {
          for (auto& c : right.children) left.children.push_back(std::move(c));
        }
        kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        --_held;
        left.Touch();
        page.Touch();
        --i;  // look at the merged page again
      }
    }
  };
  fix(*_root);
  if (_root->size() > MaxEntries(_root->level)) {
    auto top = std::make_unique<Page>();
    top->level = static_cast<std::uint8_t>(_root->level + 1);
    top->check = true;
    _root->check = true;
    const std::uint64_t key = _root->FirstKey();
    top->children.push_back(Page::Slot{key, Bref{}, std::move(_root)});
    _root = std::move(top);
    ++_held;
    Normalize();
    return;
  }
  while (_root->level > 0 && _root->children.size() <= 1) {
    if (_root->children.empty()) {
      if (_root->where.bid != 0) _dropped.push_back(_root->where);
      _root->level = 0;
      _root->where = {};
      _root->Touch();
      break;
    }
    // A single child becomes the root; one that cannot be read stays below the root.
    auto child = Child(*_root, 0);
    if (!child.ok()) break;
    if (_root->where.bid != 0) _dropped.push_back(_root->where);
    std::unique_ptr<Page> next = std::move(_root->children.front().page);
    _root = std::move(next);
    --_held;
  }
}

Status MemBTree::WalkPage(const Page& page, const std::function<void(const TreeEntry&)>& entry,
                          const std::function<void(const Bref&)>& place) {
  if (page.where.bid != 0 && place) place(page.where);
  if (entry) {
    for (const TreeEntry& e : page.entries) entry(e);
  }
  for (const Page::Slot& slot : page.children) {
    if (slot.page) {
      PST_RETURN_IF_ERROR(WalkPage(*slot.page, entry, place));
    } else {
      PST_ASSIGN_OR_RETURN(const auto child, ReadPage(slot.where, page.level - 1));
      PST_RETURN_IF_ERROR(WalkPage(*child, entry, place));
    }
  }
  return Status::Ok();
}

Status MemBTree::Walk(const std::function<void(const TreeEntry&)>& entry,
                      const std::function<void(const Bref&)>& place) {
  return WalkPage(*_root, entry, place);
}

bool MemBTree::dirty() const { return _root->dirty || !_dropped.empty() || _root->where.bid == 0; }

const Bref& MemBTree::root() const { return _root->where; }

Bytes MemBTree::EncodePage(const Page& page, const Bref& at) const {
  const std::size_t id = _layout->bid_size;
  Bytes bytes(kPageSize, 0);
  const std::size_t entry_size = page.level > 0                        ? _layout->bt_entry_size
                                 : _type == PageType::kNodeBTree ? _layout->nbt_entry_size
                                                                  : _layout->bbt_entry_size;
  for (std::size_t i = 0; i < page.size(); ++i) {
    std::uint8_t* e = bytes.data() + i * entry_size;
    if (page.level > 0) {
      const Page::Slot& c = page.children[i];
      StoreId(e, c.key, id);
      StoreId(e + id, c.where.bid, id);
      StoreId(e + 2 * id, c.where.ib, id);
    } else if (_type == PageType::kNodeBTree) {
      const TreeEntry& n = page.entries[i];
      StoreId(e, n.key, id);
      StoreId(e + id, n.a, id);
      StoreId(e + 2 * id, n.b, id);
      StoreId(e + 3 * id, n.c, 4);
    } else {
      const TreeEntry& b = page.entries[i];
      StoreId(e, b.key, id);
      StoreId(e + id, b.a, id);
      StoreId(e + 2 * id, b.b, 2);
      StoreId(e + 2 * id + 2, b.c, 2);
    }
  }
  std::uint8_t* meta = bytes.data() + _layout->btree_entries_size;
  meta[0] = static_cast<std::uint8_t>(page.size());
  meta[1] = static_cast<std::uint8_t>(MaxEntries(page.level));
  meta[2] = static_cast<std::uint8_t>(entry_size);
  meta[3] = page.level;
  SealPage(bytes, *_layout, static_cast<std::uint8_t>(_type), at.bid, at.ib);
  return bytes;
}

Status MemBTree::Flush(RandomAccessFile& file, const Allocator& allocate,
                       const std::function<void(const Bref&)>& retire) {
  _hint = nullptr;
  for (const Bref& b : _dropped) retire(b);
  _dropped.clear();
  std::function<Status(Page&)> write = [&](Page& page) -> Status {
    if (!page.dirty && page.where.bid != 0) return Status::Ok();
    for (Page::Slot& slot : page.children) {
      if (!slot.page) continue;
      PST_RETURN_IF_ERROR(write(*slot.page));
      slot.where = slot.page->where;
    }
    if (page.where.bid != 0) retire(page.where);
    PST_ASSIGN_OR_RETURN(page.where, allocate());
    PST_RETURN_IF_ERROR(file.Write(page.where.ib, EncodePage(page, page.where)));
    page.dirty = false;
    return Status::Ok();
  };
  PST_RETURN_IF_ERROR(write(*_root));
  // Every page is unchanged now: keep no more than the bound.
  _trim_at = _max_clean;
  Trim();
  return Status::Ok();
}

}  // namespace pst
