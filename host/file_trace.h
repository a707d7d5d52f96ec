// A trace object that appends timestamped lines to a file. Lines from any thread are written
// whole, one at a time, and flushed at once so that a trace survives a crash of the process.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "host/tav_trace_net.h"

namespace TAVTraceNetNS {

// The host path of a trace file name: a Windows path ("c:\asyncTraces.txt") is mapped like every
// Windows path of this system (C: is $QUARVEL_HOME/drive_c); other text is taken as a host path.
std::filesystem::path TraceFilePath(std::string_view fileName);

// One file line: "2026-12-22 18:43:45.123456 [tid] KIND   Operation: text"; a line break inside
// the text continues on a line indented by four spaces.
std::string FormatTraceLine(const TraceLine& line);
// The same line appended to `out`, without its line end; stamped with `now` when given.
void AppendTraceLine(std::string& out, const TraceLine& line);
void AppendTraceLine(std::string& out, const TraceLine& line, std::chrono::system_clock::time_point now);

class FileTrace final : public TAVTraceNet {
 public:
  // Opens `file` for appending (creating it and its missing parent directories) and writes the
  // title line "=== title ===" when the title is not empty. Never raises.
  FileTrace(const std::filesystem::path& file, std::string_view title, TRACELVL level,
            bool echoToStandardError);

  const std::filesystem::path& File() const { return _file; }

 protected:
  void Write(const TraceLine& line) override;

 private:
  void WriteText(const std::string& text);

  const std::filesystem::path _file;
  const bool _echo;
  std::mutex _mutex;
  std::ofstream _out;
};

}  // namespace TAVTraceNetNS
