// TraceScope: the entry and exit traces of one engine operation. The entry is traced when the
// scope opens; the exit when it closes, on every path: with the text given to ExitWith when
// there is one, as an error exit when an exception leaves the operation. Both lines name the
// operation that opened the scope.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "host/tav_trace_net.h"

namespace QuarvelBackup {

class TraceScope {
 public:
  explicit TraceScope(TAVTraceNetNS::TraceRef trace,
                      std::source_location where = std::source_location::current())
      : _trace(std::move(trace)), _where(where), _exceptions(std::uncaught_exceptions()) {
    _trace->TRACE_ENTER(_where);
  }
  // Entry and exit traced at `level` (no exit text then).
  TraceScope(TAVTraceNetNS::TraceRef trace, TAVTraceNetNS::TRACELVL level,
             std::source_location where = std::source_location::current())
      : _trace(std::move(trace)), _where(where), _exceptions(std::uncaught_exceptions()), _level(level) {
    _trace->TRACE_ENTER(level, _where);
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  ~TraceScope() {
    if (std::uncaught_exceptions() > _exceptions) {
      _trace->TRACE_EXIT_ERROR(_where);
    } else if (_exitText) {
      _trace->TRACE_EXIT(*_exitText, _where);
    } else if (_level) {
      _trace->TRACE_EXIT(*_level, _where);
    } else {
      _trace->TRACE_EXIT(_where);
    }
  }

  // The text of the exit line.
  void ExitWith(std::string text) { _exitText = std::move(text); }

 private:
  TAVTraceNetNS::TraceRef _trace;
  std::source_location _where;
  int _exceptions;
  std::optional<TAVTraceNetNS::TRACELVL> _level;
  std::optional<std::string> _exitText;
};

}  // namespace QuarvelBackup
