// Discovery of the maker's libraries for the product information page: every
// known processing library and plugin that can be loaded, with the names
// and versions to show. The loaded maps only grow; a discovery that found
// nothing runs again at the next request.
// Thread contract: any thread (one mutex per discovery).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "process/plugins/plugin.h"
#include "process/procloader/config.h"
#include "process/procloader/process.h"

namespace trel::plugins {

inline constexpr Sentinel kNoKnownProcess{"no known process can be loaded"};
inline constexpr Sentinel kNoKnownPlugin{"no known plugin can be loaded"};

class Discovery {
 public:
  Discovery(std::vector<procloader::Config> processes, std::vector<PluginConfig> plugins)
      : process_list_(std::move(processes)), plugin_list_(std::move(plugins)) {}

  // The loaded processes, discovering them first when none is loaded yet:
  // each one found is logged "Loaded process <name>" (VERB), given the log
  // threshold and a logger into the host's log; each failure is logged
  // "Can not load process <name>: <error>" (VERB). Error when none loads:
  // "no known process can be loaded".
  Result<std::vector<std::shared_ptr<procloader::Process>>> GetProcessList();
  // The same for plugins ("Loaded plugin <name>" at VERB3, "Can not load
  // plugin <name>: <error>" at VERB5, "no known plugin can be loaded").
  Result<std::vector<std::shared_ptr<Plugin>>> GetPluginList();

 private:
  std::mutex mutex_;
  std::vector<procloader::Config> process_list_;
  std::vector<PluginConfig> plugin_list_;
  std::map<std::string, std::shared_ptr<procloader::Process>> processes_;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
};

// The process-wide discovery over the built-in lists.
Result<std::vector<std::shared_ptr<procloader::Process>>> GetProcessList();
Result<std::vector<std::shared_ptr<Plugin>>> GetPluginList();

// A library as the information page shows it.
struct ShownLibrary {
  std::string name;
  std::string version;
  bool operator==(const ShownLibrary&) const = default;
};
// Processes by their name upper-cased, sorted by shown name (byte order).
std::vector<ShownLibrary> ShowProcesses(
    const std::vector<std::shared_ptr<procloader::Process>>& processes);
// Plugins by their name with every "VELDOR " removed, sorted likewise.
std::vector<ShownLibrary> ShowPlugins(const std::vector<std::shared_ptr<Plugin>>& plugins);

}  // namespace trel::plugins
