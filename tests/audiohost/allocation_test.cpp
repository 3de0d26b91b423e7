// Counts heap allocations on the driver's thread and the workers while the
// cycle runs, routing commits from a control thread included: after the
// warm-up there must be none.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "allocation_counter.h"
#include "host_fixture.h"

namespace trel::audiohost::testing {
namespace {

namespace allocations = trel::testing::allocations;

TEST(Allocation, TheCounterSeesOtherThreads) {
  allocations::ExemptThisThread();  // control threads may allocate
  allocations::CountEveryThread(true);
  static void* volatile sink;
  std::thread([] {
    sink = std::malloc(16);
    std::free(sink);
  }).join();
  allocations::CountEveryThread(false);
  EXPECT_GT(allocations::Take(), 0);
}

TEST(Allocation, NoneOnTheRealTimeThreadsAfterWarmUp) {
  allocations::ExemptThisThread();  // control threads may allocate
  Rig rig;
  rig.Script().inputs = 4;
  rig.Script().outputs = 4;
  rig.Prepare(2, 2, 2, 96);
  ASSERT_TRUE(rig.driver.ChangeInput(1, 0, 0));   // a shared input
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
  allocations::CountEveryThread(true);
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
  allocations::CountEveryThread(false);
  stop.store(true);
  driver_thread.join();
  EXPECT_GT(commits, 10);
  EXPECT_EQ(allocations::Count(), 0);
}

}  // namespace
}  // namespace trel::audiohost::testing
