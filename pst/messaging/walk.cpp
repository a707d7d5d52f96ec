/*
 * Walks the messaging objects depth first, to prove that they can be read and to count them.
 * WalkMessaging reads the store's properties and then descends from the root folder; FolderTree
 * hands each message to MessageTree, which calls itself for embedded messages, and their property
 * values end up in Value. One Walker carries the counts and the set of visited folders through the
 * whole walk. The first error ends it.
 */
#include "pst/messaging/walk.h"

#include <set>

#include "pst/ltp/ltp_errors.h"

namespace pst {
namespace {

constexpr int kMaxEmbeddingDepth = 32;  // deeper chains of embedded messages are taken as damage
constexpr std::size_t kPiece = 64 * 1024;

class Walker {
 public:
  explicit Walker(PstFile& file) : _file(file) {}

  Status Values(PropertyContext& pc) {
    for (const auto& record : pc.records()) {
      PST_ASSIGN_OR_RETURN(PropertyValue v, pc.Load(record));
      PST_RETURN_IF_ERROR(Value(v));
    }
    return Status::Ok();
  }

  Status Value(const PropertyValue& v) {
    ++_stats.properties;
    // Reading in pieces keeps a large value from being in memory whole: 150,000 bytes take three
    // reads, at 0, 65,536 and 131,072. An empty value takes none.
    for (std::uint64_t at = 0; at < v.size(); at += kPiece) {
      PST_ASSIGN_OR_RETURN(const Bytes piece, v.Read(at, kPiece));
      if (piece.empty()) return Corrupt("property " + HexNumber(v.tag()) + " ends before its size");
      _stats.value_bytes += piece.size();
    }
    // The decoded elements are dropped; the call is made only for the error it gives when the
    // multi-value is malformed.
    if (IsMultiValued(v.type())) PST_RETURN_IF_ERROR(v.MultiValues());
    return Status::Ok();
  }

  Status MessageTree(Message& message, int depth) {
    // A message listed by a folder has depth 0, so 32 levels of embedding pass and the 33rd is
    // refused. This bounds the recursion, as _seen covers folders only.
    if (depth > kMaxEmbeddingDepth) return CorruptAt(message.nid(), "embedded messages nest too deep");
    ++_stats.messages;
    PST_RETURN_IF_ERROR(Values(message.properties()));
    PST_ASSIGN_OR_RETURN(const std::vector<Recipient> recipients, message.Recipients());
    for (const auto& r : recipients) {
      ++_stats.recipients;
      for (const auto& v : r.properties) PST_RETURN_IF_ERROR(Value(v));
    }
    PST_ASSIGN_OR_RETURN(const std::vector<Nid> attachments, message.AttachmentIds());
    for (const Nid nid : attachments) {
      ++_stats.attachments;
      PST_ASSIGN_OR_RETURN(Attachment a, message.OpenAttachment(nid));
      PST_RETURN_IF_ERROR(Values(a.properties()));
      if (a.is_embedded_message()) {
        PST_ASSIGN_OR_RETURN(Message embedded, a.OpenEmbeddedMessage());
        PST_RETURN_IF_ERROR(MessageTree(embedded, depth + 1));
      }
    }
    return Status::Ok();
  }

  Status FolderTree(Nid nid) {
    // The id is recorded before descending and is never removed, so both a cycle and a folder
    // listed under two parents are caught.
    if (!_seen.insert(nid).second) return CorruptAt(nid, "folder is reached twice in the folder tree");
    ++_stats.folders;
    PST_ASSIGN_OR_RETURN(Folder folder, _file.OpenFolder(nid));
    PST_RETURN_IF_ERROR(Values(folder.properties()));
    // Both lists are fetched before any message is opened, but an error in the second is reported
    // only after the messages of the first have been walked.
    for (auto ids : {folder.MessageIds(), folder.AssociatedMessageIds()}) {
      if (!ids.ok()) return ids.status();
      for (const Nid m : *ids) {
        PST_ASSIGN_OR_RETURN(Message message, _file.OpenMessage(m));
        PST_RETURN_IF_ERROR(MessageTree(message, 0));
      }
    }
    PST_ASSIGN_OR_RETURN(const std::vector<Nid> subfolders, folder.SubfolderIds());
    for (const Nid sub : subfolders) {
      // Without this skip the _seen check would report the root as a folder reached twice.
      if (sub == nid) continue;  // the root folder lists itself
      PST_RETURN_IF_ERROR(FolderTree(sub));
    }
    return Status::Ok();
  }

  MessagingWalkStats stats() const { return _stats; }

 private:
  PstFile& _file;
  MessagingWalkStats _stats;
  std::set<Nid> _seen;
};

}  // namespace

// Each call starts with a new Walker, so counts and visited folders never carry over; on an error
// the partial counts are lost.
Result<MessagingWalkStats> WalkMessaging(PstFile& file) {
  Walker walker(file);
  PST_RETURN_IF_ERROR(walker.Values(file.store().properties()));
  PST_RETURN_IF_ERROR(walker.FolderTree(kNidRootFolder));
  return walker.stats();
}

Status WalkAll(PstFile& file) { return WalkMessaging(file).status(); }

}  // namespace pst
