#include "cli/host_trace.h"

#include <pthread.h>
#include <signal.h>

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
    : TAVTraceNet(std::max(fileLevel, TAVTraceNetNS::TRACELVL_NORMAL)), _fileLevel(fileLevel) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  _out.open(file, std::ios::app);
  if (!_out.is_open()) return;  // no file: the lines only count
  _waiting.reserve(kHandOffSize + 4096);
  _writing.reserve(kHandOffSize + 4096);
  // The writer takes no signal: it starts with every signal blocked (a thread inherits the mask
  // of the thread that starts it), so that the job's own handling of SIGINT and SIGTERM is left
  // as it is.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    _writer = std::thread([this] { WriteFile(); });
  } catch (const std::system_error&) {
    // No thread to be had: Write writes each line itself.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

HostTrace::~HostTrace() {
  if (!_writer.joinable()) return;
  {
    std::unique_lock lock(_mutex);
    HandOff(lock);
    WaitWritten(lock);
    _ending = true;
  }
  _changed.notify_all();
  _writer.join();
}

MessageCounts HostTrace::CountsOf(const std::string& windowsPath) const {
  std::lock_guard lock(_mutex);
  const auto found = _counts.find(windowsPath);
  return found == _counts.end() ? MessageCounts{} : found->second;
}

void HostTrace::Write(const TAVTraceNetNS::TraceLine& line) {
  std::unique_lock lock(_mutex);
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
  if (line.level > _fileLevel || !_out.is_open()) return;
  // One clock reading stamps the line and times the hand-off.
  const auto now = std::chrono::system_clock::now();
  TAVTraceNetNS::AppendTraceLine(_waiting, line, now);
  _waiting += '\n';
  if (!_writer.joinable()) {
    _out.write(_waiting.data(), static_cast<std::streamsize>(_waiting.size()));
    _out.flush();
    _waiting.clear();
    return;
  }
  if (line.kind == TAVTraceNetNS::TraceKind::Error) {
    HandOff(lock);
    WaitWritten(lock);
  } else if (_waiting.size() >= kHandOffSize || now - _lastHandOff >= kFlushInterval || now < _lastHandOff) {
    // (A clock set back counts as a second gone.)
    HandOff(lock);
  }
}

void HostTrace::HandOff(std::unique_lock<std::mutex>& lock) {
  _lastHandOff = std::chrono::system_clock::now();
  if (_waiting.empty()) return;
  _changed.wait(lock, [this] { return !_busy; });
  _writing.swap(_waiting);
  _busy = true;
  _changed.notify_all();
}

void HostTrace::WaitWritten(std::unique_lock<std::mutex>& lock) {
  _changed.wait(lock, [this] { return !_busy; });
}

void HostTrace::WriteFile() {
  std::unique_lock lock(_mutex);
  for (;;) {
    // Lines left waiting a second are written without a hand-off (a job that stopped tracing).
    const bool handed = _changed.wait_for(lock, kFlushInterval, [this] { return _busy || _ending; });
    if (!handed && !_waiting.empty()) {
      _writing.swap(_waiting);
      _busy = true;
      _lastHandOff = std::chrono::system_clock::now();
    }
    if (_busy) {
      lock.unlock();
      _out.write(_writing.data(), static_cast<std::streamsize>(_writing.size()));
      _out.flush();
      lock.lock();
      _writing.clear();
      // A long dump does not keep its room for the rest of the job.
      if (_writing.capacity() > 4 * kHandOffSize) {
        std::string().swap(_writing);
        _writing.reserve(kHandOffSize + 4096);
      }
      _busy = false;
      _changed.notify_all();
      continue;
    }
    if (_ending) return;
  }
}

}  // namespace quarvel::cli
