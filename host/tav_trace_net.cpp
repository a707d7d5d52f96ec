#include "host/tav_trace_net.h"

#include <exception>
#include <unordered_map>

#include "host/file_trace.h"

namespace TAVTraceNetNS {

std::string_view TraceKindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::Line: return "INFO";
    case TraceKind::Enter: return "ENTER";
    case TraceKind::Exit: return "EXIT";
    case TraceKind::Error: return "ERROR";
    case TraceKind::ExitError: return "EXIT-ERROR";
    case TraceKind::Dump: return "DUMP";
  }
  return "?";
}

std::string OperationName(std::string_view signature) {
  // "bool PSTBackup::Backup(const std::vector<...>&, ...)" -> "PSTBackup::Backup". Templates in
  // the return type contain spaces only inside angle brackets, which are skipped.
  const size_t paren = signature.find('(');
  std::string_view head = signature.substr(0, paren);
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(head.substr(start));
}

void TAVTraceNet::Emit(TRACELVL level, TraceKind kind, std::string_view text, const Where& where) {
  if (level > _level.load() || level == TRACELVL_NONE) return;
  try {
    // A caller's name is the same text at the same place every time: worked out once per
    // thread. Each thread fills one line object over and over, so that a line costs its strings
    // no allocation once they have grown; a line traced from inside a sink's Write gets its
    // own. One thread-local object holds both, found once per line.
    // The name of the last caller is kept at hand (a caller traces several lines in a row),
    // and the reused line keeps the name it holds while its caller stays the same.
    struct PerThread {
      std::unordered_map<const char*, std::string> names;
      const char* lastCaller = nullptr;
      const std::string* lastName = nullptr;  // a node of names: stays where it is
      const std::string* reusedName = nullptr;  // the name reused.function holds
      TraceLine reused;
      bool inUse = false;
    };
    thread_local PerThread perThread;
    const char* const caller = where.function_name();
    if (caller != perThread.lastCaller || perThread.lastName == nullptr) {
      auto [found, added] = perThread.names.try_emplace(caller);
      if (added) found->second = OperationName(caller);
      perThread.lastCaller = caller;
      perThread.lastName = &found->second;
    }
    const std::string* const name = perThread.lastName;
    TraceLine own;
    TraceLine& line = perThread.inUse ? own : perThread.reused;
    bool* const inUse = perThread.inUse ? nullptr : &perThread.inUse;
    if (inUse != nullptr) *inUse = true;
    struct Release {
      bool* inUse;
      ~Release() {
        if (inUse != nullptr) *inUse = false;
      }
    } release{inUse};
    line.level = level;
    line.kind = kind;
    if (&line != &perThread.reused) {
      line.function.assign(*name);
    } else if (perThread.reusedName != name) {
      perThread.reusedName = nullptr;  // until the name is in place
      line.function.assign(*name);
      perThread.reusedName = name;
    }
    line.text.assign(text);
    Write(line);
    // A long line (a dump) does not keep its room for the thread's later lines.
    constexpr std::size_t kKeptCapacity = 4096;
    if (line.text.capacity() > kKeptCapacity) std::string().swap(line.text);
  } catch (...) {
    // A trace never raises into its caller.
  }
}

void TAVTraceNet::TRACE(std::string_view text, const Where& where) {
  Emit(TRACELVL_NORMAL, TraceKind::Line, text, where);
}
void TAVTraceNet::TRACE(TRACELVL level, std::string_view text, const Where& where) {
  Emit(level, TraceKind::Line, text, where);
}
void TAVTraceNet::TRACE_ENTER(const Where& where) { Emit(TRACELVL_NORMAL, TraceKind::Enter, {}, where); }
void TAVTraceNet::TRACE_ENTER(TRACELVL level, const Where& where) {
  Emit(level, TraceKind::Enter, {}, where);
}
void TAVTraceNet::TRACE_ENTER(std::string_view text, const Where& where) {
  Emit(TRACELVL_NORMAL, TraceKind::Enter, text, where);
}
void TAVTraceNet::TRACE_EXIT(const Where& where) { Emit(TRACELVL_NORMAL, TraceKind::Exit, {}, where); }
void TAVTraceNet::TRACE_EXIT(TRACELVL level, const Where& where) {
  Emit(level, TraceKind::Exit, {}, where);
}
void TAVTraceNet::TRACE_EXIT(std::string_view text, const Where& where) {
  Emit(TRACELVL_NORMAL, TraceKind::Exit, text, where);
}
void TAVTraceNet::TRACE_ERROR(std::string_view text, const Where& where) {
  Emit(TRACELVL_ERROR, TraceKind::Error, text, where);
}
void TAVTraceNet::TRACE_EXIT_ERROR(const Where& where) {
  Emit(TRACELVL_ERROR, TraceKind::ExitError, {}, where);
}
void TAVTraceNet::TRACE_EXIT_ERROR(std::string_view text, const Where& where) {
  Emit(TRACELVL_ERROR, TraceKind::ExitError, text, where);
}

void TAVTraceNet::TRACE_DUMP(std::string_view title, std::span<const std::uint8_t> bytes,
                             const Where& where) {
  if (TRACELVL_NORMAL > _level.load()) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(title);
  text += ' ';
  for (const std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  Emit(TRACELVL_NORMAL, TraceKind::Dump, text, where);
}

std::shared_ptr<TAVTraceNet> TAVTraceNet::InitTraces(std::string_view fileName, std::string_view title,
                                                     TRACELVL level, bool echoToStandardError) {
  return std::make_shared<FileTrace>(TraceFilePath(fileName), title,
                                                    level, echoToStandardError);
}

}  // namespace TAVTraceNetNS
