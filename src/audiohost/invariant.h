// Invariants of the real-time core that configuration makes true (the sizes
// of queues, buffers and the pool's ring are checked when the device is
// configured and started). A broken one is a bug: debug builds abort at once,
// naming it; release builds keep the audio running, report the first one
// through the queued log (never blocking) and count them all, and the caller
// takes its safe way out instead of writing past a buffer.
// Thread contract: any thread, real-time ones included (noexcept, no
// allocation, no lock).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "log/log.h"

namespace trel::audiohost {

// How many broken invariants release builds have survived.
inline std::atomic<uint64_t> g_broken_invariants{0};

inline uint64_t BrokenInvariants() noexcept {
  return g_broken_invariants.load(std::memory_order_relaxed);
}

// Returns `holds`; see above for what happens when it is false.
inline bool Invariant(bool holds, const char* what) noexcept {
  if (holds) [[likely]]
    return true;
#ifndef NDEBUG
  std::fprintf(stderr, "Audio core invariant broken: %s\n", what);
  std::abort();
#else
  if (g_broken_invariants.fetch_add(1, std::memory_order_relaxed) == 0) {
    char line[160];
    int n = std::snprintf(line, sizeof line, "Audio core invariant broken: %s", what);
    size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
    (void)log::WriteQueued(log::kError, std::string_view(line, length));
  }
  return false;
#endif
}

}  // namespace trel::audiohost
