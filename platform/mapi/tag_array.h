// mapi::TagArray: a property tag array (SPropTagArray) in a MAPI buffer of its real size, for
// column sets and property lists written in code:
//
//   const mapi::TagArray columns{PR_ENTRYID, PR_DISPLAY_NAME_A};
//   table->SetColumns(columns.Get(), 0);
//
// Unlike a SizedSPropTagArray cast to LPSPropTagArray, the array is an SPropTagArray object, so
// the optimiser's aliasing rules hold.
#pragma once

#include <initializer_list>
#include <vector>

#include "platform/mapi/buffer.h"

namespace mapi {

class TagArray {
 public:
  TagArray(std::initializer_list<ULONG> tags) : TagArray(std::vector<ULONG>(tags)) {}
  explicit TagArray(const std::vector<ULONG>& tags) {
    _buffer = Buffer<SPropTagArray>::Allocate(static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(tags.size()))));
    if (!_buffer) return;
    _buffer->cValues = static_cast<ULONG>(tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) _buffer->aulPropTag[i] = tags[i];
  }

  // Null only when memory was short.
  LPSPropTagArray Get() const { return _buffer.Get(); }
  ULONG Count() const { return _buffer ? _buffer->cValues : 0; }

 private:
  Buffer<SPropTagArray> _buffer;
};

}  // namespace mapi
