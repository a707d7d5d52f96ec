// The copy of a stored message into a folder of another PST store of this provider, made at
// the file level: the source message is read with the PST reader (its properties, recipients,
// attachments and embedded messages, to any depth) and handed to the target's writer as one
// new message, without the MAPI objects in between.
//
// It makes the message the copy through MAPI calls (message_copy.h) makes: the same values
// left out (identifiers and computed properties, objects, errors, values that cannot be read,
// named properties the source cannot name), PR_MESSAGE_FLAGS MSGFLAG_UNSENT when the source
// has none, named property ids remapped into the target's name-to-id map (names it lacks
// registered first, as one change of its own; the mapping is kept per pair of files, see
// OpenPst::CopiedNamedIds), recipients' named properties included, and sizes and flags
// computed by the writer. Values are handed over as read, once: binary values as they are,
// text in its stored form (8-bit text with the code page of its message), which the writer
// keeps byte for byte when the target stores that form (UTF-16 into a Unicode file) and
// converts otherwise. A large value that cannot be read fails the copy, as GetProps fails.
// Where it gives the same message, the message is copied as stored instead (see RawMessage).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/pst_provider/store_context.h"
#include "pst/messaging/message.h"
#include "pst/messaging/pst_writer.h"
#include "pst/ndb/stored_node.h"

namespace mapi::pst_provider {

// A source message as read for its copy: the writer's input with the source file's named
// property ids, and the name of each of them.
struct StoredMessage {
  pst::MessageInput input;
  std::map<std::uint16_t, pst::NamedProperty> names;
};

// Reads message (of the file of source) for its copy. REQUIRES: source's file mutex is held.
pst::Result<StoredMessage> ReadStoredMessage(StoreContext& source, pst::Message& message);

// Writes copy as a new message of folder folderNid of target (a writable store) as one durable
// change of target's group of changes (the SaveChanges of a new message), its named property
// ids first mapped into target's map; source is the store it was read from. On failure *why
// (when given) receives the reason. Fault point "IMessage::SaveChanges" before the write.
// REQUIRES: target's file mutex is not held.
HRESULT WriteStoredMessage(StoredMessage copy, const StoreContext& source, StoreContext& target,
                           std::uint32_t folderNid, std::string* why);

// The copy as stored: the message's node moved between the files block by block (data blocks
// as they are stored, with their CRCs; pst/ndb/stored_node.h), without decoding its values.
// It is taken only where it makes the message the copy above makes:
//  - both files are Unicode PSTs (the encodings of their blocks may differ: blocks are then
//    decoded and encoded again);
//  - every named property id the message uses (its properties, recipients, attachments) names
//    the same property in the target; a target whose name-to-id map is the first part of the
//    source's is given the rest of the source's names, in order, once, so that a new backup
//    target shares the source's ids;
//  - no value of the message, its recipients or its attachments is one the copy above leaves
//    out or changes: no objects or embedded messages, no identifiers or values the target
//    computes, no 8-bit text, no value of unknown type or that cannot be read; the message
//    has PR_MESSAGE_FLAGS (with MSGFLAG_HASATTACH as its attachments say) and
//    PR_LAST_MODIFICATION_TIME, each attachment PR_RENDERING_POSITION;
//  - its property context, recipient and attachment tables and attachments' property
//    contexts parse, and every block reads with its CRC.
// PR_MESSAGE_SIZE and PR_ATTACH_SIZE are the exception: the copy keeps the source's values
// (the copy above computes them again). Both are sizes the source's writer computed for the
// same values; for a source this system wrote they are the values computed again, for others
// the source client's own figure, which readers show and nothing reads data by.
// Values a mail client stores that this provider answers itself are kept as stored too (object
// type, access, attachment number, whether there are attachments, the record key): the copy
// above leaves them out, readers through this provider see the same values either way, and
// other readers see what the mail client wrote. So messages a mail client wrote are copied as
// stored as well as those this system wrote.
// Anything else falls back to the copy above, which then reports damage as it always did.
//
// A message read for its copy as stored: its node as stored, its row and the named ids it uses.
struct RawMessage {
  std::shared_ptr<const pst::StoredTree> tree;
  // The values of its contents table row, as stored (PstWriter::AddStoredMessage's row).
  std::vector<pst::PropertyInput> row;
  std::map<std::uint16_t, pst::NamedProperty> names;  // named ids the message uses, by name
};

// Whether messages of source may be copied as stored into target (both Unicode PST files, the
// target writable). REQUIRES: neither file mutex is held.
bool MayCopyAsStored(StoreContext& source, StoreContext& target);

// Reads message nid of source for its copy as stored; std::nullopt when that copy would not
// make the message the copy above makes (see above), damage included. kNotFound when the file
// has no such node.
// When a block of the message is damaged, *damage (when given) receives the reason, naming the
// block, for the caller to add to the other copy's failure.
// REQUIRES: source's file mutex is held.
pst::Result<std::optional<RawMessage>> ReadRawMessage(StoreContext& source, std::uint32_t nid,
                                                      std::string* damage = nullptr);

// Writes copy as a new message of folder folderNid of target as one durable change of target's
// group of changes, as WriteStoredMessage does. *fallBack is set (and nothing written) when the
// target cannot take the message's named ids as they are: the caller then copies it as above.
// Fault point "StoredCopy::AsStored" just before the write (tests: a failure makes the caller
// copy it as above; its call count tells how many messages were written as stored).
// REQUIRES: neither file mutex is held.
HRESULT WriteRawMessage(const RawMessage& copy, StoreContext& source, StoreContext& target, std::uint32_t folderNid,
                        std::string* why, bool* fallBack);

}  // namespace mapi::pst_provider
