// The window's binding round trip: the page awaits go_getCurrentDevice (with
// a device loaded on the virtual device and the real engine) ~500 times in a
// row and posts a one-way mark after each answer; the host stamps each mark
// as it arrives, so one interval between marks is one round trip page ->
// host -> page, timed by the host's clock (the page's clock is coarsened).
// Prints p50 and p99 with PASS or FAIL against the goal p99 < 5 ms.
//
// Usage: webview_bench [calls]
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/product/process_haldrin.h"
#include "bench/virtual_device_rig.h"
#include "config/parameters/parameters_manager.h"
#include "devices/driver_device_manager.h"
#include "devices/main_process.h"
#include "ui/webview/typed_binding.h"
#include "ui/webview/web_view.h"
#include "web/local_server.h"
#include "xvfb_display.h"

namespace trel::bench {
namespace {

constexpr double kGoalMs = 5.0;

// Warms up, then runs the calls; "mark" after each answer, "done" at the end.
constexpr const char* kPage = R"HTML(<!DOCTYPE html>
<html><head><title>bench</title><script>
async function measure(calls) {
  for (var i = 0; i < 20; i++) await go_getCurrentDevice();
  go_mark();
  for (var i = 0; i < calls; i++) {
    await go_getCurrentDevice();
    go_mark();
  }
  go_done();
}
window.addEventListener("load", function() { go_done(); });
</script></head><body>bench</body></html>
)HTML";

trel_pl_ProcessAudio_Planar_fn g_engine = nullptr;
void Passthrough(trel_instance* instance, const float* const* in, float* const* out) {
  g_engine(instance, in, out);
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

int Measure(int calls) {
  const std::string registry = MakeTemp("registry");
  const std::string config = MakeTemp("config");
  const std::string data = MakeTemp("webdata");
  ::setenv("WEBVIEW2_DATA_FOLDER", data.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  auto engine = PrepareVirtualRig(registry, config, std::vector<std::string>(8, "sine:440"),
                                  &Passthrough, &g_engine);
  if (!engine) {
    std::fprintf(stderr, "set-up: %s\n", engine.error().Text().c_str());
    return 1;
  }
  testing::XvfbDisplay display;
  if (!display.Ok()) {
    std::fprintf(stderr, "set-up: no Xvfb\n");
    return 1;
  }
  int status = 1;
  {
    devices::MainProcess main(*engine);
    app::Process_Haldrin product(main);
    devices::DriverDeviceManager manager(product, main);
    auto parameters = parameters::ParametersManager::NewParametersManager("HALDRIN");

    auto site = std::make_shared<web::SiteTree>();
    (*site)["templates/index.html"].bytes = kPage;
    web::ServerConfig server_config;
    server_config.site = site;
    auto local = web::StartLocalServer(std::move(server_config));
    auto view = ui::WebView::NewWebView(product, manager, *parameters, main, {});
    if (!local || !view) {
      std::fprintf(stderr, "set-up: %s\n", (!local ? local.error() : view.error()).Text().c_str());
      return 1;
    }
    if (auto started = manager.Start(virtual_driver::kDriverName); !started) {
      std::fprintf(stderr, "device: %s\n", started.error().Text().c_str());
      return 1;
    }
    product.Start();

    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> marks;
    int done = 0;
    (void)ui::BindTyped((*view)->Kit(), "go_mark", [&] { marks.push_back(Clock::now()); });
    (void)ui::BindTyped((*view)->Kit(), "go_done", [&] { ++done; });
    auto pump_until = [](auto ready) {
      while (!ready()) g_main_context_iteration(nullptr, TRUE);
    };
    (*view)->Navigate(local->URL());
    pump_until([&] { return done == 1; });
    (*view)->Kit().Eval("measure(" + std::to_string(calls) + ");");
    pump_until([&] { return done == 2; });

    std::vector<double> ms;
    for (size_t i = 1; i < marks.size(); ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(marks[i] - marks[i - 1]).count());
    }
    if (!ms.empty()) {
      const double p50 = Percentile(ms, 0.50);
      const double p99 = Percentile(ms, 0.99);
      std::printf(
          "go_getCurrentDevice round trip, %zu calls: p50 %.3f ms  p99 %.3f ms  "
          "(goal p99 < %.0f ms)  %s\n",
          ms.size(), p50, p99, kGoalMs, p99 < kGoalMs ? "PASS" : "FAIL");
      status = p99 < kGoalMs ? 0 : 2;
    }
    (*view)->Close();
    product.Stop();
    (void)manager.Stop();
    local->Close();
  }
  RemoveFolders({registry, config, data});
  return status;
}

}  // namespace
}  // namespace trel::bench

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  return trel::bench::Measure(calls > 0 ? calls : 500);
}
