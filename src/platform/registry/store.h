// One hive database: a SQLite connection shared by every Key of the hive in
// this process, its cached statements and its transactions.
//
// Tables: keys(id, parent, name) with the root as the implicit id 0, and
// vals(key, name, type, data); names use SQLite's NOCASE collation, which
// folds ASCII letters only. Ids are never reused (AUTOINCREMENT), so a Key
// whose row was deleted can tell.
// Thread contract: any thread; Read and Write hold the store's mutex for the
// whole transaction, so statements are only used inside them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/registry/registry.h"

namespace trel::registry {

// A cached prepared statement, reset and unbound when this goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3_stmt* stmt, const class Store* store) : stmt_(stmt), store_(store) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, std::string_view text);
  Stmt& BindBlob(int index, const std::vector<uint8_t>& data);
  // True for a row, false when done.
  Result<bool> Step();
  Status Run();  // steps to the end, expecting no rows

  int64_t Int(int column) const;
  std::string Text(int column) const;
  std::vector<uint8_t> Blob(int column) const;

 private:
  sqlite3_stmt* stmt_;
  const Store* store_;
};

class Store {
 public:
  // The store of this hive in the current registry folder, opened once per
  // process (again when the file was replaced).
  static Result<std::shared_ptr<Store>> For(Hive hive);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& File() const { return file_; }

  // Runs fn (returning Status or Result<T>) in a read transaction or in a
  // write transaction (BEGIN IMMEDIATE, committed only when fn succeeds).
  template <typename F>
  auto Read(F&& fn) -> decltype(fn()) {
    std::lock_guard lock(mutex_);
    if (auto st = Control("BEGIN"); !st) return Fail(st.error());
    auto result = fn();
    (void)Control("COMMIT");
    return result;
  }
  template <typename F>
  auto Write(F&& fn) -> decltype(fn()) {
    std::lock_guard lock(mutex_);
    if (auto st = Control("BEGIN IMMEDIATE"); !st) return Fail(st.error());
    auto result = fn();
    if (!result) {
      (void)Control("ROLLBACK");
      return result;
    }
    if (auto st = Control("COMMIT"); !st) {
      (void)Control("ROLLBACK");
      return Fail(st.error());
    }
    return result;
  }

  // Inside a transaction only.
  Stmt Prepare(const char* sql);
  int Changes() const { return sqlite3_changes(db_); }
  int64_t LastId() const { return sqlite3_last_insert_rowid(db_); }
  // kStoreFailed: "registry store failed: FILE: what: sqlite message".
  Error Failure(std::string_view what) const;

 private:
  explicit Store(std::string file) : file_(std::move(file)) {}
  // Looks at an existing file without changing it: kStoreFailed unless it
  // is a registry database, or an empty database that can become one.
  Status Identify() const;
  // kStoreFailed: "registry store failed: FILE: what", for a fault of the
  // file that SQLite did not report.
  Error Refusal(std::string_view what) const;
  Status Open();
  Status InitSchema();
  Status Exec(const char* sql);
  // A transaction statement (BEGIN, COMMIT...), prepared once rather than
  // parsed for every transaction.
  Status Control(const char* sql);

  std::string file_;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  std::map<const char*, sqlite3_stmt*> statements_;  // keyed by the SQL literal
};

}  // namespace trel::registry
