// Load on one server on 127.0.0.1, bounded in count and time:
// 1. 50 web-socket clients each poll 4 instances every 250 ms with
//    "SendCommand" and the product's variables template, as the page does;
//    the round trip's p99 must stay under 10 ms.
// 2. 500 connections send their headers one byte per second; meanwhile a
//    normal request must answer with p99 under 100 ms, and the process's
//    thread count and memory must stay flat.
// The engine behind dispatch answers with a filled template of the real
// size, so the figures are the web stack's own.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process/commands/client.h"
#include "web/channel.h"
#include "web/json_text.h"
#include "web_client.h"

using namespace trel;
using namespace trel::web;
using Clock = std::chrono::steady_clock;

namespace {

// The variables template that each poll sends after "get", as the page does. FilledEngine fills
// this same template for its answer, so the request and the answer grow together when the template
// changes.
constexpr const char* kVariables =
    R"({"processorname":null,"settings":{"general":{"mute":null,"operate":null}},)"
    R"("presetlist":null,"presetinfo":{"name":null},"status":{"preset_changed":null},)"
    R"("vu":{"in":{"dominate":null,"dominate_bus":null,"vu":{"pk":null,"hold":null,"vu":null}},)"
    R"("deesser":{"vu_on":null,"gain":{"pk":null,"hold":null}},)"
    R"("bandgate":{"vu_on":null,"gain":{"pk":null,"hold":null}},)"
    R"("bandprocess":{"vu_on":null,"gain":{"pk":null,"hold":null}},)"
    R"("limiter":{"gain":{"pk":null,"hold":null}},"out":{"vu":{"pk":null,"hold":null,"vu":null}}}})";

// An engine that answers every command with one prebuilt text, so the time measured is spent in
// the web stack and not in producing the answer.
class FilledEngine : public commands::Client {
 public:
  commands::Answer ProcessJSONString(const std::string&) override { return {answer_, false}; }
  void Close() override {}

 private:
  // Built once per engine. It wraps the template as {"get": ...}, turns every null into -12.5 (for
  // example "mute":null becomes "mute":-12.5), then puts an array of 12 preset entries in place of
  // the presetlist value.
  std::string answer_ = [] {
    std::string filled = std::string("{\"get\":") + kVariables + "}";
    // Each search starts again from the beginning. The loop still ends because the replacement
    // text holds no "null".
    for (size_t at = filled.find("null"); at != std::string::npos; at = filled.find("null")) {
      filled.replace(at, 4, "-12.5");
    }
    std::string presets = "[";
    for (int i = 0; i < 12; ++i) {
      presets += std::string(i ? "," : "") + "{\"name\":\"Preset " + std::to_string(i) +
                 "\",\"factory_name\":\"\",\"create\":\"2026-01-01T00:00:00Z\",\"modify\":"
                 "\"2026-01-01T00:00:00Z\"}";
    }
    // 18 is the length of "presetlist":-12.5 with its quotes: 12 for the quoted name, 1 for the
    // colon and 5 for the number. The find always succeeds because the template holds
    // "presetlist":null.
    return filled.replace(filled.find("\"presetlist\":-12.5"), 18,
                          "\"presetlist\":" + presets + "]");
  }();
};

// Handles the only two commands the benchmark sends. NewClient binds the shared engine under Idx
// on the connection. SendCommand passes Cmd to the client at Idx and returns that client's text as
// the JSON answer. Any other command gets a default-constructed result.
class Devices : public DeviceCommands {
 public:
  AnalyzeResult AnalyzeJSON(ProcessConnection& connection, const std::string& command,
                            const std::string& data) override {
    auto parsed = ParseJson(data);
    // Data that is missing, does not parse or has no Idx gives index 0.
    int idx = parsed && parsed->contains("Idx") ? (*parsed)["Idx"].get<int>() : 0;
    if (command == "NewClient") {
      connection.AddClient(idx, engine_);
      return {true, nullptr, std::nullopt};
    }
    if (command == "SendCommand") {
      auto client = connection.GetClient(idx);
      // An unknown index is answered with an error result rather than dropping the connection.
      if (!client || !*client) return {true, nullptr, Error("SendCommand: Invalid instance index")};
      return {true, Json((*client)->SendCommand((*parsed)["Cmd"]).text), std::nullopt};
    }
    return {};
  }
  Json GetDeviceParametersJSON() override { return Json::object(); }
  UnloggedRights GetUnloggedRights() override { return {}; }

