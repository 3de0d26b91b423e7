// The JACK driver through its operation table against a real jackd: what it
// reports, the buffer halves it alternates, the signal it passes, and JACK's
// events turned into driver messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "direct_driver.h"

namespace trel::jack::testing {
namespace {

using std::chrono::seconds;

template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  // Polls `done` every 10 ms and returns true as soon as it holds, or false once `limit` has
  // passed with it still false. With the 5000 ms default that is about 500 polls.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Describe fills the name and class id. Create is given a zeroed class id that does not match, so
// it must fail.
TEST(JackDriver, DescribesItselfAndRefusesOtherClasses) {
  DirectDriver d;
  ASSERT_NE(d.get(), nullptr);
  char name[64], clsid[64];
  ASSERT_EQ(d.Describe()(name, sizeof name, clsid, sizeof clsid), 0);
  EXPECT_STREQ(name, "TREL JACK");
  EXPECT_STREQ(clsid, "{60826AB5-D2EE-4275-AB99-E47DE27032C9}");
  trel_clsid other{};
  // A non-null starting value, so the test can tell that a refused Create writes null to its out
  // pointer.
  trel_driver* none = reinterpret_cast<trel_driver*>(1);
  EXPECT_NE(d.Create()(&other, &none), 0);
  EXPECT_EQ(none, nullptr);
  char driver_name[32];
  d.Ops().getDriverName(d.get(), driver_name);
  EXPECT_STREQ(driver_name, "TREL JACK");
}

// JackServer is never started here, so init returns 0 and sets the error text. The later calls
// must refuse with NOT_PRESENT rather than touch a client that never opened.
TEST(JackDriver, InitFailsCleanlyWithoutServer) {
  JackServer nobody;  // names a server that is never started
  DirectDriver d;
  EXPECT_EQ(d.Ops().init(d.get(), nullptr), 0);
  char text[124];
  d.Ops().getErrorMessage(d.get(), text);
  EXPECT_STREQ(text, "No JACK server is running: start jackd or PipeWire's JACK server");
  int32_t in = -1, out = -1;
  EXPECT_EQ(d.Ops().getChannels(d.get(), &in, &out), TREL_ASE_NOT_PRESENT);
  EXPECT_EQ(d.Ops().start(d.get()), TREL_ASE_NOT_PRESENT);
  EXPECT_EQ(d.Ops().canSampleRate(d.get(), 48000), TREL_ASE_NOT_PRESENT);
}

// rate and period are what the server is started with. other_rate is a different rate that the
// driver must refuse with NO_CLOCK.
struct ServerCase {
  int rate;
  int period;
  double other_rate;
};

class ReportsTheServer : public ::testing::TestWithParam<ServerCase> {};

// The driver only follows the server. The server's rate is the only one accepted, and its period
// is the minimum, maximum and preferred buffer size.
TEST_P(ReportsTheServer, RatePeriodChannelsAndPorts) {
  const ServerCase c = GetParam();
  JackServer server;
  ASSERT_TRUE(server.Start(c.rate, c.period));
  DirectDriver d;
  ASSERT_EQ(d.Ops().init(d.get(), nullptr), 1);

  EXPECT_EQ(d.Ops().canSampleRate(d.get(), c.rate), TREL_ASE_OK);
  EXPECT_EQ(d.Ops().setSampleRate(d.get(), c.rate), TREL_ASE_OK);
  EXPECT_EQ(d.Ops().canSampleRate(d.get(), c.other_rate), TREL_ASE_NO_CLOCK);
  EXPECT_EQ(d.Ops().setSampleRate(d.get(), c.other_rate), TREL_ASE_NO_CLOCK);
  double rate = 0;
  EXPECT_EQ(d.Ops().getSampleRate(d.get(), &rate), TREL_ASE_OK);
  EXPECT_EQ(rate, c.rate);

  // gran starts at -1 so that reading 0 proves getBufferSize wrote it.
  int32_t mn = 0, mx = 0, pref = 0, gran = -1;
  ASSERT_EQ(d.Ops().getBufferSize(d.get(), &mn, &mx, &pref, &gran), TREL_ASE_OK);
  EXPECT_EQ(mn, c.period);
  EXPECT_EQ(mx, c.period);
  EXPECT_EQ(pref, c.period);
  EXPECT_EQ(gran, 0);

  int32_t in = 0, out = 0;
  ASSERT_EQ(d.Ops().getChannels(d.get(), &in, &out), TREL_ASE_OK);
  EXPECT_EQ(in, 8);
  EXPECT_EQ(out, 8);
  // Runs inputs (is_input 1) and outputs (0), eight channels each. Names are 1-based, so input
  // channel 0 is capture_1 and output channel 7 is playback_8.
  for (int is_input = 0; is_input < 2; ++is_input) {
    for (int32_t ch = 0; ch < 8; ++ch) {
      trel_channel_info info{};
      info.channel = ch;
      info.is_input = is_input;
      ASSERT_EQ(d.Ops().getChannelInfo(d.get(), &info), TREL_ASE_OK);
      EXPECT_EQ(info.type, TREL_ST_FLOAT32_LSB);
      EXPECT_EQ(std::string(info.name),
                std::string(is_input ? "capture_" : "playback_") + std::to_string(ch + 1));
    }
    // Channel 8 is one past the last of the eight channels.
    trel_channel_info beyond{};
    beyond.channel = 8;
    beyond.is_input = is_input;
    EXPECT_EQ(d.Ops().getChannelInfo(d.get(), &beyond), TREL_ASE_INVALID_PARAMETER);
  }

  // The ports are on the server under the product's client name.
  TestClient probe("probe", TestClient::Role::kRecorder);
  ASSERT_TRUE(probe.Ok());
  // The pattern matches every port of the driver's client. The 16 expected are 8 capture plus 8
  // playback. The returned array is null-terminated and released with jack_free.
  const char** ports = jack_get_ports(probe.Client(), "^haldrin-trel:", nullptr, 0);
  ASSERT_NE(ports, nullptr);
  int count = 0;
  while (ports[count] != nullptr) ++count;
  jack_free(ports);
  EXPECT_EQ(count, 16);
}

// Three server setups, each with an other_rate different from its own rate.
INSTANTIATE_TEST_SUITE_P(Servers, ReportsTheServer,
                         ::testing::Values(ServerCase{48000, 256, 44100},
                                           ServerCase{44100, 128, 48000},
                                           ServerCase{96000, 64, 48000}));

// The server must run before the clients open.
struct ServerFirst {
  JackServer server;
  // `server` is declared before `started`, and the constructor body starts it. So tests that
  // declare ServerFirst first have the server running before the driver and clients are created.
  explicit ServerFirst(int rate = 48000, int period = 256) { started = server.Start(rate, period); }
  bool started = false;
};

// The player feeds capture_3 and the recorder reads playback_3. An empty string from
// RecordCleanWindow with latency 0 means the recorded window matched within the same cycle.
TEST(JackDriver, PassesTheSignalUnchangedInTheSameCycle) {
  ServerFirst s;
  ASSERT_TRUE(s.started);
  DirectDriver d;
  TestClient player("player", TestClient::Role::kPlayer);
  TestClient recorder("recorder", TestClient::Role::kRecorder, 12000);
  ASSERT_TRUE(player.Ok() && recorder.Ok());
  ASSERT_EQ(d.Ops().init(d.get(), nullptr), 1);
  ASSERT_EQ(d.CreateAllBuffers(), TREL_ASE_OK);
  ASSERT_EQ(d.Ops().start(d.get()), TREL_ASE_OK);
  ASSERT_TRUE(player.Connect(player.PortName(), "haldrin-trel:capture_3"));
  ASSERT_TRUE(recorder.Connect("haldrin-trel:playback_3", recorder.PortName()));
  // Lets the new connections take effect before recording starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(RecordCleanWindow(recorder, 0), "");

  EXPECT_EQ(d.Ops().stop(d.get()), TREL_ASE_OK);
  // The recorder takes 12000 frames at 256 per period, so at least 12000 / 256 = 46 switches in
  // integer division.
  EXPECT_GE(g_host.switches.load(), 12000 / 256);  // at least the recorded window
  EXPECT_EQ(g_host.half_errors.load(), 0);
  EXPECT_EQ(g_host.position_errors.load(), 0);
  // One time-info call per switch, so the two counters must be equal.
  EXPECT_EQ(g_host.time_info_calls.load(), g_host.switches.load());  // the host supports time info
  EXPECT_EQ(g_host.output_ready_result.load(), TREL_ASE_OK);
  // Stopped: no more switches.
  const int switches = g_host.switches.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_host.switches.load(), switches);
}

// Start connects the driver's ports to the physical ones. Only as many are connected as the
// backend has, so capture_3 stays unconnected.
TEST(JackDriver, ConnectsToThePhysicalPortsOnStart) {
  ServerFirst s;
  ASSERT_TRUE(s.started);
  DirectDriver d;
  ASSERT_EQ(d.Ops().init(d.get(), nullptr), 1);
  ASSERT_EQ(d.CreateAllBuffers(), TREL_ASE_OK);
  ASSERT_EQ(d.Ops().start(d.get()), TREL_ASE_OK);
  TestClient probe("probe", TestClient::Role::kRecorder);
  ASSERT_TRUE(probe.Ok());
  const auto connected = [&](const char* ours, const char* system) {
    jack_port_t* port = jack_port_by_name(probe.Client(), ours);
    return port != nullptr && jack_port_connected_to(port, system) != 0;
  };
  // The dummy backend has two capture and two playback ports.
  EXPECT_TRUE(connected("haldrin-trel:capture_1", "system:capture_1"));
  EXPECT_TRUE(connected("haldrin-trel:capture_2", "system:capture_2"));
  EXPECT_TRUE(connected("haldrin-trel:playback_1", "system:playback_1"));
  EXPECT_TRUE(connected("haldrin-trel:playback_2", "system:playback_2"));
  jack_port_t* third = jack_port_by_name(probe.Client(), "haldrin-trel:capture_3");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(jack_port_connected(third), 0);

  // The latencies are the physical ports' as the server reports them.
  const auto latency = [&](const char* port_name, jack_latency_callback_mode_t mode) {
    jack_latency_range_t range{0, 0};
    jack_port_get_latency_range(jack_port_by_name(probe.Client(), port_name), mode, &range);
    return static_cast<int32_t>(range.max);
  };
  int32_t in_latency = 0, out_latency = 0;
  ASSERT_EQ(d.Ops().getLatencies(d.get(), &in_latency, &out_latency), TREL_ASE_OK);
  EXPECT_EQ(in_latency, latency("system:capture_1", JackCaptureLatency));
  EXPECT_EQ(out_latency, latency("system:playback_1", JackPlaybackLatency));
  // Each latency must be at least one period of 256 frames.
  EXPECT_GE(in_latency, 256);
  EXPECT_GE(out_latency, 256);
}

// Another client changes the server period to 128 while the driver runs. The driver must request
// exactly one reset and stop calling the host for cycles of the new size.
TEST(JackDriver, PeriodChangeRequestsAReset) {
  ServerFirst s;
  ASSERT_TRUE(s.started);
  DirectDriver d;
  ASSERT_EQ(d.Ops().init(d.get(), nullptr), 1);
  ASSERT_EQ(d.CreateAllBuffers(), TREL_ASE_OK);
  ASSERT_EQ(d.Ops().start(d.get()), TREL_ASE_OK);
  ASSERT_TRUE(Eventually([] { return g_host.switches.load() > 4; }));
  EXPECT_EQ(g_host.reset_requests.load(), 0);  // activation reports the same period

  TestClient other("other", TestClient::Role::kRecorder);
  ASSERT_TRUE(other.Ok());
  ASSERT_EQ(jack_set_buffer_size(other.Client(), 128), 0);
  EXPECT_TRUE(Eventually([] { return g_host.reset_requests.load() == 1; }));
  // Cycles of the new size play silence and never reach the host.
  const int switches = g_host.switches.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_host.switches.load(), switches);
  EXPECT_EQ(d.Ops().stop(d.get()), TREL_ASE_OK);
}

