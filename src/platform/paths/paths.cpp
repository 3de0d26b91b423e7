/*
 * Finds the user's configuration folder from the environment or the password database, the running
 * program's path from /proc/self/exe, and the JSON file names below a folder tree. Each call reads
 * the system afresh and keeps no state.
 */
#include "platform/paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace trel::paths {

Result<std::string> UserConfigDir() {
  // A relative XDG_CONFIG_HOME is ignored, and so is an empty HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config";
  passwd entry{};
  passwd* pw = nullptr;
  std::vector<char> buffer(16384);
  // A nonzero return, such as an entry too large for the buffer, a missing entry, or an empty home
  // folder, ends in kNoConfigDir.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &pw) == 0 && pw &&
      pw->pw_dir && *pw->pw_dir) {
    return std::string(pw->pw_dir) + "/.config";
  }
  return Fail(kNoConfigDir);
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error(kNoExecutable, std::string(kNoExecutable.text) + ": " + ec.message()));
  return path.string();
}

namespace {

void CollectJson(const std::filesystem::path& folder, std::vector<std::string>& found) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  // If the folder cannot be read, ec is set and the iterator starts at its end, so nothing is
  // added.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) entries.push_back(e);
  // Sorting by base name puts subfolder "a" before "b.json", so the files of "a" come first in the
  // result.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (e.is_directory(ec)) {
      if (!e.is_symlink(ec)) CollectJson(e.path(), found);
    } else if (e.path().extension() == ".json") {
      // Only base names are kept, so a file "x.json" present in two folders appears twice.
      found.push_back(e.path().filename().string());
    }
  }
}

}  // namespace

std::vector<std::string> JsonFilesBelow(const std::string& folder) {
  std::vector<std::string> found;
  CollectJson(folder, found);
  return found;
}

}  // namespace trel::paths
