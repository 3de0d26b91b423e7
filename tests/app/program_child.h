// The program run as a child process for the whole-program tests: its
// standard error read as it comes, waited for by the text of a line.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace trel::testing {

class ProgramChild {
 public:
  ProgramChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    std::vector<char*> args, vars;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    vars.reserve(env.size() + 1);
    for (const auto& e : env) vars.push_back(const_cast<char*>(e.c_str()));
    vars.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], 2);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    err_ = pipe_fds[0];
  }
  ~ProgramChild() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }
  ProgramChild(const ProgramChild&) = delete;
  ProgramChild& operator=(const ProgramChild&) = delete;

  // Reads standard error until `text` has appeared (true), the child has
  // closed it, or a minute has passed.
  bool ReadUntil(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      if (seen_.find(text) != std::string::npos) return true;
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen_.append(buffer, static_cast<size_t>(n));
    }
    return seen_.find(text) != std::string::npos;
  }

  // Sends `signal`, waits for the end and reads the rest of standard
  // error. The wait status.
  int Stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    char rest[4096];
    for (ssize_t n; (n = ::read(err_, rest, sizeof rest)) > 0;) {
      seen_.append(rest, static_cast<size_t>(n));
    }
    return status;
  }

  const std::string& Seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  bool waited_ = false;
  std::string seen_;
};

// A loopback port that was free a moment ago.
inline uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A fresh installation in `home`: the registry and configuration folders,
// the virtual driver registered with `sources` as its inputs (empty: its
// default), and the device's parameters stored (each is needed, or the
// defaults stand) with its external web port set to a free one, so that
// tests running side by side do not meet on the default port.
struct Installation {
  explicit Installation(const TempDir& home)
      : registry("TREL_REGISTRY_DIR=" + home.Path() + "/registry"),
        config("XDG_CONFIG_HOME=" + home.Path() + "/config"),
        web_port(FreeLoopbackPort()) {}

  // Empty: all went well; otherwise what trel-reg said.
  std::string Install(const std::string& sources = "") const {
    const std::string bin = BinDir();
    const std::string device = "HKCU\\SOFTWARE\\VELDOR\\HALDRIN.asio\\devices\\TREL Virtual";
    std::vector<std::vector<std::string>> steps = {
        {"register-driver", bin + "/drivers/trel-virtual.so"},
        {"add", device, "-v", "Displaymute", "-t", "REG_DWORD", "-d", "1"},
        {"add", device, "-v", "Displayoperate", "-t", "REG_DWORD", "-d", "1"},
        {"add", device, "-v", "WebHTTPPort", "-t", "REG_DWORD", "-d", std::to_string(web_port)},
        {"add", device, "-v", "WebHTTPInterface", "-t", "REG_SZ", "-d", ""},
        {"add", device, "-v", "AllowPresetChange", "-t", "REG_DWORD", "-d", "0"},
        {"add", device, "-v", "WebHTTPEnable", "-t", "REG_DWORD", "-d", "0"},
    };
    if (!sources.empty()) {
      steps.push_back({"add", "HKLM\\software\\asio\\TREL Virtual", "-v", "InputSources", "-t",
                       "REG_MULTI_SZ", "-d", sources});
    }
    for (auto& step : steps) {
      step.insert(step.begin(), {"/usr/bin/env", registry, bin + "/trel-reg"});
      RunResult result = Run(step);
      if (result.exit_code != 0) return result.err + result.out;
    }
    return {};
  }
  std::vector<std::string> Env() const { return {registry, config}; }

  std::string registry;
  std::string config;
  uint16_t web_port;
};

}  // namespace trel::testing