// The late client is created before the driver. Its stall must raise the overload count above its
// earlier value, without any reset request.
TEST(JackDriver, LostCycleReportsAnOverload) {
  ServerFirst s;
  ASSERT_TRUE(s.started);
  DirectDriver d;
  TestClient late("late", TestClient::Role::kRecorder);
  ASSERT_TRUE(late.Ok());
  ASSERT_EQ(d.Ops().init(d.get(), nullptr), 1);
  ASSERT_EQ(d.CreateAllBuffers(), TREL_ASE_OK);
  ASSERT_EQ(d.Ops().start(d.get()), TREL_ASE_OK);
  ASSERT_TRUE(Eventually([] { return g_host.switches.load() > 4; }));
  // Taken before the stall so that only overloads caused by it count.
  const int overloads = g_host.overloads.load();
  late.Stall(std::chrono::milliseconds(100));
  EXPECT_TRUE(Eventually([&] { return g_host.overloads.load() > overloads; }));
  EXPECT_EQ(g_host.reset_requests.load(), 0);
  EXPECT_EQ(d.Ops().stop(d.get()), TREL_ASE_OK);
}

// Stopping the server mid-run yields one reset request. After that, stop and disposeBuffers still
// succeed, start reports HW_MALFUNCTION, and releasing the driver must return.
TEST(JackDriver, ServerShutdownRequestsAResetAndStartFailsAfterwards) {
  ServerFirst s;
  ASSERT_TRUE(s.started);
  DirectDriver d;
  ASSERT_EQ(d.Ops().init(d.get(), nullptr), 1);
  ASSERT_EQ(d.CreateAllBuffers(), TREL_ASE_OK);
  ASSERT_EQ(d.Ops().start(d.get()), TREL_ASE_OK);
  ASSERT_TRUE(Eventually([] { return g_host.switches.load() > 4; }));
  s.server.Stop();
  EXPECT_TRUE(Eventually([] { return g_host.reset_requests.load() == 1; }));
  EXPECT_EQ(d.Ops().stop(d.get()), TREL_ASE_OK);
  EXPECT_EQ(d.Ops().start(d.get()), TREL_ASE_HW_MALFUNCTION);
  EXPECT_EQ(d.Ops().disposeBuffers(d.get()), TREL_ASE_OK);
  d.Release();  // closing a client whose server is gone must not hang
}

