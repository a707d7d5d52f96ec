// The trace object the command gives a job: it writes the lines up to the user's level into the
// trace file, and counts the messages copied and skipped per source from the engine's lines
// ("Backuping PST: <path>", "Message copied !", "Message not copied : already exists in dest
// file!", "CopyMessages failed: ..."). It accepts the normal level even when the file's is lower, so
// that the per-message lines reach the counters; lines above both levels are never built, which
// spares a job the key-list dumps and per-message details nobody reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cli/job_report.h"
#include "host/tav_trace_net.h"

namespace quarvel::cli {

class HostTrace final : public TAVTraceNetNS::TAVTraceNet {
 public:
  // Appends to `file` (creating it and its parent directories; lines are lost when it cannot be
  // opened) the lines whose level is at most `fileLevel`. Lines reach the file at once when
  // they report an error, else at least once a second and when the trace is destroyed: a
  // killed job loses at most its last second of progress lines.
  HostTrace(const std::filesystem::path& file, TAVTraceNetNS::TRACELVL fileLevel);

  // The counts of the source whose Windows path is `windowsPath` (zero when never seen).
  MessageCounts CountsOf(const std::string& windowsPath) const;

 protected:
  void Write(const TAVTraceNetNS::TraceLine& line) override;

 private:
  // Room for about a second of a job's lines: the file is written in few large writes.
  static constexpr std::size_t kBufferSize = 256 * 1024;

  const TAVTraceNetNS::TRACELVL _fileLevel;
  mutable std::mutex _mutex;
  const std::unique_ptr<char[]> _buffer;  // the file's buffer: made before and freed after _out
  std::ofstream _out;
  // The time of the last flush, on the clock that stamps the lines (read once per line).
  std::chrono::system_clock::time_point _lastFlush = std::chrono::system_clock::now();
  std::string _currentSource;
  std::map<std::string, MessageCounts> _counts;
  MessageCounts* _current = nullptr;  // the entry of _currentSource, once a count needed it
  std::string _text;                  // the line being written, its room kept between lines
};

}  // namespace quarvel::cli
