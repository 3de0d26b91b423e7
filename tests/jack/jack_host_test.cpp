// The JACK driver under the audio host core, as the program runs it: loaded
// through the driver list and the driver handle, configured at 48000 Hz, one
// engine instance routed from capture_3 to playback_3 (the pass-through
// fixture engine, or the real engine library in bypass), and a real player
// and recorder on the server around it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audiohost/driver.h"
#include "jack_test_support.h"
#include "log/log.h"
#include "process/commands/client.h"
#include "process/procloader/instance.h"
#include "process/procloader/parameters.h"
#include "process/procloader/process.h"
#include "test_support.h"

namespace trel::jack::testing {
namespace {

using std::chrono::seconds;

// The pass-through fixture engine: output channel k is input channel k.
struct Engine {
  trel_pl_ProcessAudio_Planar_fn process = nullptr;
  trel_pl_AudioConvertFrom_fn from = nullptr;
  trel_pl_AudioConvertTo_fn to = nullptr;
  trel_instance* (*new_instance)(int32_t, int32_t, int32_t) = nullptr;
  void (*free_instance)(trel_instance*) = nullptr;

  Engine() {
    std::string path = EnvOr("TREL_TEST_BIN_DIR", ".") + "/fixture-engine.so";
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << ::dlerror();
    if (lib == nullptr) return;
    process = reinterpret_cast<trel_pl_ProcessAudio_Planar_fn>(
        ::dlsym(lib, "haldrin_ProcessAudio_Planar"));
    from = reinterpret_cast<trel_pl_AudioConvertFrom_fn>(::dlsym(lib, "haldrin_AudioConvertFrom"));
    to = reinterpret_cast<trel_pl_AudioConvertTo_fn>(::dlsym(lib, "haldrin_AudioConvertTo"));
    new_instance = reinterpret_cast<decltype(new_instance)>(::dlsym(lib, "fixture_new_instance"));
    free_instance =
        reinterpret_cast<decltype(free_instance)>(::dlsym(lib, "fixture_free_instance"));
  }
};

// The host side: the driver handle with one engine instance of one input
// and one output, fed by driver input 2 and playing to driver output 2.
struct Host {
  Engine engine;
  audiohost::Driver driver;
  std::vector<trel_instance*> instances;

  Host() { UseJackDriver(); }
  ~Host() { Close(); }

  Status Load() {
    return driver.Load("TREL JACK", nullptr, engine.process, engine.from, engine.to);
  }
  Status Run(int chunk) {
    if (auto s = driver.Configure(48000, 1, 1); !s) return s;
    instances.push_back(engine.new_instance(1, 1, chunk));
    driver.AddInstance(instances.back());
    if (auto s = driver.ChangeInput(0, 0, 2); !s) return s;
    if (auto s = driver.ChangeOutput(2, 0, 0); !s) return s;
    return driver.Start(static_cast<uint32_t>(chunk));
  }
  void Close() {
    driver.Close();
    for (auto* i : instances) engine.free_instance(i);
    instances.clear();
  }
};

// Plays the signal into capture_3 and records a quarter second of playback_3.
std::string PlayAndRecord(int64_t latency) {
  TestClient player("player", TestClient::Role::kPlayer);
  TestClient recorder("recorder", TestClient::Role::kRecorder, 12000);
  if (!player.Ok() || !recorder.Ok()) return "test clients did not open";
  if (!player.Connect(player.PortName(), "haldrin-trel:capture_3"))
    return "cannot connect the player";
  if (!recorder.Connect("haldrin-trel:playback_3", recorder.PortName()))
    return "cannot connect the recorder";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return RecordCleanWindow(recorder, latency);
}

struct ChunkCase {
  int chunk;
  int64_t latency;  // frames from our input port to our output port
};

class ThroughTheCore : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ThroughTheCore, SignalPassesBitExactWithTheExpectedLatency) {
  const ChunkCase c = GetParam();
  JackServer server;
  ASSERT_TRUE(server.Start(48000, 256));
  Host host;
  ASSERT_TRUE(host.Load());
  ASSERT_TRUE(host.Run(c.chunk));
  EXPECT_EQ(host.driver.GetSize(), 256);
  EXPECT_EQ(host.driver.ChannelIn(), 8);
  EXPECT_EQ(host.driver.ChannelOut(), 8);
  EXPECT_EQ(host.driver.GetInputsName().at(2), "capture_3");
  EXPECT_EQ(host.driver.GetOutputsName().at(2), "playback_3");
  EXPECT_EQ(PlayAndRecord(c.latency), "");
}

// A chunk that divides the period is processed in the cycle it arrives in;
// any other chunk size delays the signal by one chunk.
INSTANTIATE_TEST_SUITE_P(Chunks, ThroughTheCore,
                         ::testing::Values(ChunkCase{256, 0}, ChunkCase{64, 0}, ChunkCase{96, 96},
                                           ChunkCase{512, 512}));

// The real engine library (veldor.haldrin.so) through the host's object
// model: one stereo instance (two channels, one input, one output) whose raw
// entries and handle the core drives exactly as the program does.
struct RealEngineHost {
  ::trel::testing::TempDir storage;
  std::shared_ptr<procloader::Process> process;
  std::unique_ptr<procloader::Parameters> params;
  std::shared_ptr<procloader::Instance> instance;
  std::shared_ptr<commands::Client> commands;
  audiohost::Driver driver;

