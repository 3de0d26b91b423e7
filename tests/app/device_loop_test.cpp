// The device loop with the device manager, the real engine and the bundled
// drivers: retries with one log line per distinct failure, reloads with
// fresh records, the start at login across resets, and the stop.
#include <filesystem>

#include "devices/device_rig.h"

namespace trel::app {
namespace {

using devices::testing::DeviceRig;
using devices::testing::FakeScript;
using devices::testing::kFake;
using devices::testing::kVirtual;
using devices::testing::LogCapture;
namespace fs = std::filesystem;
using std::chrono::seconds;

DeviceLoopHooks FastRetries() {
  DeviceLoopHooks hooks;
  hooks.retry_interval = std::chrono::milliseconds(5);
  return hooks;
}

std::vector<std::string> Uuids(DeviceRig& rig) {
  std::vector<std::string> ids;
  for (const auto& i : rig.Manager().GetCurrentDevice().Instances) ids.push_back(i.UUID);
  return ids;
}

TEST(DeviceLoop, OneLinePerDistinctFailure) {
  DeviceRig rig;
  FakeScript().init_ok = 0;
  LogCapture log;
  auto& loop = rig.Loop(kFake, FastRetries());
  ASSERT_TRUE(loop.WaitFor([](const auto& c) { return c.attempts >= 3; }, seconds(30)));
  // Another device that fails with another text.
  ASSERT_TRUE(rig.Manager().LoadDevice("Nope"));  // taken by the retry wait
  const int attempts = loop.GetCounters().attempts;
  ASSERT_TRUE(loop.WaitFor([&](const auto& c) { return c.attempts >= attempts + 2; }, seconds(30)));
  // Then one that starts.
  ASSERT_TRUE(rig.Manager().LoadDevice(kVirtual));
  ASSERT_TRUE(loop.WaitFor([](const auto& c) { return c.starts >= 1; }, seconds(30)));
  rig.StopLoop();
  EXPECT_EQ(log.Count("ERROR Failed to load ASIO device \"TREL Fake\""), 1) << log.Text();
  EXPECT_EQ(log.Count("ERROR Failed to load ASIO device \"Nope\""), 1);
  EXPECT_EQ(rig.window.Count("document.ErrorStartDevice("), 2);
  EXPECT_EQ(rig.window.Calls().front(),
            "document.ErrorStartDevice(\"Failed to load ASIO device \\\"TREL "
            "Fake\\\"<br>ASIO error -1000 (0x-3e8)\");");
  // The retry may start the new device before the loop takes the reload
  // request, which then reloads it once more.
  EXPECT_GE(rig.window.Count("document.ReloadDevice()"), 1);
}

TEST(DeviceLoop, ResetReloadsWithFreshRecordsAndKeepsTheStartAtLogin) {
  DeviceRig rig;
  rig.RunLoop(kVirtual);
  auto& m = rig.Manager();
  auto before = Uuids(rig);
  auto p = m.GetParameters();
  p.AutoRun = true;
  ASSERT_TRUE(m.SetParameters(p));
  const std::string entry =
      rig.ConfigDir() + "/autostart/VELDOR_HALDRIN_Asio_Mode_TREL_Virtual.desktop";
  ASSERT_TRUE(fs::exists(entry));

  LogCapture log;
  ASSERT_TRUE(m.ReloadDriver());  // the driver is open: its reset
  ASSERT_TRUE(rig.Loop(kVirtual).WaitFor([](const auto& c) { return c.starts >= 2; }, seconds(30)));
  auto after = Uuids(rig);
  ASSERT_EQ(after.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(after[i], before[i]);
  EXPECT_TRUE(log.Has("WARN  ASIO reset request")) << log.Text();
  EXPECT_EQ(rig.window.Count("document.AsioReset()"), 1);
  EXPECT_EQ(rig.window.Count("document.ReloadDevice()"), 2);
  EXPECT_TRUE(fs::exists(entry));  // the same device again
  EXPECT_TRUE(m.GetParameters().AutoRun);
  EXPECT_TRUE(rig.product.isDeviceLoaded());

  // Another device takes over: the entry naming this one goes.
  ASSERT_TRUE(m.LoadDevice(kFake));
  ASSERT_TRUE(rig.Loop(kVirtual).WaitFor([](const auto& c) { return c.starts >= 3; }, seconds(30)));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(m.GetCurrentDevice().name, kFake);
}

TEST(DeviceLoop, DriverResetMessageReloads) {
  DeviceRig rig;
  rig.RunLoop(kFake);
  devices::testing::FakeMessage(TREL_MSG_RESET_REQUEST, 0);
  ASSERT_TRUE(rig.Loop(kFake).WaitFor([](const auto& c) { return c.reloads >= 1 && c.starts >= 2; },
                                      seconds(30)));
}

TEST(DeviceLoop, StopEndsAfterTheDriverStopped) {
  DeviceRig rig;
  rig.RunLoop(kFake);
  EXPECT_TRUE(rig.product.isDeviceLoaded());
  rig.StopLoop();
  EXPECT_EQ(devices::testing::FakeCounters().released, devices::testing::FakeCounters().created);
  EXPECT_FALSE(rig.Manager().GetCurrentDevice().isopen);
  EXPECT_EQ(rig.main.InstanceCount(), 0u);
  EXPECT_FALSE(rig.product.isDeviceLoaded());
  EXPECT_EQ(rig.window.Calls().back(), "document.AsioReset()");
}

TEST(DeviceLoop, StopWhileRetrying) {
  DeviceRig rig;
  FakeScript().init_ok = 0;
  auto& loop = rig.Loop(kFake, FastRetries());
  ASSERT_TRUE(loop.WaitFor([](const auto& c) { return c.attempts >= 2; }, seconds(30)));
  rig.StopLoop();
  EXPECT_EQ(loop.GetCounters().starts, 0);
}

TEST(DeviceLoop, HookedSources) {
  DeviceRig rig;
  sync::Latch ready;
  sync::Rendezvous<std::string> restart, theme, parameters;
  std::mutex mu;
  std::vector<std::string> events;
  int servers_started = 0;
  DeviceLoopHooks hooks = FastRetries();
  hooks.window_ready = &ready;
  hooks.web_server_restart = &restart;
  hooks.theme_change = &theme;
  hooks.parameter_change = &parameters;
  hooks.send_event = [&](const std::string& cmd, const std::string& data) {
    std::lock_guard lock(mu);
    events.push_back(cmd + ":" + data);
  };
  hooks.start_web_server = [&] {
    std::lock_guard lock(mu);
    ++servers_started;
  };
  FakeScript().init_ok = 0;
  auto& loop = rig.Loop(kFake, std::move(hooks));
  ready.Close();
  ASSERT_TRUE(loop.WaitFor([](const auto& c) { return c.attempts >= 1; }, seconds(30)));
  // A parameter change ends the retries: the loop waits for events as if
  // the device ran, and a reload request then starts it again.
  parameters.Send("");
  FakeScript().init_ok = 1;  // read by the next load, after the rendezvous
  ASSERT_TRUE(rig.Manager().ReloadDriver());
  ASSERT_TRUE(loop.WaitFor([](const auto& c) { return c.starts >= 1; }, seconds(30)));
  EXPECT_EQ(loop.GetCounters().reloads, 1);
  theme.Send("dark");
  restart.Send("");
  parameters.Send("");
  ASSERT_TRUE(rig.Manager().RemoveOutputFromInst(0, 0));
  rig.StopLoop();
  std::lock_guard lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "AsioReset:", "ReloadDevice:", "ReloadParameters:", "UpdateTheme:dark",
                        "ReloadParameters:", "AsioReset:"}));
  EXPECT_EQ(servers_started, 2);
  EXPECT_GE(rig.window.Count("document.UpdateRouting()"), 1);
}

}  // namespace
}  // namespace trel::app
