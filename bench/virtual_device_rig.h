// The set-up shared by the benchmarks that run the real engine on the
// virtual device: a private registry and configuration folder, the virtual
// driver listed with chosen input sources, and the engine loaded with its
// processing entry replaced by the benchmark's own wrapper (which calls the
// original, kept in `*original`).
//
// Main thread, before any other thread starts (it sets the environment).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audiohost/driver_list.h"
#include "base/error.h"
#include "drivers/virtual/settings.h"
#include "platform/registry/registry.h"
#include "process/procloader/process.h"

namespace trel::bench {

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A new folder under the temporary folder ("" on failure).
inline std::string MakeTemp(const char* what) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string("trel-bench-") + what + "-XXXXXX"))
          .string();
  return ::mkdtemp(pattern.data()) ? pattern : "";
}

// build/bin, seen from build/bench where the benchmarks land.
inline std::string BinDir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin").string();
}

// `sources`: the virtual device's "InputSources" (one per input channel).
inline Result<std::shared_ptr<procloader::Process>> PrepareVirtualRig(
    const std::string& registry, const std::string& config, const std::vector<std::string>& sources,
    trel_pl_ProcessAudio_Planar_fn wrapper, trel_pl_ProcessAudio_Planar_fn* original) {
  ::setenv("TREL_REGISTRY_DIR", registry.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);      // NOLINT(concurrency-mt-unsafe)
  const std::string bin = BinDir();
  audiohost::SetDriverRecordSource([bin] {
    return std::vector<audiohost::DriverRecord>{
        {virtual_driver::kDriverName, std::string(virtual_driver::kDriverName),
         std::string(virtual_driver::kClsid), bin + "/drivers/trel-virtual.so"}};
  });
  audiohost::ResetDriverListsForTesting();
  auto key = registry::Key::Create(registry::Hive::kLocalMachine, virtual_driver::kSettingsKey,
                                   registry::kReadWrite);
  if (!key) return Fail(key.error());
  if (auto s = key->SetStrings("InputSources", sources); !s) return Fail(s.error());
  auto engine = procloader::load("Haldrin", bin + "/veldor.haldrin.so", "haldrin_");
  if (!engine) return engine;
  *original = (*engine)->instance.ProcessAudio_Planar;
  (*engine)->instance.ProcessAudio_Planar = wrapper;
  return engine;
}

inline void RemoveFolders(const std::vector<std::string>& folders) {
  std::error_code ec;
  for (const auto& folder : folders) std::filesystem::remove_all(folder, ec);
}

}  // namespace trel::bench
