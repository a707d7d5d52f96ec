/*
 * Reads through every node of a database and gathers a line of text for each inconsistency, going
 * on after a failure where it can so that one run reports as much as possible. Run first maps each
 * node to its parent, then checks the nodes by type, then the store's entry ids. The row, parent
 * and entry id checks look ids up in that map, so it must be complete before the first node is
 * checked. An empty result means that no check found a problem.
 */
#include "pst/messaging/store_check.h"

#include <map>

#include "pst/ltp/ltp_errors.h"
#include "pst/ltp/property_context.h"
#include "pst/ltp/table_context.h"
#include "pst/messaging/entry_id.h"
#include "pst/messaging/message.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/property_bag.h"
#include "pst/messaging/property_ids.h"
#include "pst/messaging/store.h"

namespace pst {
namespace {

// Bounds the recursion of CheckMessage: a message in a folder is depth 0, an embedded one at depth
// 64 is still read, and one at 65 is reported instead.
constexpr int kMaxDepth = 64;

class Checker {
 public:
  explicit Checker(NodeDatabase& db) : _db(db) {}

  std::vector<std::string> Run() {
    auto nodes = _db.AllNodes();
    // Without the node list nothing can be checked, so this one message is the whole result.
    if (!nodes.ok()) return {nodes.status().message()};
    for (const NodeEntry& e : *nodes) _parents[e.nid] = e.parent_nid;
    for (const NodeEntry& e : *nodes) CheckNode(e.nid);
    CheckStoreIds();
    // Moves the list out, so a Checker serves for one run.
    return std::move(_problems);
  }

 private:
  void Problem(Nid nid, const std::string& what) { _problems.push_back("node " + HexNumber(nid) + ": " + what); }
  void Problem(const Status& status) { _problems.push_back(status.message()); }

  std::shared_ptr<Node> Open(Nid nid) {
    auto node = _db.OpenNode(nid);
    if (!node.ok()) {
      Problem(node.status());
      return nullptr;
    }
    return std::shared_ptr<Node>(std::move(node).value());
  }

  // Opens a property context and reads every value.
  std::optional<PropertyContext> Properties(std::shared_ptr<Node> node) {
    auto pc = PropertyContext::Open(std::move(node));
    if (!pc.ok()) {
      Problem(pc.status());
      return std::nullopt;
    }
    for (const PcRecord& r : pc->records()) {
      auto v = pc->Load(r);
      if (!v.ok()) {
        Problem(v.status());
        continue;
      }
      // A read may succeed and still return fewer bytes than the value claims, so the length is
      // compared too.
      if (auto all = v->Read(0, static_cast<std::size_t>(v->size())); !all.ok() || all->size() != v->size()) {
        Problem(pc->nid(), "property " + HexNumber(r.tag()) + " cannot be read whole");
      }
    }
    // Returned even when some values failed, so the caller can go on with the rest; nullopt means
    // the context did not open.
    return std::move(pc).value();
  }

  // Opens a table context and reads every cell; returns its row ids.
  std::optional<std::vector<std::uint32_t>> Table(std::shared_ptr<Node> node) {
    auto tc = TableContext::Open(std::move(node));
    if (!tc.ok()) {
      Problem(tc.status());
      return std::nullopt;
    }
    std::vector<std::uint32_t> ids;
    for (std::size_t r = 0; r < tc->RowCount(); ++r) {
      // Taken before the row is read, so an unreadable row still counts and its id is still looked
      // up.
      ids.push_back(tc->RowId(r));
      auto row = tc->ReadRow(r);
      if (!row.ok()) {
        Problem(row.status());
        continue;
      }
      if (auto values = tc->RowValues(*row); !values.ok()) Problem(values.status());
    }
    return ids;
  }

  void CheckMessage(std::shared_ptr<Node> node, int depth) {
    if (depth > kMaxDepth) return Problem(node->Id(), "embedded messages nest too deep");
    const Nid nid = node->Id();
    if (!Properties(node)) return;
    // A message without a recipient table or an attachment table is accepted; lacking the latter
    // ends the check.
    if (auto rt = node->OpenSubnode(kNidRecipientTable); rt.ok()) {
      Table(std::shared_ptr<Node>(std::move(rt).value()));
    }
    auto at = node->OpenSubnode(kNidAttachmentTable);
    if (!at.ok()) return;
    auto ids = Table(std::shared_ptr<Node>(std::move(at).value()));
    if (!ids) return;
    for (const std::uint32_t id : *ids) {
      // The row id of an attachment is also its subnode id under the message.
      auto sub = node->OpenSubnode(id);
      if (!sub.ok()) {
        Problem(nid, "attachment table row " + HexNumber(id) + " names no subnode");
        continue;
      }
      std::shared_ptr<Node> att(std::move(sub).value());
      auto pc = Properties(att);
      if (!pc) continue;
      auto obj = pc->Get(PropIdOf(tags::PR_ATTACH_DATA_OBJ));
      // An attachment without an object value here has no embedded message to follow.
      if (!obj.ok() || obj->type() != prop_type::kObject) continue;
      auto ref = obj->ReadAll();
      if (!ref.ok() || ref->size() < 4) {
        Problem(nid, "attachment " + HexNumber(id) + " has a malformed embedded message reference");
        continue;
      }
      // The first four bytes are the subnode id, low byte first: 24 00 20 00 gives 0x200024. The
      // top byte is widened before its shift because 0x80 or more shifted by 24 does not fit a
      // signed int.
      const Nid inner = static_cast<Nid>((*ref)[0] | (*ref)[1] << 8 | (*ref)[2] << 16 | (static_cast<Nid>((*ref)[3]) << 24));
      // The embedded message is a subnode of the attachment, not of the outer message.
      auto embedded = att->OpenSubnode(inner);
      if (!embedded.ok()) {
        Problem(nid, "attachment " + HexNumber(id) + " names embedded message " + HexNumber(inner) + ", which does not exist");
        continue;
      }
      CheckMessage(std::shared_ptr<Node>(std::move(embedded).value()), depth + 1);
    }
  }

