// Starts the virtual device, recording every output to the WAV file given,
// and leaves main while the device still runs (its driver handle is never
// closed). Exits 0 once the device has run a few cycles; what happens after
// main is what the test looks at: the device must be released (which
// closes the WAV file) and its clock thread stopped.
// Usage: exit_probe WAV (with TREL_REGISTRY_DIR, TREL_BIN_DIR and
// TREL_TEST_BIN_DIR set)
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audiohost/driver.h"
#include "audiohost/driver_list.h"
#include "drivers/virtual/settings.h"
#include "platform/registry/registry.h"
#include "trel/abi/processing_library.h"

namespace {

using namespace trel;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : ".";
}

int Fail(const char* what) {
  std::fprintf(stderr, "exit_probe: %s\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: exit_probe WAV");
  namespace vd = trel::virtual_driver;
  {
    auto key = registry::Key::Create(registry::Hive::kLocalMachine, vd::kSettingsKey,
                                     registry::kReadWrite);
    if (!key || !key->SetString("OutputFile", argv[1]) || !key->SetDword("Inputs", 1) ||
        !key->SetDword("Outputs", 1)) {
      return Fail("settings");
    }
  }
  const std::string so = Env("TREL_BIN_DIR") + "/drivers/trel-virtual.so";
  audiohost::SetDriverRecordSource([so] {
    return std::vector<audiohost::DriverRecord>{
        {vd::kDriverName, std::string(vd::kDriverName), std::string(vd::kClsid), so}};
  });

  void* engine = ::dlopen((Env("TREL_TEST_BIN_DIR") + "/fixture-engine.so").c_str(), RTLD_NOW);
  if (engine == nullptr) return Fail("fixture engine");
  auto process = reinterpret_cast<trel_pl_ProcessAudio_Planar_fn>(
      ::dlsym(engine, "haldrin_ProcessAudio_Planar"));
  auto from =
      reinterpret_cast<trel_pl_AudioConvertFrom_fn>(::dlsym(engine, "haldrin_AudioConvertFrom"));
  auto to = reinterpret_cast<trel_pl_AudioConvertTo_fn>(::dlsym(engine, "haldrin_AudioConvertTo"));
  auto new_instance = reinterpret_cast<trel_instance* (*)(int32_t, int32_t, int32_t)>(
      ::dlsym(engine, "fixture_new_instance"));
  if (!process || !from || !to || !new_instance) return Fail("fixture engine entries");

  // Never closed: the device is still running when main returns.
  auto* driver = new audiohost::Driver();
  if (!driver->Load(vd::kDriverName, nullptr, process, from, to)) return Fail("load");
  if (!driver->Configure(48000, 1, 1)) return Fail("configure");
  driver->AddInstance(new_instance(1, 1, 256));
  if (!driver->Start(256)) return Fail("start");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (driver->GetSwitchStats_ms().total < 10 * driver->GetSwitchStats_ms().period) {
    if (std::chrono::steady_clock::now() > deadline) return Fail("the device does not run");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("running\n");
  return 0;
}
