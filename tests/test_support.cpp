/*
 * Holds POSIX test helpers: a temporary directory removed on destruction, directory lookup from
 * environment variables with build-relative fallbacks, a runner that executes a child with its
 * stdout and stderr captured under a timeout, a capture that redirects a file descriptor into a
 * temporary file until Finish, and thin file read, write and copy wrappers.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trel::testing {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/trel-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX part in place, so the pattern buffer then holds the path it
  // created; an empty TMPDIR counts as unset.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, so a failed removal is silently
  // ignored.
  std::filesystem::remove_all(path_, ec);
}

static std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

std::string BinDir() { return EnvOr("TREL_BIN_DIR", "build/bin"); }
std::string TestBinDir() { return EnvOr("TREL_TEST_BIN_DIR", "build/tests"); }

// argv[0] is passed to execv as a path with no PATH search, so argv must be non-empty. The child
// exits with 127 if chdir or exec fails. The parent reads both pipes until each reaches EOF or the
// deadline passes.
RunResult Run(const std::vector<std::string>& argv, const std::string& cwd, int timeout_ms) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]), close(err_pipe[0]), close(out_pipe[1]), close(err_pipe[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes its write ends so that EOF arrives once the child and its descendants close
  // theirs.
  close(out_pipe[1]), close(err_pipe[1]);
  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      // On timeout the child is killed, the output gathered so far is kept, and the waitpid below
      // reaps it and records the signal.
      kill(pid, SIGKILL);
      break;
    }
    // A poll error or an empty wake-up loops back and recomputes the remaining time.
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is accepted as well, so a closed pipe is read, returns 0, and is closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // Fields that do not apply keep their RunResult defaults.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/trel-capture-XXXXXX";
  int file = mkstemp(pattern.data());
  if (file < 0) throw std::runtime_error("mkstemp failed");
  path_ = pattern;
  // Pending stdio output is flushed before the redirect so that it does not land in the capture
  // file; the dup keeps the original descriptor for Finish.
  fflush(nullptr);
  saved_ = dup(fd_);
  dup2(file, fd_);
  close(file);
}

const std::string& FdCapture::Finish() {
  // Once finished, saved_ is -1, so later calls return the cached text.
  if (saved_ < 0) return text_;
  fflush(nullptr);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
  text_ = ReadFile(path_);
  unlink(path_.c_str());
  return text_;
}

void WriteFile(const std::string& path, const std::string& content) {
  // Write errors are not reported.
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void CopyFile(const std::string& from, const std::string& to) {
  // Throws std::filesystem::filesystem_error on failure and overwrites an existing target.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace trel::testing
