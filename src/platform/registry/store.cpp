/*
 * Opens and guards one SQLite database file per hive and hands cached prepared statements to the
 * registry code. Store::For keeps a process-wide cache keyed by file path and reuses a Store only
 * while the file on disk keeps the same device and inode, so a replaced or removed file gets a new
 * connection. Before SQLite opens a file read-write, Identify inspects its header so that a
 * foreign file is refused untouched. Open then switches to WAL with full sync, and InitSchema
 * creates the tables in an empty database or checks the id, version and pages of an existing one.
 * Stmt wraps a cached statement and resets it when it goes out of scope, so the next Prepare of
 * the same text can reuse it.
 */
#include "platform/registry/store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

namespace trel::registry {

namespace {

// Written as user_version when the schema is created; any other nonzero version is refused by
// InitSchema.
constexpr int kSchemaVersion = 1;
// Used for both the main connection and the identifying one, so a writer in another process delays
// these connections rather than failing them at once.
constexpr int kBusyTimeoutMs = 10000;
// "TREL" in ASCII: marks a hive database among other SQLite files.
constexpr int kApplicationId = 0x5452454c;
// Every SQLite database file starts with a 100-byte header: the magic text,
// and at offset 68 the application id (big-endian).
constexpr size_t kHeaderSize = 100;
// The length is given explicitly so the trailing NUL is part of the compared text; built from the
// literal alone, the view would stop at 15 characters.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr size_t kApplicationIdOffset = 68;

// COLLATE NOCASE on both name columns makes lookups and the UNIQUE and PRIMARY KEY constraints
// ignore ASCII case. AUTOINCREMENT never reuses the id of a deleted row and never yields 0, so a
// stale id held by an open Key cannot name a newer key or the root.
constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  UNIQUE(parent, name));
CREATE TABLE vals(
  key INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, name));
)sql";

// The file names are HiveName's names plus ".db".
std::string_view HiveFileName(Hive hive) {
  switch (hive) {
    case Hive::kCurrentUser:
      return "HKEY_CURRENT_USER.db";
    case Hive::kLocalMachine:
      return "HKEY_LOCAL_MACHINE.db";
    case Hive::kClassesRoot:
      return "HKEY_CLASSES_ROOT.db";
  }
  return "unknown.db";
}

// Device and inode identify the file itself rather than its name, so a file deleted and recreated
// under the same path compares unequal.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Returns nullopt when stat fails, for example when the file does not exist yet.
std::optional<FileId> IdOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

struct CacheEntry {
  std::shared_ptr<Store> store;
  FileId id;
};

// Function-local statics are built on first use, so they do not depend on the order in which
// globals of other files are initialized.
std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, CacheEntry>& Cache() {
  // Never deleted, so no cached Store is destroyed during static destruction.
  static auto* cache = new std::map<std::string, CacheEntry>;  // lives until exit
  return *cache;
}

// create_directories also succeeds when the folder already exists; any error is reported with the
// folder's name.
Status MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Fail(
        Error(kStoreFailed, std::string(kStoreFailed.text) + ": " + dir + ": " + ec.message()));
  }
  return Ok();
}

}  // namespace

// ---- Stmt ----

