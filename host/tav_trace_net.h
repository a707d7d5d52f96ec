// The trace interface the engine writes its diagnostics through: class TAVTraceNet in namespace
// TAVTraceNetNS. A trace object filters lines by its current level and hands each accepted line
// to its sink (a file, or memory for tests). Every operation may be called from any thread and
// never raises: a sink that fails loses the line.
//
// The calling operation is named from the call site (std::source_location), so the engine passes
// no operation names.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace TAVTraceNetNS {

// Detail levels, a higher value meaning more detail. A line is written when its level is not
// above the object's current level. The engine passes TRACELVL_VERBOSE (10) to the level-taking
// operations and compares CurrentTracelvl() with TRACELVL_DETAIL (3) and TRACELVL_VERBOSE.
enum TRACELVL : int {
  TRACELVL_NONE = 0,     // nothing is written
  TRACELVL_ERROR = 1,    // errors only
  TRACELVL_NORMAL = 2,   // the ordinary lines, entries and exits
  TRACELVL_DETAIL = 3,   // dumps of identifiers and key lists
  TRACELVL_VERBOSE = 10  // per-message and per-interval progress
};

// What a line reports.
enum class TraceKind { Line, Enter, Exit, Error, ExitError, Dump };

// Text of a kind as it appears in trace files ("ENTER", "EXIT", ...).
std::string_view TraceKindName(TraceKind kind);

// One accepted trace line as handed to a sink.
struct TraceLine {
  TRACELVL level = TRACELVL_NORMAL;
  TraceKind kind = TraceKind::Line;
  std::string function;  // qualified name of the calling operation, e.g. "PSTBackup::Backup"
  std::string text;      // the text; for a dump the title, a space and the bytes in hex
};

class TAVTraceNet {
 public:
  explicit TAVTraceNet(TRACELVL level) : _level(level) {}
  virtual ~TAVTraceNet() = default;

  TAVTraceNet(const TAVTraceNet&) = delete;
  TAVTraceNet& operator=(const TAVTraceNet&) = delete;

  // The current detail level.
  TRACELVL CurrentTracelvl() const { return static_cast<TRACELVL>(_level.load()); }
  void SetTracelvl(TRACELVL level) { _level = level; }

  using Where = std::source_location;

  void TRACE(std::string_view text, const Where& where = Where::current());
  void TRACE(TRACELVL level, std::string_view text, const Where& where = Where::current());
  void TRACE_ENTER(const Where& where = Where::current());
  void TRACE_ENTER(TRACELVL level, const Where& where = Where::current());
  void TRACE_ENTER(std::string_view text, const Where& where = Where::current());
  void TRACE_EXIT(const Where& where = Where::current());
  void TRACE_EXIT(TRACELVL level, const Where& where = Where::current());
  void TRACE_EXIT(std::string_view text, const Where& where = Where::current());
  void TRACE_ERROR(std::string_view text, const Where& where = Where::current());
  void TRACE_EXIT_ERROR(const Where& where = Where::current());
  void TRACE_EXIT_ERROR(std::string_view text, const Where& where = Where::current());
  // A title and a byte array, written as two upper-case hex digits per byte.
  void TRACE_DUMP(std::string_view title, std::span<const std::uint8_t> bytes,
                  const Where& where = Where::current());

  // Creates a trace object writing to `fileName`, a Windows path ("c:\asyncTraces.txt", mapped
  // onto the host file system as every Windows path of this system) or a host path. `title` is
  // written as the first line of this object's output. `echoToStandardError` also copies every
  // line to the standard error stream. Never fails: a file that cannot be opened loses the lines.
  static std::shared_ptr<TAVTraceNet> InitTraces(std::string_view fileName, std::string_view title,
                                                 TRACELVL level, bool echoToStandardError);

 protected:
  // Receives each accepted line; called from any thread at once, so sinks lock as they need.
  // Exceptions are caught and dropped by the caller.
  virtual void Write(const TraceLine& line) = 0;

 private:
  void Emit(TRACELVL level, TraceKind kind, std::string_view text, const Where& where);

  // A plain int so that the level can be read from any thread while another changes it.
  std::atomic_int _level;
};

using TraceRef = std::shared_ptr<TAVTraceNet>;

// The qualified operation name ("PSTBackup::Backup") out of a compiler's function signature.
std::string OperationName(std::string_view signature);

}  // namespace TAVTraceNetNS
