// Configuration and start against the fake driver: each failing step with
// its code and log line, the log lines of a good configuration, the pool
// size rule, queue sizing at start, and the sample-rate and message
// callbacks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "audiohost/callbacks.h"
#include "audiohost/invariant.h"
#include "audiohost/sample_types.h"
#include "host_fixture.h"
#include "log_capture.h"

namespace trel::audiohost::testing {
namespace {

// One row of the failure table: name becomes the test's suffix, script edits the fake driver's
// answers before Load, code is the error code Configure must return, and level and line are joined
// with one space to form the log entry that must appear.
struct FailureCase {
  const char* name;
  std::function<void(trel_fake_script&)> script;
  int32_t code;
  const char* line;
  const char* level;
};

class ConfigureFailures : public ::testing::TestWithParam<FailureCase> {};

// The script is applied before Load, so the fake driver gives its scripted answer during
// Configure; the test then requires that Configure fails, passes that code on, and logs the
// expected line.
TEST_P(ConfigureFailures, StopWithCodeAndLine) {
  const FailureCase& c = GetParam();
  Rig rig;
  c.script(rig.Script());
  ASSERT_TRUE(
      rig.driver.Load("TREL Fake", nullptr, rig.engine.process, rig.engine.from, rig.engine.to));
  LogCapture log;
  // The rate of 48000 is the one each expected log line names, as in "samplerate=48000".
  auto status = rig.driver.Configure(48000, 1, 1);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Code(), c.code);
  EXPECT_TRUE(log.Has(std::string(c.level) + " " + c.line)) << log.Text();
}

// Gives the first two channels different sample types (24-bit and 32-bit LSB), so the check that
// all channels of a direction share one format fails; the fake driver has two channels of each
// direction by default.
void Mixed(int32_t* types) {
  types[0] = TREL_ST_INT24_LSB;
  types[1] = TREL_ST_INT32_LSB;
}

// Codes the fake driver returns (-995, -997, -999, -996, -994) come back unchanged, while the
// host's own checks report -1. Those checks are the format match, channel counts in 0 to 4096 and
// a buffer size in 1 to 65536. The log shows both counts, so outputs of 5000 with the default two
// inputs read "2/5000".
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigureFailures,
    ::testing::Values(
        FailureCase{"rate", [](auto& s) { s.can_sample_rate_result = -995; }, -995,
                    "We need samplerate=48000 but this is not supported by this driver", "ERROR"},
        FailureCase{"setrate", [](auto& s) { s.set_sample_rate_result = -997; }, -997,
                    "Setting samplerate=48000 failed", "ERROR"},
        FailureCase{"channels", [](auto& s) { s.get_channels_result = -999; }, -999,
                    "ASIOGetChannels failed: -999", "ERROR"},
        FailureCase{"sizes", [](auto& s) { s.get_buffer_size_result = -996; }, -996,
                    "ASIOGetBufferSize failed: -996", "ERROR"},
        FailureCase{"buffers", [](auto& s) { s.create_buffers_result = -994; }, -994,
                    "ASIOCreateBuffers failed: -994", "ERROR"},
        FailureCase{"info", [](auto& s) { s.channel_info_result = -999; }, -999,
                    "ASIOGetChannelInfo failed: -999", "ERROR"},
        FailureCase{"mixed inputs", [](auto& s) { Mixed(s.input_types); }, -1,
                    "Input channels do not have all same format, aborting", "ERROR"},
        FailureCase{"mixed outputs", [](auto& s) { Mixed(s.output_types); }, -1,
                    "Output channels do not have all same format, aborting", "ERROR"},
        FailureCase{"negative inputs", [](auto& s) { s.inputs = -3; }, -1,
                    "Driver channel counts -3/2 are out of range (0 to 4096), aborting", "ERROR"},
        FailureCase{"too many outputs", [](auto& s) { s.outputs = 5000; }, -1,
                    "Driver channel counts 2/5000 are out of range (0 to 4096), aborting", "ERROR"},
        FailureCase{"no buffer", [](auto& s) { s.preferred_size = 0; }, -1,
                    "Driver buffer size 0 is out of range (1 to 65536), aborting", "ERROR"},
        FailureCase{"negative buffer", [](auto& s) { s.preferred_size = -256; }, -1,
                    "Driver buffer size -256 is out of range (1 to 65536), aborting", "ERROR"},
        FailureCase{"huge buffer", [](auto& s) { s.preferred_size = 1 << 20; }, -1,
                    "Driver buffer size 1048576 is out of range (1 to 65536), aborting", "ERROR"}),
    [](const auto& test) {
      // gtest test names may not contain spaces, so "mixed inputs" becomes "mixed_inputs".
      std::string n = test.param.name;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// Instance channel counts are checked against the same 0 to 4096 range as the driver's counts, and
// inputs and outputs are checked alike.
TEST(Configure, ImpossibleInstanceChannelCountsAreRefused) {
  Rig rig;
  ASSERT_TRUE(
      rig.driver.Load("TREL Fake", nullptr, rig.engine.process, rig.engine.from, rig.engine.to));
  LogCapture log;
  // The handle takes unsigned counts: 2^32 - 2 reaches the core as -2.
  auto status = rig.driver.Configure(48000, 0xFFFFFFFEu, 1);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Code(), -1);
  EXPECT_TRUE(log.Has("ERROR Instance channel counts -2/1 are out of range (0 to 4096), aborting"))
      << log.Text();
  // Only failure is required here; the log line for outputs of 5000 is not checked.
  EXPECT_FALSE(rig.driver.Configure(48000, 1, 5000));
}

// The format check runs after the driver's buffers were created, so a failed Configure leaves
// buffers_created set. Close must still dispose them, stop the driver and release it, each exactly
// once.
TEST(Configure, MixedInputsFailAfterTheBuffersExist) {
  Rig rig;
  Mixed(rig.Script().input_types);
  ASSERT_TRUE(
      rig.driver.Load("TREL Fake", nullptr, rig.engine.process, rig.engine.from, rig.engine.to));
  ASSERT_FALSE(rig.driver.Configure(48000, 1, 1));
  EXPECT_TRUE(rig.driver.Core()->buffers_created);
  rig.driver.Close();
  EXPECT_EQ(rig.fake.counters()->disposes, 1);
  EXPECT_EQ(rig.fake.counters()->stops, 1);
  EXPECT_EQ(rig.fake.counters()->released, 1);
}

// A future answer of -1000 for time info gives a plain INFO line, and the same code for output
// ready gives "not supported"; other codes warn, as the next test shows. The sizes are the fake's
// defaults, and the milliseconds come from 256 / 48000 * 1000 = 5.33333.
TEST(Configure, GoodConfigurationLogsEachStep) {
  Rig rig;
  rig.Script().future_time_info_result = -1000;
  rig.Script().output_ready_result = -1000;
  ASSERT_TRUE(
      rig.driver.Load("TREL Fake", nullptr, rig.engine.process, rig.engine.from, rig.engine.to));
  LogCapture log;
  ASSERT_TRUE(rig.driver.Configure(48000, 1, 1));
  for (const char* line :
       {"VERB5 Driver will report overloads", "INFO  Driver can not report time info",
        "VERB4 sampleRate:48000 (OK, supported)", "VERB4 ASIO inputs :2", "VERB4 ASIO outputs:2",
        "VERB4 ASIOOutputReady is not supported", "VERB4 ASIO minSize:64",
        "VERB4 ASIO maxSize:1024", "VERB4 ASIO preferredSize:256", "VERB4 ASIO granularity:32",
        "VERB4 Using ASIO size of 256 samples (5.33333 ms)"}) {
    EXPECT_TRUE(log.Has(line)) << line << "\n" << log.Text();
  }
  // Confirms that setSampleRate reached the driver with the requested rate.
  EXPECT_EQ(rig.fake.counters()->last_rate, 48000.0);
}

// Answers other than the ones above are logged as warnings carrying the raw code: -5 for overloads
// and 7 for time info.
TEST(Configure, OddFutureAnswersWarn) {
  Rig rig;
  rig.Script().future_overload_result = -5;
  rig.Script().future_time_info_result = 7;
  ASSERT_TRUE(
      rig.driver.Load("TREL Fake", nullptr, rig.engine.process, rig.engine.from, rig.engine.to));
  LogCapture log;
  ASSERT_TRUE(rig.driver.Configure(48000, 1, 1));
  EXPECT_TRUE(log.Has("WARN  Driver can not report overloads err:-5")) << log.Text();
  EXPECT_TRUE(log.Has("WARN  Driver can not report time info err:7")) << log.Text();
}

// Both halves of both outputs are compared as raw 32-bit words, so any nonzero bit pattern counts,
// including -0.0f. Output therefore starts as silence before any cycle has run.
TEST(Configure, OutputBuffersStartSilent) {
  Rig rig;
  rig.Prepare(1, 1, 1, 256);
  for (int d = 0; d < 2; ++d)
    for (int h = 0; h < 2; ++h)
      for (int n = 0; n < 256; ++n) ASSERT_EQ(rig.Out<uint32_t>(d, h)[n], 0u);
}

// Every row matches the smaller of the hardware count and the largest of instances, inputs and
// outputs. For example, 16 threads, 8 instances and 2 and 2 channels give 8, while 2 threads with
// 8 of each give 2. With nothing to do the count is 0.
TEST(Configure, PoolSizeRule) {
  struct Case {
    int hardware, instances, inputs, outputs, threads;
  } cases[] = {{16, 0, 64, 64, 16}, {16, 0, 2, 2, 2}, {16, 8, 2, 2, 8},
               {2, 8, 8, 8, 2},     {4, 0, 0, 3, 3},  {16, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(WorkerThreadCount(c.hardware, c.instances, c.inputs, c.outputs), c.threads)
        << c.hardware << " " << c.instances << " " << c.inputs << " " << c.outputs;
  }
  // With one channel each way and one instance the rule gives 1, checked both in the log and on
  // the pool that was built.
  Rig rig;
  rig.Script().inputs = 1;
  rig.Script().outputs = 1;
  ASSERT_TRUE(
      rig.driver.Load("TREL Fake", nullptr, rig.engine.process, rig.engine.from, rig.engine.to));
  LogCapture log;
  ASSERT_TRUE(rig.driver.Configure(48000, 1, 1));
  EXPECT_TRUE(log.Has("INFO  Working pool with 1 threads")) << log.Text();
  EXPECT_EQ(rig.driver.Core()->pool->Threads(), 1);
}

// Each driver sample type maps to a format code, a byte count and a width. Types 4 and 20 give
// format 0 and width 8; types 32, -1 and 12 give format 0 and width 1, so format 0 is what Start
// later refuses.
TEST(Configure, SampleTypeTable) {
  struct Case {
    int32_t type, format, bytes, width;
  } cases[] = {{0, 2, 2, 2},  {1, 4, 3, 3},  {2, 6, 4, 4},  {3, 8, 4, 4},  {4, 0, 0, 8},
               {8, 6, 4, 4},  {11, 6, 4, 4}, {16, 1, 2, 2}, {17, 3, 3, 3}, {18, 5, 4, 4},
               {19, 7, 4, 4}, {20, 0, 0, 8}, {24, 5, 4, 4}, {27, 5, 4, 4}, {32, 0, 0, 1},
               {-1, 0, 0, 1}, {12, 0, 0, 1}};
  for (const Case& c : cases) {
    SampleFormat f = FormatOfSampleType(c.type);
    EXPECT_EQ(f.format, c.format) << c.type;
    EXPECT_EQ(f.bytes, c.bytes) << c.type;
    EXPECT_EQ(SampleTypeWidth(c.type), c.width) << c.type;
  }
}

// With zero inputs or zero outputs Configure still succeeds, but Start fails with -1 and the log
// reports format -1. The driver's start is never called.
TEST(Start, WithoutInputsOrOutputsTheFormatIsUnsupported) {
  for (bool inputs : {false, true}) {
    Rig rig;
    (inputs ? rig.Script().inputs : rig.Script().outputs) = 0;
    rig.Prepare(1, 1, 1, 256);  // configuring succeeds
    LogCapture log;
    auto status = rig.driver.Start(256);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Code(), -1);
    EXPECT_TRUE(log.Has("ERROR Unsupported audio format -1, aborting")) << log.Text();
    EXPECT_EQ(rig.fake.counters()->starts, 0);
  }
}

// Type 20 maps to format 0 in the table above, so Start refuses and logs the raw type.
TEST(Start, SixtyFourBitFloatsAreUnsupported) {
  Rig rig;
  rig.Script().input_types[0] = rig.Script().input_types[1] = TREL_ST_FLOAT64_LSB;
  rig.Prepare(1, 1, 1, 256);
  LogCapture log;
  EXPECT_FALSE(rig.driver.Start(256));
  EXPECT_TRUE(log.Has("ERROR Unsupported audio format 20, aborting")) << log.Text();
}

// The driver's start code is returned unchanged and is also kept as the core's error afterwards.
TEST(Start, DriverRefusalIsReturned) {
  Rig rig;
  rig.Script().start_result = -999;
  rig.Prepare(1, 1, 1, 256);
  LogCapture log;
  auto status = rig.driver.Start(256);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Code(), -999);
  EXPECT_TRUE(log.Has("ERROR ASIOStart failed: -999")) << log.Text();
  EXPECT_EQ(GetError(rig.driver.Core()), -999);
}

