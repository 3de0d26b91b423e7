/*
 * Opens dynamic libraries through dlopen and finds their symbols, turning each system failure into
 * an error with a composed text. LoadLib builds up to three candidate paths and tries each through
 * Library::Load. It keeps one failure text per distinct real path that exists, so a missing
 * candidate adds nothing to the error.
 */
#include "process/dynlib/library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "log/log.h"
#include "process/dynlib/errors.h"

namespace trel::dynlib {
namespace {

std::string LastDlError() {
  // dlerror returns null when no error is pending, which gives an empty text.
  const char* text = dlerror();
  return text == nullptr ? std::string() : std::string(text);
}

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

std::string WorkingDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

}  // namespace

// With s "symbol not found" and n "foo", an empty t gives "symbol not found: foo". A t that
// already names foo is used alone, so the name is not written twice.
std::string ComposeFailure(std::string_view s, std::string_view n, std::string_view t) {
  std::string out(s);
  if (t.empty()) return out.append(": ").append(n);
  if (t.find(n) == std::string_view::npos) return out.append(": ").append(n).append(": ").append(t);
  return out.append(": ").append(t);
}

Status Library::Load(const std::string& path) {
  // Clears any pending error so that LastDlError reports this call only.
  dlerror();
  // RTLD_LOCAL keeps the library's symbols out of the global scope that later loads see.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return Fail(Error(kCanNotLoad, ComposeFailure(kCanNotLoad.text, path, LastDlError())));
  }
  handle_ = handle;
  path_ = path;
  return Ok();
}

Result<void*> Library::GetSymbol(std::string_view name) const {
  std::string symbol(name);
  if (handle_ == nullptr) {
    return Fail(Error(kSymbolNotFound, ComposeFailure(kSymbolNotFound.text, symbol, "")));
  }
  dlerror();
  void* entry = dlsym(handle_, symbol.c_str());
  if (entry == nullptr) {
    return Fail(
        Error(kSymbolNotFound, ComposeFailure(kSymbolNotFound.text, symbol, LastDlError())));
  }
  return entry;
}

void* Library::MustSymbol(std::string_view name) const {
  auto entry = GetSymbol(name);
  if (!entry) log::Fatal("{}", entry.error());
  return *entry;
}

Library Library::Adopt(void* handle, std::string path) {
  Library lib;
  lib.handle_ = handle;
  lib.path_ = std::move(path);
  return lib;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined.append(b);
  std::string normal = std::filesystem::path(joined).lexically_normal().string();
  // A lone "/" is kept, but a trailing slash is dropped otherwise, so "a/b/" gives "a/b".
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string ModulePath() {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so the text is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

Result<Library> LoadLib(const std::string& path) {
  std::vector<std::string> candidates;
  std::string module_dir = std::filesystem::path(ModulePath()).parent_path().string();
  candidates.push_back(JoinPath(module_dir, path));
  if (std::string cwd = WorkingDirectory(); !cwd.empty()) candidates.push_back(JoinPath(cwd, path));
  candidates.push_back(path);

  std::set<std::string> failed_real_paths;
  std::vector<std::string> texts;
  for (const std::string& candidate : candidates) {
    Library lib;
    auto loaded = lib.Load(candidate);
    if (loaded) return lib;
    std::string real = RealPath(candidate);
    // A candidate with no real path does not exist and adds no text. A real path already seen, as
    // when the module folder is the working directory, is reported once.
    if (real.empty() || !failed_real_paths.insert(real).second) continue;
    std::string text = loaded.error().Text();
    std::string prefix = std::string(kCanNotLoad.text) + ": ";
    // The sentinel prefix is dropped because the joined error carries its own.
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    texts.push_back(std::move(text));
  }
  if (!texts.empty()) {
    std::string joined;
    for (const std::string& t : texts) joined += (joined.empty() ? "" : "; ") + t;
    return Fail(
        Error(kLibraryCanNotBeLoaded, std::string(kLibraryCanNotBeLoaded.text) + ": " + joined));
  }
  return Fail(Error(kLibraryNotFound, std::string(kLibraryNotFound.text) + ": " + path));
}

}  // namespace trel::dynlib
