// The instance page under slow clients, on loopback: 300 connections send a
// request head one byte a second, and reconnect at once when the server cuts
// them. Meanwhile a normal client sends page commands, each on a new
// connection. Prints the p50/p99/max of a normal request, the time of
// Webserver_Stop and of ExitProcess while the slow clients go on, each with
// PASS or FAIL. The engine is the real library loaded with dlopen.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "trel/abi/processing_library.h"

namespace {

struct Lib {
#define BENCH_MEMBER(result, name, args) trel_pl_##name##_fn name = nullptr;
  TREL_PROCESSING_LIBRARY_ENTRIES(BENCH_MEMBER)
#undef BENCH_MEMBER
};

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSlowClients = 300;
constexpr int kNormalRequests = 200;
constexpr auto kNormalPace = 20ms;
constexpr auto kRequestTimeout = 5s;
// The page polls every 250 ms: a normal request must come back within that.
constexpr double kP99BoundMs = 250;
constexpr uint32_t kStopTimeoutMs = 2000;  // what the host gives Webserver_Stop
constexpr double kExitBoundMs = 2000;

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Sends `request` on a new connection and reads the whole answer. The
// answer's text, or "" when it did not come within the time-out.
std::string Exchange(uint16_t port, const std::string& request) {
  auto deadline = Clock::now() + kRequestTimeout;
  int fd = Connect(port);
  if (fd < 0) return "";
  std::string answer;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    size_t need = std::string::npos;
    while (answer.size() < need) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[8192];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      size_t end = answer.find("\r\n\r\n");
      size_t length = answer.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos && length < end) {
        need = end + 4 + std::strtoul(answer.c_str() + length + 16, nullptr, 10);
      }
    }
    if (answer.size() < need) answer.clear();
  }
  close(fd);
  return answer;
}

