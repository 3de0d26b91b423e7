// Starting a detached child and the private temporary folder. Any thread.
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "ui/window/window_helpers.h"

namespace trel::ui {
namespace {

// Runs in the forked children, so only async-signal-safe calls: the
// program's path and the argument array are prepared beforehand.
[[noreturn]] void StartDetached(const char* path, char* const* argv) {
  // A new session: the child outlives us and takes no signal from our
  // terminal. The intermediate exits at once, so the child is adopted by
  // init (or a subreaper), which reaps it.
  setsid();
  if (fork() != 0) _exit(0);
  close_range(3, ~0U, 0);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  execv(path, argv);
  _exit(127);
}

}  // namespace

void Execute(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  gchar* found = g_find_program_in_path(argv[0].c_str());
  if (found == nullptr) return;
  std::string path = found;
  g_free(found);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t intermediate = fork();
  if (intermediate < 0) return;
  if (intermediate == 0) StartDetached(path.c_str(), args.data());
  int status = 0;
  while (waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
}

void Execute(std::string_view command_line) {
  std::string text(command_line);
  gchar** argv = nullptr;
  if (g_shell_parse_argv(text.c_str(), nullptr, &argv, nullptr) == FALSE) return;
  std::vector<std::string> args;
  for (gchar** arg = argv; *arg != nullptr; ++arg) args.emplace_back(*arg);
  g_strfreev(argv);
  Execute(args);
}

Result<std::string> MakePrivateTempFolder(std::string_view prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::uniform_int_distribution<unsigned long long> digits(0, 9'999'999'999ULL);
  // mkdir fails when the name exists, so a folder that we make is ours alone;
  // a clash takes another name.
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = base + "/" + std::string(prefix) + std::to_string(digits(random));
    if (mkdir(path.c_str(), 0700) == 0) {
      // The umask can only have taken bits away; make it exactly 0700.
      chmod(path.c_str(), 0700);
      return path;
    }
    error = errno;
    if (error != EEXIST) break;
  }
  return Fail(Error(kTempFolderFailed,
                    std::string(kTempFolderFailed.text) + " in " + base + ": " + ErrnoText(error),
                    error));
}

void RemoveFolder(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace trel::ui
