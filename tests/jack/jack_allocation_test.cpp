// The JACK driver's process thread neither allocates nor takes a mutex once
// it runs: malloc and pthread_mutex_lock are counted on the thread that
// calls the host's buffer switch, over 200 cycles with a player and a
// recorder connected.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "direct_driver.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

namespace {

thread_local bool t_watched = false;
std::atomic<long> g_allocations{0};
std::atomic<long> g_locks{0};

void CountAllocation() {
  if (t_watched) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  CountAllocation();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  CountAllocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  CountAllocation();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  CountAllocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  CountAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  CountAllocation();
  *out = __libc_memalign(alignment, size);
  return *out != nullptr ? 0 : ENOMEM;
}
int pthread_mutex_lock(pthread_mutex_t* m) {
  using Fn = int (*)(pthread_mutex_t*);
  static Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (t_watched) g_locks.fetch_add(1, std::memory_order_relaxed);
  return next(m);
}
}

namespace trel::jack::testing {
namespace {

// Waits until the host stand-in has finished `count` switches in all.
bool WaitForSwitches(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_host.switches.load() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::atomic<int> g_probe_runs{0};

TEST(JackProcessThread, NoAllocationAndNoLockAfterWarmUp) {
  JackServer server;
  ASSERT_TRUE(server.Start(48000, 256));
  DirectDriver d;
  TestClient player("player", TestClient::Role::kPlayer);
  TestClient recorder("recorder", TestClient::Role::kRecorder, 12000);
  ASSERT_TRUE(player.Ok() && recorder.Ok());
  ASSERT_EQ(d.Ops().init(d.get(), nullptr), 1);
  ASSERT_EQ(d.CreateAllBuffers(), TREL_ASE_OK);
  g_host.on_switch.store(+[] { t_watched = true; });
  ASSERT_EQ(d.Ops().start(d.get()), TREL_ASE_OK);
  ASSERT_TRUE(player.Connect(player.PortName(), "haldrin-trel:capture_3"));
  ASSERT_TRUE(recorder.Connect("haldrin-trel:playback_3", recorder.PortName()));
  // Warm-up: the first cycles after the start and the new connections.
  ASSERT_TRUE(WaitForSwitches(g_host.switches.load() + 100));

  const long allocations = g_allocations.load();
  const long locks = g_locks.load();
  ASSERT_TRUE(WaitForSwitches(g_host.switches.load() + 200));  // about a second
  EXPECT_EQ(g_allocations.load() - allocations, 0);
  EXPECT_EQ(g_locks.load() - locks, 0);

  // The counters do see what happens on that thread.
  g_host.on_switch.store(+[] {
    t_watched = true;
    static std::mutex mu;
    void* volatile p = std::malloc(16);
    std::free(p);
    { std::lock_guard lock(mu); }
    g_probe_runs.fetch_add(1);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_probe_runs.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(g_probe_runs.load(), 0);
  EXPECT_GT(g_allocations.load() - allocations, 0);
  EXPECT_GT(g_locks.load() - locks, 0);
  EXPECT_EQ(d.Ops().stop(d.get()), TREL_ASE_OK);
  g_host.on_switch.store(nullptr);
}

}  // namespace
}  // namespace trel::jack::testing
