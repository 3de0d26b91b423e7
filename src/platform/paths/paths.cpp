#include "platform/paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace trel::paths {

Result<std::string> UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config";
  passwd entry{};
  passwd* pw = nullptr;
  std::vector<char> buffer(16384);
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

}  // namespace trel::paths
