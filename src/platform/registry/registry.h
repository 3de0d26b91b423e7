// The registry: hives of keys holding typed values, kept in one SQLite
// database per hive in $TREL_REGISTRY_DIR (default
// $XDG_CONFIG_HOME/VELDOR/registry). Key paths use "\" as separator; key and
// value names compare without regard to ASCII case and keep the case they
// were created with. The default value has the empty name.
//
// Every write is one transaction; two processes may use one hive at once.
// Errors: a missing key or value is kNotFound (code 2); reading a value as
// another type is kWrongType; a database that cannot be opened or is corrupt
// is kStoreFailed, with a text naming the file.
// Thread contract: a Key may be used from one thread at a time; different
// Keys (even of one hive) from any threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trel::registry {

enum class Hive { kCurrentUser, kLocalMachine, kClassesRoot };

// Value types keep the Windows numbers.
enum ValueType : uint32_t {
  kSz = 1,
  kExpandSz = 2,
  kBinary = 3,
  kDword = 4,
  kMultiSz = 7,
  kQword = 11,
};

enum Access : uint32_t { kRead = 1, kWrite = 2, kReadWrite = 3 };

inline constexpr Sentinel kNotFound{"The system cannot find the file specified."};
inline constexpr int kNotFoundCode = 2;
inline constexpr Sentinel kWrongType{"unexpected value type"};
inline constexpr Sentinel kStoreFailed{"registry store failed"};
inline constexpr Sentinel kAccessDenied{"Access is denied."};

struct ValueInfo {
  std::string name;
  ValueType type;
};

struct RawValue {
  ValueType type;
  std::vector<uint8_t> data;  // strings as UTF-8 without terminator;
                              // REG_MULTI_SZ as the texts joined by '\0'
};

class Store;  // one open hive database (implementation detail)

class Key {
 public:
  Key() = default;

  // Opens an existing key (kNotFound when absent).
  static Result<Key> Open(Hive hive, std::string_view path, Access access);
  // Opens the key, creating it and its missing parents.
  static Result<Key> Create(Hive hive, std::string_view path, Access access);
  Result<Key> OpenSubKey(std::string_view path, Access access) const;
  Result<Key> CreateSubKey(std::string_view path, Access access) const;

  const std::string& Path() const { return path_; }  // as created
  Hive GetHive() const { return hive_; }
  bool IsOpen() const { return store_ != nullptr; }

  // Direct subkey names in case-insensitive order, and values by name.
  Result<std::vector<std::string>> SubKeyNames() const;
  Result<std::vector<ValueInfo>> Values() const;

  Result<RawValue> GetValue(std::string_view name) const;
  // REG_SZ or REG_EXPAND_SZ.
  Result<std::string> GetString(std::string_view name) const;
  // REG_DWORD or REG_QWORD.
  Result<uint64_t> GetInteger(std::string_view name) const;
  Result<std::vector<std::string>> GetStrings(std::string_view name) const;  // REG_MULTI_SZ
  Result<std::vector<uint8_t>> GetBinary(std::string_view name) const;

  Status SetValue(std::string_view name, const RawValue& value) const;
  Status SetString(std::string_view name, std::string_view value) const;
  Status SetExpandString(std::string_view name, std::string_view value) const;
  Status SetDword(std::string_view name, uint32_t value) const;
  Status SetQword(std::string_view name, uint64_t value) const;
  Status SetStrings(std::string_view name, const std::vector<std::string>& value) const;
  Status SetBinary(std::string_view name, const std::vector<uint8_t>& value) const;

  Status DeleteValue(std::string_view name) const;
  // Deletes a direct subkey that has no subkeys of its own.
  Status DeleteSubKey(std::string_view name) const;
  // Deletes a subkey with everything below it.
  Status DeleteSubKeyTree(std::string_view name) const;

  // Idempotent.
  void Close();

 private:
  std::shared_ptr<Store> store_;
  Hive hive_ = Hive::kCurrentUser;
  std::string path_;
  Access access_ = kRead;
};

// Deletes a key path and everything below it (kNotFound when absent).
Status DeleteKeyTree(Hive hive, std::string_view path);

// The folder that holds the hive databases.
std::string RegistryDir();

}  // namespace trel::registry
