// The device's naming files: choosing, reading and writing the channel
// groups of the current device and channel layout.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "devices/driver_device_manager.h"
#include "log/log.h"

// Passed to posix_spawnp so the file manager inherits this process's environment.
extern char** environ;

namespace trel::devices {
namespace {

namespace fs = std::filesystem;

// Base names of the ".json" files below `folder`, each folder's entries in
// name order and a subfolder's files where its name sorts.
void Walk(const fs::path& folder, std::vector<std::string>& found) {
  // Errors land in `ec` and are never checked, so an unreadable folder adds no names and the walk
  // goes on. Entries are gathered first so they can be sorted by file name before any recursion.
  // Only base names are kept, so files with the same name in two subfolders give two equal
  // entries.
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(folder, ec)) entries.push_back(e);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    // An entry whose type cannot be read counts as a file and is judged by its extension.
    if (e.is_directory(ec)) {
      Walk(e.path(), found);
    } else if (e.path().extension() == ".json") {
      found.push_back(e.path().filename().string());
    }
  }
}

// Exact, case-sensitive comparison of whole names.
bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// stderr is flushed by hand because _Exit skips atexit handlers, static destructors and stream
// flushing.
[[noreturn]] void ExitWith(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// driverIndex is indexed in step with List, so each group needs at least as many driver indexes as
// names.
void LogGroups(const std::vector<ioNaming>& groups) {
  for (const ioNaming& g : groups) {
    log::Level(log::kVerb5, "\t{}", g.Name);
    for (size_t i = 0; i < g.List.size(); ++i) {
      log::Level(log::kVerb5, "\t\t{} ({})", g.List[i], g.driverIndex[i]);
    }
  }
}

}  // namespace

// The folder depends on the product, the device name and both channel counts, so each channel
// layout has its own set of naming files. Failure ends the process.
std::string DriverDeviceManager::NamingFolderOrExit() const {
  auto folder =
      NamingFolder(productname, device.name, device.driver.ChannelIn(), device.driver.ChannelOut());
  if (!folder) log::Fatal("Failed to create directory {}", folder.error());
  return *folder;
}

// Any failure to read "Configuration", not only a missing value, falls back to kDefaultNaming.
// GetCurrentIONaming calls this with mu_ held.
std::string DriverDeviceManager::CurrentNamingLocked() const {
  auto name = key_routing.GetString("Configuration");
  return name ? *name : kDefaultNaming;
}

// A failed write is ignored; the next read then yields the old name or the default.
void DriverDeviceManager::SetConfiguration(const std::string& file) {
  (void)key_routing.SetString("Configuration", file);
}

void DriverDeviceManager::initDriverIO() {
  const std::string folder = NamingFolderOrExit();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) log::Fatal("Failed to create directory {}", ec.message());
  std::vector<std::string> found;
  Walk(folder, found);

  // Only a successful read of the stored name returns early and keeps it. Every other path ends by
  // storing kDefaultNaming.
  const std::string name = CurrentNamingLocked();
  log::Level(log::kInfo, "Routing configuration : {}", name);
  if (found.empty()) {
    createDriverIO(kDefaultNaming, folder);
  } else if (Contains(found, name)) {
    if (readDriverIO(name, folder, found)) return;
    // If the failed file is the default itself, it is rewritten rather than read again. Otherwise
    // the default file is tried before being recreated.
    if (name == kDefaultNaming || !readDriverIO(kDefaultNaming, folder, found)) {
      createDriverIO(kDefaultNaming, folder);
    }
  } else {
    log::Level(log::kWarn, "File {}/{} does not exist, use default configuration", folder, name);
    // A stored name that is not among the files found falls back to the default file, which is
    // created if it is absent or unreadable.
    if (!Contains(found, kDefaultNaming) || !readDriverIO(kDefaultNaming, folder, found)) {
      createDriverIO(kDefaultNaming, folder);
    }
  }
  SetConfiguration(kDefaultNaming);
}

