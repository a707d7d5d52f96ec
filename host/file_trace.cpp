#include "host/file_trace.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "host/windows_path.h"

namespace TAVTraceNetNS {

std::filesystem::path TraceFilePath(std::string_view fileName) {
  if (auto mapped = quarvel::host::MapWindowsPath(fileName)) return *mapped;
  return std::filesystem::path(std::string(fileName));
}

std::string FormatTraceLine(const TraceLine& line) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} [{}] {:<10} {}",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec, micros,
                                static_cast<long>(gettid()), TraceKindName(line.kind),
                                line.function);
  if (!line.text.empty()) {
    // Line breaks inside a text continue on indented lines, so every line of the file that
    // starts a record starts with its time stamp.
    out += ": ";
    for (size_t i = 0; i < line.text.size(); ++i) {
      const char c = line.text[i];
      if (c == '\r') continue;
      out += c;
      if (c == '\n') out += "    ";
    }
  }
  return out;
}

FileTrace::FileTrace(const std::filesystem::path& file, std::string_view title, TRACELVL level,
                     bool echoToStandardError)
    : TAVTraceNet(level), _file(file), _echo(echoToStandardError) {
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  _out.open(file, std::ios::out | std::ios::app | std::ios::binary);
  if (!title.empty()) WriteText(fmt::format("=== {} ===", title));
}

void FileTrace::Write(const TraceLine& line) { WriteText(FormatTraceLine(line)); }

void FileTrace::WriteText(const std::string& text) {
  const std::lock_guard lock(_mutex);
  if (_out.is_open()) {
    _out << text << '\n';
    _out.flush();
  }
  if (_echo) std::cerr << text << '\n';
}

}  // namespace TAVTraceNetNS
