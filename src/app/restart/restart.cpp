/*
 * Builds the argument list and environment for a restarted program and starts it through an
 * elevator command. LaunchElevated spawns elevator plus argv in a new session via Spawn, then
 * polls: the child ending first means no launch, while its command line showing argv[0] means the
 * elevator has replaced itself with the program, which a detached thread then reaps.
 */
#include "app/restart/restart.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/paths/paths.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace trel::app {
namespace {

// The pointers borrow from `argv`'s strings, so `argv` must outlive the result unchanged; the
// trailing null ends the list as exec expects.
std::vector<char*> CArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// A new session, default signal handling and no blocked signals: the
// caller blocks its stop signals in every thread.
bool Spawn(const std::vector<std::string>& argv, pid_t& pid) {
  if (argv.empty()) return false;
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) return false;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> c = CArgv(argv);
  const int rc = ::posix_spawnp(&pid, c[0], nullptr, &attr, c.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  return rc == 0;
}

// The program a process runs now, by its first argument: /proc/<pid>/exe
// of a root process cannot be read by the user, its command line can.
std::string ProgramOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  // cmdline holds the arguments separated by NUL bytes; reading to the first gives argv[0], or
  // empty when the process is gone or the file cannot be read.
  std::getline(in, first, '\0');
  return first;
}

}  // namespace

std::vector<std::string> RestartArgv(const std::string& executable, std::string_view arguments,
                                     bool disabletray) {
  std::vector<std::string> argv{executable};
  // Splitting with >> ignores quotes: "-x 'a b'" yields "-x", "'a", "b'".
  std::istringstream words{std::string(arguments)};
  for (std::string word; words >> word;) argv.push_back(word);
  if (disabletray) argv.emplace_back("-t");
  return argv;
}

std::vector<std::string> ElevatedEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                           "TREL_REGISTRY_DIR", "TREL_JOURNAL_DIR"}) {
    if (const char* value = std::getenv(name); value && *value) {
      env.push_back(std::string(name) + "=" + value);
    }
  }
  if (auto config = paths::UserConfigDir()) env.push_back("XDG_CONFIG_HOME=" + *config);
  return env;
}

std::optional<int> LaunchElevated(const std::vector<std::string>& elevator,
                                  const std::vector<std::string>& argv,
                                  std::chrono::milliseconds poll) {
  if (argv.empty()) return std::nullopt;
  std::vector<std::string> command = elevator;
  command.insert(command.end(), argv.begin(), argv.end());
  pid_t pid = 0;
  if (!Spawn(command, pid)) return std::nullopt;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs; its pid means it ended and is now reaped, and a
    // negative value means it cannot be waited for, both reported as none.
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid || ended < 0) return std::nullopt;
    if (ProgramOf(pid) == argv.front()) {
      // Ours now; reaped whenever it ends.
      std::thread([pid] {
        int s = 0;
        ::waitpid(pid, &s, 0);
      }).detach();
      // The detached waiter owns the pid from here, so the caller must not wait on it as well.
      return pid;
    }
    // The poll interval bounds how late a launch or refusal is noticed; the loop has no limit of
    // its own.
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace trel::app
