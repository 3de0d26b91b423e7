/*
 * Turns SIGINT and SIGTERM into bytes on one process-wide pipe. The handler writes 's' and Wake
 * writes 'w'. Wait reads one byte per call, so each byte written ends exactly one Wait, and the
 * byte tells which kind ended it.
 */
#include "app/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace trel::app {
namespace {

int g_pipe[2] = {-1, -1};

constexpr char kSignal = 's';
constexpr char kWake = 'w';

void OnStopSignal(int /*signal*/) {
  const int saved = errno;  // the interrupted code may read it
  const char byte = kSignal;
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool StopSignals::Install() {
  // The pipe is made only on the first call; a later Install reuses it and only reinstalls the
  // handlers.
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

bool StopSignals::Wait() {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(g_pipe[0], &byte, 1);
    // Only the handler's byte counts as a stop request; a byte from Wake returns false.
    if (n == 1) return byte == kSignal;
    // A read interrupted by a signal before any byte arrived is retried, so the interruption
    // itself ends no Wait.
    if (n < 0 && errno == EINTR) continue;
    return false;  // the pipe is gone: nothing more will come
  }
}

void StopSignals::Wake() {
  const char byte = kWake;
  (void)!::write(g_pipe[1], &byte, 1);
}

}  // namespace trel::app
