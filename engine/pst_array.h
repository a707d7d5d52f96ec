// PSTArray: the store records of a job keyed by the PST file's full path (exact,
// case-sensitive text). The job holds one for its sources and one for its targets.
// Enumeration (positions, GetFirst/GetNext, ToString) follows the order in which records were
// added.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/opst.h"
#include "host/tav_trace_net.h"
#include "platform/mapi/mapi_types.h"

namespace QuarvelBackup {

class PSTArray {
 public:
  // REQUIRES: a trace object (std::invalid_argument otherwise).
  explicit PSTArray(TAVTraceNetNS::TraceRef TAVTrace);
  virtual ~PSTArray() = default;

  PSTArray(const PSTArray&) = delete;
  PSTArray& operator=(const PSTArray&) = delete;

  // Adds `target` under `pstName`. A key already present raises std::invalid_argument and
  // leaves the collection unchanged. Returns the record.
  OPST* AddPST(const std::string& pstName, std::shared_ptr<OPST> target);
  // Number of records; traces "PST Count : " + the number.
  std::int32_t GetCount() const;
  // The record at `index` of the enumeration order, or null when out of range.
  OPST* GetPST(std::int32_t index) const;
  // Shared ownership of the record at `index`, or null.
  std::shared_ptr<OPST> GetSharedPST(std::int32_t index) const;
  // Restarts the cursor and returns the first record (null when empty); GetNext advances it
  // (null at the end, and when GetFirst was not called). One iteration at a time.
  OPST* GetFirst();
  OPST* GetNext();
  // The record stored under exactly that key, or null.
  OPST* GetPSTFromName(const std::string& pstName) const;
  OPST* GetPSTFromName(const char* pstName) const;
  // The first record whose store entry identifier has the same byte count and bytes as lpEID,
  // or null. At trace level 3 or more the identifiers compared are dumped.
  OPST* GetPSTFromEID(const SBinary* lpEID) const;
  // ReleaseMAPIFolder on every record; the last result (0 when empty).
  ULONG ReleaseFolders();
  // ReleaseMAPIFolder then ReleaseMsgStore on every record; the last ReleaseMsgStore result.
  ULONG ReleaseAllMAPIObjects();
  // For every record: "\r\n----------------------------\r\n" + its text form.
  virtual std::string ToString();

 private:
  TAVTraceNetNS::TraceRef TAVTrace;
  std::vector<std::shared_ptr<OPST>> _records;
  std::unordered_map<std::string, OPST*> _byName;
  // The iteration cursor: position of the next record GetNext returns; -1 before GetFirst.
  std::int64_t ie = -1;
};

}  // namespace QuarvelBackup
