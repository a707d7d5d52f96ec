// The encodings of external data blocks (bCryptMethod of the header). Internal blocks (data
// and subnode trees) and pages are never encoded.
//  - kNone: stored as is.
//  - kPermute ("compressible"): a byte-for-byte substitution; the tables were derived from a
//    file Outlook wrote and checked against its plain attachment bytes.
//  - kCyclic: a substitution keyed by the low 32 bits of the block's bid. Not handled here:
//    files with it are refused at open with kUnsupported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pst/ndb/node_database.h"

namespace pst {

// True when this library can decode (and encode) blocks stored with `encoding`.
bool IsSupportedEncoding(Encoding encoding);

// Decodes `size` bytes in place. REQUIRES: IsSupportedEncoding(encoding).
void DecodeBlockData(Encoding encoding, std::uint64_t bid, std::uint8_t* data, std::size_t size);

// Encodes `size` bytes in place; the inverse of DecodeBlockData.
void EncodeBlockData(Encoding encoding, std::uint64_t bid, std::uint8_t* data, std::size_t size);

}  // namespace pst
