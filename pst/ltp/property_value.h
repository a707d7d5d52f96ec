// One property value as stored: its tag and its bytes, either held in memory (inline values and
// heap items) or left in a subnode and read in ranges on demand (large strings, binaries and
// attachment data). Typed accessors decode the bytes by the tag's type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pst/ltp/prop_types.h"
#include "pst/ndb/node.h"
#include "pst/status.h"

namespace pst {

class PropertyValue {
 public:
  PropertyValue() = default;
  // A value held in memory.
  PropertyValue(PropTag tag, Bytes data);
  // A value that is the data stream of `subnode`, read on demand.
  PropertyValue(PropTag tag, std::shared_ptr<Node> subnode, std::uint64_t size);

  PropTag tag() const { return _tag; }
  std::uint16_t id() const { return PropIdOf(_tag); }
  std::uint16_t type() const { return PropTypeOf(_tag); }

  // Size of the stored value in bytes.
  std::uint64_t size() const { return _size; }
  // True when the value stays in a subnode until read.
  bool in_subnode() const { return _subnode != nullptr; }

  // Up to `length` bytes from `offset` (fewer only at the end of the value).
  Result<Bytes> Read(std::uint64_t offset, std::size_t length) const;
  // The whole value. For values in subnodes prefer Read() in pieces.
  Result<Bytes> ReadAll() const;
  // As ReadAll, but a value held in memory is moved out rather than copied (this value is
  // left with no bytes).
  Result<Bytes> TakeAll();

  // Typed views. Each fails with kInvalidArgument when the type does not fit, kCorrupt when
  // the stored size does not match the type.
  // PT_I2, PT_LONG, PT_ERROR, PT_BOOLEAN, PT_I8, PT_CURRENCY, PT_SYSTIME (as the raw FILETIME).
  Result<std::int64_t> AsInt64() const;
  Result<std::int32_t> AsInt32() const;  // PT_I2, PT_LONG, PT_ERROR, PT_BOOLEAN
  Result<bool> AsBool() const;           // PT_BOOLEAN (and any integer type: nonzero)
  Result<double> AsDouble() const;       // PT_FLOAT, PT_DOUBLE, PT_APPTIME
  // PT_UNICODE (UTF-16LE) or PT_STRING8 (in `code_page`) as UTF-8.
  Result<std::string> AsUtf8(std::uint32_t code_page = 1252) const;

  // The elements of a multi-valued value, each as raw bytes. Fixed-size types split the value
  // into equal pieces; variable-size types read the count, the offsets and the pieces.
  Result<std::vector<Bytes>> MultiValues() const;

 private:
  Result<Bytes> Small(std::size_t expected) const;  // the value, REQUIRES it be that size

  PropTag _tag = 0;
  Bytes _data;
  std::shared_ptr<Node> _subnode;
  std::uint64_t _size = 0;
};

// Decodes one element of a multi-valued value (or a single value's bytes) of base type
// `base_type` to UTF-8 text; for the text types only.
std::string TextToUtf8(std::uint16_t base_type, const Bytes& bytes, std::uint32_t code_page = 1252);

}  // namespace pst
