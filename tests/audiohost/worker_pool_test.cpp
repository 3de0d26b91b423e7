// The worker pool's sleep: a worker told when the next shared cycle is due
// is up before it and takes that cycle's first task without being woken, and
// a pool waiting for a cycle due far ahead still stops at once.
#include "audiohost/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "audiohost/clock.h"

namespace trel::audiohost {
namespace {

void CountRun(void* context, int32_t) noexcept {
  static_cast<std::atomic<int>*>(context)->fetch_add(1, std::memory_order_release);
}

TEST(WorkerPool, AWorkerIsUpForADueCycleAndTakesItsTaskWithoutAWake) {
  WorkerPool pool(2, nullptr);
  ASSERT_EQ(pool.Workers(), 1);
  // A worker gets up for a cycle a little before it is due and polls until
  // shortly after; a machine too busy to submit within that window gets
  // another try.
  bool taken_without_wake = false;
  for (int attempt = 0; attempt < 20 && !taken_without_wake; ++attempt) {
    const uint64_t early = pool.EarlyWakes();
    pool.ExpectCycleAt(MonotonicNs() + 20'000'000);
    // A worker asleep since before the due time was known learns it when
    // it next gets up.
    pool.WakeHelpers(1);
    // A worker that a busy machine gets up only after the cycle's window
    // has closed sleeps on: try again.
    const int64_t no_wake_after = MonotonicNs() + 1'000'000'000;
    while (pool.EarlyWakes() == early && MonotonicNs() < no_wake_after) {
    }
    if (pool.EarlyWakes() == early) continue;
    const uint64_t wakes = pool.WakesPosted();
    const uint64_t by_worker = pool.TasksRunByWorkers();
    std::atomic<int> ran{0};
    pool.Submit(Task{&CountRun, &ran, 0}, WorkerPool::Wake::kNone);
    // Leave the task to the worker while it polls for the cycle; Wait then
    // runs it here if the worker had already gone back to sleep.
    const int64_t give_up = MonotonicNs() + 100'000'000;
    while (ran.load(std::memory_order_acquire) == 0 && MonotonicNs() < give_up) {
    }
    pool.Wait();
    ASSERT_EQ(ran.load(), 1);
    taken_without_wake = pool.TasksRunByWorkers() == by_worker + 1 && pool.WakesPosted() == wakes;
  }
  EXPECT_TRUE(taken_without_wake);
}

TEST(WorkerPool, StopsAtOnceWhileItsWorkersSleepTowardsADueCycle) {
  for (int round = 0; round < 20; ++round) {
    WorkerPool pool(3, nullptr);
    pool.ExpectCycleAt(MonotonicNs() + 3'600'000'000'000);  // an hour ahead
    std::atomic<int> ran{0};
    pool.Submit(Task{&CountRun, &ran, 0}, WorkerPool::Wake::kNone);
    pool.Wait();
    EXPECT_EQ(ran.load(), 1);
  }  // the destructor must not wait for the hour
}

}  // namespace
}  // namespace trel::audiohost
