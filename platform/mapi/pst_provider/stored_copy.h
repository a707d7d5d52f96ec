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
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/mapi/pst_provider/store_context.h"
#include "pst/messaging/message.h"
#include "pst/messaging/pst_writer.h"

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

}  // namespace mapi::pst_provider