  void CheckRows(Nid folder, NidType table, bool (*fits)(NidType), const char* what) {
    // A folder and its tables share the index above the five type bits: folder 0x122 has index 9,
    // which makes its hierarchy table 0x12D.
    const Nid tnid = MakeNid(table, folder >> 5);
    if (!_parents.count(tnid)) return Problem(folder, std::string("folder has no ") + what + " table");
    auto node = Open(tnid);
    if (!node) return;
    auto ids = Table(node);
    if (!ids) return;
    for (const std::uint32_t id : *ids) {
      // A row passes when its id is a node of a fitting type whose parent is this folder. A row
      // naming the folder itself passes whatever its parent is.
      const auto it = _parents.find(id);
      if (it == _parents.end() || !fits(TypeOf(id))) {
        Problem(tnid, std::string(what) + " row " + HexNumber(id) + " names no object of the file");
      } else if (it->second != folder && id != folder) {
        Problem(tnid, std::string(what) + " row " + HexNumber(id) + " names an object of folder " + HexNumber(it->second));
      }
    }
    // Reached only when the table could be opened; otherwise the folder gets no entry and
    // CheckNode skips the count comparison.
    if (table == NidType::kContentsTable) _content_rows[folder] = ids->size();
  }

  void CheckNode(Nid nid) {
    switch (TypeOf(nid)) {
      case NidType::kNormalFolder: {
        auto node = Open(nid);
        if (!node) return;
        auto pc = Properties(node);
        CheckRows(nid, NidType::kHierarchyTable,
                  [](NidType t) { return t == NidType::kNormalFolder || t == NidType::kSearchFolder; }, "hierarchy");
        CheckRows(nid, NidType::kContentsTable, [](NidType t) { return t == NidType::kNormalMessage; }, "contents");
        CheckRows(nid, NidType::kAssocContentsTable, [](NidType t) { return t == NidType::kAssocMessage; },
                  "associated contents");
        if (pc) {
          const auto count = Int32Of(*pc, PropIdOf(tags::PR_CONTENT_COUNT));
          const auto rows = _content_rows.find(nid);
          // Needs the contents rows checked above. A stored count of 5 against 4 rows is reported,
          // and a negative count becomes a huge unsigned number that matches no table.
          if (count && rows != _content_rows.end() && static_cast<std::size_t>(*count) != rows->second) {
            Problem(nid, "content count " + std::to_string(*count) + " but the contents table has " +
                             std::to_string(rows->second) + " rows");
          }
        }
        return;
      }
      case NidType::kSearchFolder:
      case NidType::kSearchCriteriaObject:
        if (auto node = Open(nid)) Properties(node);
        return;
      case NidType::kNormalMessage:
      case NidType::kAssocMessage: {
        auto node = Open(nid);
        if (!node) return;
        const auto parent = _parents[nid];
        // The type bits alone do not prove that the parent exists, so the map is asked as well.
        // The message is read either way.
        if (TypeOf(parent) != NidType::kNormalFolder || !_parents.count(parent)) {
          Problem(nid, "message's parent " + HexNumber(parent) + " is not a folder of the file");
        }
        CheckMessage(node, 0);
        return;
      }
      case NidType::kHierarchyTable:
      case NidType::kContentsTable:
      case NidType::kAssocContentsTable:
      case NidType::kSearchContentsTable:
      case NidType::kAttachmentTable:
      case NidType::kRecipientTable:
      case NidType::kReceiveFolderTable:
      case NidType::kOutgoingQueueTable:
        // Tables are visited here as nodes of their own, so one that belongs to no folder is read
        // too; matching rows to a folder is left to CheckRows.
        if (auto node = Open(nid)) Table(node);
        return;
      default:
        // These two are recognised by their whole id; other nodes that reach this branch are
        // passed over.
        if (nid == kNidMessageStore || nid == kNidNameToIdMap) {
          if (auto node = Open(nid)) Properties(node);
        }
        return;
    }
  }

  void CheckStoreIds() {
    auto store = MessageStore::Open(_db);
    if (!store.ok()) return Problem(store.status());
    for (const PcRecord& r : store->properties().records()) {
      if (r.type != prop_type::kBinary || r.id < 0x35D8 || r.id > 0x35E7) continue;
      auto bytes = BinaryOf(store->properties(), r.id);
      // A binary value of another length is not taken for an entry id and is skipped.
      if (!bytes || bytes->size() != EntryId::kSize) continue;
      auto id = EntryId::DecodeFrom(*bytes);
      if (!id.ok()) continue;
      // The key is compared first because a node id has meaning only within its own store; the
      // node is looked up only when the keys agree.
      if (id->record_key != store->record_key()) {
        Problem(kNidMessageStore, "entry id " + HexNumber(r.tag()) + " names another store");
      } else if (!_parents.count(id->nid)) {
        Problem(kNidMessageStore, "entry id " + HexNumber(r.tag()) + " names node " + HexNumber(id->nid) + ", which does not exist");
      }
    }
  }

  NodeDatabase& _db;
  // Each node's parent by node id, filled by Run before any check.
  std::map<Nid, Nid> _parents;
  // Contents table row counts by folder, left by CheckRows for CheckNode.
  std::map<Nid, std::size_t> _content_rows;
  std::vector<std::string> _problems;
};

}  // namespace

std::vector<std::string> CheckStore(NodeDatabase& db) { return Checker(db).Run(); }

}  // namespace pst
