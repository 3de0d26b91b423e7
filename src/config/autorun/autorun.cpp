/*
 * Manages start-at-login entries, one .desktop file per name in the folder AutostartDir derives
 * from the user config folder. CreateAutorun makes that folder, picks the executable (the one
 * given or the running program's path), builds the entry text and writes it to a temporary file
 * that is renamed over the target. HasAutoRun checks for a readable regular file, and
 * DeleteAutorun removes it. Each name passes PlainFileName first, and failures go through Logged.
 */
#include "config/autorun/autorun.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/autorun/desktop_entry.h"
#include "log/log.h"
#include "platform/paths/paths.h"

namespace trel::config {
namespace {

namespace fs = std::filesystem;

// A name that stays one file inside the folder.
bool PlainFileName(const std::string& name) {
  // The two-character view puts the NUL in the set; a bare "/\0" literal would end at the slash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

Result<fs::path> EntryPath(const std::string& name) {
  auto dir = AutostartDir();
  if (!dir) return Fail(dir.error());
  return fs::path(*dir) / (name + ".desktop");
}

Status Logged(const Sentinel& s, std::string_view detail) {
  // The detail reaches only the log; the returned error carries just the sentinel.
  log::Level(log::kError, "{} ({})", s.text, detail);
  return Fail(s);
}

std::string EntryText(const std::string& name, const std::string& exec) {
  // Name is escaped here, while Exec is inserted as given because the caller builds it with
  // ExecValue.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         EscapeDesktopString(name) +
         "\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Written beside the entry and renamed over it, so a launcher never reads a
// half-written file.
Status WriteAtomically(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  // The process id in the suffix keeps two processes writing one entry from sharing a temporary
  // file.
  temp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the check makes a failed write of the buffered text show in the stream
    // state.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return Logged(kSaveValueFailed, temp.string());
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Logged(kSaveValueFailed, path.string() + ": " + ec.message());
  }
  return Ok();
}

bool HasAutoRunFile(const fs::path& path) {
  std::error_code ec;
  // A file that exists but cannot be read counts as no entry.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), R_OK) == 0;
}

}  // namespace

Result<std::string> AutostartDir() {
  auto config = paths::UserConfigDir();
  if (!config) return Fail(config.error());
  return *config + "/autostart";
}

bool Autorun::HasAutoRun(const std::string& name) const {
  if (!PlainFileName(name)) return false;
  auto path = EntryPath(name);
  if (!path) {
    // A folder lookup failure is logged under kRunKeyFailed but answered as no entry.
    log::Level(log::kError, "{} ({})", kRunKeyFailed.text, path.error());
    return false;
  }
  return HasAutoRunFile(*path);
}

Status Autorun::CreateAutorun(const std::string& name, const std::string& device) const {
  if (!PlainFileName(name)) return Logged(kSaveValueFailed, "invalid entry name");
  auto path = EntryPath(name);
  if (!path) return Logged(kRunKeyFailed, path.error().Text());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return Logged(kRunKeyFailed, path->parent_path().string() + ": " + ec.message());
  std::string executable = executable_;
  if (executable.empty()) {
    auto own = paths::ExecutablePath();
    if (!own) return Logged(kSaveValueFailed, own.error().Text());
    executable = *own;
  }
  // The executable, -m, -e and the device become one Exec value.
  return WriteAtomically(*path, EntryText(name, ExecValue({executable, "-m", "-e", device})));
}

Status Autorun::DeleteAutorun(const std::string& name) const {
  // A name that is not plain can never have had an entry written, so deleting it succeeds.
  if (!PlainFileName(name)) return Ok();
  auto path = EntryPath(name);
  if (!path) return Logged(kRunKeyFailed, path.error().Text());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return Ok();
  if (!fs::remove(*path, ec) || ec) {
    return Logged(kDeleteValueFailed, path->string() + (ec ? ": " + ec.message() : ""));
  }
  return Ok();
}

}  // namespace trel::config