std::string Post(uint16_t port, const std::string& target, const std::string& token,
                 const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nX-Haldrin-Session: " + token +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Slow clients: each sends one byte of a request head a second, forever;
// a connection the server closes is opened again at once, to the current
// target port. Runs on its own thread.
class SlowCrowd {
 public:
  explicit SlowCrowd(uint16_t port) : port_(port) {
    auto now = Clock::now();
    for (int i = 0; i < kSlowClients; ++i) clients_.push_back(Open(now + i * 1s / kSlowClients));
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowCrowd() {
    stop_ = true;
    thread_.join();
    for (auto& c : clients_) {
      if (c.fd >= 0) close(c.fd);
    }
  }
  void Retarget(uint16_t port) { port_ = port; }
  int open() const { return open_; }
  long cut() const { return cut_; }

 private:
  struct Client {
    int fd = -1;
    size_t sent = 0;
    Clock::time_point next;
  };

  Client Open(Clock::time_point first) {
    Client c{Connect(port_), 0, first};
    if (c.fd >= 0) {
      ++open_;
    } else {
      c.next = Clock::now() + 100ms;  // no listener now: try again soon
    }
    return c;
  }

  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds;
      Clock::time_point next = Clock::now() + 100ms;
      for (auto& c : clients_) {
        fds.push_back({c.fd, POLLIN, 0});
        next = std::min(next, c.next);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
      auto now = Clock::now();
      for (size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if (c.fd < 0 ? c.next <= now : fds[i].revents != 0) Replace(c, now);
        if (c.fd >= 0 && c.next <= now) Trickle(c);
      }
    }
  }

  void Replace(Client& c, Clock::time_point now) {
    if (c.fd >= 0) {
      char buf[4096];
      if (recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) return;  // an answer; the close follows
      close(c.fd);
      --open_;
      ++cut_;
    }
    c = Open(now);
  }

  void Trickle(Client& c) {
    std::string head =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: ";
    char byte = c.sent < head.size() ? head[c.sent] : 'x';
    send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ++c.sent;
    c.next += 1s;
  }

  std::atomic<uint16_t> port_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<long> cut_{0};
  std::thread thread_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One figure on a line, its verdict in a column.
__attribute__((format(printf, 2, 3))) bool Figure(bool ok, const char* format, ...) {
  char text[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::printf("%-80s %s\n", text, ok ? "PASS" : "FAIL");
  return ok;
}

}  // namespace

int main() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const char* dir = std::getenv("TREL_BIN_DIR");
  std::string path = std::string(dir ? dir : BENCH_BIN_DIR) + "/veldor.haldrin.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  Lib L;
#define BENCH_BIND(result, name, args) \
  L.name = reinterpret_cast<trel_pl_##name##_fn>(dlsym(handle, "haldrin_" #name));
  TREL_PROCESSING_LIBRARY_ENTRIES(BENCH_BIND)
#undef BENCH_BIND

  auto folder =
      std::filesystem::temp_directory_path() / ("haldrin-web-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  trel_parameters* p = L.NewParameters();
  L.SetParameter(p, "STATE_FILENAME", "bench");
  trel_instance* inst = L.InitProcess2(folder.c_str(), p);
  L.FreeParameters(p);
  uint16_t port = FreePort(), exit_port = FreePort();
  int64_t id = L.Webserver(port, 0, inst);
  L.Webserver(exit_port, 0, inst);  // left running for ExitProcess to stop
  if ((L.Webserver_Status(id) & 1) == 0) {
    std::fprintf(stderr, "the page does not serve on port %u\n", port);
    return 1;
  }

  bool all_pass = true;
  {
    SlowCrowd crowd(port);
    std::this_thread::sleep_for(3s);  // every slow client has started its head
    std::string session = Exchange(port, Post(port, "/api/session", "", ""));
    size_t at = session.find("\"token\":\"");
    std::string token = at == std::string::npos ? "" : session.substr(at + 9, 48);
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < kNormalRequests; ++i) {
      auto t0 = Clock::now();
      std::string answer =
          Exchange(port, Post(port, "/api/command", token, R"({"get":{"vu":{"out":null}}})"));
      bool ok = answer.starts_with("HTTP/1.1 200") && answer.find("\"vu\"") != std::string::npos;
      failed += ok ? 0 : 1;
      ms.push_back(ok ? Ms(Clock::now() - t0) : Ms(kRequestTimeout));
      std::this_thread::sleep_for(kNormalPace);
    }
    std::sort(ms.begin(), ms.end());
    double p99 = ms[ms.size() * 99 / 100];
    std::printf("%d slow clients (a head byte a second): %d open, %ld cut by the server so far\n",
                kSlowClients, crowd.open(), crowd.cut());
    std::printf("normal request p50 %.2f ms, max %.2f ms\n", ms[ms.size() / 2], ms.back());
    all_pass &= Figure(failed == 0, "normal requests answered: %d of %d", kNormalRequests - failed,
                       kNormalRequests);
    all_pass &=
        Figure(p99 <= kP99BoundMs, "normal request p99: %.2f ms (bound %.0f ms)", p99, kP99BoundMs);

    int crowd_size = crowd.open();
    auto t0 = Clock::now();
    int stopped = L.Webserver_Stop(id, kStopTimeoutMs);
    double stop_ms = Ms(Clock::now() - t0);
    all_pass &=
        Figure(stopped == 0 && stop_ms <= kStopTimeoutMs,
               "Webserver_Stop among %d slow clients: %.2f ms, returned %d (time-out %u ms)",
               crowd_size, stop_ms, stopped, kStopTimeoutMs);

    crowd.Retarget(exit_port);
    std::this_thread::sleep_for(3s);  // the crowd has moved to the other server
    crowd_size = crowd.open();
    t0 = Clock::now();
    L.ExitProcess(inst);
    double exit_ms = Ms(Clock::now() - t0);
    all_pass &= Figure(exit_ms <= kExitBoundMs,
                       "ExitProcess among %d slow clients: %.2f ms (bound %.0f ms)", crowd_size,
                       exit_ms, kExitBoundMs);
  }
  std::filesystem::remove_all(folder);
  return all_pass ? 0 : 1;
}
