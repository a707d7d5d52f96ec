// A message: its properties, its recipients (recipient table subnode) and its attachments
// (attachment table subnode, one subnode per attachment). Embedded messages are messages too,
// opened from their attachment, to any depth.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pst/ltp/property_context.h"
#include "pst/ltp/table_context.h"
#include "pst/messaging/attachment.h"
#include "pst/messaging/recipient.h"
#include "pst/ndb/node_database.h"

namespace pst {

inline constexpr Nid kNidAttachmentTable = 0x671;

class Message {
 public:
  // Opens message node `nid` (a normal or associated message) of the database.
  static Result<Message> Open(NodeDatabase& db, Nid nid);
  // Opens a message whose node is `node` (an embedded message is a subnode of its attachment).
  static Result<Message> OpenNode(std::shared_ptr<Node> node);

  Message(Message&&) = default;
  Message& operator=(Message&&) = default;

  Nid nid() const { return _pc.nid(); }
  PropertyContext& properties() { return _pc; }

  // The code page of its 8-bit text (PR_MESSAGE_CODEPAGE, else PR_INTERNET_CPID, else 1252).
  std::uint32_t code_page();
  std::optional<std::string> subject();  // PR_SUBJECT as stored (may start with 0x01 and a length)
  std::optional<std::string> body();     // PR_BODY
  std::optional<std::string> message_class();

  // The rows of the recipient table (none when the message has no table).
  Result<std::vector<Recipient>> Recipients();

  // Node ids of the attachments, in attachment-table order (none without a table).
  Result<std::vector<Nid>> AttachmentIds();
  Result<Attachment> OpenAttachment(Nid nid);

  // The raw tables, for their columns; kNotFound when absent.
  Result<TableContext> OpenRecipientTable();
  Result<TableContext> OpenAttachmentTable();

 private:
  explicit Message(PropertyContext pc) : _pc(std::move(pc)) {}
  Result<TableContext> OpenTable(Nid nid);

  PropertyContext _pc;
};

// The subject without its normalisation prefix: a subject that starts with U+0001 and a
// length character keeps the text after those two.
std::string PlainSubject(const std::string& stored);

}  // namespace pst