// Stopping waits for a buffer switch in progress to end; the switch is
// never cut off halfway (the host may hold its locks inside it).
TEST(JackDriver, StopLetsASlowSwitchFinish) {
  ServerFirst s;
  ASSERT_TRUE(s.started);
  DirectDriver d;
  ASSERT_EQ(d.Ops().init(d.get(), nullptr), 1);
  ASSERT_EQ(d.CreateAllBuffers(), TREL_ASE_OK);
  ASSERT_EQ(d.Ops().start(d.get()), TREL_ASE_OK);
  ASSERT_TRUE(Eventually([] { return g_host.switches.load() > 4; }));
  // Makes each host switch take 200 ms, so one is sure to be running when stop is called.
  g_host.stall_ms = 200;
  // `started` counts switches entered and `switches` counts those finished. The test waits until
  // one is in progress.
  ASSERT_TRUE(Eventually([] { return g_host.started.load() > g_host.switches.load(); }));
  EXPECT_EQ(d.Ops().stop(d.get()), TREL_ASE_OK);
  // Equal counts mean the switch that was running finished before stop returned.
  EXPECT_EQ(g_host.started.load(), g_host.switches.load());
}

// Stop comes before the server goes away. The 300 ms wait gives any late shutdown notice time to
// arrive, and none may become a reset request.
TEST(JackDriver, NoMessagesAfterStop) {
  ServerFirst s;
  ASSERT_TRUE(s.started);
  DirectDriver d;
  ASSERT_EQ(d.Ops().init(d.get(), nullptr), 1);
  ASSERT_EQ(d.CreateAllBuffers(), TREL_ASE_OK);
  ASSERT_EQ(d.Ops().start(d.get()), TREL_ASE_OK);
  ASSERT_EQ(d.Ops().stop(d.get()), TREL_ASE_OK);
  s.server.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g_host.reset_requests.load(), 0);
}

