// The built-in lists of the maker's libraries that the product information
// page looks for: this product's processing library with its sibling
// products, and the plugin libraries.
#pragma once

#include <vector>

#include "process/plugins/plugin.h"
#include "process/procloader/config.h"

namespace trel::plugins {

// This product's own processing library.
procloader::Config HaldrinProcess();
// HaldrinProcess() first, then the sibling products.
std::vector<procloader::Config> KnownProcesses();
std::vector<PluginConfig> KnownPlugins();

}  // namespace trel::plugins