// The fake buffer is 256 frames. Chunks that divide it (128, 256) start with empty output queues.
// Chunks that don't (96) or that exceed it (512) are preloaded with one chunk of zeros, and
// capacity is the buffer plus those zeros. Silence is a multiple of 64 samples and at least one
// chunk, and every block is 64-byte aligned.
TEST(Start, QueuesAreSizedForTheChunk) {
  struct Case {
    int chunk;
    size_t zeros;
  } cases[] = {{128, 0}, {256, 0}, {96, 96}, {512, 512}};
  for (const Case& c : cases) {
    Rig rig;
    rig.Prepare(2, 2, 1, c.chunk);
    LogCapture log;
    rig.Start(c.chunk);
    EXPECT_TRUE(log.Has("VERB5 Starting ASIO now"));
    EXPECT_TRUE(log.Has("VERB5 ASIO started"));
    CDriver* d = rig.driver.Core();
    ASSERT_EQ(d->output_queues.size(), 2u);
    for (auto& q : d->output_queues) {
      EXPECT_EQ(q.Size(), c.zeros) << c.chunk;
      EXPECT_EQ(q.Capacity(), 256 + c.zeros);
    }
    for (auto& q : d->input_queues) EXPECT_EQ(q.Size(), 0u);
    EXPECT_EQ(d->silence.Size() % 64, 0u);
    EXPECT_GE(d->silence.Size(), static_cast<size_t>(c.chunk));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d->silence.Data()) % 64, 0u);
    // The converters write and read the queues directly.
    for (auto& q : d->input_queues) EXPECT_EQ(reinterpret_cast<uintptr_t>(q.Data()) % 64, 0u);
    for (auto& q : d->output_queues) EXPECT_EQ(reinterpret_cast<uintptr_t>(q.Data()) % 64, 0u);
  }
}

