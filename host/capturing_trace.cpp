/*
 * Keeps each written trace line in a vector and answers questions about it by linear search.
 * Writers, readers and SetHook share one mutex, and readers return copies or plain values, so a
 * caller never holds a reference into the vector. A line goes from Write into the vector first and
 * then to the hook, if one is set.
 */
#include "host/capturing_trace.h"

#include <algorithm>

namespace TAVTraceNetNS {

void CapturingTrace::Write(const TraceLine& line) {
  std::function<void(const TraceLine&)> hook;
  {
    const std::lock_guard lock(_mutex);
    _lines.push_back(line);
    // The hook is copied so that another thread may replace it meanwhile; a Write already past
    // this point still runs the old one.
    hook = _hook;
  }
  if (hook) hook(line);
}

void CapturingTrace::SetHook(std::function<void(const TraceLine&)> hook) {
  const std::lock_guard lock(_mutex);
  _hook = std::move(hook);
}

std::vector<TraceLine> CapturingTrace::Lines() const {
  const std::lock_guard lock(_mutex);
  return _lines;
}

std::vector<std::string> CapturingTrace::Texts() const {
  const std::lock_guard lock(_mutex);
  std::vector<std::string> texts;
  texts.reserve(_lines.size());
  for (const TraceLine& line : _lines) texts.push_back(line.text);
  return texts;
}

// Takes no lock here: IndexOf locks the mutex itself, and std::mutex must not be locked twice by
// one thread.
bool CapturingTrace::Has(std::string_view text) const { return IndexOf(text) >= 0; }

bool CapturingTrace::Has(TraceKind kind, std::string_view text) const {
  const std::lock_guard lock(_mutex);
  return std::any_of(_lines.begin(), _lines.end(),
                     [&](const TraceLine& line) { return line.kind == kind && line.text == text; });
}

bool CapturingTrace::HasPart(std::string_view part) const {
  const std::lock_guard lock(_mutex);
  return std::any_of(_lines.begin(), _lines.end(), [&](const TraceLine& line) {
    return line.text.find(part) != std::string::npos;
  });
}

size_t CapturingTrace::Count(std::string_view text) const {
  const std::lock_guard lock(_mutex);
  return static_cast<size_t>(std::count_if(_lines.begin(), _lines.end(),
                                           [&](const TraceLine& line) { return line.text == text; }));
}

long CapturingTrace::IndexOf(std::string_view text) const {
  const std::lock_guard lock(_mutex);
  for (size_t i = 0; i < _lines.size(); ++i) {
    if (_lines[i].text == text) return static_cast<long>(i);
  }
  return -1;
}

void CapturingTrace::Clear() {
  const std::lock_guard lock(_mutex);
  _lines.clear();
}

}  // namespace TAVTraceNetNS