Stmt::~Stmt() {
  // A null statement means Prepare failed, so there is nothing to reset.
  if (!stmt_) return;
  // Without the reset, a statement stopped mid-result would keep its read open, and the next
  // Prepare of the same SQL would continue where this one stopped.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Stmt& Stmt::Bind(int index, int64_t value) {
  // Binding on a null statement does nothing, so a failed Prepare shows up once, at Step.
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Stmt& Stmt::Bind(int index, std::string_view text) {
  if (stmt_)
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindBlob(int index, const std::vector<uint8_t>& data) {
  // A zero-length blob must still be a blob, never NULL.
  static const uint8_t kEmpty = 0;
  if (!stmt_) return *this;
  sqlite3_bind_blob(stmt_, index, data.empty() ? &kEmpty : data.data(),
                    static_cast<int>(data.size()), SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Stmt::Step() {
  // The message comes from the connection's last error, which is the failed prepare.
  if (!stmt_) return Fail(store_->Failure("cannot prepare statement"));
  int rc = sqlite3_step(stmt_);
  // true means one row can be read through Int, Text and Blob; false means the statement has
  // finished.
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(store_->Failure("step"));
}

Status Stmt::Run() {
  // Run discards whether a row came back, which suits statements that return none.
  auto row = Step();
  if (!row) return Fail(row.error());
  return Ok();
}

int64_t Stmt::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Stmt::Text(int column) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  // The byte count is read after column_text so that it measures the text form; a NULL column
  // gives an empty string.
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::vector<uint8_t> Stmt::Blob(int column) const {
  auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  // An empty blob may come back as a null pointer; both cases give an empty vector.
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// ---- Store ----

Result<std::shared_ptr<Store>> Store::For(Hive hive) {
  std::string dir = RegistryDir();
  std::string file = dir + "/" + std::string(HiveFileName(hive));
  // Lookup and insertion happen under one lock, so two threads asking for one hive get the same
  // Store.
  std::lock_guard lock(CacheMutex());
  auto& cache = Cache();
  auto current = IdOf(file);
  // A cached entry is used only while the file still exists with the recorded device and inode.
  // Otherwise a fresh Store replaces it, and keys holding the old one keep it alive through their
  // shared_ptr.
  if (auto it = cache.find(file); it != cache.end() && current && it->second.id == *current) {
    return it->second.store;
  }
  if (auto st = MakeDir(dir); !st) return Fail(st.error());
  std::shared_ptr<Store> store(new Store(file));
  if (auto st = store->Open(); !st) return Fail(st.error());
  // The id is read after Open, because Open may have just created the file.
  auto id = IdOf(file);
  if (!id)
    return Fail(Error(kStoreFailed,
                      std::string(kStoreFailed.text) + ": " + file + ": " + std::strerror(errno)));
  // Overwrites any stale entry for the same path.
  cache[file] = CacheEntry{store, *id};
  return store;
}

Store::~Store() {
  // Statements are finalized before the connection, because sqlite3_close refuses to close a
  // connection with statements still open.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close(db_);
}

// Adds SQLite's own message and extended code when a connection exists.
Error Store::Failure(std::string_view what) const {
  std::string text = std::string(kStoreFailed.text) + ": " + file_ + ": " + std::string(what);
  if (db_) text += std::string(": ") + sqlite3_errmsg(db_);
  return Error(kStoreFailed, std::move(text), db_ ? sqlite3_extended_errcode(db_) : 0);
}

// Used for conditions this code detects itself, where SQLite's last message would not apply, so
// none is added.
Error Store::Refusal(std::string_view what) const {
  return Error(kStoreFailed,
               std::string(kStoreFailed.text) + ": " + file_ + ": " + std::string(what));
}

Status Store::Identify() const {
  std::error_code ec;
  auto type = std::filesystem::status(file_, ec).type();
  // A missing file is accepted; Open will create it.
  if (type == std::filesystem::file_type::not_found) return Ok();  // created by Open
  if (ec) return Fail(Refusal("cannot open: " + ec.message()));
  if (type != std::filesystem::file_type::regular) {
    return Fail(Refusal("not a registry database: not a regular file"));
  }
  std::array<char, kHeaderSize> header{};
  {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return Fail(Refusal(std::string("cannot open: ") + std::strerror(errno)));
    in.read(header.data(), header.size());
    // Zero bytes read: SQLite treats an empty file as a new database.
    if (in.gcount() == 0) return Ok();  // an empty file is an empty database
    // A file shorter than the header, or without the magic text, cannot be an SQLite database.
    if (in.gcount() < static_cast<std::streamsize>(kHeaderSize) ||
        std::string_view(header.data(), kSqliteMagic.size()) != kSqliteMagic) {
      return Fail(Refusal("not a registry database: not an SQLite database"));
    }
  }
  uint32_t app = 0;
  for (size_t i = 0; i < 4; ++i) {
    // Reads the four bytes most significant first, the order in which the header stores them.
    app = app << 8 | static_cast<uint8_t>(header[kApplicationIdOffset + i]);
  }
  if (app == kApplicationId) return Ok();
  // An application id of 0 in the file is also ours while the transaction
  // that made the database is only in its write-ahead log: ask SQLite, with
  // a read-only connection that changes nothing.
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(file_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // The connection is closed on every return; sqlite3_open_v2 can hand back a handle even when it
  // fails, and that handle must also be closed.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  auto failed = [&](std::string_view what) {
    return Fail(
        Refusal(std::string(what) + ": " + (db ? sqlite3_errmsg(db.get()) : "out of memory")));
  };
  if (rc != SQLITE_OK) return failed("cannot open");
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "SELECT (SELECT application_id FROM pragma_application_id),"
                         " (SELECT user_version FROM pragma_user_version),"
                         " (SELECT count(*) FROM sqlite_master)",
                         -1, &raw_stmt, nullptr) != SQLITE_OK) {
    return failed("cannot read");
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw_stmt, sqlite3_finalize);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return failed("cannot read");
  int64_t id = sqlite3_column_int64(stmt.get(), 0);
  int64_t version = sqlite3_column_int64(stmt.get(), 1);
  int64_t tables = sqlite3_column_int64(stmt.get(), 2);
  if (id == kApplicationId) return Ok();
  // A database with no id, no version and no tables holds nothing of another program, so it is
  // taken over.
  if (id == 0 && version == 0 && tables == 0) return Ok();  // empty: becomes a registry database
  char what[160];
  // snprintf truncates a message longer than the buffer instead of writing past it.
  std::snprintf(what, sizeof what,
                "not a registry database: an SQLite database of another program "
                "(application id 0x%08llx, user version %lld, %lld tables and indexes)",
                static_cast<unsigned long long>(static_cast<uint32_t>(id)),
                static_cast<long long>(version), static_cast<long long>(tables));
  return Fail(Refusal(what));
}

Status Store::Exec(const char* sql) {
  // The SQL text doubles as the description of what failed.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(Failure(sql));
  return Ok();
}

Status Store::Control(const char* sql) {
  auto stmt = Prepare(sql);
  // Unlike Exec, goes through the statement cache, so repeated control statements are prepared
  // only once.
  if (!stmt.Run()) return Fail(Failure(sql));
  return Ok();
}

Stmt Store::Prepare(const char* sql) {
  // Statements are fixed literals of this module: a failure to prepare one
  // means a damaged schema, reported by the statement's Step.
  auto it = statements_.find(sql);
  // A statement already prepared for this SQL is handed out again, with its state reset by the
  // previous Stmt's destructor.
  if (it != statements_.end()) return Stmt(it->second, this);
  sqlite3_stmt* stmt = nullptr;
  // PERSISTENT tells SQLite the statement will be kept and reused many times.
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    // A null Stmt defers the error to its Step.
    return Stmt(nullptr, this);
  }
  statements_[sql] = stmt;
  return Stmt(stmt, this);
}

Status Store::Open() {
  // Nothing of a file that is not ours may change: not its journal mode,
  // not its permissions.
  if (auto st = Identify(); !st) return st;
  // CREATE lets a missing or empty file become a new hive once Identify has accepted it.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    return Fail(Failure("cannot open"));
  }
  // Extended codes give Failure a more specific number.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  ::chmod(file_.c_str(), 0600);
  // journal_mode reports the mode it ended in; anything but WAL means the
  // file could not be switched (for example a read-only folder).
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr) != SQLITE_OK) {
    return Fail(Failure("cannot read"));
  }
  int rc = sqlite3_step(stmt);
  std::string mode = rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                                      : std::string();
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return Fail(Failure("cannot read"));
  // SQLite reported success here, so the refusal carries the mode that SQLite reported rather than
  // an SQLite error.
  if (mode != "wal") return Fail(Refusal("cannot use write-ahead log (mode " + mode + ")"));
  // Set once WAL is in place; FULL syncs the log on every commit.
  if (auto st = Exec("PRAGMA synchronous=FULL"); !st) return st;
  // Schema setup runs only after the connection is fully configured.
  return InitSchema();
}

