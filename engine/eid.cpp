/*
 * Keeps the folder records in the order added and finds them by a linear search on identifier
 * bytes or by position; the list keeps ownership of the records it returns.
 */
#include "engine/eid.h"

#include <cstring>
#include <stdexcept>

namespace QuarvelBackup {

EIDs::EIDs(TAVTraceNetNS::TraceRef TAVTraces) : TAVTrace(std::move(TAVTraces)) {
  if (TAVTrace == nullptr) throw std::invalid_argument("EIDs: no trace object given");
}

EID* EIDs::Add(std::unique_ptr<EID> eid) {
  if (eid == nullptr) return nullptr;
  _eids.push_back(std::move(eid));
  // Each record has its own heap block, so this pointer stays valid when the vector grows.
  return _eids.back().get();
}

EID* EIDs::GetEID(SBinary eid) const {
  for (const auto& record : _eids) {
    if (record->_EID.cb != eid.cb) continue;
    // Two empty identifiers match without reaching memcmp, which must not be given null pointers.
    if (eid.cb == 0 || (record->_EID.lpb != nullptr && eid.lpb != nullptr &&
                        std::memcmp(record->_EID.lpb, eid.lpb, eid.cb) == 0)) {
      return record.get();
    }
  }
  return nullptr;
}

EID* EIDs::GetAt(std::int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= _eids.size()) return nullptr;
  return _eids[static_cast<size_t>(index)].get();
}

}  // namespace QuarvelBackup
