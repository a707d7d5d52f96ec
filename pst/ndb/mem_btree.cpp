#include "pst/ndb/mem_btree.h"

#include <algorithm>

#include "pst/ndb/space_map.h"

namespace pst {

struct MemBTree::Page {
  std::uint8_t level = 0;
  Bref where;          // on disk; bid 0 when never written
  bool dirty = true;   // changed since last written
  // On the path of a Put or Erase since the last Normalize: it or a child may be out of its
  // limits. Normalize looks at these pages only.
  bool check = false;

  void Touch() { dirty = true; }
  std::vector<TreeEntry> entries;              // level 0
  std::vector<std::unique_ptr<Page>> children;  // level > 0, in key order

  std::uint64_t FirstKey() const {
    if (level == 0) return entries.empty() ? 0 : entries.front().key;
    return children.empty() ? 0 : children.front()->FirstKey();
  }
  std::size_t size() const { return level == 0 ? entries.size() : children.size(); }
  // Index of the child whose range holds `key`.
  std::size_t ChildFor(std::uint64_t key) const {
    std::size_t i = 0;
    while (i + 1 < children.size() && children[i + 1]->FirstKey() <= key) ++i;
    return i;
  }
};

namespace {

void StoreId(std::uint8_t* p, std::uint64_t v, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

MemBTree::MemBTree(const Layout& layout, PageType type) : _layout(&layout), _type(type) { Reset(); }
MemBTree::~MemBTree() = default;
MemBTree::MemBTree(MemBTree&&) noexcept = default;
MemBTree& MemBTree::operator=(MemBTree&&) noexcept = default;

void MemBTree::Reset() {
  _root = std::make_unique<Page>();
  _count = 0;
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

void MemBTree::UndoTo(std::size_t mark) {
  const bool recording = _recording;
  _recording = false;
  while (_log.size() > mark) {
    const Record r = _log.back();
    _log.pop_back();
    if (r.existed) {
      Put(r.previous);
    } else {
      Erase(r.key);
    }
  }
  _recording = recording;
}

std::size_t MemBTree::MaxEntries(std::uint8_t level) const {
  const std::size_t size = level > 0                        ? _layout->bt_entry_size
                           : _type == PageType::kNodeBTree ? _layout->nbt_entry_size
                                                            : _layout->bbt_entry_size;
  return _layout->btree_entries_size / size;
}

Status MemBTree::Load(BTree& reader, const Bref& root) {
  std::function<Result<std::unique_ptr<Page>>(const Bref&, int)> load =
      [&](const Bref& where, int depth) -> Result<std::unique_ptr<Page>> {
    if (depth > kMaxBTreeLevel) return Corrupt(std::string(reader.name()) + " is deeper than it may be");
    PST_ASSIGN_OR_RETURN(auto page, reader.LoadPage(where));
    auto out = std::make_unique<Page>();
    out->level = page->level();
    out->where = where;
    out->dirty = false;
    for (std::size_t i = 0; i < page->size(); ++i) {
      if (page->level() > 0) {
        PST_ASSIGN_OR_RETURN(auto child, load(page->child(i).bref, depth + 1));
        if (child->level + 1 != out->level) return Corrupt(std::string(reader.name()) + ": levels do not match");
        out->children.push_back(std::move(child));
      } else if (_type == PageType::kNodeBTree) {
        const NodeEntry& n = page->node(i);
        out->entries.push_back({n.nid, n.data_bid, n.subnode_bid, n.parent_nid});
      } else {
        const BlockEntry& b = page->block(i);
        out->entries.push_back({BidKey(b.bref.bid), b.bref.ib, b.cb, b.refs});
      }
    }
    _count += out->entries.size();
    return out;
  };
  _count = 0;
  _dropped.clear();
  StopRecording();
  PST_ASSIGN_OR_RETURN(_root, load(root, 0));
  return Status::Ok();
}

const TreeEntry* MemBTree::Find(std::uint64_t key) const {
  const Page* p = _root.get();
  while (p->level > 0) {
    if (p->children.empty()) return nullptr;
    p = p->children[p->ChildFor(key)].get();
  }
  const auto it = std::lower_bound(p->entries.begin(), p->entries.end(), key,
                                   [](const TreeEntry& e, std::uint64_t k) { return e.key < k; });
  return it != p->entries.end() && it->key == key ? &*it : nullptr;
}

TreeEntry* MemBTree::FindMutable(std::uint64_t key) {
  const TreeEntry* found = Find(key);
  if (!found) return nullptr;
  Note(key, found);
  Page* p = _root.get();
  p->Touch();
  while (p->level > 0) {
    p = p->children[p->ChildFor(key)].get();
    p->Touch();
  }
  const auto it = std::lower_bound(p->entries.begin(), p->entries.end(), key,
                                   [](const TreeEntry& e, std::uint64_t k) { return e.key < k; });
  return &*it;
}

void MemBTree::Put(const TreeEntry& entry) {
  if (_recording) Note(entry.key, Find(entry.key));
  std::vector<Page*> path{_root.get()};
  while (path.back()->level > 0) {
    Page* p = path.back();
    p->Touch();
    p->check = true;
    if (p->children.empty()) {
      // An intermediate page left without children: it becomes a leaf again.
      p->level = 0;
      break;
    }
    path.push_back(p->children[p->ChildFor(entry.key)].get());
  }
  Page* leaf = path.back();
  leaf->Touch();
  leaf->check = true;
  auto it = std::lower_bound(leaf->entries.begin(), leaf->entries.end(), entry.key,
                             [](const TreeEntry& e, std::uint64_t k) { return e.key < k; });
  if (it != leaf->entries.end() && it->key == entry.key) {
    *it = entry;
    return;
  }
  leaf->entries.insert(it, entry);
  ++_count;
  Normalize();
}

bool MemBTree::Erase(std::uint64_t key) {
  const TreeEntry* found = Find(key);
  if (!found) return false;
  Note(key, found);
  Page* p = _root.get();
  p->Touch();
  p->check = true;
  while (p->level > 0) {
    p = p->children[p->ChildFor(key)].get();
    p->Touch();
    p->check = true;
  }
  const auto it = std::lower_bound(p->entries.begin(), p->entries.end(), key,
                                   [](const TreeEntry& e, std::uint64_t k) { return e.key < k; });
  p->entries.erase(it);
  --_count;
  Normalize();
  return true;
}

void MemBTree::Retire(Page& page) {
  if (page.where.bid != 0) _dropped.push_back(page.where);
  page.where = {};
  for (auto& child : page.children) Retire(*child);
}

// Restores the page limits along the paths changed since the last call: splits full pages,
// removes empty ones, merges small neighbours, and keeps the root a single page.
void MemBTree::Normalize() {
  std::function<void(Page&)> fix = [&](Page& page) {
    const bool check = page.check;
    page.check = false;
    if (page.level == 0 || !check) return;
    auto& kids = page.children;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      Page& child = *kids[i];
      if (!child.check) continue;
      fix(child);
      if (child.size() == 0) {
        Retire(child);
        kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
        page.Touch();
        --i;
        continue;
      }
      const std::size_t max = MaxEntries(child.level);
      if (child.size() > max) {
        auto sibling = std::make_unique<Page>();
        sibling->level = child.level;
        const std::size_t half = child.size() / 2;
        if (child.level == 0) {
          sibling->entries.assign(child.entries.begin() + static_cast<std::ptrdiff_t>(half), child.entries.end());
          child.entries.resize(half);
        } else {
          for (std::size_t k = half; k < child.children.size(); ++k) {
            sibling->children.push_back(std::move(child.children[k]));
          }
          child.children.resize(half);
        }
        kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(sibling));
        child.Touch();
        page.Touch();
        continue;
      }
      // Merge with the right neighbour when both fit one page.
      if (i + 1 < kids.size() && child.size() + kids[i + 1]->size() <= max / 2) {
        Page& right = *kids[i + 1];
        if (right.where.bid != 0) _dropped.push_back(right.where);
        if (child.level == 0) {
          child.entries.insert(child.entries.end(), right.entries.begin(), right.entries.end());
        } else {
          for (auto& c : right.children) child.children.push_back(std::move(c));
        }
        kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        child.Touch();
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
    top->children.push_back(std::move(_root));
    _root = std::move(top);
    Normalize();
    return;
  }
  while (_root->level > 0 && _root->children.size() <= 1) {
    if (_root->where.bid != 0) _dropped.push_back(_root->where);
    if (_root->children.empty()) {
      _root->level = 0;
      _root->where = {};
      _root->Touch();
      break;
    }
    std::unique_ptr<Page> child = std::move(_root->children.front());
    _root = std::move(child);
  }
}

void MemBTree::ForEach(const std::function<void(const TreeEntry&)>& visit) const {
  std::function<void(const Page&)> walk = [&](const Page& p) {
    for (const TreeEntry& e : p.entries) visit(e);
    for (const auto& c : p.children) walk(*c);
  };
  walk(*_root);
}

void MemBTree::ForEachPlace(const std::function<void(const Bref&)>& visit) const {
  std::function<void(const Page&)> walk = [&](const Page& p) {
    if (p.where.bid != 0) visit(p.where);
    for (const auto& c : p.children) walk(*c);
  };
  walk(*_root);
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
      const Page& c = *page.children[i];
      const Bref& where = c.where;
      StoreId(e, c.FirstKey(), id);
      StoreId(e + id, where.bid, id);
      StoreId(e + 2 * id, where.ib, id);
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
  for (const Bref& b : _dropped) retire(b);
  _dropped.clear();
  std::function<Status(Page&)> write = [&](Page& page) -> Status {
    if (!page.dirty && page.where.bid != 0) return Status::Ok();
    for (auto& child : page.children) PST_RETURN_IF_ERROR(write(*child));
    if (page.where.bid != 0) retire(page.where);
    PST_ASSIGN_OR_RETURN(page.where, allocate());
    PST_RETURN_IF_ERROR(file.Write(page.where.ib, EncodePage(page, page.where)));
    page.dirty = false;
    return Status::Ok();
  };
  return write(*_root);
}

}  // namespace pst
