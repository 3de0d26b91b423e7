// The program as a newcomer runs it: on the virtual device it says which
// device runs with how many instances, plays until interrupted, then stops
// in order and ends with 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "test_support.h"

namespace trel::app {
namespace {

struct Child {
  pid_t pid = -1;
  int err = -1;
};

Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  std::vector<char*> args, vars;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  vars.reserve(env.size() + 1);
  for (const auto& e : env) vars.push_back(const_cast<char*>(e.c_str()));
  vars.push_back(nullptr);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execve(args[0], args.data(), vars.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  c.err = pipe_fds[0];
  return c;
}

// Reads standard error until `text` has appeared (true) or the child ends.
bool ReadUntil(int fd, const std::string& text, std::string& seen) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<size_t>(n));
    if (seen.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Program, PlaysTheVirtualDeviceUntilInterrupted) {
  testing::TempDir home;
  const std::string bin = testing::BinDir();
  const std::string registry = "TREL_REGISTRY_DIR=" + home.Path() + "/registry";
  const std::string config = "XDG_CONFIG_HOME=" + home.Path() + "/config";
  auto reg = testing::Run({"/usr/bin/env", registry, bin + "/trel-reg", "register-driver",
                           bin + "/drivers/trel-virtual.so"});
  ASSERT_EQ(reg.exit_code, 0) << reg.err;

  Child child = Spawn({bin + "/haldrin-trel", "-e", "TREL Virtual"}, {registry, config});
  std::string seen;
  ASSERT_TRUE(ReadUntil(child.err, "INFO  Device \"TREL Virtual\" runs with 4 instances", seen))
      << seen;
  ::kill(child.pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  char rest[4096];
  for (ssize_t n; (n = ::read(child.err, rest, sizeof rest)) > 0;) seen.append(rest, size_t(n));
  ::close(child.err);
  ASSERT_TRUE(WIFEXITED(status)) << seen;
  EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
  EXPECT_EQ(seen.find("ERROR"), std::string::npos) << seen;
}

}  // namespace
}  // namespace trel::app
