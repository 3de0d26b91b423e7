// The worker pool's sleep: a worker told when the next shared cycle is due
// gets up for it and takes that cycle's first task without being woken, and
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

void RecordTime(void* context, int32_t) noexcept {
  static_cast<std::atomic<int64_t>*>(context)->store(MonotonicNs(), std::memory_order_release);
}

TEST(WorkerPool, AWorkerGetsUpForADueCycleAndTakesItsTaskWithoutAWake) {
  WorkerPool pool(2, nullptr);
  ASSERT_EQ(pool.Workers(), 1);
  // A task queued while the worker sleeps towards a cycle is taken by that
  // worker when it gets up for the cycle, however late, and without a post.
  // A worker that looked at the queue once more on its way to sleep takes
  // the task at once instead: that attempt is tried again.
  bool taken_at_cycle = false;
  for (int attempt = 0; attempt < 10 && !taken_at_cycle; ++attempt) {
    const int64_t due = MonotonicNs() + 20'000'000;
    pool.ExpectCycleAt(due);
    // A worker asleep since before the due time was known learns it when
    // it next gets up; it counts itself a sleeper again after reading it.
    pool.WakeHelpers(1);
    while (pool.Sleepers() == 0) {
    }
    const uint64_t wakes = pool.WakesPosted();
    const uint64_t early = pool.EarlyWakes();
    const uint64_t by_worker = pool.TasksRunByWorkers();
    std::atomic<int64_t> ran_at{0};
    pool.Submit(Task{&RecordTime, &ran_at, 0}, WorkerPool::Wake::kNone);
    // Wait would run the task here: leave it to the worker first.
    const int64_t give_up = due + 10'000'000'000;
    while (ran_at.load(std::memory_order_acquire) == 0 && MonotonicNs() < give_up) {
    }
    pool.Wait();
    ASSERT_NE(ran_at.load(), 0);
    EXPECT_EQ(pool.WakesPosted(), wakes);
    // The lead before a due cycle is at most half a millisecond.
    taken_at_cycle = pool.TasksRunByWorkers() == by_worker + 1 && pool.EarlyWakes() > early &&
                     ran_at.load() >= due - 1'000'000;
  }
  EXPECT_TRUE(taken_at_cycle);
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
