/*
 * Opens messages and attachments as wrappers around their property contexts and reads values from
 * these on request. Tables and attachments are subnodes of the message's node, opened anew by each
 * call. The ids from AttachmentIds go to OpenAttachment, and an attachment's embedded message
 * comes back through Message::OpenNode, so nested messages use the same path at each depth.
 */
#include "pst/messaging/message.h"

#include "pst/ltp/le.h"
#include "pst/ltp/ltp_errors.h"
#include "pst/messaging/property_bag.h"
#include "pst/messaging/property_ids.h"

namespace pst {

// A recipient keeps no code page of its own, so the caller passes one, normally that of its
// message. A missing name gives an empty string.
std::string Recipient::display_name(std::uint32_t code_page) const {
  return TextOf(properties, PropIdOf(tags::PR_DISPLAY_NAME), code_page).value_or("");
}
std::string Recipient::email_address(std::uint32_t code_page) const {
  return TextOf(properties, PropIdOf(tags::PR_EMAIL_ADDRESS), code_page).value_or("");
}
// A row without the property gives 0, which is also the MAPI value for the originator; To, Cc and
// Bcc are 1, 2 and 3.
std::int32_t Recipient::recipient_type() const {
  return Int32Of(properties, PropIdOf(tags::PR_RECIPIENT_TYPE)).value_or(0);
}

Result<Message> Message::Open(NodeDatabase& db, Nid nid) {
  // The type in the id is checked before the database is read. Embedded messages enter through
  // OpenNode, which makes no such check.
  if (TypeOf(nid) != NidType::kNormalMessage && TypeOf(nid) != NidType::kAssocMessage) {
    return Status(Code::kInvalidArgument, "node " + HexNumber(nid) + " is not a message");
  }
  PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> node, db.OpenNode(nid));
  return OpenNode(std::shared_ptr<Node>(std::move(node)));
}

Result<Message> Message::OpenNode(std::shared_ptr<Node> node) {
  PST_ASSIGN_OR_RETURN(PropertyContext pc, PropertyContext::Open(std::move(node)));
  return Message(std::move(pc));
}

std::uint32_t Message::code_page() {
  // Zero and negative values count as absent, so a message code page of 0 with an internet code
  // page of 65001 gives 65001.
  if (const auto cp = Int32Of(_pc, PropIdOf(tags::PR_MESSAGE_CODEPAGE)); cp && *cp > 0) return static_cast<std::uint32_t>(*cp);
  if (const auto cp = Int32Of(_pc, PropIdOf(tags::PR_INTERNET_CPID)); cp && *cp > 0) return static_cast<std::uint32_t>(*cp);
  return 1252;
}

// These getters look the code page up again on each call and give no value, rather than an empty
// string, when the property is absent.
std::optional<std::string> Message::subject() { return TextOf(_pc, PropIdOf(tags::PR_SUBJECT), code_page()); }
std::optional<std::string> Message::body() { return TextOf(_pc, PropIdOf(tags::PR_BODY), code_page()); }
std::optional<std::string> Message::message_class() { return TextOf(_pc, PropIdOf(tags::PR_MESSAGE_CLASS), code_page()); }

// A missing table comes back as kNotFound, which Recipients and AttachmentIds rely on to tell an
// absent table from a damaged one.
Result<TableContext> Message::OpenTable(Nid nid) {
  PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> node, _pc.node()->OpenSubnode(nid));
  return TableContext::Open(std::shared_ptr<Node>(std::move(node)));
}

Result<TableContext> Message::OpenRecipientTable() { return OpenTable(kNidRecipientTable); }
Result<TableContext> Message::OpenAttachmentTable() { return OpenTable(kNidAttachmentTable); }

Result<std::vector<Recipient>> Message::Recipients() {
  auto table = OpenRecipientTable();
  if (!table.ok()) {
    // No table means no recipients; other failures are passed on. The same holds for attachments
    // below.
    if (table.status().code() == Code::kNotFound) return std::vector<Recipient>{};
    return table.status();
  }
  std::vector<Recipient> out;
  for (std::size_t r = 0; r < table->RowCount(); ++r) {
    PST_ASSIGN_OR_RETURN(TableRow row, table->ReadRow(r));
    PST_ASSIGN_OR_RETURN(std::vector<PropertyValue> values, table->RowValues(row));
    out.push_back(Recipient{row.row_id, std::move(values)});
  }
  return out;
}

