// Timing statistics: the Welford accumulator, its snapshot that the cycle
// never waits for, the warm-up of the cycle timer, reset, period and total.
#include "audiohost/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host_fixture.h"

namespace trel::audiohost::testing {
namespace {

// The expected values come from a direct two-pass mean and a population deviation, divided by n
// and not n - 1. Period is frames / rate in milliseconds, and total is the sample count times the
// period: 256 / 48000 * 1000 is about 5.333 ms, so seven samples total about 37.33 ms.
TEST(Statistics, AccumulatorMatchesDirectComputation) {
  Accumulator a;
  std::vector<double> xs = {1.5, 0.25, 3.0, 2.0, 2.0, 0.75, 9.5};
  for (double x : xs) a.Add(x);
  double sum = 0;
  for (double x : xs) sum += x;
  double mean = sum / xs.size();
  double sq = 0;
  for (double x : xs) sq += (x - mean) * (x - mean);
  StatsMs s = a.Read(256, 48000);
  EXPECT_DOUBLE_EQ(s.minimum, 0.25);
  EXPECT_DOUBLE_EQ(s.maximum, 9.5);
  EXPECT_NEAR(s.average, mean, 1e-12);
  EXPECT_NEAR(s.deviation, std::sqrt(sq / xs.size()), 1e-12);
  EXPECT_NEAR(s.period, 256.0 / 48000 * 1000, 1e-12);
  EXPECT_NEAR(s.total, 7 * 256.0 / 48000 * 1000, 1e-12);
}

// With no samples every statistic reads 0 except period, which depends only on Read's arguments:
// 128 / 48000 * 1000 is about 2.667 ms.
TEST(Statistics, EmptyAccumulatorReadsZerosWithPeriod) {
  Accumulator a;
  StatsMs s = a.Read(128, 48000);
  EXPECT_EQ(s.minimum, 0);
  EXPECT_EQ(s.maximum, 0);
  EXPECT_EQ(s.average, 0);
  EXPECT_EQ(s.deviation, 0);
  EXPECT_NEAR(s.period, 128.0 / 48000 * 1000, 1e-12);
  EXPECT_EQ(s.total, 0);
}

// MarkReset clears nothing at once. Read keeps showing the snapshot of 5 and 7 until the next Add,
// which then starts over from that single sample.
TEST(Statistics, ResetStartsOverAtTheNextSample) {
  Accumulator a;
  a.Add(5);
  a.Add(7);
  a.MarkReset();
  EXPECT_DOUBLE_EQ(a.Read(1, 1).average, 6);  // old snapshot until the next sample
  a.Add(1);
  StatsMs s = a.Read(1, 1);
  EXPECT_DOUBLE_EQ(s.minimum, 1);
  EXPECT_DOUBLE_EQ(s.maximum, 1);
  EXPECT_DOUBLE_EQ(s.deviation, 0);
  // One sample times 1 frame / 1 Hz * 1000 gives 1000 ms.
  EXPECT_DOUBLE_EQ(s.total, 1000);  // one sample of 1 frame at 1 Hz
}

// Holding the snapshot lock shared, as a reader inside Read would, lets Add(4) count its sample
// without waiting and without refreshing the snapshot. So Read still gives average 2. The next Add
// publishes all three samples: average (2 + 4 + 6) / 3 = 4, and total 3 * 1000 ms.
TEST(Statistics, ABusyReaderMakesTheSampleMissOnlyTheSnapshot) {
  Accumulator a;
  a.Add(2);
  a.SnapshotLockForTesting().lock_shared();  // a reader in the middle of Read
  a.Add(4);                                  // must not wait
  a.SnapshotLockForTesting().unlock_shared();
  EXPECT_DOUBLE_EQ(a.Read(1, 1).average, 2);
  a.Add(6);
  StatsMs s = a.Read(1, 1);
  EXPECT_DOUBLE_EQ(s.average, 4);
  EXPECT_DOUBLE_EQ(s.total, 3000);
}

// The first ten cycles record nothing. End feeds compute from cycle 11, while Start feeds sw only
// from cycle 12, so after twelve cycles each holds exactly one period.
TEST(Statistics, CycleTimerSkipsTheFirstTenCycles) {
  Accumulator compute, sw;
  CycleTimer timer;
  for (int i = 0; i < 10; ++i) {
    timer.Start(sw);
    timer.End(compute);
  }
  EXPECT_EQ(compute.Read(256, 48000).total, 0);
  timer.Start(sw);
  timer.End(compute);
  EXPECT_NEAR(compute.Read(256, 48000).total, 256.0 / 48000 * 1000, 1e-12);  // cycle 11
  EXPECT_EQ(sw.Read(256, 48000).total, 0);
  timer.Start(sw);
  timer.End(compute);
  EXPECT_NEAR(sw.Read(256, 48000).total, 256.0 / 48000 * 1000, 1e-12);  // cycle 12
}

// Warm-up seen through the driver. After ten cycles both total and average are 0, yet period
// already reads 256 / 48000 * 1000. After five more cycles compute holds five samples and switch
// holds four, one behind.
TEST(Statistics, DriverCountsFromTheEleventhCycle) {
  Rig rig;
  rig.Prepare(1, 1, 1, 256);
  rig.Start(256);
  for (int i = 0; i < 10; ++i) rig.fake.cycle(i % 2);
  StatsMs before = rig.driver.GetComputeStats_ms();
  EXPECT_EQ(before.total, 0);
  EXPECT_EQ(before.average, 0);
  EXPECT_NEAR(before.period, 5.333333333, 1e-6);
  for (int i = 0; i < 5; ++i) rig.fake.cycle(i % 2);
  StatsMs compute = rig.driver.GetComputeStats_ms();
  StatsMs sw = rig.driver.GetSwitchStats_ms();
  EXPECT_NEAR(compute.total, 5 * 256.0 / 48000 * 1000, 1e-9);
  EXPECT_NEAR(sw.total, 4 * 256.0 / 48000 * 1000, 1e-9);
  EXPECT_GT(compute.maximum, 0);
  EXPECT_LE(compute.minimum, compute.average);
  EXPECT_LE(compute.average, compute.maximum);

  // ResetStats behaves like MarkReset: the old total stays readable until the next cycle, which
  // leaves one sample of one period.
  rig.driver.ResetStats();
  EXPECT_NEAR(rig.driver.GetComputeStats_ms().total, compute.total, 1e-9);
  rig.fake.cycle(1);
  EXPECT_NEAR(rig.driver.GetComputeStats_ms().total, 256.0 / 48000 * 1000, 1e-9);
}

}  // namespace
}  // namespace trel::audiohost::testing
