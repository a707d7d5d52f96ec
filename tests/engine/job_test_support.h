// Helpers of the engine tests: a job object with its internal operations opened up, a log
// record that remembers the calls the engine made on it, and Windows paths of test files.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/pst_backup.h"
#include "host/capturing_trace.h"
#include "host/log_pst_treated.h"
#include "platform/win32/paths.h"

namespace QuarvelBackup::test {

class OpenJob : public PSTBackup {
 public:
  using PSTBackup::PSTBackup;
  using PSTBackup::_readOnly;
  using PSTBackup::CheckFreeSpace;
  using PSTBackup::ComputeDefaultBackupPath;
  using PSTBackup::CopyOriginalPST;
  using PSTBackup::GetFreeSpaceAvailable;
  using PSTBackup::PSTFileAccessible;
};

// A job-log record that keeps the names of the calls made on it, in order, and stores them
// as the host's record does.
class RecordingLog : public QuarvelCore::LogPSTTreated {
 public:
  using LogPSTTreated::LogPSTTreated;

  std::vector<std::string> Calls() const {
    const std::lock_guard lock(_mutex);
    return _calls;
  }

  bool SetPSTRunning() override { return Note("SetPSTRunning"), LogPSTTreated::SetPSTRunning(); }
  bool SetPSTResultKO() override { return Note("SetPSTResultKO"), LogPSTTreated::SetPSTResultKO(); }
  bool SetPSTResultHalted() override {
    return Note("SetPSTResultHalted"), LogPSTTreated::SetPSTResultHalted();
  }
  bool SetStartRunDate(std::int64_t t) override {
    return Note("SetStartRunDate"), LogPSTTreated::SetStartRunDate(t);
  }
  bool SetStopRunDate(std::int64_t t) override {
    return Note("SetStopRunDate"), LogPSTTreated::SetStopRunDate(t);
  }
  void SetComment(const std::string& text) override {
    Note("SetComment");
    LogPSTTreated::SetComment(text);
  }
  void SetResult(QuarvelCore::JobResult result) override {
    Note("SetResult");
    LogPSTTreated::SetResult(result);
  }
  void SetAllItemsMigrated(bool value) override {
    Note("SetAllItemsMigrated");
    LogPSTTreated::SetAllItemsMigrated(value);
  }
  void SetStopRun(std::int64_t t) override {
    Note("SetStopRun");
    LogPSTTreated::SetStopRun(t);
  }
  bool UpdateLogPSTTreatedToDB() override {
    return Note("UpdateLogPSTTreatedToDB"), LogPSTTreated::UpdateLogPSTTreatedToDB();
  }

 private:
  void Note(const char* call) {
    const std::lock_guard lock(_mutex);
    _calls.emplace_back(call);
  }
  mutable std::mutex _mutex;
  std::vector<std::string> _calls;
};

// The Windows (Z:) path of a host path.
inline std::string WindowsPath(const std::filesystem::path& hostPath) {
  return win32::WindowsPathFromHost(hostPath.string()).value();
}

}  // namespace QuarvelBackup::test
