// The core's clock: nanoseconds on the monotonic clock, which the cycle's
// statistics, the processing estimate and the worker pool's timed waits
// (sem_clockwait on CLOCK_MONOTONIC) all measure against. Real-time safe.
#pragma once

#include <time.h>

#include <cstdint>

namespace trel::audiohost {

inline int64_t MonotonicNs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace trel::audiohost
