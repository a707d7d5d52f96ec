/*
 * Looks up keys and walks leaves in a B-tree whose pages are read from the file as they are
 * needed. Find and Walk both get pages from LoadPage and pass each child with its parent to
 * CheckChild before they use it, so neither goes below a page with the wrong level or keys outside
 * its parent's range. They share one page cache; a page stays alive through its shared pointer
 * even when the cache drops it.
 */
#include "pst/ndb/btree.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "pst/ndb/hex.h"

namespace pst {

BTree::BTree(RandomAccessFile& file, const Layout& layout, PageType type, Bref root, std::uint64_t file_size,
             std::size_t cache_pages)
    : _file(file), _layout(layout), _type(type), _root(root), _file_size(file_size), _cache(cache_pages) {}

Result<std::shared_ptr<const BTreePage>> BTree::LoadPage(const Bref& where) {
  // The cache is keyed by offset alone, so a hit counts only when its bid matches too; otherwise
  // the page is read again and checked against this reference.
  if (const auto* hit = _cache.Find(where.ib)) {
    if ((*hit)->where().bid == where.bid) return *hit;
  }
  const std::string at = std::string(name()) + " page bid " + Hex(where.bid) + " at offset " + Hex(where.ib);
  if (where.ib % kPageSize != 0 || where.ib < kPageSize) {
    return Corrupt(at + ": the offset is not a page boundary after the header");
  }
  // The first test keeps the subtraction from wrapping, and no sum is formed that a huge offset
  // could overflow.
  if (where.ib > _file_size || _file_size - where.ib < kPageSize) {
    return Corrupt(at + ": the page lies past the end of the file (" + Hex(_file_size) + " bytes)");
  }
  PST_ASSIGN_OR_RETURN(Bytes bytes, _file.Read(where.ib, kPageSize));
  PST_ASSIGN_OR_RETURN(BTreePage page, BTreePage::DecodeFrom(bytes.data(), bytes.size(), _layout, _type, where));
  auto shared = std::make_shared<const BTreePage>(std::move(page));
  _cache.Insert(where.ib, shared);
  return shared;
}

Status BTree::CheckChild(const BTreePage& parent, std::size_t index, const BTreePage& child) const {
  const std::string at = std::string(name()) + " page bid " + Hex(child.where().bid) + " at offset " +
                         Hex(child.where().ib);
  if (child.level() + 1 != parent.level()) {
    return Corrupt(at + ": cLevel " + std::to_string(child.level()) + " under a parent of cLevel " +
                   std::to_string(parent.level()) + " (page at offset " + Hex(parent.where().ib) + ")");
  }
  // An empty child has no first or last key to compare.
  if (child.size() == 0) return Status::Ok();
  const std::uint64_t low = parent.key(index);
  if (child.key(0) < low) {
    return Corrupt(at + ": first key " + Hex(child.key(0)) + " is below its parent entry's key " + Hex(low));
  }
  // With parent keys 10 and 20, child 0 may hold 10 to 19; the last child has no upper bound in
  // this page.
  if (index + 1 < parent.size() && child.key(child.size() - 1) >= parent.key(index + 1)) {
    return Corrupt(at + ": last key " + Hex(child.key(child.size() - 1)) + " reaches the next parent key " +
                   Hex(parent.key(index + 1)));
  }
  return Status::Ok();
}

Result<BTree::Hit> BTree::Find(std::uint64_t key) {
  PST_ASSIGN_OR_RETURN(auto page, LoadPage(_root));
  // cLevel strictly decreases on the way down, so this ends after at most kMaxBTreeLevel steps.
  while (page->level() > 0) {
    // With keys 10, 20 and 30, a lookup of 25 goes to child 1; size() means the key is below the
    // first entry or the page is empty.
    const std::size_t i = page->Floor(key);
    if (i == page->size()) return NotFound(std::string(name()) + ": key " + Hex(key) + " not found");
    PST_ASSIGN_OR_RETURN(auto child, LoadPage(page->child(i).bref));
    PST_RETURN_IF_ERROR(CheckChild(*page, i, *child));
    page = std::move(child);
  }
  const std::size_t i = page->Floor(key);
  if (i == page->size() || page->key(i) != key) {
    return NotFound(std::string(name()) + ": key " + Hex(key) + " not found");
  }
  return Hit{std::move(page), i};
}

Status BTree::Walk(const std::function<Status(const BTreePage& leaf)>& visit) {
  struct Frame {
    std::shared_ptr<const BTreePage> page;
    std::size_t next = 0;
  };
  std::unordered_set<std::uint64_t> visited;  // page offsets: a page reached twice is a cycle or a shared subtree
  PST_ASSIGN_OR_RETURN(auto root, LoadPage(_root));
  visited.insert(_root.ib);
  std::vector<Frame> stack{{std::move(root), 0}};
  bool have_last = false;
  std::uint64_t last_key = 0;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.page->level() == 0) {
      const BTreePage& leaf = *top.page;
      if (leaf.size() > 0) {
        // CheckChild compares a child only with its direct parent, so a last child could still run
        // into the next subtree; this comparison catches that.
        if (have_last && leaf.key(0) <= last_key) {
          return Corrupt(std::string(name()) + " leaf page at offset " + Hex(leaf.where().ib) +
                         ": keys are not ascending across pages (" + Hex(leaf.key(0)) + " after " +
                         Hex(last_key) + ")");
        }
        have_last = true;
        last_key = leaf.key(leaf.size() - 1);
      }
      PST_RETURN_IF_ERROR(visit(leaf));
      stack.pop_back();
      continue;
    }
    if (top.next == top.page->size()) {
      stack.pop_back();
      continue;
    }
    // Advanced before the child is pushed, so the walk resumes at the next sibling once the
    // child's frame is popped.
    const std::size_t i = top.next++;
    const Bref child_ref = top.page->child(i).bref;
    if (!visited.insert(child_ref.ib).second) {
      return Corrupt(std::string(name()) + " page bid " + Hex(child_ref.bid) + " at offset " + Hex(child_ref.ib) +
                     " is reached twice (a cycle in the tree)");
    }
    PST_ASSIGN_OR_RETURN(auto child, LoadPage(child_ref));
    PST_RETURN_IF_ERROR(CheckChild(*top.page, i, *child));
    stack.push_back({std::move(child), 0});  // invalidates `top`
  }
  return Status::Ok();
}

}  // namespace pst
