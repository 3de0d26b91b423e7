/*
 * Builds the built-in binding records and returns fresh vectors on each call: four processing
 * libraries with Haldrin first, then three plugin libraries.
 */
#include "process/plugins/known_libraries.h"

namespace trel::plugins {

procloader::Config HaldrinProcess() {
  return {
      .Name = "Haldrin", .Library = "veldor.haldrin", .Prefix = "haldrin_", .Shortname = "haldrin"};
}

std::vector<procloader::Config> KnownProcesses() {
  return {
      HaldrinProcess(),
      {.Name = "Vocalis",
       .Library = "veldor.vocalis",
       .Prefix = "vocalis_",
       .Shortname = "vocalis"},
      {.Name = "Sonder", .Library = "veldor.sonder", .Prefix = "sonder_", .Shortname = "sonder"},
      {.Name = "Brume", .Library = "veldor.brume", .Prefix = "brume_", .Shortname = "brume"},
  };
}

// None of these Library values has a folder, so PluginConfig::GetLibraryFile yields just the file
// name, e.g. "veldor.gate.so".
std::vector<PluginConfig> KnownPlugins() {
  return {
      {.Name = "Loudness", .Library = "veldor.loudness", .Shortname = "loudness"},
      {.Name = "Deesser", .Library = "veldor.deesser", .Shortname = "deesser"},
      {.Name = "Gate", .Library = "veldor.gate", .Shortname = "gate"},
  };
}

}  // namespace trel::plugins