 private:
  // One engine is shared by every instance on every connection, so every poll receives the same
  // answer.
  std::shared_ptr<FilledEngine> engine_ = std::make_shared<FilledEngine>();
};

// Each connection gets a new ProcessConnection. Registering and unregistering do nothing, so no
// list of connections is kept here.
class Host : public ConnectionHost {
 public:
  std::shared_ptr<ProcessConnection> CreateProcessConnection() override {
    return std::make_shared<ProcessConnection>();
  }
  void RegisterConnection(const std::shared_ptr<ProcessConnection>&) override {}
  void UnregisterConnection(const std::shared_ptr<ProcessConnection>&) override {}
};

// Nearest rank: the index is floor(p/100*n), clamped to the last element. For n=200, p=99 gives
// index 198, and p=100 gives 200, which is clamped to 199, the maximum. The vector is taken by
// value, so the caller's order is kept.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()))];
}

// Counts the entries of /proc/self/task, one per thread, skipping "." and "..". Returns 0 when the
// directory cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The VmRSS value from /proc/self/status in KiB. stol skips the leading spaces and stops at the "
// kB" unit. Returns 0 when the line is absent.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The comparison is strict, so a value equal to the limit is reported as FAIL.
void Report(const char* what, double value, const char* unit, double limit, bool below = true) {
  bool pass = below ? value < limit : value > limit;
  std::printf("%-58s %10.2f %-4s (limit %s %g) %s\n", what, value, unit, below ? "<" : ">", limit,
              pass ? "PASS" : "FAIL");
}

