// The device's two live figures, with the real engine on the virtual
// device (paced at the real rate, 256 frames a period at 48000 Hz), in a
// private registry and configuration folder:
//   - from Start of the device manager to the first processed cycle, with
//     4 instances (goal: under 250 ms);
//   - a live routing edit, from the call to the first cycle that uses the
//     new routing (goal: under two periods).
// The engine's processing entry is wrapped to stamp the cycles it sees.
//
// Usage: devices_bench [runs]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/device_loop.h"
#include "app/product/process_haldrin.h"
#include "bench/virtual_device_rig.h"
#include "devices/driver_device_manager.h"
#include "devices/main_process.h"
#include "devices/web_view.h"

namespace trel::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kChunk = 256;
constexpr double kPeriodMs = 256.0 / 48000.0 * 1000.0;

// The wrapped processing entry: stamps the first call, and the first call
// with sound on its first input channel once armed.
trel_pl_ProcessAudio_Planar_fn g_engine = nullptr;
std::atomic<int64_t> g_first_call{0};
std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_first_sound{0};

void Stamped(trel_instance* instance, const float* const* in, float* const* out) {
  int64_t zero = 0;
  if (g_first_call.load(std::memory_order_relaxed) == 0) {
    g_first_call.compare_exchange_strong(zero, NowNs());
  }
  if (g_armed.load(std::memory_order_acquire)) {
    for (uint32_t n = 0; n < kChunk; ++n) {
      if (in[0][n] != 0.0f) {
        zero = 0;
        g_first_sound.compare_exchange_strong(zero, NowNs());
        g_armed.store(false, std::memory_order_release);
        break;
      }
    }
  }
  g_engine(instance, in, out);
}

bool WaitUntil(const std::atomic<int64_t>& stamp, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (stamp.load() == 0) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Report(const char* what, const std::vector<double>& ms, double goal, const char* goal_text) {
  const double median = Median(ms);
  const double worst = *std::max_element(ms.begin(), ms.end());
  std::printf("%-44s median %7.2f ms  max %7.2f ms  (goal < %s = %.2f ms, %zu runs)  %s\n", what,
              median, worst, goal_text, goal, ms.size(), median < goal ? "PASS" : "FAIL");
}

// Start to first processed cycle, `runs` times (the first creates the
// device's records).
std::optional<std::vector<double>> MeasureStart(devices::DriverDeviceManager& manager, int runs) {
  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    g_first_call = 0;
    const int64_t t0 = NowNs();
    auto started = manager.Start(virtual_driver::kDriverName);
    if (!started || !WaitUntil(g_first_call, std::chrono::seconds(10))) {
      std::fprintf(stderr, "the device did not start: %s\n",
                   started ? "no cycle" : started.error().Text().c_str());
      return std::nullopt;
    }
    ms.push_back(static_cast<double>(g_first_call - t0) / 1e6);
    (void)manager.Stop();
  }
  return ms;
}

// Instance 0 listens to input group 1 (silence); each edit gives it group
// 0, where the sine plays, and then takes it back.
std::optional<std::vector<double>> MeasureEdits(devices::DriverDeviceManager& manager,
                                                app::DeviceLoop& loop, int runs) {
  if (!loop.WaitFor([](const auto& c) { return c.starts >= 1; }, std::chrono::seconds(30)) ||
      !manager.AddInputFromInst(0, 1)) {
    std::fprintf(stderr, "the device loop did not start the device\n");
    return std::nullopt;
  }
  std::vector<double> ms;
  for (int run = 0; run < runs; ++run) {
    g_first_sound = 0;
    g_armed = true;
    const int64_t t0 = NowNs();
    (void)manager.AddInputFromInst(0, 0);
    if (!WaitUntil(g_first_sound, std::chrono::seconds(10))) {
      std::fprintf(stderr, "the new routing never played\n");
      return std::nullopt;
    }
    ms.push_back(static_cast<double>(g_first_sound - t0) / 1e6);
    (void)manager.AddInputFromInst(0, 1);
  }
  return ms;
}

int Main(int runs) {
  const std::string registry = MakeTemp("registry");
  const std::string config = MakeTemp("config");
  std::vector<std::string> sources(8, "silence");
  sources[0] = "sine:440";
  auto engine = PrepareVirtualRig(registry, config, sources, &Stamped, &g_engine);
  if (!engine) {
    std::fprintf(stderr, "set-up: %s\n", engine.error().Text().c_str());
    return 1;
  }
  int status = 1;
  {
    devices::MainProcess main(*engine);
    app::Process_Haldrin product(main);
    devices::DriverDeviceManager manager(product, main);
    devices::HeadlessWebView window;
    manager.SetWebView(&window);
    auto start_ms = MeasureStart(manager, runs);
    if (start_ms) {
      Report("Start to first processed cycle (4 instances)", *start_ms, 250.0, "250 ms");
      app::DeviceLoop loop(manager, product, product, window, virtual_driver::kDriverName);
      loop.Start();
      auto edit_ms = MeasureEdits(manager, loop, runs * 4);
      loop.Stop();
      if (edit_ms) {
        Report("Live routing edit to first cycle using it", *edit_ms, 2 * kPeriodMs, "2 periods");
        status = (Median(*start_ms) < 250.0 ? 0 : 2) | (Median(*edit_ms) < 2 * kPeriodMs ? 0 : 4);
      }
    }
  }
  RemoveFolders({registry, config});
  return status;
}

}  // namespace
}  // namespace trel::bench

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  return trel::bench::Main(runs > 0 ? runs : 5);
}