// Builds one set of groups from the driver's channel names, sized by the per-instance channel
// counts, and writes it over any existing file. ioNamingList then lists only the default, even
// when other files exist. Any failure to open or write ends the process.
void DriverDeviceManager::createDriverIO(const std::string& file, const std::string& folder) {
  const int q = device.driver.GetInstanceChannelIn();
  const int r = device.driver.GetInstanceChannelOut();
  driverIONaming_.Inputs = DefaultGroups(inputsList, device.driver.ChannelIn(), q);
  driverIONaming_.Outputs = DefaultGroups(outputsList, device.driver.ChannelOut(), r);
  const std::string text = EncodeNamingFile(driverIONaming_);
  const std::string path = folder + "/" + file;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) ExitWith(fmt::format("Failed to create file {} ({})", file, ErrnoText()));
  out << text;
  // The stream is checked after close so that a write failing on the final flush is also caught.
  out.close();
  if (!out) ExitWith(fmt::format("Failed to write file {} ({})", file, ErrnoText()));
  log::Level(log::kInfo, "Using the configuration \"default\"({})", path);
  ioNamingList = {kDefaultNaming};
}

// On open or decode failure the error is returned and driverIONaming_ and ioNamingList keep their
// previous values. The decode is checked against the per-instance channel counts, and group names
// are resolved to driver indexes against the current input and output lists.
Status DriverDeviceManager::readDriverIO(const std::string& file, const std::string& folder,
                                         const std::vector<std::string>& found) {
  const std::string path = folder + "/" + file;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    Error e(kNamingUnreadable,
            fmt::format("Error when opening file: {} ({})", folder, ErrnoText()));
    log::Level(log::kError, "{}: {}", file, e.Text());
    return Fail(e);
  }
  std::stringstream text;
  text << in.rdbuf();
  auto naming = DecodeNamingFile(text.str(), device.driver.GetInstanceChannelIn(),
                                 device.driver.GetInstanceChannelOut());
  if (!naming) {
    Error e(kNamingUnreadable,
            fmt::format("Error during Unmarshal() file {} ({})", folder, naming.error()));
    log::Level(log::kError, "{}: {}", file, e.Text());
    return Fail(e);
  }
  ResolveDriverIndexes(naming->Inputs, inputsList);
  ResolveDriverIndexes(naming->Outputs, outputsList);
  driverIONaming_ = std::move(*naming);
  log::Level(log::kVerb5, "INPUTS:");
  LogGroups(driverIONaming_.Inputs);
  log::Level(log::kVerb5, "OUTPUTS:");
  LogGroups(driverIONaming_.Outputs);
  log::Level(log::kInfo, "Using the configuration \"{}\" ({})", NamingBaseName(file), path);
  // The files found become the names that LoadIONaming will accept.
  ioNamingList = found;
  return Ok();
}

// Only names from the last successful read are accepted. The choice is stored under the lock, and
// the reload runs after the lock is released. If that reload cannot read the file, initDriverIO
// stores the default again.
Status DriverDeviceManager::LoadIONaming(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (!Contains(ioNamingList, name)) {
      return Fail(
          Error(kNamingNotFound, fmt::format("Cannot not found I/O naming \"{}\" file.", name)));
    }
    SetConfiguration(name);
  }
  return ReloadDriver();
}

std::vector<std::string> DriverDeviceManager::GetIONamingList() const {
  std::lock_guard lock(mu_);
  return ioNamingList;
}

std::string DriverDeviceManager::GetCurrentIONaming() const {
  std::lock_guard lock(mu_);
  return CurrentNamingLocked();
}

std::vector<std::string> DriverDeviceManager::GetIOInputsName() const {
  std::lock_guard lock(mu_);
  return driverIONaming_.getIOInputsName();
}

std::vector<std::string> DriverDeviceManager::GetIOOutputsName() const {
  std::lock_guard lock(mu_);
  return driverIONaming_.getIOOutputsName();
}

// The folder name is computed under the lock, but the check and the spawn run outside it.
Status DriverDeviceManager::OpenIONamingDirectory() {
  std::string folder;
  {
    std::lock_guard lock(mu_);
    folder = NamingFolderOrExit();
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return Fail(Error(kOpenDirectoryFailed,
                      fmt::format("Failed to open directory {}",
                                  ec ? ec.message() : folder + ": no such directory")));
  }
  // The file manager is shown and waited for; what it answers does not
  // matter.
  const char* argv[] = {"xdg-open", folder.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH. waitpid blocks this call until the opener exits. A failed spawn
  // still returns Ok.
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return Ok();
}

}  // namespace trel::devices
