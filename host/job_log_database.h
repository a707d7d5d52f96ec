// The job log's storage: one SQLite database holding jobs, their source files, the folders
// backed up and the per-store details. The host's `quarvel` command reads it back; the engine
// writes it through the log records (LogPSTTreated, LogPSTFolderDetail, LogPSTDetails).
//
// Dates are tick counts: 100-nanosecond units since 1 January of the year 1, local time.
// All calls may come from any thread (one connection, serialised by a lock); a database busy in
// another process is waited for. Storage failures raise std::runtime_error naming the
// statement; the log records turn them into false results.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/job_result.h"
#include "platform/win32/wal_durability.h"

struct sqlite3;
struct sqlite3_stmt;

namespace QuarvelCore {

struct JobRow {
  std::int64_t jobId = 0;
  std::string kind;  // "backup" or "migration", as the host named it
  std::int64_t started = 0;
  std::int64_t finished = 0;
  JobResult result = JobResult::None;
};

struct SourceRow {
  std::int32_t pstId = 0;
  std::int64_t jobId = 0;
  std::string path;
  std::int64_t size = 0;
  JobResult result = JobResult::Waiting;
  std::int64_t startRun = 0;
  std::int64_t stopRun = 0;
  std::int64_t estimatedLogStopRun = 0;
  bool allItemsMigrated = false;
  std::string comment;
  std::string migrateFilename;
  std::string savePath;
  bool addToProfile = false;
};

struct FolderRow {
  std::int64_t folderId = 0;
  std::int64_t jobId = 0;
  std::int32_t pstId = 0;
  std::string entryId;  // upper-case hexadecimal
  std::string targetFile;
  JobResult result = JobResult::Running;
  bool noBackup = false;
  bool includeSubfolders = false;
  bool deleteAttachments = false;
  std::int32_t folderKind = 1;
  std::string displayName;
  std::int64_t size = 0;
  std::string comment;
  std::int32_t percent = 0;
};

struct DetailRow {
  std::int64_t detailId = 0;
  std::int32_t pstId = 0;
  std::string displayName;
  std::int64_t folders = 0;
  std::int64_t items = 0;
};

class JobLogDatabase {
 public:
  // $QUARVEL_HOME/joblog.db, created when missing.
  static std::shared_ptr<JobLogDatabase> OpenDefault();
  static std::shared_ptr<JobLogDatabase> Open(const std::filesystem::path& file);
  // A private database that lives as long as the object (for tests).
  static std::shared_ptr<JobLogDatabase> OpenInMemory();

  ~JobLogDatabase();
  JobLogDatabase(const JobLogDatabase&) = delete;
  JobLogDatabase& operator=(const JobLogDatabase&) = delete;

  // A new job; it becomes the process's current job (LogPSTFolderDetail::GetLastJobID).
  std::int64_t CreateJob(std::string_view kind, std::int64_t started);
  void FinishJob(std::int64_t jobId, std::int64_t finished, JobResult result);

  // A new source row; returns its identifier (the record's PSTID).
  std::int32_t InsertSource(std::int64_t jobId, std::string_view path, std::int64_t size);
  void UpdateSource(const SourceRow& row);
  // A new folder row; returns its identifier.
  std::int64_t InsertFolder(const FolderRow& row);
  void UpdateFolder(const FolderRow& row);
  std::int64_t InsertDetail(const DetailRow& row);

  // Read back, in insertion order.
  std::vector<JobRow> Jobs();
  // The row of job `jobId`, looked up by its key; nullopt when there is none.
  std::optional<JobRow> Job(std::int64_t jobId);
  std::vector<SourceRow> Sources(std::int64_t jobId);
  std::vector<FolderRow> Folders(std::int32_t pstId);
  std::vector<DetailRow> Details(std::int32_t pstId);

  // The identifier of the job created last in this process, else of the last job stored in
  // $QUARVEL_HOME/joblog.db, else 0.
  static std::int64_t LastJobId();

 private:
  explicit JobLogDatabase(sqlite3* db);
  static std::shared_ptr<JobLogDatabase> OpenUri(const std::string& name, int flags);
  // The database's user_version; -1 when it cannot be read.
  std::int64_t SchemaVersion();

  class Statement;

  std::mutex _mutex;
  sqlite3* _db;
  // Set for a database in a file: its write-ahead log stays between processes and is synced
  // at close.
  std::optional<win32::WalDurability> _log;
  // Prepared statements by their text, kept for the connection's life (see Statement).
  std::unordered_map<std::string_view, sqlite3_stmt*> _statements;
};

}  // namespace QuarvelCore
