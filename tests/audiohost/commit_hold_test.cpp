// A control thread held inside a routing commit (stopped there by the table
// switch's test hook) never holds up the cycle: the driver's thread keeps
// completing cycles back to back on the routing it had, and the commit
// takes effect at a cycle start once the control thread goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host_fixture.h"

namespace trel::audiohost::testing {
namespace {

constexpr int kB = 64;

float FromInput0(int64_t n) { return static_cast<float>(n % 100'000) + 1.0f; }
float FromInput1(int64_t n) { return -static_cast<float>(n % 100'000) - 1.0f; }

// Waits until `counter` has reached `target` (the driver's thread moves it).
void AwaitCount(const std::atomic<int64_t>& counter, int64_t target) {
  while (counter.load() < target) std::this_thread::yield();
}

TEST(CommitHold, TheCycleRunsOnWhileACommitIsHeld) {
  Rig rig;
  rig.Script().inputs = 2;
  rig.Script().outputs = 1;
  rig.Script().preferred_size = kB;
  rig.Prepare(1, 1, 1, kB);  // the instance reads input 0 and feeds output 0
  rig.Start(kB);
  CDriver* c = rig.driver.Core();

  std::atomic<bool> entered{false}, go_on{false}, stop{false};
  c->table_switch.SetCommitHookForTesting([&] {
    entered.store(true);
    while (!go_on.load()) std::this_thread::yield();
  });

  // Per cycle: which input the output played, whole and exact, or neither.
  std::atomic<int64_t> cycles{0}, from_input0{0}, from_input1{0}, broken{0};
  std::thread driver_thread([&] {
    for (int64_t i = 0; !stop.load(); ++i) {
      const int h = static_cast<int>(i & 1);
      float* in0 = rig.In<float>(0, h);
      float* in1 = rig.In<float>(1, h);
      for (int n = 0; n < kB; ++n) {
        in0[n] = FromInput0(i * kB + n);
        in1[n] = FromInput1(i * kB + n);
      }
      rig.fake.cycle(h);
      const float* out = rig.Out<float>(0, h);
      bool all0 = true, all1 = true;
      for (int n = 0; n < kB; ++n) {
        all0 = all0 && out[n] == FromInput0(i * kB + n);
        all1 = all1 && out[n] == FromInput1(i * kB + n);
      }
      (all0 ? from_input0 : all1 ? from_input1 : broken).fetch_add(1);
      cycles.store(i + 1);
    }
  });
  AwaitCount(cycles, 100);

  // The control thread routes input 1 to the instance and is held inside
  // the commit.
  std::thread control([&] {
    ASSERT_EQ(ChangeInput(c, 0, 0, 1), 0);
    rig.driver.UpdateRouting();
  });
  while (!entered.load()) std::this_thread::yield();
  const int64_t held_at = cycles.load();
  AwaitCount(cycles, held_at + 20'000);
  EXPECT_EQ(from_input1.load(), 0);  // nothing of the held commit is seen
  EXPECT_EQ(broken.load(), 0);

  go_on.store(true);
  control.join();  // returns once a cycle has taken the new table
  const int64_t released_at = cycles.load();
  AwaitCount(cycles, released_at + 100);
  stop.store(true);
  driver_thread.join();
  EXPECT_GE(from_input0.load(), held_at + 20'000);
  EXPECT_GE(from_input1.load(), 99);  // the cycle counted last may still be old
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace trel::audiohost::testing
