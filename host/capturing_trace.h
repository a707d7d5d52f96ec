// A trace object that keeps its lines in memory, for tests that assert what was traced.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/tav_trace_net.h"

namespace TAVTraceNetNS {

class CapturingTrace final : public TAVTraceNet {
 public:
  explicit CapturingTrace(TRACELVL level = TRACELVL_VERBOSE) : TAVTraceNet(level) {}

  // A copy of every line captured so far, in the order they were written.
  std::vector<TraceLine> Lines() const;
  // The texts of those lines.
  std::vector<std::string> Texts() const;
  // Whether some line's text equals `text` exactly (of any kind, or of the given kind).
  bool Has(std::string_view text) const;
  bool Has(TraceKind kind, std::string_view text) const;
  // Whether some line's text contains `part`.
  bool HasPart(std::string_view part) const;
  // Number of lines whose text equals `text`.
  size_t Count(std::string_view text) const;
  // Position of the first line whose text equals `text`, or -1.
  long IndexOf(std::string_view text) const;
  void Clear();
  // Calls `hook` on the writing thread after each line has been captured (outside the lock, so
  // the hook may trace). Tests use it to act at a given point of a job.
  void SetHook(std::function<void(const TraceLine&)> hook);

 protected:
  void Write(const TraceLine& line) override;

 private:
  mutable std::mutex _mutex;
  std::vector<TraceLine> _lines;
  std::function<void(const TraceLine&)> _hook;
};

}  // namespace TAVTraceNetNS
