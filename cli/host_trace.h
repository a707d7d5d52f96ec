// The trace object the command gives a job: it writes the lines up to the user's level into the
// trace file, and counts the messages copied and skipped per source from the engine's lines
// ("Backuping PST: <path>", "Message copied !", "Message not copied : already exists in dest
// file!", "CopyMessages failed: ..."). It accepts the normal level even when the file's is lower, so
// that the per-message lines reach the counters; lines above both levels are never built, which
// spares a job the key-list dumps and per-message details nobody reads.
//
// The file is written by a thread of the trace's own, in pieces of 256 KiB, so that a job does not
// wait for the file system on every line it traces; an error line is written before Write returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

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
  // Writes every line not yet written.
  ~HostTrace() override;

  // The counts of the source whose Windows path is `windowsPath` (zero when never seen).
  MessageCounts CountsOf(const std::string& windowsPath) const;

 protected:
  void Write(const TAVTraceNetNS::TraceLine& line) override;

 private:
  // Lines are handed to the writer once this many bytes wait, or a second after the last write.
  static constexpr std::size_t kHandOffSize = 256 * 1024;
  static constexpr std::chrono::seconds kFlushInterval{1};

  // Hands the waiting lines to the writer (after the piece it writes, if any).
  void HandOff(std::unique_lock<std::mutex>& lock);
  // Waits until the writer has written every line handed to it.
  void WaitWritten(std::unique_lock<std::mutex>& lock);
  // The writer thread: writes each piece handed to it, and a second's waiting lines by itself.
  void WriteFile();

  const TAVTraceNetNS::TRACELVL _fileLevel;
  mutable std::mutex _mutex;
  std::condition_variable _changed;  // a piece handed, a piece written, or the end
  std::ofstream _out;                // used by the writer thread alone once it runs
  std::string _waiting;              // lines not yet handed to the writer
  std::string _writing;              // the piece the writer writes (empty when none)
  bool _busy = false;                // a piece is handed and not yet written
  bool _ending = false;
  // The time of the last hand-off, on the clock that stamps the lines (read once per line).
  std::chrono::system_clock::time_point _lastHandOff = std::chrono::system_clock::now();
  std::string _currentSource;
  std::map<std::string, MessageCounts> _counts;
  MessageCounts* _current = nullptr;  // the entry of _currentSource, once a count needed it
  std::thread _writer;                // started last, joined first
};

}  // namespace quarvel::cli
