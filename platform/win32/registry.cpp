// HKEY_CURRENT_USER in SQLite ($QUARVEL_HOME/registry.db). See registry.h.
//
// Schema: keys(id, parent, name, fold, written) with the hive's root as id 1 (parent 0);
// vals(key, name, fold, type, data). `fold` is the ASCII-lower-cased name, the column that
// identifies and orders names; `name` keeps the case given at creation. Key ids come from
// AUTOINCREMENT and are never reused, so an HKEY holding the id of a deleted key sees that it is
// gone (ERROR_KEY_DELETED) even after a key of the same path is created again.
#include "platform/win32/registry.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/win32/home.h"
#include "platform/win32/wal_durability.h"

struct HKEY__ {
  std::string home;
  sqlite3_int64 id;
  REGSAM sam;
};

namespace {

constexpr sqlite3_int64 kRootId = 1;
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
constexpr int kBusyTimeoutMs = 10000;
constexpr auto kBusyRetryFor = std::chrono::seconds(60);
// Stands for "the key of the handle no longer exists" inside a transaction.
constexpr LONG kKeyGone = ERROR_KEY_DELETED;

// ---- open handles ----

std::mutex& HandlesMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::unordered_set<HKEY__*>& Handles() {
  static auto* handles = new std::unordered_set<HKEY__*>;
  return *handles;
}

struct KeyRef {
  std::string home;
  sqlite3_int64 id = 0;
  REGSAM sam = 0;
};

bool IsPredefined(HKEY key) { return key == HKEY_CURRENT_USER; }

// The key a handle stands for; false for a handle that is not open.
bool Resolve(HKEY key, KeyRef& out) {
  if (IsPredefined(key)) {
    out.home = win32::QuarvelHome();
    out.id = kRootId;
    out.sam = KEY_ALL_ACCESS;
    return true;
  }
  if (key == nullptr) return false;
  std::lock_guard lock(HandlesMutex());
  if (Handles().count(key) == 0) return false;
  out.home = key->home;
  out.id = key->id;
  out.sam = key->sam;
  return true;
}

HKEY NewHandle(const std::string& home, sqlite3_int64 id, REGSAM sam) {
  auto* key = new HKEY__{home, id, sam};
  std::lock_guard lock(HandlesMutex());
  Handles().insert(key);
  return key;
}

// ---- names ----

std::string Fold(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits a subkey path into components. ERROR_SUCCESS, ERROR_BAD_PATHNAME or
// ERROR_INVALID_PARAMETER.
LONG SplitPath(LPCSTR subKey, std::vector<std::string_view>& parts) {
  if (subKey == nullptr) return ERROR_SUCCESS;
  std::string_view path(subKey);
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return ERROR_SUCCESS;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

sqlite3_int64 NowFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<sqlite3_int64>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

// ---- SQLite ----

struct SqlError {
  int rc;
};

class Db {
 public:
  Db(sqlite3* db, std::string home, dev_t dev, ino_t ino)
      : _db(db), _home(std::move(home)), _pid(getpid()), _dev(dev), _ino(ino) {}
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() {
    if (_log) _log->BeforeClose();
    for (auto& [sql, stmt] : _statements) sqlite3_finalize(stmt);
    sqlite3_close(_db);
  }

  // Once the journal mode is set: the write-ahead log stays between connections and is synced
  // when this one closes (see wal_durability.h).
  void KeepLogBetweenConnections() { _log.emplace(_db); }

  sqlite3* handle() const { return _db; }
  const std::string& home() const { return _home; }
  pid_t pid() const { return _pid; }
  bool Matches(const struct stat& st) const { return st.st_dev == _dev && st.st_ino == _ino; }

  // The cached prepared statement of `sql` (a string literal: cached by address).
  sqlite3_stmt* Prepare(const char* sql) {
    auto it = _statements.find(sql);
    if (it != _statements.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) throw SqlError{rc};
    _statements.emplace(sql, stmt);
    return stmt;
  }

  void Exec(const char* sql) {
    const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SqlError{rc};
  }

  // Runs a cached statement that returns no rows (BEGIN, COMMIT...): no parsing per call.
  void Run(const char* sql) {
    const int rc = RunNoThrow(sql);
    if (rc != SQLITE_DONE) throw SqlError{rc};
  }
  int RunNoThrow(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    try {
      stmt = Prepare(sql);
    } catch (const SqlError& error) {
      return error.rc;
    }
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc;
  }

 private:
  sqlite3* _db;
  std::string _home;
  pid_t _pid;
  dev_t _dev;
  ino_t _ino;
  std::unordered_map<const void*, sqlite3_stmt*> _statements;
  std::optional<win32::WalDurability> _log;

 public:
  // Subkey ids found by earlier lookups, keyed by parent id and folded name. Key ids are never
  // reused, so only a deletion can make an entry wrong: the cache is dropped when this
  // connection deletes keys or rolls a write back, and when another connection has committed
  // anything since the cache was last checked (ForgetChildrenIfChanged, at each transaction).
  sqlite3_int64 CachedChild(const std::string& key) const {
    const auto it = _children.find(key);
    return it == _children.end() ? 0 : it->second;
  }
  void RememberChild(std::string key, sqlite3_int64 id) {
    if (_children.size() >= kMaxCachedChildren) _children.clear();
    _children.emplace(std::move(key), id);
  }
  void ForgetChildren() { _children.clear(); }
  // Inside a transaction: drops the cache when another connection changed the database.
  void ForgetChildrenIfChanged();

 private:
  static constexpr std::size_t kMaxCachedChildren = 4096;
  std::unordered_map<std::string, sqlite3_int64> _children;
  sqlite3_int64 _dataVersion = -1;
};

// One use of a cached statement; resets it when done.
class Stmt {
 public:
  Stmt(Db& db, const char* sql) : _stmt(db.Prepare(sql)) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
  }

  Stmt& Bind(int index, sqlite3_int64 value) {
    Check(sqlite3_bind_int64(_stmt, index, value));
    return *this;
  }
  Stmt& BindText(int index, std::string_view text) {
    Check(sqlite3_bind_text(_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& BindBlob(int index, const void* data, std::size_t size) {
    Check(sqlite3_bind_blob(_stmt, index, size == 0 ? "" : data, static_cast<int>(size), SQLITE_TRANSIENT));
    return *this;
  }
  // True when a row is available, false when done.
  bool Step() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlError{rc};
  }
  sqlite3_int64 Int(int column) const { return sqlite3_column_int64(_stmt, column); }
  bool IsNull(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }
  std::string_view Bytes(int column) const {
    const void* data = sqlite3_column_blob(_stmt, column);
    const int size = sqlite3_column_bytes(_stmt, column);
    return data == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data), size);
  }

 private:
  static void Check(int rc) {
    if (rc != SQLITE_OK) throw SqlError{rc};
  }
  sqlite3_stmt* _stmt;
};

void Db::ForgetChildrenIfChanged() {
  // data_version changes when another connection commits; reading it also begins the read
  // snapshot of a deferred transaction, so it sees what the transaction will see.
  Stmt q(*this, "PRAGMA data_version");
  const sqlite3_int64 version = q.Step() ? q.Int(0) : -1;
  if (version != _dataVersion || version < 0) _children.clear();
  _dataVersion = version;
}

bool IsBusy(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

LONG Win32FromSqlite(int rc, bool write) {
  switch (rc & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_BADDB;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    default: return write ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

// Runs `body(db)` as one transaction, retrying while the database is busy.
template <class Body>
LONG InTransaction(Db& db, bool write, Body&& body) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyRetryFor;
  for (int attempt = 0;; ++attempt) {
    bool begun = false;
    try {
      db.Run(write ? "BEGIN IMMEDIATE" : "BEGIN");
      begun = true;
      db.ForgetChildrenIfChanged();
      const LONG result = body(db);
      if (result == ERROR_SUCCESS || !write) {
        db.Run("COMMIT");
      } else {
        db.ForgetChildren();
        db.Run("ROLLBACK");
      }
      return result;
    } catch (const SqlError& error) {
      db.ForgetChildren();
      if (begun && sqlite3_get_autocommit(db.handle()) == 0) db.RunNoThrow("ROLLBACK");
      if (!IsBusy(error.rc) || std::chrono::steady_clock::now() > deadline) return Win32FromSqlite(error.rc, write);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5 + attempt * 5, 100)));
    } catch (...) {
      // Anything else thrown by the body (out of memory): the connection must not stay inside
      // the transaction.
      db.ForgetChildren();
      if (begun && sqlite3_get_autocommit(db.handle()) == 0) db.RunNoThrow("ROLLBACK");
      throw;
    }
  }
}

void CreateSchema(Db& db) {
  db.Exec(
      "CREATE TABLE IF NOT EXISTS keys("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " parent INTEGER NOT NULL,"
      " name TEXT NOT NULL,"
      " fold TEXT NOT NULL,"
      " written INTEGER NOT NULL DEFAULT 0,"
      " UNIQUE(parent, fold));"
      "CREATE TABLE IF NOT EXISTS vals("
      " key INTEGER NOT NULL,"
      " name TEXT NOT NULL,"
      " fold TEXT NOT NULL,"
      " type INTEGER NOT NULL,"
      " data BLOB,"
      " PRIMARY KEY(key, fold)) WITHOUT ROWID;"
      "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, '', '');"
      "PRAGMA user_version = 1;");
}

// The hive's user_version: 1 once CreateSchema has run on it (every connection then skips the
// schema's write transaction); 0 for a new file; -1 when it cannot be read.
sqlite3_int64 SchemaVersion(sqlite3* raw) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return -1;
  }
  const sqlite3_int64 version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
  sqlite3_finalize(statement);
  return version;
}