TEST(JackDriver, BuffersMatchThePeriodAndStartNeedsThem) {
  ServerFirst s;
  ASSERT_TRUE(s.started);
  DirectDriver d;
  ASSERT_EQ(d.Ops().init(d.get(), nullptr), 1);
  // Start needs buffers; before createBuffers it returns NOT_PRESENT.
  EXPECT_EQ(d.Ops().start(d.get()), TREL_ASE_NOT_PRESENT);
  // Input channel 0, as getChannelInfo below shows when it reports input channel 0 active.
  trel_buffer_info one = {1, 0, {nullptr, nullptr}};
  // 512 is not the server period of 256, so the buffer size is refused with INVALID_MODE.
  EXPECT_EQ(d.Ops().createBuffers(d.get(), &one, 1, 512, &kHostCallbacks), TREL_ASE_INVALID_MODE);
  // Output channel 8 is past the eight channels, so it is refused with INVALID_PARAMETER.
  trel_buffer_info beyond = {0, 8, {nullptr, nullptr}};
  EXPECT_EQ(d.Ops().createBuffers(d.get(), &beyond, 1, 256, &kHostCallbacks),
            TREL_ASE_INVALID_PARAMETER);
  ASSERT_EQ(d.Ops().createBuffers(d.get(), &one, 1, 256, &kHostCallbacks), TREL_ASE_OK);
  ASSERT_NE(one.buffers[0], nullptr);
  ASSERT_NE(one.buffers[1], nullptr);
  // The two halves the driver alternates must be distinct buffers.
  EXPECT_NE(one.buffers[0], one.buffers[1]);
  trel_channel_info info{};
  info.channel = 0;
  info.is_input = 1;
  ASSERT_EQ(d.Ops().getChannelInfo(d.get(), &info), TREL_ASE_OK);
  EXPECT_EQ(info.is_active, 1);
  info.channel = 1;
  ASSERT_EQ(d.Ops().getChannelInfo(d.get(), &info), TREL_ASE_OK);
  EXPECT_EQ(info.is_active, 0);
  // Both listed selectors succeed, and an unknown selector returns NOT_PRESENT.
  EXPECT_EQ(d.Ops().future(d.get(), TREL_FUTURE_CAN_REPORT_OVERLOAD, nullptr), TREL_ASE_SUCCESS);
  EXPECT_EQ(d.Ops().future(d.get(), TREL_FUTURE_CAN_TIME_INFO, nullptr), TREL_ASE_SUCCESS);
  EXPECT_EQ(d.Ops().future(d.get(), 12345, nullptr), TREL_ASE_NOT_PRESENT);
  EXPECT_EQ(d.Ops().controlPanel(d.get()), TREL_ASE_OK);
  EXPECT_EQ(d.Ops().disposeBuffers(d.get()), TREL_ASE_OK);
}

}  // namespace
}  // namespace trel::jack::testing

