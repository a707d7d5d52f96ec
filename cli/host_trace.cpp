#include "cli/host_trace.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "host/file_trace.h"

namespace quarvel::cli {
namespace {

constexpr std::string_view kSourceLine = "Backuping PST: ";
constexpr std::string_view kCopiedLine = "Message copied !";
constexpr std::string_view kSkippedLine = "Message not copied : already exists in dest file!";
constexpr std::string_view kFailedLine = "CopyMessages failed: ";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

HostTrace::HostTrace(const std::filesystem::path& file, TAVTraceNetNS::TRACELVL fileLevel)
    : TAVTraceNet(std::max(fileLevel, TAVTraceNetNS::TRACELVL_NORMAL)),
      _fileLevel(fileLevel),
      _buffer(std::make_unique<char[]>(kBufferSize)) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  // The buffer is set before the file opens, the only time a file stream takes one.
  _out.rdbuf()->pubsetbuf(_buffer.get(), static_cast<std::streamsize>(kBufferSize));
  _out.open(file, std::ios::app);
}

MessageCounts HostTrace::CountsOf(const std::string& windowsPath) const {
  std::lock_guard lock(_mutex);
  const auto found = _counts.find(windowsPath);
  return found == _counts.end() ? MessageCounts{} : found->second;
}

void HostTrace::Write(const TAVTraceNetNS::TraceLine& line) {
  std::lock_guard lock(_mutex);
  const std::string_view text = line.text;
  // The counts of the current source, found once per source rather than once per message.
  const auto current = [this]() -> MessageCounts& {
    if (_current == nullptr) _current = &_counts[_currentSource];
    return *_current;
  };
  if (StartsWith(text, kSourceLine)) {
    _currentSource = std::string(text.substr(kSourceLine.size()));
    _current = nullptr;
  } else if (text == kCopiedLine) {
    ++current().copied;
  } else if (text == kSkippedLine) {
    ++current().skipped;
  } else if (line.kind == TAVTraceNetNS::TraceKind::Error && StartsWith(text, kFailedLine)) {
    ++current().failed;
  }
  if (line.level <= _fileLevel && _out.is_open()) {
    // One clock reading stamps the line and times the flush.
    const auto now = std::chrono::system_clock::now();
    _text.clear();
    TAVTraceNetNS::AppendTraceLine(_text, line, now);
    _text += '\n';
    _out.write(_text.data(), static_cast<std::streamsize>(_text.size()));
    // A clock set back counts as a second gone.
    if (line.kind == TAVTraceNetNS::TraceKind::Error || now - _lastFlush >= std::chrono::seconds(1) ||
        now < _lastFlush) {
      _out.flush();
      _lastFlush = now;
    }
  }
}

}  // namespace quarvel::cli
