// Counts heap allocations on the driver's thread and the workers while the
// cycle runs, routing commits from a control thread included: after the
// warm-up there must be none.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "host_fixture.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_allocations{0};
thread_local bool t_control = false;  // allocations of control threads are allowed

inline void Count() {
  if (!t_control && g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  Count();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  Count();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  Count();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  Count();
  *out = __libc_memalign(a, n);
  return *out ? 0 : ENOMEM;
}
void free(void* p) { __libc_free(p); }
}

namespace trel::audiohost::testing {
namespace {

TEST(Allocation, TheCounterSeesOtherThreads) {
  t_control = true;
  g_counting.store(true);
  static void* volatile sink;
  std::thread([] { sink = std::malloc(16); std::free(sink); }).join();
  g_counting.store(false);
  EXPECT_GT(g_allocations.exchange(0), 0);
}

TEST(Allocation, NoneOnTheRealTimeThreadsAfterWarmUp) {
  t_control = true;
  Rig rig;
  rig.Script().inputs = 4;
  rig.Script().outputs = 4;
  rig.Prepare(2, 2, 2, 96);
  ASSERT_TRUE(rig.driver.ChangeInput(1, 0, 0));  // a shared input
  ASSERT_TRUE(rig.driver.ChangeOutput(3, 0, 1));  // one instance output to two outputs
  rig.Start(96);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> cycles{0};
  std::thread driver_thread([&] {
    for (int64_t i = 0; !stop.load(); ++i) {
      rig.fake.cycle(static_cast<int32_t>(i & 1));
      cycles.store(i + 1);
    }
  });
  while (cycles.load() < 2000) std::this_thread::yield();
  g_counting.store(true);
  int64_t start = cycles.load();
  int commits = 0;
  for (bool toggle = false; cycles.load() - start < 100'000; toggle = !toggle) {
    // A complete routing into the inactive table, then the switch.
    CDriver* c = rig.driver.Core();
    ChangeInput(c, 0, 0, 0);
    ChangeInput(c, 0, 1, 1);
    ChangeInput(c, 1, 0, toggle ? 2 : 0);
    ChangeInput(c, 1, 1, toggle ? -1 : 3);
    ChangeOutput(c, 0, 0, 0);
    ChangeOutput(c, 1, toggle ? 1 : 0, 1);
    ChangeOutput(c, 2, 1, 0);
    ChangeOutput(c, 3, toggle ? -1 : 0, 1);
    rig.driver.UpdateRouting();
    (void)rig.driver.GetComputeStats_ms();
    ++commits;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  g_counting.store(false);
  stop.store(true);
  driver_thread.join();
  EXPECT_GT(commits, 10);
  EXPECT_EQ(g_allocations.load(), 0);
}

}  // namespace
}  // namespace trel::audiohost::testing