#include "platform/registry/registry.h"

namespace trel::jack::testing {
namespace {

// Stored values under the driver key replace the defaults: the client name, the channel counts,
// the port names and auto-connect.
TEST(JackDriver, TakesPortsAndClientFromItsDriverKey) {
  JackServer server;  // also points the registry at a folder of this test
  ASSERT_TRUE(server.Start(48000, 256));
  auto key = registry::Key::Create(registry::Hive::kLocalMachine, "software\\asio\\TREL JACK",
                                   registry::kReadWrite);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SetString("ClientName", "studio-a"));
  ASSERT_TRUE(key->SetDword("Inputs", 2));
  ASSERT_TRUE(key->SetDword("Outputs", 3));
  ASSERT_TRUE(key->SetStrings("InputNames", {"Mic L", "Mic R"}));
  // The repeated name is kept only for the first output. The second output falls back to
  // playback_2, and the third, which has no configured name, is playback_3.
  ASSERT_TRUE(key->SetStrings("OutputNames", {"Main L", "Main L"}));
  ASSERT_TRUE(key->SetDword("AutoConnect", 0));

  DirectDriver d;
  ASSERT_EQ(d.Ops().init(d.get(), nullptr), 1);
  int32_t in = 0, out = 0;
  ASSERT_EQ(d.Ops().getChannels(d.get(), &in, &out), TREL_ASE_OK);
  EXPECT_EQ(in, 2);
  EXPECT_EQ(out, 3);
  // The getChannelInfo result is ignored here; only the name is compared.
  const auto name = [&](int is_input, int channel) {
    trel_channel_info info{};
    info.channel = channel;
    info.is_input = is_input;
    d.Ops().getChannelInfo(d.get(), &info);
    return std::string(info.name);
  };
  EXPECT_EQ(name(1, 0), "Mic L");
  EXPECT_EQ(name(1, 1), "Mic R");
  EXPECT_EQ(name(0, 0), "Main L");
  EXPECT_EQ(name(0, 1), "playback_2");
  EXPECT_EQ(name(0, 2), "playback_3");

  ASSERT_EQ(d.CreateAllBuffers(), TREL_ASE_OK);
  ASSERT_EQ(d.Ops().start(d.get()), TREL_ASE_OK);
  TestClient probe("probe", TestClient::Role::kRecorder);
  ASSERT_TRUE(probe.Ok());
  // The port is looked up under the configured client name "studio-a", not the default client
  // name.
  jack_port_t* mic = jack_port_by_name(probe.Client(), "studio-a:Mic L");
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(jack_port_connected(mic), 0);  // AutoConnect 0
  EXPECT_EQ(d.Ops().stop(d.get()), TREL_ASE_OK);
  // Removes the stored values so that later tests in the process get the driver's defaults again.
  ASSERT_TRUE(registry::DeleteKeyTree(registry::Hive::kLocalMachine, "software\\asio\\TREL JACK"));
}

}  // namespace
}  // namespace trel::jack::testing
