// Routing commits from a control thread while the driver's thread runs
// cycles: every cycle plays one complete routing (never a half-made one)
// and, with the chunk dividing the buffer, the signal has no glitch at all.
// Run it under -DTREL_SANITIZER=thread for the full minute.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "host_fixture.h"

namespace trel::audiohost::testing {
namespace {

std::chrono::seconds Duration() {
  if (const char* v = std::getenv("TREL_STRESS_SECONDS")) return std::chrono::seconds(std::atol(v));
#if defined(__SANITIZE_THREAD__)
  return std::chrono::seconds(60);
#else
  return std::chrono::seconds(5);
#endif
}

float A(int64_t n) { return static_cast<float>(n % 100'000) + 1.0f; }
float B(int64_t n) { return -static_cast<float>(n % 100'000) - 1.0f; }

TEST(RoutingStress, CommitsWhileCyclesRun) {
  constexpr int kB = 128;
  Rig rig;
  rig.Script().inputs = 2;
  rig.Script().outputs = 3;
  rig.Script().preferred_size = kB;
  // Instance 0 reads input 0; instance 1 reads input 0 or 1; output 0 always
  // plays instance 0, output 1 plays instance 1, output 2 toggles between
  // instance 0, instance 1 and nothing.
  rig.Prepare(1, 1, 2, 64);
  rig.Start(64);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> bad_cycles{0};
  std::atomic<int64_t> cycles{0};
  std::thread driver_thread([&] {
    for (int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      int h = static_cast<int>(i & 1);
      float* in0 = rig.In<float>(0, h);
      float* in1 = rig.In<float>(1, h);
      for (int n = 0; n < kB; ++n) {
        in0[n] = A(i * kB + n);
        in1[n] = B(i * kB + n);
      }
      rig.fake.cycle(h);
      const float* out0 = rig.Out<float>(0, h);
      const float* out1 = rig.Out<float>(1, h);
      const float* out2 = rig.Out<float>(2, h);
      bool ok = true;
      bool one_is_a = out1[0] == A(i * kB), one_is_b = out1[0] == B(i * kB);
      bool two_a = out2[0] == A(i * kB), two_b = out2[0] == B(i * kB), two_zero = out2[0] == 0;
      ok = ok && (one_is_a || one_is_b) && (two_a || two_b || two_zero);
      for (int n = 0; n < kB && ok; ++n) {
        int64_t s = i * kB + n;
        ok = out0[n] == A(s) && out1[n] == (one_is_a ? A(s) : B(s)) &&
             out2[n] == (two_a   ? A(s)
                         : two_b ? B(s)
                                 : 0.0f);
      }
      if (!ok) bad_cycles.fetch_add(1);
      cycles.store(i + 1, std::memory_order_relaxed);
    }
  });

  auto end = std::chrono::steady_clock::now() + Duration();
  int64_t commits = 0;
  CDriver* c = rig.driver.Core();
  while (std::chrono::steady_clock::now() < end) {
    int phase = static_cast<int>(commits % 6);
    ChangeInput(c, 0, 0, 0);
    ChangeInput(c, 1, 0, phase % 2);
    ChangeOutput(c, 0, 0, 0);
    ChangeOutput(c, 1, 1, 0);
    ChangeOutput(c, 2, phase / 2 == 2 ? -1 : phase / 2, 0);
    rig.driver.UpdateRouting();
    (void)rig.driver.GetComputeStats_ms();
    (void)rig.driver.GetSwitchStats_ms();
    ++commits;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop.store(true);
  driver_thread.join();
  EXPECT_GT(commits, 100);
  EXPECT_GT(cycles.load(), 1000);
  EXPECT_EQ(bad_cycles.load(), 0);
}

}  // namespace
}  // namespace trel::audiohost::testing