// Opens (creating when needed) the database of `home`. Null with *error set on failure.
std::unique_ptr<Db> OpenDb(const std::string& home, LONG* error) {
  *error = ERROR_CANTOPEN;
  if (!win32::MakeHostDirectories(home)) return nullptr;
  win32::MakeHostDirectories(win32::DriveCDirectory(home));
  const std::string path = win32::RegistryDatabasePath(home);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (raw != nullptr) sqlite3_close(raw);
    *error = Win32FromSqlite(rc, true);
    return nullptr;
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    sqlite3_close(raw);
    return nullptr;
  }
  auto db = std::make_unique<Db>(raw, home, st.st_dev, st.st_ino);
  // WAL lets readers and the writer proceed together; a file system without shared memory keeps
  // the rollback journal (the pragma then reports the old mode, which is fine).
  // A new hive's pages (no effect on an existing one): see win32::kHostDatabasePageSize.
  sqlite3_exec(raw, win32::kHostDatabasePageSizePragma, nullptr, nullptr, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kBusyRetryFor;
  for (;;) {
    const int prc = sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (prc == SQLITE_OK || !IsBusy(prc) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  db->KeepLogBetweenConnections();
  const LONG schema = SchemaVersion(raw) == 1 ? ERROR_SUCCESS : InTransaction(*db, true, [](Db& d) {
    CreateSchema(d);
    return ERROR_SUCCESS;
  });
  if (schema != ERROR_SUCCESS) {
    *error = schema;
    return nullptr;
  }
  *error = ERROR_SUCCESS;
  return db;
}

}  // namespace

namespace win32 {

// The transaction of a RegistryBatch (see registry.h), on the connection of its thread.
struct RegistryBatchState {
  std::string home;
  Db* db = nullptr;
  bool write = false;
  // The transaction is open and the thread's calls on `home` join it.
  bool active = false;
  // The error that lost the transaction while the batch ran (its changes are gone).
  LONG lost = ERROR_SUCCESS;
  // What RegReadSubkeys read in this batch, by key id and folded path: nobody else can change
  // the hive during the batch (a read batch reads one snapshot, a write batch holds the write
  // lock), so only the batch's own write calls make it stale, and each of them empties it.
  std::unordered_map<std::string, std::vector<RegistrySubkey>> subkeys;
};

}  // namespace win32

namespace {

// The batch active on the calling thread, or null.
thread_local win32::RegistryBatchState* t_batch = nullptr;

// The calling thread's connections, most recently used first.
struct Connections {
  std::vector<std::unique_ptr<Db>> open;
  // Connections inherited through fork(): never used nor closed in the child (SQLite forbids
  // carrying a connection across fork), kept reachable.
  std::vector<std::unique_ptr<Db>> inherited;
  ~Connections() {
    for (auto& db : inherited) (void)db.release();
  }
};

thread_local Connections t_connections;
constexpr std::size_t kMaxConnectionsPerThread = 4;

// Before fork(): the forking thread closes its connections, so that the child inherits no SQLite
// state of them (it opens its own; the parent reopens on its next call). The connection of an
// active batch stays open for the parent; the child leaves it alone (InChildAfterFork).
void CloseConnectionsBeforeFork() {
  auto& open = t_connections.open;
  for (auto it = open.begin(); it != open.end();) {
    if (t_batch != nullptr && it->get() == t_batch->db) {
      ++it;
    } else {
      it = open.erase(it);
    }
  }
}

// In the child of fork(): a batch of the forking thread belongs to the parent; the child's calls
// run alone (its copy of the connection is left to Connection(), which never uses it).
void InChildAfterFork() {
  if (t_batch == nullptr) return;
  t_batch->active = false;
  t_batch->db = nullptr;
}

// The calling thread's connection to the hive of `home`. Null with *error set on failure.
Db* Connection(const std::string& home, LONG* error) {
  static std::once_flag atfork;
  std::call_once(atfork, [] { pthread_atfork(CloseConnectionsBeforeFork, nullptr, InChildAfterFork); });
  auto& open = t_connections.open;
  // The batch's connection is checked when the batch begins and kept open while it lasts.
  if (t_batch != nullptr && t_batch->active && t_batch->home == home) {
    *error = ERROR_SUCCESS;
    return t_batch->db;
  }
  const pid_t pid = getpid();
  const std::string path = win32::RegistryDatabasePath(home);
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (open[i]->home() != home) continue;
    std::unique_ptr<Db> db = std::move(open[i]);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    struct stat st {};
    if (db->pid() != pid) {
      t_connections.inherited.push_back(std::move(db));
    } else if (stat(path.c_str(), &st) == 0 && db->Matches(st)) {
      open.insert(open.begin(), std::move(db));
      *error = ERROR_SUCCESS;
      return open.front().get();
    }
    break;  // the file was replaced or removed: open it anew (the old connection closes here)
  }
  // Drop connections inherited from a parent process.
  for (auto it = open.begin(); it != open.end();) {
    if ((*it)->pid() != pid) {
      t_connections.inherited.push_back(std::move(*it));
      it = open.erase(it);
    } else {
      ++it;
    }
  }
  std::unique_ptr<Db> db = OpenDb(home, error);
  if (!db) return nullptr;
  open.insert(open.begin(), std::move(db));
  if (open.size() > kMaxConnectionsPerThread) {
    // The least recently used one goes, unless an active batch runs on it.
    auto victim = std::prev(open.end());
    if (t_batch != nullptr && victim->get() == t_batch->db) --victim;
    open.erase(victim);
  }
  return open.front().get();
}

// ---- key operations inside a transaction ----

bool KeyExists(Db& db, sqlite3_int64 id) {
  if (id == kRootId) return true;
  Stmt q(db, "SELECT 1 FROM keys WHERE id = ?1");
  q.Bind(1, id);
  return q.Step();
}

// The subkey `name` of `parent`, or 0.
sqlite3_int64 FindChild(Db& db, sqlite3_int64 parent, std::string_view name) {
  std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
  key += Fold(name);
  if (const sqlite3_int64 cached = db.CachedChild(key); cached != 0) return cached;
  Stmt q(db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
  q.Bind(1, parent).BindText(2, std::string_view(key).substr(sizeof parent));
  if (!q.Step()) return 0;
  const sqlite3_int64 id = q.Int(0);
  db.RememberChild(std::move(key), id);
  return id;
}

void Touch(Db& db, sqlite3_int64 id) {
  Stmt u(db, "UPDATE keys SET written = ?2 WHERE id = ?1");
  u.Bind(1, id).Bind(2, NowFileTime());
  u.Step();
}

sqlite3_int64 CreateChild(Db& db, sqlite3_int64 parent, std::string_view name) {
  Stmt ins(db, "INSERT INTO keys(parent, name, fold, written) VALUES(?1, ?2, ?3, ?4)");
  ins.Bind(1, parent).BindText(2, name).BindText(3, Fold(name)).Bind(4, NowFileTime());
  ins.Step();
  Touch(db, parent);
  return sqlite3_last_insert_rowid(db.handle());
}

// Walks `parts` from `start`: the id found, or 0 when a component is missing.
sqlite3_int64 Walk(Db& db, sqlite3_int64 start, const std::vector<std::string_view>& parts) {
  sqlite3_int64 id = start;
  for (std::string_view part : parts) {
    id = FindChild(db, id, part);
    if (id == 0) return 0;
  }
  return id;
}

// Deletes key `id` with its subkeys and all their values; with keepKey, key `id` itself stays
// (emptied). The hive's root key always stays.
void DeleteTree(Db& db, sqlite3_int64 id, bool keepKey = false) {
  db.ForgetChildren();
  // The keys of the tree, found level by level (simple indexed lookups: a recursive query would
  // build temporary tables, which costs more than the few keys of a tree here).
  std::vector<sqlite3_int64> tree{id};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    Stmt q(db, "SELECT id FROM keys WHERE parent = ?1");
    q.Bind(1, tree[i]);
    while (q.Step()) tree.push_back(q.Int(0));
  }
  for (const sqlite3_int64 key : tree) {
    {
      Stmt del(db, "DELETE FROM vals WHERE key = ?1");
      del.Bind(1, key);
      del.Step();
    }
    if (key == kRootId || (keepKey && key == id)) continue;
    Stmt del(db, "DELETE FROM keys WHERE id = ?1");
    del.Bind(1, key);
    del.Step();
  }
}

sqlite3_int64 ParentOf(Db& db, sqlite3_int64 id) {
  Stmt q(db, "SELECT parent FROM keys WHERE id = ?1");
  q.Bind(1, id);
  return q.Step() ? q.Int(0) : 0;
}

// The size a value's data has for the caller.
DWORD DataSize(DWORD type, std::string_view bytes) {
  if (type == REG_SZ) return static_cast<DWORD>(bytes.size() + 1);
  if (type == REG_DWORD) return 4;
  return static_cast<DWORD>(bytes.size());
}

// Copies a value's data out as RegQueryValueExA does.
LONG CopyData(DWORD type, std::string_view bytes, sqlite3_int64 number, LPBYTE data, LPDWORD cbData) {
  const DWORD size = DataSize(type, bytes);
  if (cbData == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  if (data == nullptr) {
    *cbData = size;
    return ERROR_SUCCESS;
  }
  if (*cbData < size) {
    *cbData = size;
    return ERROR_MORE_DATA;
  }
  if (type == REG_DWORD) {
    const DWORD value = static_cast<DWORD>(number);
    std::memcpy(data, &value, 4);
  } else {
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    if (type == REG_SZ) data[bytes.size()] = 0;
  }
  *cbData = size;
  return ERROR_SUCCESS;
}

// Sets value `name` of key `id`: `bytes` is REG_SZ text without its NUL, REG_DWORD's 4 bytes, or
// the raw bytes of another type.
void PutValue(Db& db, sqlite3_int64 id, std::string_view name, DWORD type, std::string_view bytes) {
  Stmt up(db,
          "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
          " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  up.Bind(1, id).BindText(2, name).BindText(3, Fold(name)).Bind(4, type);
  if (type == REG_DWORD) {
    DWORD number = 0;
    std::memcpy(&number, bytes.data(), 4);
    up.Bind(5, number);
  } else if (type == REG_SZ) {
    up.BindText(5, bytes);
  } else {
    up.BindBlob(5, bytes.data(), bytes.size());
  }
  up.Step();
}

// The data of a value as RegEnumValueA gives it, from a row's type and data columns.
std::vector<BYTE> ValueBytes(DWORD type, std::string_view bytes, sqlite3_int64 number) {
  std::vector<BYTE> out;
  if (type == REG_DWORD) {
    const DWORD value = static_cast<DWORD>(number);
    out.resize(4);
    std::memcpy(out.data(), &value, 4);
    return out;
  }
  out.assign(bytes.begin(), bytes.end());
  if (type == REG_SZ) out.push_back(0);
  return out;
}

// The values of key `id`, in their enumeration order.
void ReadValuesOf(Db& db, sqlite3_int64 id, std::vector<win32::RegistryValue>& out) {
  out.clear();
  Stmt q(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold");
  q.Bind(1, id);
  while (q.Step()) {
    const auto type = static_cast<DWORD>(q.Int(1));
    out.push_back(win32::RegistryValue{std::string(q.Bytes(0)), type, ValueBytes(type, q.Bytes(2), q.Int(2))});
  }
}

// Ends the transaction of an active batch: ERROR_SUCCESS, or the error that lost its changes.
// Its later calls run alone.
LONG EndBatch(win32::RegistryBatchState& batch) {
  if (!batch.active) return batch.lost;
  batch.active = false;
  Db& db = *batch.db;
  const auto deadline = std::chrono::steady_clock::now() + kBusyRetryFor;
  for (int attempt = 0;; ++attempt) {
    const int rc = db.RunNoThrow("COMMIT");
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;
    // A busy commit keeps the transaction open (a rollback journal waiting for readers): retry.
    if (IsBusy(rc) && sqlite3_get_autocommit(db.handle()) == 0 && std::chrono::steady_clock::now() <= deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5 + attempt * 5, 100)));
      continue;
    }
    db.ForgetChildren();
    if (sqlite3_get_autocommit(db.handle()) == 0) db.RunNoThrow("ROLLBACK");
    // A read batch changed nothing: ending its snapshot loses nothing.
    return batch.write ? Win32FromSqlite(rc, true) : ERROR_SUCCESS;
  }
}

// The active batch that a call on the hive of `home` joins, or null when the call runs alone.
// A write call ends a read batch first.
win32::RegistryBatchState* BatchFor(const std::string& home, bool write) {
  win32::RegistryBatchState* batch = t_batch;
  if (batch == nullptr || !batch->active || batch->home != home) return nullptr;
  if (write && !batch->write) {
    EndBatch(*batch);
    return nullptr;
  }
  return batch;
}

// Runs `body(db)` inside the transaction of `batch`. A write call runs in a savepoint of its own,
// undone when it fails. A failure that ends the transaction (SQLite rolls it back on some I/O
// errors) makes the batch's later calls run alone; a write batch then reports the error.
template <class Body>
LONG InBatch(win32::RegistryBatchState& batch, bool write, Body&& body) {
  Db& db = *batch.db;
  bool saved = false;
  const auto undo = [&](int rc) {
    db.ForgetChildren();
    if (sqlite3_get_autocommit(db.handle()) != 0) {
      batch.active = false;
      if (batch.write) batch.lost = Win32FromSqlite(rc, true);
    } else if (saved) {
      db.RunNoThrow("ROLLBACK TO call");
      db.RunNoThrow("RELEASE call");
    }
  };
  try {
    if (write) {
      batch.subkeys.clear();
      db.Run("SAVEPOINT call");
      saved = true;
    }
    const LONG result = body(db);
    if (saved) {
      if (result != ERROR_SUCCESS) {
        db.ForgetChildren();
        db.Run("ROLLBACK TO call");
      }
      db.Run("RELEASE call");
    }
    return result;
  } catch (const SqlError& error) {
    undo(error.rc);
    return Win32FromSqlite(error.rc, write);
  } catch (...) {
    undo(SQLITE_NOMEM);
    throw;
  }
}

// Runs `body(db, ref)` in a transaction on the hive of an open handle: the thread's batch when
// one is active on that hive, else a transaction of its own.
template <class Body>
LONG WithKey(HKEY hKey, REGSAM needed, bool write, Body&& body) {
  KeyRef ref;
  if (!Resolve(hKey, ref)) return ERROR_INVALID_HANDLE;
  if ((ref.sam & needed) != needed) return ERROR_ACCESS_DENIED;
  const auto run = [&](Db& d) -> LONG {
    if (!KeyExists(d, ref.id)) return kKeyGone;
    return body(d, ref);
  };
  if (win32::RegistryBatchState* batch = BatchFor(ref.home, write)) return InBatch(*batch, write, run);
  LONG error = ERROR_SUCCESS;
  Db* db = Connection(ref.home, &error);
  if (db == nullptr) return error;
  return InTransaction(*db, write, run);
}

}  // namespace

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*Reserved*/, LPSTR /*lpClass*/, DWORD /*dwOptions*/,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::vector<std::string_view> parts;
  if (LONG rc = SplitPath(lpSubKey, parts); rc != ERROR_SUCCESS) return rc;
  sqlite3_int64 id = 0;
  bool created = false;
  std::string home;
  const LONG rc = WithKey(hKey, 0, true, [&](Db& db, const KeyRef& ref) -> LONG {
    home = ref.home;
    created = false;
    id = ref.id;
    for (std::string_view part : parts) {
      const sqlite3_int64 child = FindChild(db, id, part);
      if (child != 0) {
        id = child;
        continue;
      }
      if (!created && (ref.sam & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
      id = CreateChild(db, id, part);
      created = true;
    }
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  *phkResult = NewHandle(home, id, samDesired);
  if (lpdwDisposition != nullptr) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired, PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::vector<std::string_view> parts;
  if (LONG rc = SplitPath(lpSubKey, parts); rc != ERROR_SUCCESS) return rc;
  sqlite3_int64 id = 0;
  std::string home;
  const LONG rc = WithKey(hKey, 0, false, [&](Db& db, const KeyRef& ref) -> LONG {
    home = ref.home;
    id = Walk(db, ref.id, parts);
    return id == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  *phkResult = NewHandle(home, id, samDesired);
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD /*lpReserved*/, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string fold = Fold(lpValueName != nullptr ? lpValueName : "");
  return WithKey(hKey, KEY_QUERY_VALUE, false, [&](Db& db, const KeyRef& ref) -> LONG {
    Stmt q(db, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
    q.Bind(1, ref.id).BindText(2, fold);
    if (!q.Step()) return ERROR_FILE_NOT_FOUND;
    const DWORD type = static_cast<DWORD>(q.Int(0));
    if (lpType != nullptr) *lpType = type;
    return CopyData(type, q.Bytes(1), q.Int(1), lpData, lpcbData);
  });
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  if (lpData == nullptr && cbData > 0) return ERROR_NOACCESS;
  const std::string_view name(lpValueName != nullptr ? lpValueName : "");
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  if (dwType == REG_DWORD && cbData != 4) return ERROR_INVALID_PARAMETER;
  std::string_view bytes(reinterpret_cast<const char*>(lpData), lpData == nullptr ? 0 : cbData);
  if (dwType == REG_SZ) bytes = bytes.substr(0, std::min(bytes.size(), bytes.find('\0')));
  return WithKey(hKey, KEY_SET_VALUE, true, [&](Db& db, const KeyRef& ref) -> LONG {
    PutValue(db, ref.id, name, dwType, bytes);
    Touch(db, ref.id);
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  const std::string fold = Fold(lpValueName != nullptr ? lpValueName : "");
  return WithKey(hKey, KEY_SET_VALUE, true, [&](Db& db, const KeyRef& ref) -> LONG {
    Stmt del(db, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    del.Bind(1, ref.id).BindText(2, fold);
    del.Step();
    if (sqlite3_changes(db.handle()) == 0) return ERROR_FILE_NOT_FOUND;
    Touch(db, ref.id);
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD /*lpReserved*/,
                   LPSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
  return WithKey(hKey, KEY_ENUMERATE_SUB_KEYS, false, [&](Db& db, const KeyRef& ref) -> LONG {
    Stmt q(db, "SELECT name, written FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    q.Bind(1, ref.id).Bind(2, dwIndex);
    if (!q.Step()) return ERROR_NO_MORE_ITEMS;
    const std::string_view name = q.Bytes(0);
    if (*lpcchName < name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(lpName, name.data(), name.size());
    lpName[name.size()] = '\0';
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) lpClass[0] = '\0';
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpftLastWriteTime != nullptr) {
      const auto written = static_cast<ULONGLONG>(q.Int(1));
      lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(written & 0xFFFFFFFF);
      lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
    }
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD /*lpReserved*/,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpValueName == nullptr || lpcchValueName == nullptr) return ERROR_INVALID_PARAMETER;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  return WithKey(hKey, KEY_QUERY_VALUE, false, [&](Db& db, const KeyRef& ref) -> LONG {
    Stmt q(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    q.Bind(1, ref.id).Bind(2, dwIndex);
    if (!q.Step()) return ERROR_NO_MORE_ITEMS;
    const std::string_view name = q.Bytes(0);
    if (*lpcchValueName < name.size() + 1) return ERROR_MORE_DATA;
    if (!name.empty()) std::memcpy(lpValueName, name.data(), name.size());  // the default value has no name
    lpValueName[name.size()] = '\0';
    *lpcchValueName = static_cast<DWORD>(name.size());
    const DWORD type = static_cast<DWORD>(q.Int(1));
    if (lpType != nullptr) *lpType = type;
    return CopyData(type, q.Bytes(2), q.Int(2), lpData, lpcbData);
  });
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  std::vector<std::string_view> parts;
  if (LONG rc = SplitPath(lpSubKey, parts); rc != ERROR_SUCCESS) return rc;
  return WithKey(hKey, 0, true, [&](Db& db, const KeyRef& ref) -> LONG {
    const sqlite3_int64 id = Walk(db, ref.id, parts);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
    const bool keepKey = parts.empty();
    const sqlite3_int64 parent = ParentOf(db, id);
    DeleteTree(db, id, keepKey);
    Touch(db, keepKey || id == kRootId ? id : parent);
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<std::string_view> parts;
  if (LONG rc = SplitPath(lpSubKey, parts); rc != ERROR_SUCCESS) return rc;
  return WithKey(hKey, 0, true, [&](Db& db, const KeyRef& ref) -> LONG {
    const sqlite3_int64 id = Walk(db, ref.id, parts);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
    if (id == kRootId) return ERROR_ACCESS_DENIED;
    {
      Stmt q(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
      q.Bind(1, id);
      if (q.Step()) return ERROR_ACCESS_DENIED;
    }
    const sqlite3_int64 parent = ParentOf(db, id);
    DeleteTree(db, id);
    Touch(db, parent);
    return ERROR_SUCCESS;
  });
}

LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD /*lpReserved*/, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                      LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                      FILETIME* lpftLastWriteTime) {
  return WithKey(hKey, KEY_QUERY_VALUE, false, [&](Db& db, const KeyRef& ref) -> LONG {
    Stmt keys(db, "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) FROM keys WHERE parent = ?1");
    keys.Bind(1, ref.id);
    keys.Step();
    Stmt vals(db,
              "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0),"
              " coalesce(max(CASE type WHEN 1 THEN length(CAST(data AS BLOB)) + 1 WHEN 4 THEN 4"
              " ELSE length(CAST(data AS BLOB)) END), 0) FROM vals WHERE key = ?1");
    vals.Bind(1, ref.id);
    vals.Step();
    Stmt written(db, "SELECT written FROM keys WHERE id = ?1");
    written.Bind(1, ref.id);
    const auto when = static_cast<ULONGLONG>(written.Step() ? written.Int(0) : 0);
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) lpClass[0] = '\0';
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(keys.Int(0));
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = static_cast<DWORD>(keys.Int(1));
    if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
    if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(vals.Int(0));
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = static_cast<DWORD>(vals.Int(1));
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = static_cast<DWORD>(vals.Int(2));
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime != nullptr) {
      lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(when & 0xFFFFFFFF);
      lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(when >> 32);
    }
    return ERROR_SUCCESS;
  });
}

LONG RegCloseKey(HKEY hKey) {
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  if (hKey == nullptr) return ERROR_INVALID_HANDLE;
  {
    std::lock_guard lock(HandlesMutex());
    if (Handles().erase(hKey) == 0) return ERROR_INVALID_HANDLE;
  }
  delete hKey;
  return ERROR_SUCCESS;
}

namespace {

// The access a whole-key call needs on its handle: none beyond opening when it names a subkey.
REGSAM NeededFor(const std::vector<std::string_view>& parts, REGSAM onHandle) { return parts.empty() ? onHandle : 0; }

// A planned change in the form it would be stored and read back in.
struct NormalChange {
  std::string name;
  std::string fold;
  bool remove;
  DWORD type;
  std::vector<BYTE> data;  // as RegEnumValueA would give it after the change
};

LONG Normalize(const std::vector<win32::RegistryChange>& changes, std::vector<NormalChange>& out) {
  out.clear();
  for (const win32::RegistryChange& change : changes) {
    if (change.name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
    if (!change.remove && change.type == REG_DWORD && change.data.size() != 4) return ERROR_INVALID_PARAMETER;
    NormalChange normal{change.name, Fold(change.name), change.remove, change.type, change.data};
    if (!change.remove && change.type == REG_SZ) {
      normal.data.erase(std::find(normal.data.begin(), normal.data.end(), BYTE{0}), normal.data.end());
      normal.data.push_back(0);
    }
    out.push_back(std::move(normal));
  }
  return ERROR_SUCCESS;
}

// The changes that alter something, played in order over the values the key holds.
std::vector<NormalChange> Effective(const std::vector<win32::RegistryValue>& values, std::vector<NormalChange> changes) {
  struct Held {
    DWORD type;
    std::vector<BYTE> data;
  };
  std::unordered_map<std::string, Held> held;
  for (const win32::RegistryValue& value : values) held.emplace(Fold(value.name), Held{value.type, value.data});
  std::vector<NormalChange> out;
  for (NormalChange& change : changes) {
    const auto it = held.find(change.fold);
    if (change.remove) {
      if (it == held.end()) continue;
      held.erase(it);
    } else {
      if (it != held.end() && it->second.type == change.type && it->second.data == change.data) continue;
      held.insert_or_assign(change.fold, Held{change.type, change.data});
    }
    out.push_back(std::move(change));
  }
  return out;
}

}  // namespace

namespace win32 {

LONG RegReadValues(HKEY hKey, LPCSTR lpSubKey, std::vector<RegistryValue>* values) {
  if (values == nullptr) return ERROR_INVALID_PARAMETER;
  values->clear();
  std::vector<std::string_view> parts;
  if (LONG rc = SplitPath(lpSubKey, parts); rc != ERROR_SUCCESS) return rc;
  return WithKey(hKey, NeededFor(parts, KEY_QUERY_VALUE), false, [&](Db& db, const KeyRef& ref) -> LONG {
    const sqlite3_int64 id = Walk(db, ref.id, parts);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
    ReadValuesOf(db, id, *values);
    return ERROR_SUCCESS;
  });
}

LONG RegReadSubkeys(HKEY hKey, LPCSTR lpSubKey, std::vector<RegistrySubkey>* subkeys) {
  if (subkeys == nullptr) return ERROR_INVALID_PARAMETER;
  subkeys->clear();
  std::vector<std::string_view> parts;
  if (LONG rc = SplitPath(lpSubKey, parts); rc != ERROR_SUCCESS) return rc;
  return WithKey(hKey, NeededFor(parts, KEY_ENUMERATE_SUB_KEYS), false, [&](Db& db, const KeyRef& ref) -> LONG {
    subkeys->clear();
    // Inside a batch the same read gives the same subkeys until the batch writes.
    RegistryBatchState* const batch = t_batch != nullptr && t_batch->active && t_batch->db == &db ? t_batch : nullptr;
    std::string memo;
    if (batch != nullptr) {
      memo = std::to_string(ref.id);
      for (std::string_view part : parts) (memo += '\\') += Fold(part);
      if (const auto it = batch->subkeys.find(memo); it != batch->subkeys.end()) {
        *subkeys = it->second;
        return ERROR_SUCCESS;
      }
    }
    const sqlite3_int64 id = Walk(db, ref.id, parts);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
    Stmt q(db,
           "SELECT k.id, k.name, v.name, v.type, v.data FROM keys k LEFT JOIN vals v ON v.key = k.id"
           " WHERE k.parent = ?1 ORDER BY k.fold, v.fold");
    q.Bind(1, id);
    sqlite3_int64 current = 0;
    while (q.Step()) {
      if (subkeys->empty() || q.Int(0) != current) {
        current = q.Int(0);
        subkeys->push_back(RegistrySubkey{std::string(q.Bytes(1)), {}});
      }
      if (q.IsNull(2)) continue;
      const auto type = static_cast<DWORD>(q.Int(3));
      subkeys->back().values.push_back(
          RegistryValue{std::string(q.Bytes(2)), type, ValueBytes(type, q.Bytes(4), q.Int(4))});
    }
    if (batch != nullptr) batch->subkeys.emplace(std::move(memo), *subkeys);
    return ERROR_SUCCESS;
  });
}

LONG RegEditValues(HKEY hKey, LPCSTR lpSubKey,
                   const std::function<std::vector<RegistryChange>(const std::vector<RegistryValue>&)>& plan) {
  if (!plan) return ERROR_INVALID_PARAMETER;
  std::vector<std::string_view> parts;
  if (LONG rc = SplitPath(lpSubKey, parts); rc != ERROR_SUCCESS) return rc;
  const REGSAM needed = NeededFor(parts, KEY_QUERY_VALUE | KEY_SET_VALUE);
  // One write transaction: the plan sees the values as they are when the changes are made, and
  // when nothing is left to change, the transaction ends without writing anything.
  return WithKey(hKey, needed, true, [&](Db& db, const KeyRef& ref) -> LONG {
    const sqlite3_int64 id = Walk(db, ref.id, parts);
    if (id == 0) return ERROR_FILE_NOT_FOUND;
    std::vector<RegistryValue> values;
    ReadValuesOf(db, id, values);
    std::vector<NormalChange> changes;
    if (LONG rc = Normalize(plan(values), changes); rc != ERROR_SUCCESS) return rc;
    changes = Effective(values, std::move(changes));
    if (changes.empty()) return ERROR_SUCCESS;
    for (const NormalChange& change : changes) {
      if (change.remove) {
        Stmt del(db, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
        del.Bind(1, id).BindText(2, change.fold);
        del.Step();
      } else {
        std::string_view bytes(reinterpret_cast<const char*>(change.data.data()), change.data.size());
        if (change.type == REG_SZ) bytes.remove_suffix(1);
        PutValue(db, id, change.name, change.type, bytes);
      }
    }
    Touch(db, id);
    return ERROR_SUCCESS;
  });
}

}  // namespace win32

namespace win32 {

RegistryBatch::RegistryBatch(Kind kind) {
  const bool write = kind == Kind::kWrite;
  if (t_batch != nullptr) {
    // Joins the active batch; a write batch cannot join a read one, which ends.
    if (write && t_batch->active && !t_batch->write) EndBatch(*t_batch);
    return;
  }
  auto state = std::make_unique<RegistryBatchState>();
  state->home = QuarvelHome();
  state->write = write;
  LONG error = ERROR_SUCCESS;
  Db* db = Connection(state->home, &error);
  if (db == nullptr) return;  // every call runs alone and reports the failure itself
  const auto deadline = std::chrono::steady_clock::now() + kBusyRetryFor;
  for (int attempt = 0;; ++attempt) {
    bool begun = false;
    try {
      db->Run(write ? "BEGIN IMMEDIATE" : "BEGIN");
      begun = true;
      // Also takes the read snapshot of a read batch.
      db->ForgetChildrenIfChanged();
      break;
    } catch (const SqlError& failure) {
      db->ForgetChildren();
      if (begun && sqlite3_get_autocommit(db->handle()) == 0) db->RunNoThrow("ROLLBACK");
      if (!IsBusy(failure.rc) || std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5 + attempt * 5, 100)));
    }
  }
  state->db = db;
  state->active = true;
  _state = state.release();
  t_batch = _state;
}

RegistryBatch::~RegistryBatch() { Commit(); }

LONG RegistryBatch::Commit() {
  if (_committed) return _result;
  _committed = true;
  if (_state == nullptr) return _result;
  const std::unique_ptr<RegistryBatchState> state(_state);
  _state = nullptr;
  if (t_batch == state.get()) t_batch = nullptr;
  // In the child of a fork the transaction is the parent's: nothing to end here.
  _result = state->db == nullptr ? ERROR_SUCCESS : EndBatch(*state);
  return _result;
}

}  // namespace win32
