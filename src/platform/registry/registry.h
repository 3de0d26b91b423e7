// The registry: hives of keys holding typed values, kept in one SQLite
// database per hive in $TREL_REGISTRY_DIR (default
// $XDG_CONFIG_HOME/VELDOR/registry). Key paths use "\" as separator (empty
// parts are ignored); key and value names compare without regard to ASCII
// case and keep the case they were created with. The default value has the
// empty name.
//
// Every write is one transaction (WAL, synchronous=FULL): once a setter has
// returned success the write survives a crash of the process. Two processes
// may use one hive at once; a writer waits up to ten seconds for another.
// A key tree is at most kMaxKeyDepth levels deep, and a key name holds no
// NUL and no line break (files and listings of keys are line-based), so
// every key that exists can be written out and read back.
// Errors: a missing key or value is kNotFound (code 2); reading a value as
// another type is kWrongType; creating a key deeper than kMaxKeyDepth is
// kKeyTooDeep; a key name with a NUL or a line break is kInvalidParameter;
// writing through a key opened for reading only (or deleting a key that
// still has subkeys with DeleteSubKey) is kAccessDenied; a key deleted while
// open is kKeyDeleted; a database that cannot be opened, is corrupt or is
// not a registry database is kStoreFailed, with a text naming the file and
// what is wrong with it; such a file is never replaced, and a file that is
// not a registry database is left exactly as it was.
// Thread contract: a Key may be used from one thread at a time; different
// Keys (even of one hive) from any threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

// Levels below a hive's root (the root is level 0).
inline constexpr size_t kMaxKeyDepth = 512;

enum Access : uint32_t { kRead = 1, kWrite = 2, kReadWrite = 3 };

inline constexpr Sentinel kNotFound{"The system cannot find the file specified."};
inline constexpr int kNotFoundCode = 2;
inline constexpr Sentinel kWrongType{"unexpected value type"};
inline constexpr Sentinel kStoreFailed{"registry store failed"};
inline constexpr Sentinel kAccessDenied{"Access is denied."};
inline constexpr Sentinel kInvalidHandle{"The handle is invalid."};
inline constexpr Sentinel kInvalidParameter{"The parameter is incorrect."};
inline constexpr Sentinel kKeyTooDeep{"A registry key tree can be at most 512 levels deep."};
inline constexpr Sentinel kKeyDeleted{
    "Illegal operation attempted on a registry key that has been marked for deletion."};

struct ValueInfo {
  std::string name;
  ValueType type;
};

struct RawValue {
  ValueType type;
  // Texts as UTF-8 without terminator; REG_MULTI_SZ as each text followed
  // by '\0' and one more '\0' at the end (the Windows layout, in UTF-8);
  // integers little-endian.
  std::vector<uint8_t> data;
};

class Store;  // one open hive database (implementation detail)

class Key {
 public:
  Key() = default;

  // Opens an existing key (kNotFound when absent). The empty path is the
  // hive's root key.
  static Result<Key> Open(Hive hive, std::string_view path, Access access);
  // Opens the key, creating it and its missing parents (kKeyTooDeep or
  // kInvalidParameter for a path no key may have, even one that exists from
  // a database written before these limits).
  static Result<Key> Create(Hive hive, std::string_view path, Access access);
  // Relative to this key; the empty path opens this key again.
  Result<Key> OpenSubKey(std::string_view path, Access access) const;
  // Needs write access on this key.
  Result<Key> CreateSubKey(std::string_view path, Access access) const;

  // The full path below the hive, in the case the keys were created with.
  const std::string& Path() const { return path_; }
  // Levels below the hive's root: 0 for the root.
  size_t Depth() const;
  Hive GetHive() const { return hive_; }
  bool IsOpen() const { return store_ != nullptr; }

  // Direct subkey names in case-insensitive order (ASCII letters compared
  // as upper case), and values in the order they were first written.
  Result<std::vector<std::string>> SubKeyNames() const;
  Result<std::vector<ValueInfo>> Values() const;

  Result<RawValue> GetValue(std::string_view name) const;
  // REG_SZ or REG_EXPAND_SZ.
  Result<std::string> GetString(std::string_view name) const;
  // REG_DWORD (zero-extended) or REG_QWORD.
  Result<uint64_t> GetInteger(std::string_view name) const;
  Result<std::vector<std::string>> GetStrings(std::string_view name) const;  // REG_MULTI_SZ
  Result<std::vector<uint8_t>> GetBinary(std::string_view name) const;       // REG_BINARY

  Status SetValue(std::string_view name, const RawValue& value) const;
  Status SetString(std::string_view name, std::string_view value) const;
  Status SetExpandString(std::string_view name, std::string_view value) const;
  Status SetDword(std::string_view name, uint32_t value) const;
  Status SetQword(std::string_view name, uint64_t value) const;
  // kInvalidParameter when a text contains '\0'.
  Status SetStrings(std::string_view name, const std::vector<std::string>& value) const;
  Status SetBinary(std::string_view name, const std::vector<uint8_t>& value) const;

  Status DeleteValue(std::string_view name) const;
  // Deletes a subkey (a relative path) that has no subkeys of its own.
  Status DeleteSubKey(std::string_view path) const;
  // Deletes a subkey (a relative path) with everything below it.
  Status DeleteSubKeyTree(std::string_view path) const;

  // Idempotent. Using a closed key gives kInvalidHandle.
  void Close();

 private:
  Key(std::shared_ptr<Store> store, Hive hive, std::string path, Access access, int64_t id)
      : store_(std::move(store)), hive_(hive), path_(std::move(path)), access_(access), id_(id) {}
  Result<Key> Descend(std::string_view path, Access access, bool create) const;
  Status CheckOpen(Access needed) const;

  std::shared_ptr<Store> store_;
  Hive hive_ = Hive::kCurrentUser;
  std::string path_;
  Access access_ = kRead;
  int64_t id_ = 0;  // the key's row in the hive database; 0 is the root
};

// Deletes a key path and everything below it (kNotFound when absent).
Status DeleteKeyTree(Hive hive, std::string_view path);

// The folder that holds the hive databases.
std::string RegistryDir();

// "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT".
std::string_view HiveName(Hive hive);

// The encodings of RawValue data, for callers that handle raw values.
std::vector<uint8_t> EncodeStrings(const std::vector<std::string>& texts);
std::vector<std::string> DecodeStrings(const std::vector<uint8_t>& data);

}  // namespace trel::registry
