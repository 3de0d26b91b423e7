/*
 * Loads the known processes and plugins on the first request and hands them out. A single
 * Discovery, built on first use from the known lists, caches every library that loaded and guards
 * the cache with its mutex. ShowProcesses and ShowPlugins turn such lists into name and version
 * pairs sorted by name for display.
 */
#include "process/plugins/discovery.h"

#include <algorithm>
#include <cctype>

#include "log/log.h"
#include "process/plugins/known_libraries.h"
#include "process/procloader/host_logger.h"

namespace trel::plugins {
namespace {

// Writes each library line into the host's log at the line's severity.
class LibraryLineLogger : public procloader::Logger {
 public:
  void Log(int severity, std::string_view text) override { log::Level(severity, "{}", text); }
};

template <typename T>
std::vector<std::shared_ptr<T>> Values(const std::map<std::string, std::shared_ptr<T>>& map) {
  std::vector<std::shared_ptr<T>> values;
  values.reserve(map.size());
  for (const auto& [name, value] : map) values.push_back(value);
  return values;
}

void SortByName(std::vector<ShownLibrary>& shown) {
  std::sort(shown.begin(), shown.end(),
            [](const ShownLibrary& a, const ShownLibrary& b) { return a.name < b.name; });
}

}  // namespace

Result<std::vector<std::shared_ptr<procloader::Process>>> Discovery::GetProcessList() {
  std::lock_guard lock(mutex_);
  // Loading happens only while the cache is empty. A call in which every record failed leaves it
  // empty, so the next call tries them all again.
  if (processes_.empty()) {
    for (const procloader::Config& record : process_list_) {
      auto process = procloader::Load(record);
      // A record that fails is logged at a verbose level and skipped, and the others still load.
      if (!process) {
        log::Level(log::kVerb, "Can not load process {}: {}", record.Name, process.error());
        continue;
      }
      processes_[record.Name] = *process;
      // Each loaded process then gets the host's current log threshold and a logger that writes
      // its lines into the host log.
      log::Level(log::kVerb, "Loaded process {}", record.Name);
      (*process)->SetLogSeverity(log::Threshold());
      (*process)->RegisterLogger(std::make_shared<LibraryLineLogger>());
    }
  }
  if (processes_.empty()) return Fail(kNoKnownProcess);
  return Values(processes_);
}

Result<std::vector<std::shared_ptr<Plugin>>> Discovery::GetPluginList() {
  std::lock_guard lock(mutex_);
  if (plugins_.empty()) {
    for (const PluginConfig& record : plugin_list_) {
      auto plugin = LoadPlugin(record);
      if (!plugin) {
        log::Level(log::kVerb5, "Can not load plugin {}: {}", record.Name, plugin.error());
        continue;
      }
      plugins_[record.Name] = *plugin;
      log::Level(log::kVerb3, "Loaded plugin {}", record.Name);
    }
  }
  if (plugins_.empty()) return Fail(kNoKnownPlugin);
  return Values(plugins_);
}

namespace {
Discovery& Global() {
  // The function-local static is built once, on the first call from any thread.
  static Discovery discovery(KnownProcesses(), KnownPlugins());
  return discovery;
}
}  // namespace

Result<std::vector<std::shared_ptr<procloader::Process>>> GetProcessList() {
  return Global().GetProcessList();
}

Result<std::vector<std::shared_ptr<Plugin>>> GetPluginList() { return Global().GetPluginList(); }

std::vector<ShownLibrary> ShowProcesses(
    const std::vector<std::shared_ptr<procloader::Process>>& processes) {
  std::vector<ShownLibrary> shown;
  for (const auto& process : processes) {
    std::string name = process->GetName();
    // Letters are upper-cased through unsigned char, since std::toupper takes only unsigned char
    // values or EOF.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    shown.push_back({name, process->GetVersion()});
  }
  SortByName(shown);
  return shown;
}

std::vector<ShownLibrary> ShowPlugins(const std::vector<std::shared_ptr<Plugin>>& plugins) {
  std::vector<ShownLibrary> shown;
  for (const auto& plugin : plugins) {
    std::string name = plugin->GetName();
    // Every occurrence of the fixed seven-character word is removed, not just a leading one, and
    // only then are the names sorted.
    for (size_t at; (at = name.find("VELDOR ")) != std::string::npos;) name.erase(at, 7);
    shown.push_back({name, plugin->GetVersion()});
  }
  SortByName(shown);
  return shown;
}

}  // namespace trel::plugins
