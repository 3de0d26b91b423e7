// The real-time cycle end to end: the fake driver run back to back, the
// pass-through fixture engine, every edge case of buffer and chunk sizes
// and of routing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "host_fixture.h"

namespace trel::audiohost::testing {
namespace {

// A float ramp: sample n of the stream is n / 2^20 (exact in float).
float Ramp(int64_t n) { return static_cast<float>(n % (1 << 20)) / static_cast<float>(1 << 20); }

// Writes frames samples of the ramp starting at stream position first into one buffer half.
void FillRamp(float* half, int64_t first, int frames) {
  for (int n = 0; n < frames; ++n) half[n] = Ramp(first + n);
}

// Fills each output half with a byte pattern that is neither zero nor a ramp value, so an output
// the cycle never wrote shows up as a mismatch.
void Poison(Rig& rig, int outputs, int half, int bytes) {
  for (int d = 0; d < outputs; ++d)
    std::memset(rig.Out<void>(d, half), 0x5A, static_cast<size_t>(bytes));
}

// Buffer and chunk are both 256, so each cycle's output is that same cycle's input with no delay,
// and the engine runs once per cycle.
TEST(Cycle, BufferEqualsChunkPlaysTheSameCycle) {
  Rig rig;
  rig.Script().inputs = 1;
  rig.Script().outputs = 1;
  rig.Prepare(1, 1, 1, 256);
  rig.Start(256);
  for (int cycle = 0; cycle < 6; ++cycle) {
    int h = cycle % 2;
    FillRamp(rig.In<float>(0, h), cycle * 256, 256);
    ASSERT_EQ(rig.fake.cycle(h), 0);
    const float* out = rig.Out<float>(0, h);
    for (int n = 0; n < 256; ++n) ASSERT_EQ(out[n], Ramp(cycle * 256 + n)) << cycle << " " << n;
  }
  EXPECT_EQ(rig.engine.calls(rig.instances[0]), 6);
}

// Buffer 256 with chunk 96: three cycles are 768 frames, or eight chunks. The played stream begins
// with the 96 preloaded zeros and then follows the input 96 frames late.
TEST(Cycle, ChunkNotDividingBufferDelaysByOneChunk) {
  Rig rig;
  rig.Script().inputs = 1;
  rig.Script().outputs = 1;
  rig.Prepare(1, 1, 1, 96);
  rig.Start(96);
  std::vector<float> played;
  for (int cycle = 0; cycle < 30; ++cycle) {
    int h = cycle % 2;
    FillRamp(rig.In<float>(0, h), cycle * 256, 256);
    ASSERT_EQ(rig.fake.cycle(h), 0);
    const float* out = rig.Out<float>(0, h);
    played.insert(played.end(), out, out + 256);
    // 768 is the first frame count that both 256 and 96 divide, so the call count is exact only
    // after every third cycle.
    if (cycle % 3 == 2) {
      EXPECT_EQ(rig.engine.calls(rig.instances[0]), (cycle + 1) / 3 * 8);
    }
  }
  for (int n = 0; n < 96; ++n) ASSERT_EQ(played[n], 0.0f) << n;
  for (size_t n = 96; n < played.size(); ++n)
    ASSERT_EQ(played[n], Ramp(static_cast<int64_t>(n) - 96)) << n;
}

// Buffer 64 with chunk 128: one chunk per two cycles, so 20 cycles make 10 calls. The first 128
// frames played are the preloaded zeros and the ramp follows 128 frames late.
TEST(Cycle, ChunkLargerThanBufferRunsEveryOtherCycle) {
  Rig rig;
  rig.Script().inputs = 1;
  rig.Script().outputs = 1;
  rig.Script().preferred_size = 64;
  rig.Prepare(1, 1, 1, 128);
  rig.Start(128);
  std::vector<float> played;
  for (int cycle = 0; cycle < 20; ++cycle) {
    int h = cycle % 2;
    FillRamp(rig.In<float>(0, h), cycle * 64, 64);
    ASSERT_EQ(rig.fake.cycle(h), 0);
    const float* out = rig.Out<float>(0, h);
    played.insert(played.end(), out, out + 64);
  }
  EXPECT_EQ(rig.engine.calls(rig.instances[0]), 10);
  for (int n = 0; n < 128; ++n) ASSERT_EQ(played[n], 0.0f);
  for (size_t n = 128; n < played.size(); ++n)
    ASSERT_EQ(played[n], Ramp(static_cast<int64_t>(n) - 128));
}

// Both instances read input 0 and each feeds its own output. Input 1 is filled from far along the
// ramp, so playing it by mistake would fail the check.
TEST(Cycle, SharedInputIsConvertedOnceAndTrimmedOnce) {
  Rig rig;
  rig.Script().inputs = 2;
  rig.Script().outputs = 2;
  rig.Prepare(1, 1, 2, 96);
  ASSERT_TRUE(rig.driver.ChangeInput(1, 0, 0));  // both instances read input 0
  ASSERT_TRUE(rig.driver.ChangeOutput(0, 0, 0));
  ASSERT_TRUE(rig.driver.ChangeOutput(1, 1, 0));
  rig.Start(96);  // applies the routing
  std::vector<float> played[2];
  int64_t from_before = rig.engine.from_calls();
  for (int cycle = 0; cycle < 12; ++cycle) {
    int h = cycle % 2;
    FillRamp(rig.In<float>(0, h), cycle * 256, 256);
    FillRamp(rig.In<float>(1, h), 1'000'000 + cycle * 256, 256);
    ASSERT_EQ(rig.fake.cycle(h), 0);
    for (int d = 0; d < 2; ++d)
      played[d].insert(played[d].end(), rig.Out<float>(d, h), rig.Out<float>(d, h) + 256);
  }
  // One conversion per cycle: input 0 is converted once even though two instances read it, and
  // input 1, read by nobody, is not converted.
  EXPECT_EQ(rig.engine.from_calls() - from_before, 12);  // input 1 feeds nobody
  for (int d = 0; d < 2; ++d) {
    for (size_t n = 96; n < played[d].size(); ++n)
      ASSERT_EQ(played[d][n], Ramp(static_cast<int64_t>(n) - 96)) << d << " " << n;
  }
}

// Outputs 0, 1 and 2 all take output 0 of the single instance. Each is poisoned first, so each
// must really be written every cycle.
TEST(Cycle, OneInstanceOutputFeedsThreeDriverOutputs) {
  Rig rig;
  rig.Script().inputs = 1;
  rig.Script().outputs = 3;
  rig.Prepare(1, 1, 1, 128);
  ASSERT_TRUE(rig.driver.ChangeOutput(1, 0, 0));
  ASSERT_TRUE(rig.driver.ChangeOutput(2, 0, 0));
  rig.Start(128);
  int64_t to_before = rig.engine.to_calls();
  for (int cycle = 0; cycle < 4; ++cycle) {
    int h = cycle % 2;
    FillRamp(rig.In<float>(0, h), cycle * 256, 256);
    Poison(rig, 3, h, 256 * 4);
    ASSERT_EQ(rig.fake.cycle(h), 0);
    for (int d = 0; d < 3; ++d)
      for (int n = 0; n < 256; ++n) ASSERT_EQ(rig.Out<float>(d, h)[n], Ramp(cycle * 256 + n)) << d;
  }
  // The instance output is converted once per cycle, not once per driver output.
  EXPECT_EQ(rig.engine.to_calls() - to_before, 4);
}

// The ramps start at 1, so output 0 cannot pass by playing zeros. Instance 1 has no input, so it
// never runs, and its output 1 and the unrouted outputs 2 and 3 must come out as zero bits despite
// the poison.
TEST(Cycle, OutputsWithoutARunningSourceAreSilent) {
  Rig rig;
  rig.Script().inputs = 2;
  rig.Script().outputs = 4;
  // Two instances of one input and one output; instance 1 has no input, and
  // driver outputs 2 and 3 have no instance.
  rig.Prepare(1, 1, 2, 256);
  ASSERT_TRUE(rig.driver.ChangeInput(1, 0, -1));
  rig.Start(256);
  for (int cycle = 0; cycle < 4; ++cycle) {
    int h = cycle % 2;
    FillRamp(rig.In<float>(0, h), cycle * 256 + 1, 256);
    FillRamp(rig.In<float>(1, h), cycle * 256 + 1, 256);
    Poison(rig, 4, h, 256 * 4);
    ASSERT_EQ(rig.fake.cycle(h), 0);
    for (int n = 0; n < 256; ++n) ASSERT_EQ(rig.Out<float>(0, h)[n], Ramp(cycle * 256 + 1 + n));
    for (int d = 1; d < 4; ++d)
      for (int n = 0; n < 256; ++n) ASSERT_EQ(rig.Out<uint32_t>(d, h)[n], 0u) << d << " " << n;
  }
  EXPECT_EQ(rig.engine.calls(rig.instances[1]), 0);
}

// One instance with two channels: channel 0 has its input removed and reads silence, so output 0
// is all zero even though input 0 carries a ramp. Channel 1 plays input 1 96 frames late.
TEST(Cycle, FirstChannelWithoutInputReadsSilence) {
  Rig rig;
  rig.Script().inputs = 2;
  rig.Script().outputs = 2;
  rig.Prepare(2, 2, 1, 96);
  ASSERT_TRUE(rig.driver.ChangeInput(0, 0, -1));
  rig.Start(96);
  std::vector<float> played[2];
  for (int cycle = 0; cycle < 6; ++cycle) {
    int h = cycle % 2;
    FillRamp(rig.In<float>(0, h), 5000 + cycle * 256, 256);
    FillRamp(rig.In<float>(1, h), cycle * 256, 256);
    ASSERT_EQ(rig.fake.cycle(h), 0);
    for (int d = 0; d < 2; ++d)
      played[d].insert(played[d].end(), rig.Out<float>(d, h), rig.Out<float>(d, h) + 256);
  }
  for (float v : played[0]) ASSERT_EQ(v, 0.0f);
  for (size_t n = 96; n < played[1].size(); ++n)
    ASSERT_EQ(played[1][n], Ramp(static_cast<int64_t>(n) - 96));
}

// Four instances of one channel (B 256, C 96) play exactly, whether the
// cycle runs on the callback thread alone (as processing too cheap for a
// wake does) or is shared with the pool's workers through the ring, the
// callback thread taking part.
TEST(Cycle, InlineAndSharedCyclesPlayTheSame) {
  for (bool shared : {false, true}) {
    Rig rig;
    rig.Script().inputs = 4;
    rig.Script().outputs = 4;
    rig.Prepare(1, 1, 4, 96);
    CDriver* c = rig.driver.Core();
    // Share whatever the processing costs, or never.
    c->share_above_ns = shared ? 0 : INT64_MAX;
    rig.Start(96);
    std::vector<float> played[4];
    for (int cycle = 0; cycle < 60; ++cycle) {
      const int h = cycle % 2;
      for (int d = 0; d < 4; ++d) FillRamp(rig.In<float>(d, h), d * 100'000 + cycle * 256, 256);
      ASSERT_EQ(rig.fake.cycle(h), 0);
      for (int d = 0; d < 4; ++d)
        played[d].insert(played[d].end(), rig.Out<float>(d, h), rig.Out<float>(d, h) + 256);
    }
    for (int d = 0; d < 4; ++d) {
      for (size_t n = 96; n < played[d].size(); ++n) {
        ASSERT_EQ(played[d][n], Ramp(d * 100'000 + static_cast<int64_t>(n) - 96))
            << shared << " " << d << " " << n;
      }
    }
    const WorkerPool& pool = *c->pool;
    // With no workers the pool runs nothing through the ring even when sharing is forced.
    if (!shared || pool.Workers() == 0) {
      EXPECT_EQ(pool.TasksRunByWaiter() + pool.TasksRunByWorkers(), 0u) << "no ring, no wake";
    } else {
      // The inputs convert on the callback thread; instances and outputs
      // go through the ring, taken by whichever thread is free first (a
      // polling worker may take every one of them, so no split is fixed).
      EXPECT_EQ(pool.TasksRunByWaiter() + pool.TasksRunByWorkers(), 60u * (4 + 4));
    }
  }
}

// An outputReady future answer of 0 means supported, and then outputReady is called once per
// cycle; -1000 means it is never called.
TEST(Cycle, OutputReadyIsCalledOnlyWhenSupported) {
  for (int32_t answer : {0, -1000}) {
    Rig rig;
    rig.Script().output_ready_result = answer;
    rig.Prepare(1, 1, 1, 256);
    rig.Start(256);
    int before = rig.fake.counters()->output_ready_calls;
    for (int cycle = 0; cycle < 5; ++cycle) rig.fake.cycle(cycle % 2);
    EXPECT_EQ(rig.fake.counters()->output_ready_calls - before, answer == 0 ? 5 : 0);
  }
}

// With use_time_info set, the fake driver switches buffers through the time-info callback. Half 1
// is played first, so output must still equal that same cycle's input.
TEST(Cycle, TimeInfoSwitchRunsTheSameCycle) {
  Rig rig;
  rig.Script().use_time_info = 1;
  rig.Script().inputs = 1;
  rig.Script().outputs = 1;
  rig.Prepare(1, 1, 1, 256);
  rig.Start(256);
  FillRamp(rig.In<float>(0, 1), 7, 256);
  rig.fake.cycle(1);
  for (int n = 0; n < 256; ++n) ASSERT_EQ(rig.Out<float>(0, 1)[n], Ramp(7 + n));
}

// Every supported sample type: integer values that survive the trip through
// float unchanged come out byte for byte.
struct TypeCase {
  // Driver sample type under test.
  int32_t type;
  // Bytes per sample in the driver's buffer.
  int bytes;
  // Whether the most significant byte comes first.
  bool big;
  int shift;  // where a 16-bit value sits in the container
  // Float types carry v / 32768 instead of a shifted integer.
  bool is_float;
};

class SampleTypes : public ::testing::TestWithParam<TypeCase> {};

// Sixty-four 16-bit values n * 997 - 32000 (from -32000 up to 30811) are placed in each container
// and serialised. For example, n = 0 with shift 8 gives -8192000 in a 3-byte container. Buffer and
// chunk are both 64, so one cycle must return the exact bytes.
TEST_P(SampleTypes, PassUnchanged) {
  const TypeCase c = GetParam();
  Rig rig;
  rig.Script().inputs = 1;
  rig.Script().outputs = 1;
  rig.Script().preferred_size = 64;
  rig.Script().input_types[0] = c.type;
  rig.Script().output_types[0] = c.type;
  rig.Prepare(1, 1, 1, 64);
  rig.Start(64);
  std::vector<unsigned char> expected(64 * static_cast<size_t>(c.bytes));
  for (int n = 0; n < 64; ++n) {
    int16_t v = static_cast<int16_t>(n * 997 - 32000);
    uint32_t raw;
    if (c.is_float) {
      float f = static_cast<float>(v) / 32768.0f;
      std::memcpy(&raw, &f, 4);
    } else {
      raw = static_cast<uint32_t>(static_cast<int32_t>(v) * (1 << c.shift));
    }
    for (int b = 0; b < c.bytes; ++b) {
      // Big-endian containers take the most significant byte first, little-endian the least.
      int shift = c.big ? 8 * (c.bytes - 1 - b) : 8 * b;
      expected[static_cast<size_t>(n * c.bytes + b)] = static_cast<unsigned char>(raw >> shift);
    }
  }
  std::memcpy(rig.In<void>(0, 0), expected.data(), expected.size());
  rig.fake.cycle(0);
  EXPECT_EQ(std::memcmp(rig.Out<void>(0, 0), expected.data(), expected.size()), 0);
}

// Types 0 to 11 are big-endian and 16 to 27 little-endian; 3 and 19 are floats. 32-bit containers
// hold the 16-bit value at shift 16 and 24-bit ones at shift 8.
INSTANTIATE_TEST_SUITE_P(
    Table, SampleTypes,
    ::testing::Values(TypeCase{0, 2, true, 0, false}, TypeCase{1, 3, true, 8, false},
                      TypeCase{2, 4, true, 16, false}, TypeCase{3, 4, true, 0, true},
                      TypeCase{8, 4, true, 16, false}, TypeCase{11, 4, true, 16, false},
                      TypeCase{16, 2, false, 0, false}, TypeCase{17, 3, false, 8, false},
                      TypeCase{18, 4, false, 16, false}, TypeCase{19, 4, false, 0, true},
                      TypeCase{24, 4, false, 16, false}, TypeCase{27, 4, false, 16, false}));

// A 24-bit counter through the whole path arrives unchanged.
TEST(Cycle, CounterArrivesBitExact) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Under a sanitizer the run is shortened tenfold.
  constexpr int64_t kCycles = 100'000;
#else
  constexpr int64_t kCycles = 1'000'000;
#endif
  // Buffer equals chunk, so there is no delay and each cycle's output half must match its own
  // input. The counter's low 24 bits are written little-endian. A million cycles of 32 frames pass
  // 2^24 samples, so the wrap of the 24-bit value is covered.
  constexpr int kB = 32;
  Rig rig;
  rig.Script().inputs = 1;
  rig.Script().outputs = 1;
  rig.Script().preferred_size = kB;
  rig.Script().input_types[0] = TREL_ST_INT24_LSB;
  rig.Script().output_types[0] = TREL_ST_INT24_LSB;
  rig.Prepare(1, 1, 1, kB);
  rig.Start(kB);
  uint32_t counter = 0;
  int64_t mismatches = 0;
  for (int64_t cycle = 0; cycle < kCycles; ++cycle) {
    int h = static_cast<int>(cycle & 1);
    unsigned char* in = rig.In<unsigned char>(0, h);
    uint32_t first = counter;
    for (int n = 0; n < kB; ++n, ++counter) {
      in[3 * n] = static_cast<unsigned char>(counter);
      in[3 * n + 1] = static_cast<unsigned char>(counter >> 8);
      in[3 * n + 2] = static_cast<unsigned char>(counter >> 16);
    }
    rig.fake.cycle(h);
    if (std::memcmp(rig.Out<void>(0, h), in, 3 * kB) != 0) {
      // Only the first four mismatches are reported; the total is checked at the end.
      if (++mismatches < 5) ADD_FAILURE() << "cycle " << cycle << " counter " << first;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace trel::audiohost::testing