// Each of 50 threads opens a web socket, registers 4 instances with NewClient, then for 20 ticks
// sends one SendCommand per instance. The timed span is Send plus Read. A full run gives 50*4*20 =
// 4000 round trips.
void PollingClients(uint16_t port) {
  constexpr int kClients = 50, kInstances = 4, kTicks = 20;
  std::mutex mu;
  std::vector<double> round_trips;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const std::string poll_cmd = std::string("{\"get\":") + kVariables + "}";
  // The schedule starts 500 ms ahead so that connecting and registering fall before the first
  // tick.
  auto start = Clock::now() + std::chrono::milliseconds(500);
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto client = testing::WsClient::Connect(port);
      // A failed connect counts as one failure, and that client's 80 polls are absent from the
      // samples.
      if (!client) return void(++failures);
      // The NewClient replies are read only to keep requests and replies in step. Their contents
      // are not checked.
      for (int i = 0; i < kInstances; ++i) {
        (void)(*client)->Send(
            Json{{"RefID", i}, {"Cmd", "NewClient"}, {"Data", {{"Idx", i}}}}.dump());
        (void)(*client)->Read();
      }
      std::vector<double> mine;
      // Spread the clients over the period, as pages opened at different times.
      auto next = start + std::chrono::milliseconds(250 * c / kClients);
      for (int t = 0; t < kTicks; ++t) {
        std::this_thread::sleep_until(next);
        // The next tick is advanced from the schedule, not from the time of waking. A slow round
        // therefore makes sleep_until return at once, without shifting the later ticks.
        next += std::chrono::milliseconds(250);
        for (int i = 0; i < kInstances; ++i) {
          // RefID t*4+i is unique within one client across all of its ticks and instances.
          std::string request = Json{{"RefID", t * kInstances + i},
                                     {"Cmd", "SendCommand"},
                                     {"Data", {{"Idx", i}, {"Cmd", poll_cmd}}}}
                                    .dump();
          auto t0 = Clock::now();
          // A failed send or read counts as a failure, and its time is not sampled.
          if (!(*client)->Send(request) || !(*client)->Read()) {
            ++failures;
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      }
      // The results are merged once, at the end, so the lock stays out of the timed loop.
      std::lock_guard lock(mu);
      round_trips.insert(round_trips.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  std::printf("polling: %zu round trips, %d failures\n", round_trips.size(), failures.load());
  std::printf("  round trip p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", Percentile(round_trips, 50),
              Percentile(round_trips, 99), Percentile(round_trips, 100));
  Report("50 clients x 4 instances every 250 ms: round trip p99", Percentile(round_trips, 99), "ms",
         10);
}

// A blocking TCP connect to the loopback port. Returns the descriptor, or -1 when the connect
// fails.
int SlowConnection(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Records the thread count and RSS, opens up to 500 connections, and has a thread write one header
// byte to each connection every second for 6 s. Meanwhile this thread fetches the stylesheet about
// every 20 ms and times each fetch.
void SlowClients(uint16_t port) {
  constexpr int kSlow = 500, kSeconds = 6;
  int threads_before = ThreadCount();
  long rss_before = RssKiB();
  std::vector<int> fds;
  for (int i = 0; i < kSlow; ++i) {
    int fd = SlowConnection(port);
    if (fd >= 0) fds.push_back(fd);
  }
  // Only bytes 0 to 5 are sent, "GET / ", so the request line never completes and the server must
  // keep every connection waiting.
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  std::atomic<bool> done{false};
  int threads_during = 0;
  long rss_during = 0;
  // The thread count and RSS are sampled at the end of the trickle, while all connections are
  // still open, and before done is set.
  std::thread trickle([&] {
    for (int s = 0; s < kSeconds; ++s) {
      // A failed write is ignored. The (void)! only silences the unused-result warning.
      for (int fd : fds) (void)!write(fd, &head[static_cast<size_t>(s) % head.size()], 1);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    threads_during = ThreadCount();
    rss_during = RssKiB();
    done = true;
  });
  std::vector<double> latencies;
  int failures = 0;
  while (!done) {
    auto t0 = Clock::now();
    auto r = testing::Get(port, "/css/style.css");
    // A failed request still adds its time to the latencies.
    if (!r || r->status != 200) ++failures;
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  trickle.join();
  for (int fd : fds) close(fd);
  std::printf("slow clients: %zu connections held %d s, %zu normal requests, %d failures\n",
              fds.size(), kSeconds, latencies.size(), failures);
  std::printf("  normal request p50 %.2f ms, p99 %.2f ms; threads %d -> %d; RSS %ld -> %ld KiB\n",
              Percentile(latencies, 50), Percentile(latencies, 99), threads_before, threads_during,
              rss_before, rss_during);
  Report("500 slow connections: normal request p99", Percentile(latencies, 99), "ms", 100);
  // The trickle thread is the benchmark's own.
  Report("500 slow connections: threads added", threads_during - threads_before - 1, "", 1);
  // The KiB difference is divided by 1024 to give MiB.
  Report("500 slow connections: memory added", (rss_during - rss_before) / 1024.0, "MiB", 32);
}

}  // namespace

int main() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit is kept when it is already higher; otherwise it becomes the smaller of the hard
  // limit and 8192. The server runs in this process, so each loopback connection uses two
  // descriptors here.
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 8192));
  setrlimit(RLIMIT_NOFILE, &limit);

  Devices devices;
  Host host;
  Dispatcher dispatcher(nullptr, &devices, nullptr);
  // Port 0 lets the system pick a free port, which Port() then reports.
  auto listener = Listener::Listen("127.0.0.1:0");
  if (!listener) return 1;
  ServerConfig config;
  config.host = &host;
  config.dispatcher = &dispatcher;
  auto server = runServer(*listener, true, {}, config);
  if (!server) return 1;
  // Warm up: the first page renders the templates.
  (void)testing::Get(listener->Port(), "/");
  PollingClients(listener->Port());
  SlowClients(listener->Port());
  (*server)->Close();
  return 0;
}