Status Store::InitSchema() {
  auto query_int = [&](const char* sql) -> Result<int64_t> {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      return Fail(Failure("cannot read"));
    }
    int rc = sqlite3_step(stmt);
    int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW) return Fail(Failure("cannot read"));
    return v;
  };
  // A user_version of 0 means no schema was seen yet.
  auto version = query_int("PRAGMA user_version");
  if (!version) return Fail(version.error());
  if (*version == 0) {
    // IMMEDIATE takes the write lock at once, so two processes opening a new file cannot both
    // create the tables.
    if (auto st = Exec("BEGIN IMMEDIATE"); !st) return st;
    // Read again under the lock, because another process may have created the schema since the
    // first read.
    auto again = query_int("PRAGMA user_version");
    auto tables = query_int("SELECT count(*) FROM sqlite_master");
    if (!again || !tables) {
      (void)Exec("ROLLBACK");
      return Fail(!again ? again.error() : tables.error());
    }
    // Still 0 under the lock means this connection creates the schema; otherwise another process
    // finished it, and the COMMIT just ends an empty transaction.
    if (*again == 0) {
      // Tables without a version belong to another program, and the rollback leaves the file
      // unchanged.
      if (*tables != 0) {
        (void)Exec("ROLLBACK");
        return Fail(Refusal("not a registry database: it has tables of another program"));
      }
      // Schema, application id and version go in one transaction, so the file ends up either a
      // complete registry database or unchanged.
      std::string init = std::string(kSchema) +
                         "PRAGMA application_id=" + std::to_string(kApplicationId) +
                         ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
      if (auto st = Exec(init.c_str()); !st) {
        (void)Exec("ROLLBACK");
        return st;
      }
    }
    if (auto st = Exec("COMMIT"); !st) {
      (void)Exec("ROLLBACK");
      return st;
    }
    // Both paths end at the current version, so the checks below see the schema as created.
    version = kSchemaVersion;
  }
  auto app = query_int("PRAGMA application_id");
  if (!app) return Fail(app.error());
  // Catches an existing database whose version is set but whose id is not the registry's.
  if (*app != kApplicationId) {
    return Fail(Refusal("not a registry database: an SQLite database of another program"));
  }
  if (*version != kSchemaVersion) {
    return Fail(Refusal("unsupported registry database version " + std::to_string(*version)));
  }
  // A damaged page may only show when it is read: look at every page once.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &stmt, nullptr) != SQLITE_OK) {
    return Fail(Failure("cannot read"));
  }
  int rc = sqlite3_step(stmt);
  std::string verdict = rc == SQLITE_ROW
                            ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                            : std::string();
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return Fail(Failure("integrity check failed"));
  // quick_check returns a single "ok" row when nothing is wrong; otherwise its first message goes
  // into the text.
  if (verdict != "ok") return Fail(Refusal("database is corrupt (" + verdict + ")"));
  return Ok();
}

// ---- folder ----

std::string RegistryDir() {
  // Tried in this order: TREL_REGISTRY_DIR, XDG_CONFIG_HOME, HOME/.config, the home folder from
  // the password database, and finally .config relative to the working folder. An empty variable
  // counts as unset.
  if (const char* dir = std::getenv("TREL_REGISTRY_DIR"); dir && *dir) return dir;
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::string(home) + "/.config";
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    config = std::string(pw->pw_dir) + "/.config";
  } else {
    config = ".config";
  }
  return config + "/VELDOR/registry";
}

// The empty fallback is reached only for a value outside the three listed hives.
std::string_view HiveName(Hive hive) {
  switch (hive) {
    case Hive::kCurrentUser:
      return "HKEY_CURRENT_USER";
    case Hive::kLocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case Hive::kClassesRoot:
      return "HKEY_CLASSES_ROOT";
  }
  return "";
}

}  // namespace trel::registry
