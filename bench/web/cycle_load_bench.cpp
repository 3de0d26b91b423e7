// The audio cycle under web load, measured side by side in one run: the real
// engine with 4 instances on the virtual device (paced at the real rate,
// 256 frames at 48000 Hz), the device manager, the product and the
// program's web side (headless: served on 127.0.0.1 at the device's web
// port), in a private registry and configuration folder.
//
// Windows without any client alternate with windows where 50 web-socket
// clients each poll the 4 instances every 250 ms ("SendCommand" with the
// product's variables template, as the page does). Each cycle's processing
// is stamped by wrapping the engine's processing entry: from the first
// entry to the last exit of the cycle. Goal: with the clients, the cycle's
// p99.9 stays within 10 % of the windows without them.
//
// Usage: cycle_load_bench [rounds] (each round: 5 s without, 5 s with)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/device_loop.h"
#include "app/product/process_haldrin.h"
#include "app/web_host/web_host.h"
#include "bench/virtual_device_rig.h"
#include "bench/web/cycle_stamps.h"
#include "config/parameters/parameters_manager.h"
#include "devices/driver_device_manager.h"
#include "devices/main_process.h"
#include "devices/web_view.h"
#include "web_client.h"

namespace trel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using web::testing::WsClient;

constexpr uint32_t kInstances = 4;
constexpr int kClients = 50;
constexpr auto kPollEvery = std::chrono::milliseconds(250);
constexpr int kTicksPerWindow = 20;  // 5 s
constexpr auto kWindow = kPollEvery * kTicksPerWindow;
constexpr double kPeriodMs = 256.0 / 48000.0 * 1000.0;

trel_pl_ProcessAudio_Planar_fn g_engine = nullptr;
CycleStamps g_stamps;

void Stamped(trel_instance* instance, const float* const* in, float* const* out) {
  const int64_t start = NowNs();
  g_engine(instance, in, out);
  g_stamps.Record(instance, start, NowNs());
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

uint16_t FreeLoopbackPort() {
  auto listener = web::Listener::Listen("127.0.0.1:0");
  return listener ? listener->Port() : 0;
}

// The device's records as an installation leaves them, with the web port
// set to `port`.
Status StoreDeviceParameters(uint16_t port) {
  auto key = registry::Key::Create(
      registry::Hive::kCurrentUser,
      std::string("SOFTWARE\\VELDOR\\HALDRIN.asio\\devices\\") + virtual_driver::kDriverName,
      registry::kReadWrite);
  if (!key) return Fail(key.error());
  for (const char* name : {"Displaymute", "Displayoperate"}) {
    if (auto s = key->SetDword(name, 1); !s) return s;
  }
  if (auto s = key->SetDword("WebHTTPPort", port); !s) return s;
  if (auto s = key->SetString("WebHTTPInterface", ""); !s) return s;
  if (auto s = key->SetDword("AllowPresetChange", 0); !s) return s;
  return key->SetDword("WebHTTPEnable", 0);
}

// The cycles a window covered: from the first cycle started inside it to
// the last.
struct Window {
  uint64_t first = 0;
  uint64_t end = 0;
};

// One request and its answer (the message with the same RefID; events in
// between are skipped). False on a failure or an error answer.
bool Ask(WsClient& client, int ref, const char* command, const Json& data) {
  if (!client.Send(Json{{"RefID", ref}, {"Cmd", command}, {"Data", data}}.dump())) return false;
  for (int skipped = 0; skipped < 100; ++skipped) {
    auto text = client.Read();
    if (!text) return false;
    Json answer = Json::parse(*text, nullptr, false);
    if (answer.is_object() && answer.contains("RefID") && answer["RefID"] == ref) {
      return !answer.contains("Error") || answer["Error"].is_null() || answer["Error"] == "";
    }
  }
  return false;
}

struct PollFigures {
  std::mutex mu;
  std::vector<double> round_trip_ms;
  std::atomic<int> failures{0};
};

// Opens the clients and their instance clients, as pages do on load.
std::vector<std::unique_ptr<WsClient>> OpenClients(uint16_t port, PollFigures& figures) {
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    auto client = WsClient::Connect(port);
    if (!client) {
      ++figures.failures;
      continue;
    }
    for (uint32_t i = 0; i < kInstances; ++i) {
      if (!Ask(**client, static_cast<int>(i), "NewClient", {{"Idx", i}})) ++figures.failures;
    }
    clients.push_back(std::move(*client));
  }
  return clients;
}

