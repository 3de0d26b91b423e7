// A loaded dynamic library. The module is never unloaded: Close forgets the
// handle, so entry points already handed to native code (the audio path)
// never dangle.
// Thread contract: control threads; GetSymbol may be called from any thread
// once loaded.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::dynlib {

class Library {
 public:
  Library() = default;

  // Loads the file at `path` (dlopen, all symbols bound now).
  // Error: kCanNotLoad with the composed text.
  Status Load(const std::string& path);
  // Error: kSymbolNotFound with the composed text.
  Result<void*> GetSymbol(std::string_view name) const;
  // The entry, or a FATAL log line and the end of the program.
  void* MustSymbol(std::string_view name) const;

  bool IsOk() const { return handle_ != nullptr; }
  const std::string& GetPath() const { return path_; }
  // Idempotent; keeps the module mapped.
  void Close() { handle_ = nullptr; }

  // For loaders that opened the module themselves.
  static Library Adopt(void* handle, std::string path);

 private:
  void* handle_ = nullptr;
  std::string path_;
};

// Loads P trying, in order: P joined to the host module's folder, P joined
// to the working directory, P unchanged (the system's search). Errors:
// kLibraryNotFound "dynamic library not found: P" when no candidate exists;
// kLibraryCanNotBeLoaded "dynamic library can not be loaded: T1; T2" with one
// text per distinct real path that exists but failed.
Result<Library> LoadLib(const std::string& path);

// The full path of the executable that holds the host's code.
std::string ModulePath();
// a + "/" + b, lexically normalised ("a/./b/../c" gives "a/c").
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace trel::dynlib
