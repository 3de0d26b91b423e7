// Counts heap allocations and blocking lock calls on the driver's thread and
// the workers while the cycle runs, routing commits from a control thread
// included: after the warm-up there must be none of either.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "allocation_counter.h"
#include "host_fixture.h"

namespace trel::audiohost::testing {
namespace {

namespace allocations = trel::testing::allocations;

TEST(Allocation, TheCountersSeeOtherThreads) {
  allocations::ExemptThisThread();  // control threads may allocate
  const int64_t locks = allocations::LockCount();
  allocations::CountEveryThread(true);
  static void* volatile sink;
  std::thread([] {
    sink = std::malloc(16);
    std::free(sink);
    allocations::CountLocksOnThisThread(true);
    static std::mutex mu;
    std::lock_guard lock(mu);
  }).join();
  allocations::CountEveryThread(false);
  EXPECT_GT(allocations::Take(), 0);
  EXPECT_GT(allocations::LockCount(), locks);
}

// Every thread that runs a task of the cycle (conversion or processing)
// counts its lock calls from then on.
trel_pl_ProcessAudio_Planar_fn g_process;
trel_pl_AudioConvertFrom_fn g_from;
trel_pl_AudioConvertTo_fn g_to;
std::atomic<int> g_task_threads_marked{0};

void MarkThisThread() {
  thread_local bool marked = false;
  if (marked) return;
  marked = true;
  allocations::CountLocksOnThisThread(true);
  g_task_threads_marked.fetch_add(1);
}
void CountingProcess(trel_instance* instance, const float* const* in, float* const* out) {
  MarkThisThread();
  g_process(instance, in, out);
}
void CountingFrom(const void* source, float* destination, int64_t frames, int format) {
  MarkThisThread();
  g_from(source, destination, frames, format);
}
void CountingTo(const float* source, void* destination, int64_t frames, int format) {
  MarkThisThread();
  g_to(source, destination, frames, format);
}

TEST(Allocation, NoneAndNoLockOnTheRealTimeThreadsAfterWarmUp) {
  allocations::ExemptThisThread();  // control threads may allocate
  Rig rig;
  g_process = std::exchange(rig.engine.process, &CountingProcess);
  g_from = std::exchange(rig.engine.from, &CountingFrom);
  g_to = std::exchange(rig.engine.to, &CountingTo);
  rig.Script().inputs = 4;
  rig.Script().outputs = 4;
  rig.Prepare(2, 2, 2, 96);
  rig.driver.Core()->share_above_ns = 0;  // the workers take part, however cheap the processing
  ASSERT_TRUE(rig.driver.ChangeInput(1, 0, 0));   // a shared input
  ASSERT_TRUE(rig.driver.ChangeOutput(3, 0, 1));  // one instance output to two outputs
  rig.Start(96);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> cycles{0};
  std::thread driver_thread([&] {
    allocations::CountLocksOnThisThread(true);
    for (int64_t i = 0; !stop.load(); ++i) {
      rig.fake.cycle(static_cast<int32_t>(i & 1));
      cycles.store(i + 1);
    }
  });
  while (cycles.load() < 2000) std::this_thread::yield();
  allocations::CountEveryThread(true);
  const int64_t locks = allocations::LockCount();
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
    // The next commit after a few more cycles.
    for (int64_t now = cycles.load(); cycles.load() - now < 20;) std::this_thread::yield();
  }
  allocations::CountEveryThread(false);
  const int64_t locks_taken = allocations::LockCount() - locks;
  stop.store(true);
  driver_thread.join();
  EXPECT_GT(commits, 100);
  // The driver's thread and at least one worker ran tasks.
  EXPECT_GE(g_task_threads_marked.load(), 2);
  EXPECT_EQ(allocations::Count(), 0);
  EXPECT_EQ(locks_taken, 0);
}

}  // namespace
}  // namespace trel::audiohost::testing
