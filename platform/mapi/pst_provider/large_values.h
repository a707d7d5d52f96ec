// LargeValues: the binary and text values of a stored object that live in subnodes of the file
// (bodies, HTML, compressed RTF, attachment data). They stay in the file when the object opens
// and are read whole only when GetProps asks for them; OpenProperty(IID_IStream) reads them
// piece by piece instead (read-only stores) or as one copy of that value.
// GetProps gives such values whole, whatever their size: the message copy behind CopyMessages
// (message_copy.h) reads every property of a message with one GetProps call and must not lose
// a large body or attachment to MAPI_E_NOT_ENOUGH_MEMORY.
// REQUIRES: the methods taking a property context run under the open file's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mapi/prop_value.h"
#include "platform/mapi/pst_provider/prop_stream.h"
#include "platform/mapi/pst_provider/store_context.h"
#include "pst/ltp/property_context.h"

namespace mapi::pst_provider {

class LargeValues {
 public:
  // Adds to props the values of pc kept in subnodes that are not binary or text (multi-valued
  // ones), and keeps the binary and text ones pending. props holds the values of the object's
  // own heap (ValueSizes::kSmallOnly).
  void Collect(pst::PropertyContext& pc, std::uint32_t codePage, std::vector<PropValue>& props);
  // Reads into props the pending values tags names (null: all of them).
  pst::Status Load(pst::PropertyContext& pc, std::uint32_t codePage, const SPropTagArray* tags,
                   std::vector<PropValue>& props);
  // PrepareProps of a stored object: Load under the file's mutex, failures recorded in error.
  HRESULT Prepare(StoreContext& context, pst::PropertyContext& pc, std::uint32_t codePage, const SPropTagArray* tags,
                  std::vector<PropValue>& props, LastError& error);
  // props with an empty value in place of each pending one (for GetPropList).
  std::vector<PropValue> Listed(const std::vector<PropValue>& props) const;
  bool Any() const { return !_pending.empty(); }

  // OpenProperty(tag, IID_IStream, ulFlags) of a stored object whose values are props: a stream
  // over the value left in the file (read-only stores, the value stored in the asked type),
  // else over a copy of the value. Writable streams (MAPI_MODIFY, MAPI_CREATE) hand their
  // content to setProp at Commit. Locks the file's mutex itself.
  HRESULT OpenStream(const std::shared_ptr<StoreContext>& context, pst::PropertyContext& pc, std::uint32_t codePage,
                     std::vector<PropValue>& props, ULONG tag, ULONG ulFlags, PropStream::CommitFn setProp,
                     LPUNKNOWN* lppUnk, LastError& error);

 private:
  std::vector<pst::PcRecord> _pending;
};

}  // namespace mapi::pst_provider