Result<std::vector<Nid>> Message::AttachmentIds() {
  auto table = OpenAttachmentTable();
  if (!table.ok()) {
    if (table.status().code() == Code::kNotFound) return std::vector<Nid>{};
    return table.status();
  }
  std::vector<Nid> ids;
  // The row id of an attachment table row is the subnode id of the attachment, so the rows need
  // not be decoded.
  for (std::size_t r = 0; r < table->RowCount(); ++r) ids.push_back(table->RowId(r));
  return ids;
}

Result<Attachment> Message::OpenAttachment(Nid nid) { return Attachment::Open(*_pc.node(), nid); }

// nid is looked up among the subnodes of message_node, so it must come from that same message. It
// is kept for the error texts below.
Result<Attachment> Attachment::Open(Node& message_node, Nid nid) {
  PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> node, message_node.OpenSubnode(nid));
  PST_ASSIGN_OR_RETURN(PropertyContext pc, PropertyContext::Open(std::shared_ptr<Node>(std::move(node))));
  return Attachment(nid, std::move(pc));
}

std::int32_t Attachment::method() { return Int32Of(_pc, PropIdOf(tags::PR_ATTACH_METHOD)).value_or(0); }

std::string Attachment::filename() {
  // An empty name counts as missing: with an empty long name and a short name of REPORT.DOC, the
  // result is REPORT.DOC.
  for (const PropTag tag : {tags::PR_ATTACH_LONG_FILENAME, tags::PR_ATTACH_FILENAME, tags::PR_DISPLAY_NAME}) {
    if (auto name = TextOf(_pc, PropIdOf(tag)); name && !name->empty()) return *name;
  }
  return "";
}

// In MAPI the binary and object forms of attachment data share one property id and differ in type,
// so the stored type decides. A failed lookup counts as false.
bool Attachment::is_embedded_message() {
  auto v = _pc.Get(PropIdOf(tags::PR_ATTACH_DATA_OBJ));
  return v.ok() && v->type() == prop_type::kObject;
}

Result<PropertyValue> Attachment::Data() {
  PST_ASSIGN_OR_RETURN(PropertyValue v, _pc.Get(PropIdOf(tags::PR_ATTACH_DATA)));
  // An embedded message is found under this id too, so its object value is turned down here.
  if (v.type() != prop_type::kBinary) return NotFound("attachment " + HexNumber(_nid) + " holds no binary data");
  return v;
}

Result<Message> Attachment::OpenEmbeddedMessage() {
  PST_ASSIGN_OR_RETURN(PropertyValue v, _pc.Get(PropIdOf(tags::PR_ATTACH_DATA_OBJ)));
  if (v.type() != prop_type::kObject) return NotFound("attachment " + HexNumber(_nid) + " holds no embedded message");
  // The value names the subnode that holds the message, and its size.
  PST_ASSIGN_OR_RETURN(const Bytes ref, v.ReadAll());
  // Only the first four bytes are used, as a little-endian id: 24 00 20 00 names subnode 0x200024.
  if (ref.size() < 4) return CorruptAt(_pc.nid(), "embedded message reference has " + std::to_string(ref.size()) + " bytes");
  const Nid sub = le::U32(ref.data());
  // The message lies below the attachment's own node, not below the node of the outer message.
  PST_ASSIGN_OR_RETURN(std::unique_ptr<Node> node, _pc.node()->OpenSubnode(sub));
  return Message::OpenNode(std::shared_ptr<Node>(std::move(node)));
}

// Skips the marker and the length character without using the length, so the prefix text itself
// stays: 01 05 followed by "RE: hi" gives "RE: hi". A lone 01 is returned unchanged.
std::string PlainSubject(const std::string& stored) {
  if (stored.size() >= 2 && stored[0] == '\x01') {
    // The second character is a length; in UTF-8 it may take more than one byte.
    std::size_t at = 1;
    // char may be signed; without the cast a lead byte such as 0xC3 would be negative and pass for
    // a one-byte character.
    const auto lead = static_cast<unsigned char>(stored[at]);
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A length character cut off at the end puts at past the string, where substr would throw: 01
    // C3 has size 2 but at is 3.
    return at <= stored.size() ? stored.substr(at) : std::string();
  }
  return stored;
}

}  // namespace pst