// A chunk outside 1 to 65536 is refused with -1 before the driver's start is called.
TEST(Start, AnImpossibleChunkIsRefused) {
  Rig rig;
  rig.Prepare(1, 1, 1, 256);
  LogCapture log;
  auto status = rig.driver.Start(1u << 20);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Code(), -1);
  EXPECT_TRUE(log.Has("ERROR Chunk of 1048576 frames is out of range (1 to 65536), aborting"))
      << log.Text();
  EXPECT_EQ(rig.fake.counters()->starts, 0);
}

TEST(Start, ThePoolTakesEveryTaskOfACycle) {
  // 40 inputs, 40 instances of one channel, 40 outputs: 40 input, 40
  // processing and 40 output tasks and the zero fill can all be queued in
  // one cycle, more than the pool's first ring of 64.
  Rig rig;
  rig.Script().inputs = 40;
  rig.Script().outputs = 40;
  rig.Prepare(1, 1, 40, 256);
  rig.driver.Core()->share_above_ns = 0;  // through the ring, however cheap the processing
  rig.Start(256);
  // 40 input, 40 processing and 40 output tasks plus the zero fill: 121 slots at least.
  EXPECT_GE(rig.driver.Core()->pool->Capacity(), 40u * 3 + 1);
  // The count of broken invariants is global, so it is read before the cycles and compared after
  // them rather than expected to be zero.
  const uint64_t broken = BrokenInvariants();
  for (int h = 0; h < 4; ++h) ASSERT_EQ(rig.fake.cycle(h % 2), 0);
  // Every cycle reached the last instance, so no task of the 121 was dropped.
  EXPECT_EQ(rig.engine.calls(rig.instances[39]), 4);
  EXPECT_EQ(BrokenInvariants(), broken);
}