  RealEngineHost() { UseJackDriver(); }
  ~RealEngineHost() { Close(); }

  Status Create(uint32_t chunk) {
    auto loaded =
        procloader::load("Haldrin", EnvOr("TREL_BIN_DIR", ".") + "/veldor.haldrin.so", "haldrin_");
    if (!loaded) return Fail(loaded.error());
    process = *loaded;
    auto p = process->NewParameters();
    if (!p) return Fail(p.error());
    params = std::move(*p);
    params->Set("STATE_FILENAME", "jack channel_1");
    auto i = process->CreateInstance2(*params, storage.Path(), 0, chunk);
    if (!i) return Fail(i.error());
    instance = *i;
    auto c = commands::NewClient(*instance);
    if (!c) return Fail(c.error());
    commands = *c;
    return Ok();
  }
  // Operate off: the engine crossfades to its delayed input, then copies it.
  Status Bypass() {
    auto flag =
        commands->Set(commands::Json::parse(R"({"settings":{"general":{"operate":false}}})"));
    if (!flag) return Fail(flag.error());
    return Ok();
  }
  Status Run(uint32_t chunk) {
    if (auto s =
            driver.Load("TREL JACK", nullptr, process->GetProcessAudio_Planar_Native(),
                        process->GetAudioConvertFrom_Native(), process->GetAudioConvertTo_Native());
        !s)
      return s;
    const uint32_t channels = process->GetChannelCount();
    if (auto s = driver.Configure(48000, channels * process->GetAudioInputCount(),
                                  channels * process->GetAudioOutputCount());
        !s)
      return s;
    driver.AddInstance(instance->Native());
    if (auto s = driver.ChangeInput(0, 0, 2); !s) return s;
    if (auto s = driver.ChangeOutput(2, 0, 0); !s) return s;
    return driver.Start(chunk);
  }
  // The driver stops calling the instance before the instance ends, and the
  // instance ends before the library objects it came from.
  void Close() {
    driver.Close();
    if (commands) commands->Close();
    commands.reset();
    if (instance) instance->Close();
    instance.reset();
    if (params) params->Close();
    params.reset();
    if (process) process->Close();
  }
};

TEST(JackUnderTheCore, RealEngineInBypassPassesBitExactWithItsDelay) {
  JackServer server;
  ASSERT_TRUE(server.Start(48000, 256));
  RealEngineHost host;
  Status created = host.Create(256);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(host.process->GetChannelCount(), 2u);
  EXPECT_EQ(host.process->GetAudioInputCount(), 1u);
  EXPECT_EQ(host.process->GetAudioOutputCount(), 1u);
  const int64_t delay = host.instance->GetEstimatedDelay();
  EXPECT_GT(delay, 0);
  Status bypass = host.Bypass();
  ASSERT_TRUE(bypass) << bypass.error().Text();
  Status run = host.Run(256);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(host.driver.GetSize(), 256);
  EXPECT_EQ(host.driver.GetInstanceChannelIn(), 2);
  EXPECT_EQ(host.driver.GetInstanceChannelOut(), 2);
  // Well past the 10 ms bypass crossfade before anything is recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Chunk 256 at period 256 adds no latency of the core's own.
  EXPECT_EQ(PlayAndRecord(delay), "");
  EXPECT_EQ(host.instance->GetEstimatedDelay(), delay);
}

class LogCapture {
 public:
  LogCapture() {
    static const bool initialised = [] {
      log::Init(log::kVerb5);
      return true;
    }();
    (void)initialised;
    ::testing::internal::CaptureStderr();
  }
  std::string Text() { return ::testing::internal::GetCapturedStderr(); }
};

TEST(JackUnderTheCore, ServerAtAnotherRateGivesTheSampleRateError) {
  JackServer server;
  ASSERT_TRUE(server.Start(44100, 256));
  Host host;
  ASSERT_TRUE(host.Load());
  LogCapture log;
  Status s = host.driver.Configure(48000, 1, 1);
  std::string text = log.Text();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), TREL_ASE_NO_CLOCK);
  EXPECT_EQ(s.error().Text(), "ASIO error -995 (0x-3e3)");
  EXPECT_NE(text.find("We need samplerate=48000 but this is not supported by this driver"),
            std::string::npos)
      << text;
}

