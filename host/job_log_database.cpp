/*
 * Records jobs, their source files, the folders of each source and detail rows in an SQLite
 * database, and reads them back in the order they were inserted. Opening a log sets up the
 * connection and, where needed, the tables. After that each read or write takes the object's
 * mutex, borrows a cached statement, binds its values and steps it. The lock is declared before
 * the statement, so the statement is reset before another thread can take it. SQLite failures in
 * these reads and writes surface as std::runtime_error.
 */
#include "host/job_log_database.h"

#include <sqlite3.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "host/windows_path.h"

namespace QuarvelCore {
namespace {

// The job created last in this process; GetLastJobID answers with it.
std::atomic<std::int64_t> g_lastJobId{0};

// The tables are linked only by the ids the caller passes (job_id, pst_id); no foreign key checks
// them. AUTOINCREMENT never reuses an id, so ordering by id is the order of insertion. A job keeps
// finished = 0 until FinishJob sets it.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs(
  job_id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL, started INTEGER NOT NULL, finished INTEGER NOT NULL DEFAULT 0,
  result INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sources(
  pst_id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL,
  result INTEGER NOT NULL DEFAULT 1, start_run INTEGER NOT NULL DEFAULT 0,
  stop_run INTEGER NOT NULL DEFAULT 0, estimated_log_stop_run INTEGER NOT NULL DEFAULT 0,
  all_items_migrated INTEGER NOT NULL DEFAULT 0, comment TEXT NOT NULL DEFAULT '',
  migrate_filename TEXT NOT NULL DEFAULT '', save_path TEXT NOT NULL DEFAULT '',
  add_to_profile INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS folders(
  folder_id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL, pst_id INTEGER NOT NULL, entry_id TEXT NOT NULL,
  target_file TEXT NOT NULL, result INTEGER NOT NULL, no_backup INTEGER NOT NULL,
  include_subfolders INTEGER NOT NULL, delete_attachments INTEGER NOT NULL,
  folder_kind INTEGER NOT NULL, display_name TEXT NOT NULL, size INTEGER NOT NULL,
  comment TEXT NOT NULL, percent INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS details(
  detail_id INTEGER PRIMARY KEY AUTOINCREMENT,
  pst_id INTEGER NOT NULL, display_name TEXT NOT NULL, folders INTEGER NOT NULL,
  items INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS sources_by_job ON sources(job_id);
CREATE INDEX IF NOT EXISTS folders_by_pst ON folders(pst_id);
CREATE INDEX IF NOT EXISTS details_by_pst ON details(pst_id);
)sql";

// Stored in the database's user_version once kSchema has been applied, so that an open of a log
// that has it skips parsing the schema statements. Raise it when kSchema changes.
constexpr std::int64_t kSchemaVersion = 1;

// The connection holds only its latest error, so call this before any other SQLite call on the
// same connection.
[[noreturn]] void Fail(sqlite3* db, std::string_view what) {
  throw std::runtime_error("job log: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

// One use of a statement of the connection's cache: prepared the first time its text is used,
// then kept (a job updates its records many times, and parsing costs more than the update);
// reset, with its bindings cleared, when the use ends.
class JobLogDatabase::Statement {
 public:
  // REQUIRES: log's lock is held; sql is a string literal (its text is the cache's key).
  Statement(JobLogDatabase& log, const char* sql) : _db(log._db) {
    // A reference to the cache slot: the first use of a text creates a null slot, which the
    // prepare call below fills in place.
    sqlite3_stmt*& cached = log._statements[sql];
    if (cached == nullptr &&
        sqlite3_prepare_v3(_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached, nullptr) != SQLITE_OK) {
      // The slot stays null after a failure, so the next use of this text prepares it again.
      cached = nullptr;
      Fail(_db, sql);
    }
    _stmt = cached;
  }
  // Without the reset, a SELECT left before its last row, as in Job, would keep its read
  // transaction open. Resetting does not drop bound values, hence the second call. The result of
  // the reset is ignored because it only repeats the error that Step has already thrown.
  ~Statement() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
  }
  // A copy would share the same sqlite3_stmt, and the first of the two to end would reset it under
  // the other.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameter numbers start at 1 and match ?1, ?2 and so on in the SQL, while the column numbers
  // of Int and Text start at 0.
  Statement& Bind(int index, std::int64_t value) {
    Check(sqlite3_bind_int64(_stmt, index, value));
    return *this;
  }
  Statement& Bind(int index, std::string_view value) {
    // The length is passed, so the view needs no terminating zero. SQLITE_TRANSIENT makes SQLite
    // copy the bytes at once, so the caller's text need not live until Step.
    Check(sqlite3_bind_text(_stmt, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  // True while a row is available.
  bool Step() {
    // An INSERT or UPDATE runs to its end in one call and gives false, which the writers ignore.
    // If another connection holds the database lock, this waits for the busy timeout set in
    // OpenUri before it fails.
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(_db, sqlite3_sql(_stmt));
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(_stmt, column); }
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(_stmt, column);
    // A NULL column gives a null pointer, which std::string must not be built from; it reads as
    // empty text.
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(_db, sqlite3_sql(_stmt));
  }
  sqlite3* _db;
  sqlite3_stmt* _stmt = nullptr;
};

namespace {

std::int64_t Flag(bool value) { return value ? 1 : 0; }
// Results are stored as the number of the enumerator and cast back without a range check, so
// renumbering JobResult would change the meaning of rows already written.
JobResult Result(std::int64_t value) { return static_cast<JobResult>(value); }
std::int64_t Value(JobResult result) { return static_cast<std::int64_t>(result); }

}  // namespace

JobLogDatabase::JobLogDatabase(sqlite3* db) : _db(db) {}

// The order matters: BeforeClose runs while the connection and its statements still exist, and the
// statements are finalized before the close because sqlite3_close_v2 keeps a connection alive
// while it has unfinalized ones. A slot left null by a failed prepare is harmless, as finalizing
// null does nothing.
JobLogDatabase::~JobLogDatabase() {
  if (_log) _log->BeforeClose();
  for (const auto& [sql, statement] : _statements) sqlite3_finalize(statement);
  sqlite3_close_v2(_db);
}

std::shared_ptr<JobLogDatabase> JobLogDatabase::OpenUri(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db,
                                 flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                     SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed.
    // It is null only when SQLite could not allocate it, and closing null does nothing.
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    throw std::runtime_error("job log: cannot open " + name + ": " + message);
  }
  // From here the log owns the connection, so a later throw closes it through the destructor.
  std::shared_ptr<JobLogDatabase> log(new JobLogDatabase(db));
  sqlite3_busy_timeout(db, 10000);
  // A job updates its records many times; with a write-ahead log an update is not synced by
  // itself (the log is synced at checkpoints), where a rollback journal syncs the journal and
  // the database at every update. A crash may lose the last updates, never the database. A file system without shared memory keeps
  // the rollback journal (the pragma then reports the old mode, which is fine).
  if ((flags & SQLITE_OPEN_MEMORY) == 0) {
    // A new log's pages (no effect on an existing one): see win32::kHostDatabasePageSize.
    sqlite3_exec(db, win32::kHostDatabasePageSizePragma, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // Set only for logs in files; the destructor tests it, so an in-memory log skips BeforeClose.
    log->_log.emplace(db);
  }
  // A new database has user_version 0, so 0 != 1 applies the schema. If two processes both read 0,
  // the second one repeats statements that do nothing thanks to IF NOT EXISTS. For the same reason
  // they never alter an existing table: a new column needs its own ALTER TABLE.
  if (log->SchemaVersion() != kSchemaVersion) {
    // One transaction: another process applying the same statements waits for this one, and
    // a failure leaves neither part of the schema nor the version behind.
    const std::string apply = "BEGIN IMMEDIATE;" + std::string(kSchema) +
                              "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";COMMIT;";
    char* error = nullptr;
    if (sqlite3_exec(db, apply.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The text belongs to SQLite, so it is copied before being freed with sqlite3_free.
      const std::string message = error != nullptr ? error : "unknown error";
      sqlite3_free(error);
      // Autocommit is off only while a transaction is open. If BEGIN itself failed, there is
      // nothing to roll back.
      if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw std::runtime_error("job log: cannot create the tables of " + name + ": " + message);
    }
  }
  return log;
}

std::shared_ptr<JobLogDatabase> JobLogDatabase::Open(const std::filesystem::path& file) {
  std::error_code ignored;
  // A failure to create the directory is not reported here; the open that follows then fails and
  // throws.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  return OpenUri(file.string(), 0);
}

std::shared_ptr<JobLogDatabase> JobLogDatabase::OpenDefault() {
  // LastJobId builds the same path itself, so both places must change together.
  return Open(quarvel::host::QuarvelHome() / "joblog.db");
}

std::shared_ptr<JobLogDatabase> JobLogDatabase::OpenInMemory() {
  // Each in-memory connection has a private database, which is gone once its log is destroyed.
  return OpenUri(":memory:", SQLITE_OPEN_MEMORY);
}

std::int64_t JobLogDatabase::CreateJob(std::string_view kind, std::int64_t started) {
  const std::lock_guard lock(_mutex);
  Statement insert(*this, "INSERT INTO jobs(kind, started) VALUES(?1, ?2)");
  insert.Bind(1, kind).Bind(2, started).Step();
  // The row id belongs to the connection, so it is read under the same lock as the insert;
  // otherwise another thread's insert could replace it.
  const std::int64_t id = sqlite3_last_insert_rowid(_db);
  g_lastJobId.store(id);
  return id;
}

// An id with no row changes nothing and raises no error; the same holds for UpdateSource and
// UpdateFolder.
void JobLogDatabase::FinishJob(std::int64_t jobId, std::int64_t finished, JobResult result) {
  const std::lock_guard lock(_mutex);
  Statement update(*this, "UPDATE jobs SET finished = ?2, result = ?3 WHERE job_id = ?1");
  update.Bind(1, jobId).Bind(2, finished).Bind(3, Value(result)).Step();
}

std::int32_t JobLogDatabase::InsertSource(std::int64_t jobId, std::string_view path,
                                          std::int64_t size) {
  const std::lock_guard lock(_mutex);
  Statement insert(*this, "INSERT INTO sources(job_id, path, size) VALUES(?1, ?2, ?3)");
  insert.Bind(1, jobId).Bind(2, path).Bind(3, size).Step();
  return static_cast<std::int32_t>(sqlite3_last_insert_rowid(_db));
}

// Replaces every column except the id, job, path and size, so the caller must pass a completely
// filled row: a field left at its default overwrites the stored value.
void JobLogDatabase::UpdateSource(const SourceRow& row) {
  const std::lock_guard lock(_mutex);
  Statement update(*this,
                   "UPDATE sources SET result = ?2, start_run = ?3, stop_run = ?4, "
                   "estimated_log_stop_run = ?5, all_items_migrated = ?6, comment = ?7, "
                   "migrate_filename = ?8, save_path = ?9, add_to_profile = ?10 "
                   "WHERE pst_id = ?1");
  update.Bind(1, row.pstId)
      .Bind(2, Value(row.result))
      .Bind(3, row.startRun)
      .Bind(4, row.stopRun)
      .Bind(5, row.estimatedLogStopRun)
      .Bind(6, Flag(row.allItemsMigrated))
      .Bind(7, row.comment)
      .Bind(8, row.migrateFilename)
      .Bind(9, row.savePath)
      .Bind(10, Flag(row.addToProfile))
      .Step();
}

// The row is not changed; the caller must put the returned id into folderId before passing the row
// to UpdateFolder.
std::int64_t JobLogDatabase::InsertFolder(const FolderRow& row) {
  const std::lock_guard lock(_mutex);
  Statement insert(*this,
                   "INSERT INTO folders(job_id, pst_id, entry_id, target_file, result, no_backup, "
                   "include_subfolders, delete_attachments, folder_kind, display_name, size, "
                   "comment, percent) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  insert.Bind(1, row.jobId)
      .Bind(2, row.pstId)
      .Bind(3, row.entryId)
      .Bind(4, row.targetFile)
      .Bind(5, Value(row.result))
      .Bind(6, Flag(row.noBackup))
      .Bind(7, Flag(row.includeSubfolders))
      .Bind(8, Flag(row.deleteAttachments))
      .Bind(9, row.folderKind)
      .Bind(10, row.displayName)
      .Bind(11, row.size)
      .Bind(12, row.comment)
      .Bind(13, row.percent)
      .Step();
  return sqlite3_last_insert_rowid(_db);
}

// Writes only the target file, result, size, comment and percent; the other columns keep what
// InsertFolder stored.
void JobLogDatabase::UpdateFolder(const FolderRow& row) {
  const std::lock_guard lock(_mutex);
  Statement update(*this,
                   "UPDATE folders SET target_file = ?2, result = ?3, size = ?4, comment = ?5, "
                   "percent = ?6 WHERE folder_id = ?1");
  update.Bind(1, row.folderId)
      .Bind(2, row.targetFile)
      .Bind(3, Value(row.result))
      .Bind(4, row.size)
      .Bind(5, row.comment)
      .Bind(6, row.percent)
      .Step();
}

std::int64_t JobLogDatabase::InsertDetail(const DetailRow& row) {
  const std::lock_guard lock(_mutex);
  Statement insert(*this,
                   "INSERT INTO details(pst_id, display_name, folders, items) VALUES(?1, ?2, ?3, ?4)");
  insert.Bind(1, row.pstId).Bind(2, row.displayName).Bind(3, row.folders).Bind(4, row.items).Step();
  return sqlite3_last_insert_rowid(_db);
}

std::vector<JobRow> JobLogDatabase::Jobs() {
  const std::lock_guard lock(_mutex);
  Statement select(*this, "SELECT job_id, kind, started, finished, result FROM jobs ORDER BY job_id");
  std::vector<JobRow> rows;
  while (select.Step()) {
    rows.push_back({select.Int(0), select.Text(1), select.Int(2), select.Int(3),
                    Result(select.Int(4))});
  }
  return rows;
}

std::optional<JobRow> JobLogDatabase::Job(std::int64_t jobId) {
  const std::lock_guard lock(_mutex);
  Statement select(*this, "SELECT job_id, kind, started, finished, result FROM jobs WHERE job_id = ?1");
  select.Bind(1, jobId);
  // Returning before the SELECT has reported its end is fine, because the Statement's destructor
  // resets it.
  if (!select.Step()) return std::nullopt;
  return JobRow{select.Int(0), select.Text(1), select.Int(2), select.Int(3), Result(select.Int(4))};
}

// Takes no lock and bypasses the statement cache: OpenUri calls it once, before the log is handed
// to anyone. A failure gives -1, which differs from kSchemaVersion, so OpenUri then tries to apply
// the schema and reports the error if that fails as well.
std::int64_t JobLogDatabase::SchemaVersion() {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(_db, "PRAGMA user_version", -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return -1;
  }
  const std::int64_t version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  return version;
}

std::vector<SourceRow> JobLogDatabase::Sources(std::int64_t jobId) {
  const std::lock_guard lock(_mutex);
  Statement select(*this,
                   "SELECT pst_id, job_id, path, size, result, start_run, stop_run, "
                   "estimated_log_stop_run, all_items_migrated, comment, migrate_filename, "
                   "save_path, add_to_profile FROM sources WHERE job_id = ?1 ORDER BY pst_id");
  select.Bind(1, jobId);
  std::vector<SourceRow> rows;
  while (select.Step()) {
    SourceRow row;
    // The numbers follow the order of the SELECT list from 0, so add_to_profile, the 13th column,
    // is read as 12. A column inserted in the middle shifts all later numbers.
    row.pstId = static_cast<std::int32_t>(select.Int(0));
    row.jobId = select.Int(1);
    row.path = select.Text(2);
    row.size = select.Int(3);
    row.result = Result(select.Int(4));
    row.startRun = select.Int(5);
    row.stopRun = select.Int(6);
    row.estimatedLogStopRun = select.Int(7);
    row.allItemsMigrated = select.Int(8) != 0;
    row.comment = select.Text(9);
    row.migrateFilename = select.Text(10);
    row.savePath = select.Text(11);
    row.addToProfile = select.Int(12) != 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<FolderRow> JobLogDatabase::Folders(std::int32_t pstId) {
  const std::lock_guard lock(_mutex);
  Statement select(*this,
                   "SELECT folder_id, job_id, pst_id, entry_id, target_file, result, no_backup, "
                   "include_subfolders, delete_attachments, folder_kind, display_name, size, "
                   "comment, percent FROM folders WHERE pst_id = ?1 ORDER BY folder_id");
  select.Bind(1, pstId);
  std::vector<FolderRow> rows;
  while (select.Step()) {
    FolderRow row;
    row.folderId = select.Int(0);
    row.jobId = select.Int(1);
    row.pstId = static_cast<std::int32_t>(select.Int(2));
    row.entryId = select.Text(3);
    row.targetFile = select.Text(4);
    row.result = Result(select.Int(5));
    row.noBackup = select.Int(6) != 0;
    row.includeSubfolders = select.Int(7) != 0;
    row.deleteAttachments = select.Int(8) != 0;
    row.folderKind = static_cast<std::int32_t>(select.Int(9));
    row.displayName = select.Text(10);
    row.size = select.Int(11);
    row.comment = select.Text(12);
    row.percent = static_cast<std::int32_t>(select.Int(13));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<DetailRow> JobLogDatabase::Details(std::int32_t pstId) {
  const std::lock_guard lock(_mutex);
  Statement select(*this,
                   "SELECT detail_id, pst_id, display_name, folders, items FROM details "
                   "WHERE pst_id = ?1 ORDER BY detail_id");
  select.Bind(1, pstId);
  std::vector<DetailRow> rows;
  while (select.Step()) {
    rows.push_back({select.Int(0), static_cast<std::int32_t>(select.Int(1)), select.Text(2),
                    select.Int(3), select.Int(4)});
  }
  return rows;
}

std::int64_t JobLogDatabase::LastJobId() {
  // The id may come from any log opened in this process, even one in memory; the default file is
  // consulted only when no job has been created here yet.
  if (const std::int64_t id = g_lastJobId.load(); id != 0) return id;
  const std::filesystem::path file = quarvel::host::QuarvelHome() / "joblog.db";
  std::error_code error;
  // Opening would create the file, so a mere question about the last job checks for it first.
  if (!std::filesystem::exists(file, error)) return 0;
  const auto log = Open(file);
  // Declared after log, so the mutex is released before the log that contains it is destroyed.
  const std::lock_guard lock(log->_mutex);
  // MAX over an empty table yields one row holding NULL, which COALESCE turns into 0, the same
  // answer as for a missing file.
  Statement select(*log, "SELECT COALESCE(MAX(job_id), 0) FROM jobs");
  return select.Step() ? select.Int(0) : 0;
}

}  // namespace QuarvelCore