// Start(0) is taken as a chunk of one frame rather than refused.
TEST(Start, ChunkZeroMeansOne) {
  Rig rig;
  rig.Prepare(1, 1, 1, 1);
  rig.Start(0);
  EXPECT_EQ(rig.driver.Core()->chunk_frames, 1u);
}

// Names are numbered from 1 in the fake driver. Asking for index 3 with three inputs is past the
// end and gives null, and GetSize reports the driver's preferred size of 256.
TEST(Configure, ChannelNames) {
  Rig rig;
  rig.Script().inputs = 3;
  rig.Prepare(1, 1, 1, 256);
  EXPECT_EQ(rig.driver.GetInputsName(),
            (std::vector<std::string>{"Fake In 1", "Fake In 2", "Fake In 3"}));
  EXPECT_EQ(rig.driver.GetOutputsName(), (std::vector<std::string>{"Fake Out 1", "Fake Out 2"}));
  EXPECT_EQ(GetInputName(rig.driver.Core(), 3), nullptr);
  EXPECT_EQ(rig.driver.ChannelIn(), 3);
  EXPECT_EQ(rig.driver.ChannelOut(), 2);
  EXPECT_EQ(rig.driver.GetSize(), 256);
}

// The rate callback is invoked from another thread, as a driver would call it. Reporting the
// current rate logs nothing and leaves the reset handle open; any other rate logs an error,
// requests a reset and closes the handle.
TEST(Callbacks, RateChangeRequestsAResetOnlyForAnotherRate) {
  Rig rig;
  rig.Prepare(1, 1, 1, 256);
  rig.Start(256);
  auto reset = rig.driver.Reset();
  {
    LogCapture log;
    std::thread([&] { rig.fake.rate_changed(48000); }).join();
    EXPECT_EQ(log.Text(), "");
  }
  EXPECT_FALSE(reset->IsClosed());
  LogCapture log;
  std::thread([&] { rig.fake.rate_changed(44100); }).join();
  EXPECT_TRUE(log.Has("ERROR  *** sampleRateChanged to 44100 (not supported)")) << log.Text();
  EXPECT_TRUE(log.Has("WARN  ASIO Reset requested"));
  EXPECT_TRUE(reset->IsClosed());
}

