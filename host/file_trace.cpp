#include "host/file_trace.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "host/windows_path.h"

namespace TAVTraceNetNS {

std::filesystem::path TraceFilePath(std::string_view fileName) {
  if (auto mapped = quarvel::host::MapWindowsPath(fileName)) return *mapped;
  return std::filesystem::path(std::string(fileName));
}

void AppendTraceLine(std::string& out, const TraceLine& line) {
  AppendTraceLine(out, line, std::chrono::system_clock::now());
}

void AppendTraceLine(std::string& out, const TraceLine& line, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Every line names its thread and its local time; both are worked out once per thread (and the
  // date and time of day once per second), since a job writes a line for every message. One
  // thread-local object holds them, found once per line.
  struct Stamp {
    std::time_t seconds = -1;
    std::string text;
    const std::string threadText = " [" + std::to_string(static_cast<long>(gettid())) + "] ";
  };
  thread_local Stamp cached;
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  if (seconds != cached.seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    cached.text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                              local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cached.seconds = seconds;
  }
  const std::string& stamp = cached.text;
  const std::string& threadText = cached.threadText;
  out.reserve(out.size() + stamp.size() + 40 + line.function.size() + line.text.size());
  out += stamp;
  // ".uuuuuu [tid] KIND       " by hand: this runs for every line a job writes.
  char digits[7] = {'.', '0', '0', '0', '0', '0', '0'};
  auto rest = static_cast<long>(micros);
  for (int i = 6; i >= 1; --i, rest /= 10) digits[i] = static_cast<char>('0' + rest % 10);
  out.append(digits, sizeof digits);
  out += threadText;
  const std::string_view kind = TraceKindName(line.kind);
  out += kind;
  out.append(kind.size() < 10 ? 10 - kind.size() : 0, ' ');
  out += ' ';
  out += line.function;
  if (!line.text.empty()) {
    // Line breaks inside a text continue on indented lines, so every line of the file that
    // starts a record starts with its time stamp.
    out += ": ";
    // Two scans for one character each: find_first_of looks up every character of the text
    // in the set of two.
    if (line.text.find('\n') == std::string::npos && line.text.find('\r') == std::string::npos) {
      out += line.text;
      return;
    }
    for (size_t i = 0; i < line.text.size(); ++i) {
      const char c = line.text[i];
      if (c == '\r') continue;
      out += c;
      if (c == '\n') out += "    ";
    }
  }
}

std::string FormatTraceLine(const TraceLine& line) {
  std::string out;
  AppendTraceLine(out, line);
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
