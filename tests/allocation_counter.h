// Counts heap allocations (malloc and its family, which operator new uses)
// and blocking mutex locks (pthread_mutex_lock and the blocking reader-writer
// locks, which std::mutex and std::shared_mutex use; a try-lock never waits
// and is not counted) for the zero-allocation and no-wait checks of
// real-time paths. Linking this into a test program interposes those
// functions for the program and for every library it loads with dlopen
// (link with -rdynamic). Not for sanitizer builds, which own malloc.
#pragma once

#include <cstdint>

namespace trel::testing::allocations {

// Counts on every thread except those that called ExemptThisThread().
void CountEveryThread(bool on);
void ExemptThisThread();
// Counts on the calling thread only, while on.
void CountThisThread(bool on);

int64_t Count();
// The count so far; the counter starts again from 0.
int64_t Take();
// Blocking lock calls, counted only on the threads that asked for it (other
// threads of a program, a log drainer say, may take locks as they like).
void CountLocksOnThisThread(bool on);
int64_t LockCount();

}  // namespace trel::testing::allocations
