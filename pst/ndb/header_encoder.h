// Writing the file header: the fields the writer changes are stored into the header's bytes
// (the others are kept as read), then both CRCs are recomputed.
#pragma once

#include "pst/ndb/header.h"
#include "pst/ndb/node.h"

namespace pst {

// A new header for an empty file of `format` (magic, versions, free-map bytes, sentinel,
// bCryptMethod), its size kUnicodeHeaderSize or kAnsiHeaderSize; EncodeHeader fills the rest.
Bytes NewHeaderBytes(Format format, Encoding encoding);

// Stores bidNextB, bidNextP, dwUnique, rgnid and the ROOT of `h` into `bytes` (a header of
// h.format) and recomputes dwCRCPartial and, in Unicode files, dwCRCFull.
void EncodeHeader(const Header& h, Bytes& bytes);

}  // namespace pst
