/*
 * Keeps a job's store records in insertion order and finds them by path, position or store entry
 * identifier. The vector shares ownership of the records while the name map holds plain pointers
 * to them, so both must change together, which AddPST does. GetFirst and GetNext move one shared
 * cursor that ToString also uses; the release methods walk the vector directly and leave the
 * cursor alone.
 */
#include "engine/pst_array.h"

#include <cstring>
#include <stdexcept>

namespace QuarvelBackup {

PSTArray::PSTArray(TAVTraceNetNS::TraceRef trace) : TAVTrace(std::move(trace)) {
  if (TAVTrace == nullptr) throw std::invalid_argument("PSTArray: no trace object given");
}

OPST* PSTArray::AddPST(const std::string& pstName, std::shared_ptr<OPST> target) {
  // Null is refused here because the loops below dereference each stored record without a check.
  if (target == nullptr) throw std::invalid_argument("PSTArray: no record given for " + pstName);
  if (_byName.contains(pstName)) {
    throw std::invalid_argument("An item with the same key has already been added. Key: " + pstName);
  }
  // Taken before the move, which leaves target null.
  OPST* record = target.get();
  _records.push_back(std::move(target));
  _byName.emplace(pstName, record);
  return record;
}

std::int32_t PSTArray::GetCount() const {
  const auto count = static_cast<std::int32_t>(_records.size());
  TAVTrace->TRACE("PST Count : " + std::to_string(count));
  return count;
}

OPST* PSTArray::GetPST(std::int32_t index) const { return GetSharedPST(index).get(); }

std::shared_ptr<OPST> PSTArray::GetSharedPST(std::int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= _records.size()) return nullptr;
  return _records[static_cast<size_t>(index)];
}

OPST* PSTArray::GetFirst() {
  ie = 0;
  return GetNext();
}

OPST* PSTArray::GetNext() {
  // The cursor stops one past the last record: with two records it goes 0, 1, 2 and then stays at
  // 2, so further calls keep returning null until a record is added.
  if (ie < 0 || static_cast<size_t>(ie) >= _records.size()) return nullptr;
  return _records[static_cast<size_t>(ie++)].get();
}

OPST* PSTArray::GetPSTFromName(const std::string& pstName) const {
  const auto found = _byName.find(pstName);
  return found == _byName.end() ? nullptr : found->second;
}

OPST* PSTArray::GetPSTFromName(const char* pstName) const {
  if (pstName == nullptr) return nullptr;
  return GetPSTFromName(std::string(pstName));
}

OPST* PSTArray::GetPSTFromEID(const SBinary* lpEID) const {
  TAVTrace->TRACE_ENTER();
  if (lpEID == nullptr) {
    TAVTrace->TRACE_EXIT();
    return nullptr;
  }
  // A null byte pointer with a nonzero count becomes an empty span; it then fails the size
  // comparison below instead of being read.
  const std::span<const BYTE> wanted(lpEID->lpb, lpEID->lpb != nullptr ? lpEID->cb : 0);
  const bool dump = TAVTrace->CurrentTracelvl() >= TAVTraceNetNS::TRACELVL_DETAIL;
  if (dump && !_records.empty()) TAVTrace->TRACE_DUMP("INPUT ENTRYID:  ", wanted);
  for (const auto& record : _records) {
    if (record->_msgStoreEID.cb() != lpEID->cb) continue;
    if (dump) TAVTrace->TRACE_DUMP("OBJECT ENTRYID: ", record->_msgStoreEID.Bytes());
    const std::span<const BYTE> have = record->_msgStoreEID.Bytes();
    // A count of 0 matches the first record that has no store identifier yet; memcmp is skipped
    // then, as both pointers may be null.
    if (have.size() == wanted.size() &&
        (wanted.empty() || std::memcmp(have.data(), wanted.data(), wanted.size()) == 0)) {
      TAVTrace->TRACE_EXIT();
      return record.get();
    }
  }
  TAVTrace->TRACE_EXIT();
  return nullptr;
}

ULONG PSTArray::ReleaseFolders() {
  ULONG result = 0;
  for (const auto& record : _records) result = record->ReleaseMAPIFolder();
  return result;
}

ULONG PSTArray::ReleaseAllMAPIObjects() {
  ULONG result = 0;
  for (const auto& record : _records) {
    // The folder goes first because the store is logged off in the next step. Records stay in the
    // collection with null pointers, so a second call releases nothing and returns 0.
    record->ReleaseMAPIFolder();
    result = record->ReleaseMsgStore();
  }
  return result;
}

// Not const because it drives the shared cursor: calling it in the middle of a GetFirst/GetNext
// walk leaves the cursor at the end and cuts that walk short.
std::string PSTArray::ToString() {
  std::string text;
  for (OPST* record = GetFirst(); record != nullptr; record = GetNext()) {
    text += "\r\n----------------------------\r\n";
    text += record->ToString();
  }
  return text;
}

}  // namespace QuarvelBackup
