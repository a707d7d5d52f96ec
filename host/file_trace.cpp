#include "host/file_trace.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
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
  // The line is laid out in one step (its size worked out first, then its pieces copied in):
  // this runs for every line a job writes.
  // "date time.uuuuuu [tid] KIND       Operation: text".
  const std::string_view kind = TraceKindName(line.kind);
  const std::size_t pad = (kind.size() < 10 ? 10 - kind.size() : 0) + 1;
  // Line breaks inside a text continue on indented lines, so every line of the file that starts
  // a record starts with its time stamp. Two scans for one character each: find_first_of looks
  // up every character of the text in the set of two.
  const bool plain = line.text.find('\n') == std::string::npos && line.text.find('\r') == std::string::npos;
  const std::size_t head = stamp.size() + 7 + threadText.size() + kind.size() + pad + line.function.size();
  const std::size_t tail = line.text.empty() ? 0 : 2 + (plain ? line.text.size() : 0);
  const std::size_t start = out.size();
  out.resize(start + head + tail);
  char* p = out.data() + start;
  const auto put = [&p](std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  put(stamp);
  *p++ = '.';
  // Six digits, two at a time (unsigned: no sign fix-up per division).
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  auto rest = static_cast<std::uint32_t>(micros);
  for (int i = 4; i >= 0; i -= 2, rest /= 100) std::memcpy(p + i, kPairs + 2 * (rest % 100), 2);
  p += 6;
  put(threadText);
  put(kind);
  std::memset(p, ' ', pad);
  p += pad;
  put(line.function);
  if (line.text.empty()) return;
  put(": ");
  if (plain) {
    put(line.text);
    return;
  }
  for (const char c : line.text) {
    if (c == '\r') continue;
    out += c;
    if (c == '\n') out += "    ";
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
