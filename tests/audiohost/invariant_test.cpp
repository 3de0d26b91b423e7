// The real-time core's sized storage: queues, aligned buffers and the
// worker pool's ring. Allocation failures are reported to the control
// thread; going past the room is a broken invariant, which a debug build
// aborts on and a release build survives without writing past the room.
// This file is built twice: as it is, and with NDEBUG undefined.
#include "audiohost/invariant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "audiohost/float_queue.h"
#include "audiohost/worker_pool.h"

// Impossible sizes must come back as failures under the sanitizers too.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace trel::audiohost {
namespace {

TEST(AlignedBuffer, AllocatesZeroedWholeBlocks) {
  AlignedBuffer b;
  ASSERT_TRUE(b.Allocate(100));
  EXPECT_EQ(b.Size(), 128u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Data()) % 64, 0u);
  for (size_t i = 0; i < b.Size(); ++i) ASSERT_EQ(b.Data()[i], 0.0f);
}

TEST(AlignedBuffer, ImpossibleSizesFailInsteadOfWritingThroughNull) {
  for (size_t floats : {size_t{1} << 60, SIZE_MAX / 4 - 10, SIZE_MAX}) {
    AlignedBuffer b;
    ASSERT_TRUE(b.Allocate(64));
    EXPECT_FALSE(b.Allocate(floats)) << floats;
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Size(), 0u);
  }
}

TEST(FloatQueue, ImpossibleRoomFails) {
  FloatQueue q;
  EXPECT_FALSE(q.Reserve(size_t{1} << 60));
  EXPECT_EQ(q.Capacity(), 0u);
  EXPECT_TRUE(q.Reserve(16));
  EXPECT_EQ(q.Capacity(), 16u);
}

TEST(FloatQueue, WithinTheRoom) {
  FloatQueue q;
  ASSERT_TRUE(q.Reserve(8));
  const float samples[3] = {1, 2, 3};
  q.Append(samples, 3);
  float* more = q.Extend(5);
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(more, q.Data() + 3);
  EXPECT_EQ(q.Size(), 8u);
  EXPECT_TRUE(q.EnsureAtLeast(8));
  q.PopFront(2);
  EXPECT_EQ(q.Size(), 6u);
  EXPECT_EQ(q.Data()[0], 3.0f);
  EXPECT_EQ(q.Data()[1], 0.0f);
}

#ifdef NDEBUG

TEST(FloatQueue, BeyondTheRoomGivesNoPointerAndIsCounted) {
  FloatQueue q;
  ASSERT_TRUE(q.Reserve(8));
  q.FillZeros(6);
  const uint64_t broken = BrokenInvariants();
  EXPECT_EQ(q.Extend(3), nullptr);  // a caller would write 3 samples there
  EXPECT_EQ(q.Size(), 6u);
  EXPECT_FALSE(q.EnsureAtLeast(9));
  EXPECT_EQ(q.Size(), 6u);
  const float samples[4] = {1, 2, 3, 4};
  q.Append(samples, 4);  // only what fits
  EXPECT_EQ(q.Size(), 8u);
  EXPECT_EQ(q.Data()[7], 2.0f);
  EXPECT_EQ(BrokenInvariants(), broken + 3);
}

TEST(WorkerPool, TasksBeyondTheRingRunOnTheCallerInsteadOfBeingLost) {
  WorkerPool pool(2, nullptr);
  ASSERT_EQ(pool.Capacity(), 64u);
  std::atomic<int> ran{0};
  std::vector<Task> tasks(
      200, Task{[](void* c, int32_t) noexcept { static_cast<std::atomic<int>*>(c)->fetch_add(1); },
                &ran, 0});
  const uint64_t broken = BrokenInvariants();
  pool.Submit(tasks.data(), tasks.size(), WorkerPool::Wake::kSurplus);
  pool.Wait();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(BrokenInvariants(), broken + 1);
}

#else  // debug build

TEST(FloatQueueDeathTest, BeyondTheRoomAborts) {
  FloatQueue q;
  ASSERT_TRUE(q.Reserve(8));
  q.FillZeros(6);
  EXPECT_DEATH((void)q.Extend(3), "Audio core invariant broken: queue extended beyond its room");
  const float samples[4] = {1, 2, 3, 4};
  EXPECT_DEATH(q.Append(samples, 4), "Audio core invariant broken: queue appended beyond its room");
}

TEST(WorkerPoolDeathTest, TasksBeyondTheRingAbort) {
  EXPECT_DEATH(
      {
        WorkerPool pool(1, nullptr);
        std::vector<Task> tasks(100, Task{[](void*, int32_t) noexcept {}, nullptr, 0});
        pool.Submit(tasks.data(), tasks.size(), WorkerPool::Wake::kSurplus);
      },
      "Audio core invariant broken: worker pool ring full");
}

#endif

TEST(WorkerPool, ReservedRoomTakesAWholeCycle) {
  WorkerPool pool(2, nullptr);
  pool.Reserve(200);
  ASSERT_GE(pool.Capacity(), 200u);
  std::atomic<int> ran{0};
  std::vector<Task> tasks(
      200, Task{[](void* c, int32_t) noexcept { static_cast<std::atomic<int>*>(c)->fetch_add(1); },
                &ran, 0});
  const uint64_t broken = BrokenInvariants();
  pool.Submit(tasks.data(), tasks.size(), WorkerPool::Wake::kSurplus);
  pool.Wait();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(BrokenInvariants(), broken);
}

}  // namespace
}  // namespace trel::audiohost