// With selector 1 the value is the selector being asked about: answers are 1 for 2, 3, 5, 6, 7, 8
// and 15 and 0 for 1, 4 and 9. Selectors 5, 6 and 15 log, and an unknown selector answers 0. The
// reset selector comes last because it closes the Reset handle that is checked after the loop.
TEST(Callbacks, MessageTable) {
  Rig rig;
  rig.Prepare(1, 1, 1, 256);
  struct Case {
    int32_t selector, value, answer;
    const char* line;
  } cases[] = {
      {1, 2, 1, nullptr},
      {1, 3, 1, nullptr},
      {1, 4, 0, nullptr},
      {1, 5, 1, nullptr},
      {1, 6, 1, nullptr},
      {1, 7, 1, nullptr},
      {1, 8, 1, nullptr},
      {1, 9, 0, nullptr},
      {1, 15, 1, nullptr},
      {1, 1, 0, nullptr},
      {2, 0, 2, nullptr},
      {4, 512, 0, nullptr},
      {5, 0, 1, "WARN  ASIO Resync detected"},
      {6, 0, 1, "WARN  ASIO Latency changed detected"},
      {7, 0, 1, nullptr},
      {8, 0, 0, nullptr},
      {15, 0, 1, "ERROR ASIO overload detected"},
      {99, 0, 0, nullptr},
      {3, 0, 1, "WARN  ASIO Reset requested"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // -2 is never a table answer, so a call that left answer untouched would fail.
    int32_t answer = -2;
    std::thread([&] { answer = rig.fake.message(c.selector, c.value); }).join();
    EXPECT_EQ(answer, c.answer) << c.selector << " " << c.value;
    if (c.line) {
      EXPECT_TRUE(log.Has(c.line)) << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "") << c.selector;
    }
  }
  EXPECT_TRUE(rig.driver.Reset()->IsClosed());
}

// With a target, selector 2 answers 2 (see MessageTable); after ClearCallbackTarget it answers 0,
// so callbacks no longer reach the core.
TEST(Callbacks, NothingHappensAfterFree) {
  Rig rig;
  rig.Prepare(1, 1, 1, 256);
  rig.Start(256);
  ClearCallbackTarget();
  EXPECT_EQ(rig.fake.message(2, 0), 0);
}

}  // namespace
}  // namespace trel::audiohost::testing
