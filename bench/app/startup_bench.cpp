// From program start to the page's ready call in the window (the device
// loop's "Window ready" line), on the virtual device in a private X server:
// the time a user waits for a working window. Five starts; the median is
// the figure, the goal is under 2 s (the headless run is not measured).
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "xvfb_display.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int err = -1;
};

Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> a;
    std::vector<char*> e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  child.err = fds[0];
  return child;
}

// Seconds until `text` appears on the child's standard error; negative when
// it ended or a minute passed first.
double SecondsUntil(const Child& child, const std::string& text, Clock::time_point start) {
  std::string seen;
  char buffer[4096];
  while (Clock::now() - start < std::chrono::seconds(60)) {
    pollfd p{child.err, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(child.err, buffer, sizeof buffer);
    if (n <= 0) return -1;
    seen.append(buffer, static_cast<size_t>(n));
    if (seen.find(text) != std::string::npos) {
      return std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  return -1;
}

void Stop(const Child& child) {
  ::kill(child.pid, SIGTERM);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.err);
}

}  // namespace

int main() {
  trel::testing::XvfbDisplay display;
  if (!display.Ok()) {
    std::printf("startup_bench: no private X server (Xvfb)\n");
    return 1;
  }
  const std::string bin = TREL_BIN_DIR;
  char home_template[] = "/tmp/trel-startup-XXXXXX";
  if (::mkdtemp(home_template) == nullptr) return 1;
  const std::string home = home_template;
  const std::vector<std::string> env = {"DISPLAY=" + display.Display(),
                                        "HOME=" + home,
                                        "TMPDIR=" + home,
                                        "TREL_REGISTRY_DIR=" + home + "/registry",
                                        "XDG_CONFIG_HOME=" + home + "/config",
                                        "PATH=/usr/bin:/bin"};
  Child reg = Spawn({bin + "/trel-reg", "register-driver", bin + "/drivers/trel-virtual.so"}, env);
  int status = 0;
  ::waitpid(reg.pid, &status, 0);
  ::close(reg.err);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("startup_bench: the virtual driver could not be registered\n");
    return 1;
  }

  std::vector<double> seconds;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    Child child = Spawn({bin + "/haldrin-trel", "-v", "-t", "-e", "TREL Virtual"}, env);
    const double s = SecondsUntil(child, "Window ready", start);
    Stop(child);
    if (s < 0) {
      std::printf("startup_bench: run %d: the window never reported ready\n", run + 1);
      return 1;
    }
    seconds.push_back(s);
  }
  std::filesystem::remove_all(home);
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf("start to window ready, fastest of 5     %6.3f s\n", seconds.front());
  std::printf("start to window ready, slowest of 5     %6.3f s\n", seconds.back());
  std::printf("GOAL start to window ready, median (< 2 s) %6.3f s   %s\n", median,
              median < 2.0 ? "PASS" : "FAIL");
  return 0;
}
