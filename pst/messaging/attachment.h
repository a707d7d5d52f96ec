// An attachment of a message: a subnode of the message node holding the attachment's
// properties. Its data is PR_ATTACH_DATA_BIN (by value: bytes read in pieces on demand) or
// PR_ATTACH_DATA_OBJ (an embedded message, itself a subnode of the attachment).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pst/ltp/property_context.h"
#include "pst/ltp/property_value.h"

namespace pst {

class Message;

class Attachment {
 public:
  // Opens attachment `nid` among the subnodes of `message_node`.
  static Result<Attachment> Open(Node& message_node, Nid nid);

  Attachment(Attachment&&) = default;
  Attachment& operator=(Attachment&&) = default;

  Nid nid() const { return _nid; }
  PropertyContext& properties() { return _pc; }

  std::int32_t method();  // PR_ATTACH_METHOD (0 when absent)
  // PR_ATTACH_LONG_FILENAME, else PR_ATTACH_FILENAME, else PR_DISPLAY_NAME; "" when none.
  std::string filename();
  bool is_embedded_message();  // the data is PR_ATTACH_DATA_OBJ

  // PR_ATTACH_DATA_BIN, to read in pieces; kNotFound when the attachment has no binary data.
  Result<PropertyValue> Data();
  // The embedded message; kNotFound when the attachment holds none.
  Result<Message> OpenEmbeddedMessage();

 private:
  Attachment(Nid nid, PropertyContext pc) : _nid(nid), _pc(std::move(pc)) {}

  Nid _nid;
  PropertyContext _pc;
};

}  // namespace pst