TEST(JackUnderTheCore, NoServerFailsTheLoadCleanly) {
  JackServer nobody;
  Host host;
  Status s = host.Load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), -1000);
  EXPECT_FALSE(host.driver.IsOpen());
}

TEST(JackUnderTheCore, ServerStopRequestsAResetAndTheDriverLoadsAgain) {
  JackServer server;
  ASSERT_TRUE(server.Start(48000, 256));
  Host host;
  ASSERT_TRUE(host.Load());
  auto reset = host.driver.Reset();
  ASSERT_NE(reset, nullptr);
  ASSERT_TRUE(host.Run(256));
  EXPECT_FALSE(reset->IsClosed());

  server.Stop();
  EXPECT_TRUE(reset->WaitFor(seconds(10)));

  // What the device loop does on a reset: close, then load again once the
  // server is back.
  host.Close();
  ASSERT_FALSE(host.Load());
  ASSERT_TRUE(server.Start(48000, 256));
  ASSERT_TRUE(host.Load());
  ASSERT_TRUE(host.Run(256));
  EXPECT_FALSE(host.driver.Reset()->IsClosed());
  EXPECT_EQ(PlayAndRecord(0), "");
}

TEST(JackUnderTheCore, PeriodChangeRequestsAReset) {
  JackServer server;
  ASSERT_TRUE(server.Start(48000, 256));
  Host host;
  ASSERT_TRUE(host.Load());
  ASSERT_TRUE(host.Run(256));
  auto reset = host.driver.Reset();
  TestClient other("other", TestClient::Role::kRecorder);
  ASSERT_TRUE(other.Ok());
  ASSERT_EQ(jack_set_buffer_size(other.Client(), 128), 0);
  EXPECT_TRUE(reset->WaitFor(seconds(10)));
  host.Close();
  ASSERT_TRUE(host.Load());
  ASSERT_TRUE(host.Run(128));
  EXPECT_EQ(host.driver.GetSize(), 128);
}

}  // namespace
}  // namespace trel::jack::testing