// One window with the clients polling; the clients close at its end.
Window PollingWindow(uint16_t port, const std::string& poll, PollFigures& figures) {
  auto clients = OpenClients(port, figures);
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  std::vector<std::thread> threads;
  threads.reserve(clients.size());
  for (size_t c = 0; c < clients.size(); ++c) {
    threads.emplace_back([&, c] {
      WsClient& client = *clients[c];
      std::vector<double> mine;
      // Spread over the period, as pages opened at different times.
      auto next = start + kPollEvery * static_cast<int>(c) / kClients;
      for (int t = 0; t < kTicksPerWindow; ++t) {
        std::this_thread::sleep_until(next);
        next += kPollEvery;
        for (uint32_t i = 0; i < kInstances; ++i) {
          const int ref = 100 + t * static_cast<int>(kInstances) + static_cast<int>(i);
          const auto t0 = Clock::now();
          if (!Ask(client, ref, "SendCommand", {{"Idx", i}, {"Cmd", poll}})) {
            ++figures.failures;
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      }
      std::lock_guard lock(figures.mu);
      figures.round_trip_ms.insert(figures.round_trip_ms.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_until(start);
  Window window{g_stamps.Started(), 0};
  for (auto& t : threads) t.join();
  window.end = g_stamps.Started();
  // Each close waits for the server's close frame: the connections are
  // gone before the next window.
  for (auto& client : clients) client->Close(1000);
  clients.clear();
  return window;
}

Window QuietWindow() {
  Window window{g_stamps.Started(), 0};
  std::this_thread::sleep_for(kWindow);
  window.end = g_stamps.Started();
  return window;
}

struct CycleFigures {
  std::vector<double> span_ms;
  std::vector<double> busy_ms;
  size_t incomplete = 0;
};

void Collect(const Window& window, CycleFigures& figures) {
  for (uint64_t n = window.first; n < window.end; ++n) {
    CycleStamps::Figures f = g_stamps.Of(n, kInstances);
    if (!f.complete) {
      ++figures.incomplete;
      continue;
    }
    figures.span_ms.push_back(f.span_ms);
    figures.busy_ms.push_back(f.busy_ms);
  }
}

void PrintCycles(const char* what, const CycleFigures& f) {
  std::printf(
      "%-16s %5zu cycles (%zu incomplete): span p50 %.3f p99 %.3f p99.9 %.3f max %.3f ms;"
      " in-entry sum p50 %.3f p99.9 %.3f ms\n",
      what, f.span_ms.size(), f.incomplete, Percentile(f.span_ms, 50), Percentile(f.span_ms, 99),
      Percentile(f.span_ms, 99.9), Percentile(f.span_ms, 100), Percentile(f.busy_ms, 50),
      Percentile(f.busy_ms, 99.9));
}

struct Run {
  CycleFigures quiet, polled;
  PollFigures poll;
  int device_starts = 0;
};

// Alternates the windows (quiet, polled, polled, quiet, ...) so that a
// drift of the machine's load falls on both alike.
bool Measure(int rounds, devices::MainProcess& main, app::Process_Haldrin& product,
             devices::DriverDeviceManager& manager, app::WebHost& web, app::DeviceLoop& loop,
             Run& run) {
  if (!loop.WaitFor([](const auto& c) { return c.starts >= 1; }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the device did not start\n");
    return false;
  }
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!web.External().Running() || g_stamps.Started() < 200) {
    if (Clock::now() > end) {
      std::fprintf(stderr, "no web server or no cycles: %s\n", web.External().Address().c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const uint16_t port = static_cast<uint16_t>(manager.GetParameters().WebHTTPPort);
  std::printf("web interface at http://%s/, %zu instances\n", web.External().Address().c_str(),
              main.InstanceCount());
  const std::string poll = Json{{"get", Json::parse(product.GetJSONVars())}}.dump();
  for (int r = 0; r < rounds; ++r) {
    for (int half = 0; half < 2; ++half) {
      if ((r + half) % 2 == 0) {
        Collect(QuietWindow(), run.quiet);
      } else {
        Collect(PollingWindow(port, poll, run.poll), run.polled);
      }
    }
  }
  run.device_starts = loop.GetCounters().starts;
  return true;
}

int Main(int rounds) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &limit);

  const std::string registry = MakeTemp("registry");
  const std::string config = MakeTemp("config");
  auto engine = PrepareVirtualRig(registry, config, std::vector<std::string>(8, "sine:440"),
                                  &Stamped, &g_engine);
  const uint16_t port = FreeLoopbackPort();
  Status stored = engine ? StoreDeviceParameters(port) : Fail(engine.error());
  if (!stored || port == 0) {
    std::fprintf(stderr, "set-up: %s\n", stored ? "no free port" : stored.error().Text().c_str());
    RemoveFolders({registry, config});
    return 1;
  }
  Run run;
  bool measured = false;
  {
    devices::MainProcess main(*engine);
    app::Process_Haldrin product(main);
    devices::DriverDeviceManager manager(product, main);
    auto parameters = parameters::ParametersManager::NewParametersManager(product.GetShortName());
    app::WebHost web(product, main, manager, *parameters, /*headless=*/true);
    devices::HeadlessWebView window;
    manager.SetWebView(&window);
    app::DeviceLoop loop(manager, product, product, window, virtual_driver::kDriverName,
                         web.DeviceLoopHooks());
    loop.Start();
    measured = Measure(rounds, main, product, manager, web, loop, run);
    loop.Stop();
  }
  (*engine)->Close();
  RemoveFolders({registry, config});
  if (!measured) return 1;

  std::printf("period %.3f ms; %d device start(s) during the run\n", kPeriodMs, run.device_starts);
  PrintCycles("without clients", run.quiet);
  PrintCycles("50 clients", run.polled);
  const auto& trips = run.poll.round_trip_ms;
  std::printf("polling: %zu round trips, %d failures; round trip p50 %.2f ms, p99 %.2f ms\n",
              trips.size(), run.poll.failures.load(), Percentile(trips, 50), Percentile(trips, 99));
  const double quiet = Percentile(run.quiet.span_ms, 99.9);
  const double polled = Percentile(run.polled.span_ms, 99.9);
  const double ratio = quiet > 0 ? polled / quiet : 0;
  const bool pass = quiet > 0 && ratio <= 1.10 && run.poll.failures == 0 &&
                    run.device_starts == 1 && run.quiet.incomplete + run.polled.incomplete == 0;
  std::printf("%-58s %.3f ms vs %.3f ms, ratio %.3f (limit <= 1.10) %s\n",
              "audio cycle p99.9 with 50 polling clients vs without", polled, quiet, ratio,
              pass ? "PASS" : "FAIL");
  return pass ? 0 : 2;
}

}  // namespace
}  // namespace trel::bench

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
  return trel::bench::Main(rounds > 0 ? rounds : 4);
}
