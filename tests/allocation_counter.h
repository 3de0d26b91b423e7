// Counts heap allocations (malloc and its family, which operator new uses)
// for the zero-allocation checks of real-time paths. Linking this into a
// test program interposes malloc for the program and for every library it
// loads with dlopen (link with -rdynamic). Not for sanitizer builds, which
// own malloc.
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

}  // namespace trel::testing::allocations
